#include "bemlo_lib/audio/resample.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace bemlo_lib::audio::resample {

namespace {

constexpr std::size_t taps = AdaptiveSincResampler::sinc_taps;
constexpr std::size_t steps = AdaptiveSincResampler::oversampling;
constexpr std::size_t table_rows = steps + 3;  // fractions -1/128 to 129/128 for the cubic's neighbours

// Four lanes: SSE on x86-64 and NEON on Arm, without asking the compiler for anything newer.
using Lanes = float __attribute__((vector_size(16)));
static_assert(taps % 16 == 0);

inline Lanes load(const float* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store(float* p, Lanes v) {
    std::memcpy(p, &v, sizeof v);
}

// Four independent sums, so the adds pipeline instead of waiting on each other.
inline float dot(const float* a, const float* b) {
    Lanes s0{}, s1{}, s2{}, s3{};
    for (std::size_t i = 0; i < taps; i += 16) {
        s0 += load(a + i) * load(b + i);
        s1 += load(a + i + 4) * load(b + i + 4);
        s2 += load(a + i + 8) * load(b + i + 8);
        s3 += load(a + i + 12) * load(b + i + 12);
    }
    const Lanes s = (s0 + s1) + (s2 + s3);
    return (s[0] + s[1]) + (s[2] + s[3]);
}

double blackman_squared(double u) {  // u in taps from the window's start; 0 outside [0, taps]
    if (u <= 0.0 || u >= static_cast<double>(taps)) return 0.0;
    const double x = 2.0 * std::numbers::pi * u / static_cast<double>(taps);
    const double w = 0.42 - 0.5 * std::cos(x) + 0.08 * std::cos(2.0 * x);
    return w * w;
}

// Row i holds the taps for an output that lies (i - 1) / 128 of a sample past the tap at taps / 2 - 1.
// Each row is scaled to unit gain at DC, so a constant passes unchanged whatever the fraction.
std::vector<float> sinc_table(double cutoff) {
    std::vector<float> table(table_rows * taps);
    std::vector<double> row(taps);
    for (std::size_t i = 0; i < table_rows; ++i) {
        const double fraction = (static_cast<double>(i) - 1.0) / static_cast<double>(steps);
        double sum = 0.0;
        for (std::size_t k = 0; k < taps; ++k) {
            const double d = static_cast<double>(k) - static_cast<double>(taps / 2) + 1.0 - fraction;
            const double z = std::numbers::pi * cutoff * d;
            const double sinc = z == 0.0 ? 1.0 : std::sin(z) / z;
            row[k] = cutoff * sinc * blackman_squared(d + static_cast<double>(taps / 2));
            sum += row[k];
        }
        for (std::size_t k = 0; k < taps; ++k) table[i * taps + k] = static_cast<float>(row[k] / sum);
    }
    return table;
}

}  // namespace

std::expected<AdaptiveSincResampler, std::string> AdaptiveSincResampler::create(std::size_t channels,
                                                                                std::size_t chunk_frames,
                                                                                double ratio) {
    if (!(ratio > 0.0) || !std::isfinite(ratio))
        return std::unexpected(fmt::format("resampler: ratio {} is not above 0", ratio));
    return AdaptiveSincResampler(channels, chunk_frames, ratio);
}

AdaptiveSincResampler::AdaptiveSincResampler(std::size_t channels, std::size_t chunk_frames, double ratio)
    : channels_(std::max<std::size_t>(channels, 1)),
      chunk_frames_(std::max<std::size_t>(chunk_frames, 1)),
      nominal_ratio_(ratio),
      current_ratio_(ratio),
      max_output_frames_(static_cast<std::size_t>(ratio * static_cast<double>(chunk_frames_) * 1.01 + 10.0)),
      // Below 1 the band must also end below the output's Nyquist frequency.
      table_(sinc_table(ratio < 1.0 ? double{0.95f * static_cast<float>(ratio)} : 0.95)),
      kernel_(taps),
      history_(channels_ * (taps + chunk_frames_), 0.0f),
      position_(static_cast<double>(taps / 2)),
      ramp_from_(ratio),
      ramp_to_(ratio) {}

void AdaptiveSincResampler::set_clock_ratio(double ratio) noexcept {
    const double lower = nominal_ratio_ * 0.9995;
    const double upper = nominal_ratio_ * 1.0005;
    const double step = nominal_ratio_ * 0.000001;
    const double target = std::clamp(ratio, lower, upper);  // NaN compares false and stays NaN
    if (std::isnan(target)) return;
    current_ratio_ += std::clamp(target - current_ratio_, -step, step);
    const double relative = current_ratio_ / nominal_ratio_;
    if (relative >= 1.0 / max_relative_ratio && relative <= max_relative_ratio) ramp_to_ = current_ratio_;
}

void AdaptiveSincResampler::interpolate_kernel(double fraction) noexcept {
    // Cubic (four-point Lagrange) interpolation between the table rows around the fraction.
    const double t = fraction * static_cast<double>(steps);
    const auto p = std::min(static_cast<std::size_t>(t), steps - 1);
    const auto u = static_cast<float>(t - static_cast<double>(p));
    const float w0 = -u * (u - 1.0f) * (u - 2.0f) / 6.0f;
    const float w1 = (u + 1.0f) * (u - 1.0f) * (u - 2.0f) / 2.0f;
    const float w2 = -(u + 1.0f) * u * (u - 2.0f) / 2.0f;
    const float w3 = (u + 1.0f) * u * (u - 1.0f) / 6.0f;
    const float* r = table_.data() + p * taps;  // row p is the fraction (p - 1) / 128
    const Lanes l0{w0, w0, w0, w0}, l1{w1, w1, w1, w1}, l2{w2, w2, w2, w2}, l3{w3, w3, w3, w3};
    for (std::size_t i = 0; i < taps; i += 4) {
        store(kernel_.data() + i, l0 * load(r + i) + l1 * load(r + taps + i) + l2 * load(r + 2 * taps + i) +
                                      l3 * load(r + 3 * taps + i));
    }
}

std::size_t AdaptiveSincResampler::process_interleaved(std::span<const float> input,
                                                       std::span<float> output) noexcept {
    const std::size_t stride = taps + chunk_frames_;
    if (input.size() < channels_ * chunk_frames_) return 0;
    for (std::size_t c = 0; c < channels_; ++c) {
        float* block = history_.data() + c * stride + taps;
        for (std::size_t k = 0; k < chunk_frames_; ++k) block[k] = input[k * channels_ + c];
    }

    // An output at position x reads the taps from floor(x) - 63 to floor(x) + 64, so the block ends
    // where the last tap would pass the newest input frame.
    const double start = static_cast<double>(taps / 2);
    const double end = start + static_cast<double>(chunk_frames_);
    const double ramp = ramp_to_ - ramp_from_;
    const std::size_t room = std::min(output.size() / channels_, max_output_frames_);
    std::size_t written = 0;
    double x = position_;
    while (x < end) {
        if (written < room) {
            const double whole = std::floor(x);
            interpolate_kernel(x - whole);
            const auto first = static_cast<std::size_t>(whole) + 1 - taps / 2;
            for (std::size_t c = 0; c < channels_; ++c)
                output[written * channels_ + c] = dot(kernel_.data(), history_.data() + c * stride + first);
            ++written;
        }
        const double progress = std::min((x - start) / static_cast<double>(chunk_frames_), 1.0);
        x += 1.0 / (ramp_from_ + ramp * progress);
    }
    position_ = x - static_cast<double>(chunk_frames_);
    ramp_from_ = ramp_to_;
    for (std::size_t c = 0; c < channels_; ++c) {
        float* line = history_.data() + c * stride;
        std::memmove(line, line + chunk_frames_, taps * sizeof(float));
    }
    return written;
}

}  // namespace bemlo_lib::audio::resample
