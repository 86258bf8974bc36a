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

// Sixteen lanes, spelled as GCC vector extensions: the compiler splits them into the widest registers
// the clone it builds has (four SSE or NEON registers by default, two AVX2, one AVX-512). The lanes
// keep the summation order of four 4-lane partial sums, so every clone gives the same bits.
using Lanes = float __attribute__((vector_size(64)));
// Every function that takes or returns them is inlined, so the ABI note about wide vectors is moot.
#pragma GCC diagnostic ignored "-Wpsabi"
using Lanes8 = float __attribute__((vector_size(32)));
using Lanes4 = float __attribute__((vector_size(16)));
static_assert(taps % 16 == 0);

#define BEMLO_INLINE inline __attribute__((always_inline))

BEMLO_INLINE Lanes load(const float* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

BEMLO_INLINE Lanes splat(float w) {
    return Lanes{} + w;
}

// (s0 + s1) + (s2 + s3) of the four 4-lane quarters, then (a0 + a1) + (a2 + a3) of what is left.
BEMLO_INLINE float reduce(Lanes s) {
    const Lanes8 even = __builtin_shufflevector(s, s, 0, 1, 2, 3, 8, 9, 10, 11);
    const Lanes8 odd = __builtin_shufflevector(s, s, 4, 5, 6, 7, 12, 13, 14, 15);
    const Lanes8 pairs = even + odd;
    const Lanes4 a = __builtin_shufflevector(pairs, pairs, 0, 1, 2, 3) +
                     __builtin_shufflevector(pairs, pairs, 4, 5, 6, 7);
    return (a[0] + a[1]) + (a[2] + a[3]);
}

// Taps i to i + 15 of the kernel for the four table rows from `r` on.
BEMLO_INLINE Lanes kernel_lanes(const float* r, std::size_t i, const Lanes (&w)[4]) {
    return w[0] * load(r + i) + w[1] * load(r + taps + i) + w[2] * load(r + 2 * taps + i) +
           w[3] * load(r + 3 * taps + i);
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

// One block's conversion, from the first output position `x` on; `x` ends past the block.
struct BlockRun {
    const float* table;
    const float* history;
    float* output;
    std::size_t stride;
    std::size_t channels;
    double chunk_frames;
    double ramp_from;
    double ramp;
    std::size_t room;  // output frames that fit
    double x;
};

// The four cubic (Lagrange) weights between the table rows around `fraction`, and the first of them.
BEMLO_INLINE const float* cubic_rows(const float* table, double fraction, Lanes (&w)[4]) {
    const double t = fraction * static_cast<double>(steps);
    const auto p = std::min(static_cast<std::size_t>(t), steps - 1);
    const auto u = static_cast<float>(t - static_cast<double>(p));
    w[0] = splat(-u * (u - 1.0f) * (u - 2.0f) / 6.0f);
    w[1] = splat((u + 1.0f) * (u - 1.0f) * (u - 2.0f) / 2.0f);
    w[2] = splat(-(u + 1.0f) * u * (u - 2.0f) / 2.0f);
    w[3] = splat((u + 1.0f) * u * (u - 1.0f) / 6.0f);
    return table + p * taps;  // row p is the fraction (p - 1) / 128
}

// Eight channels' 16-lane sums folded together into their eight totals, halving the lanes per channel
// at each level instead of reducing every channel on its own: 15 shuffle-and-add steps, not 56.
BEMLO_INLINE Lanes8 reduce8(const Lanes (&s)[8]) {
    Lanes v[4], w[2];
    for (std::size_t c = 0; c < 4; ++c)
        v[c] = __builtin_shufflevector(s[2 * c], s[2 * c + 1], 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20,
                                       21, 22, 23) +
               __builtin_shufflevector(s[2 * c], s[2 * c + 1], 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27,
                                       28, 29, 30, 31);
    for (std::size_t c = 0; c < 2; ++c)
        w[c] = __builtin_shufflevector(v[2 * c], v[2 * c + 1], 0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24,
                                       25, 26, 27) +
               __builtin_shufflevector(v[2 * c], v[2 * c + 1], 4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28,
                                       29, 30, 31);
    const Lanes pairs = __builtin_shufflevector(w[0], w[1], 0, 1, 4, 5, 8, 9, 12, 13, 16, 17, 20, 21, 24, 25,
                                                28, 29) +
                        __builtin_shufflevector(w[0], w[1], 2, 3, 6, 7, 10, 11, 14, 15, 18, 19, 22, 23, 26,
                                                27, 30, 31);
    return __builtin_shufflevector(pairs, pairs, 0, 2, 4, 6, 8, 10, 12, 14) +
           __builtin_shufflevector(pairs, pairs, 1, 3, 5, 7, 9, 11, 13, 15);
}

BEMLO_INLINE Lanes dot(const Lanes (&k)[taps / 16], const float* line) {
    Lanes sum{};
    for (std::size_t i = 0; i < taps / 16; ++i) sum += k[i] * load(line + 16 * i);
    return sum;
}

// Real-time: one output frame at `x` of several channels, which share one kernel. The kernel stays in
// registers (eight on AVX-512) rather than being stored and reloaded for every channel.
BEMLO_INLINE void convert_frame(const BlockRun& b, double x, float* out) {
    const double whole = std::floor(x);
    Lanes w[4];
    const float* rows = cubic_rows(b.table, x - whole, w);
    // An output at x reads the taps from floor(x) - 63 to floor(x) + 64.
    const float* first = b.history + static_cast<std::size_t>(whole) + 1 - taps / 2;
    Lanes k[taps / 16];
    for (std::size_t i = 0; i < taps / 16; ++i) k[i] = kernel_lanes(rows, 16 * i, w);
    std::size_t c = 0;
    for (; c + 8 <= b.channels; c += 8) {
        Lanes s[8];
        for (std::size_t j = 0; j < 8; ++j) s[j] = dot(k, first + (c + j) * b.stride);
        const Lanes8 sums = reduce8(s);
        std::memcpy(out + c, &sums, sizeof sums);
    }
    for (; c < b.channels; ++c) out[c] = reduce(dot(k, first + c * b.stride));
}

// One channel: the history against each of the four table rows, weighted once at the end, instead of
// building the kernel first (a fifth of the arithmetic).
struct MonoTap {
    const float* rows;
    const float* first;
    Lanes w[4];
};

BEMLO_INLINE MonoTap mono_tap(const BlockRun& b, double x) {
    const double whole = std::floor(x);
    MonoTap t;
    t.rows = cubic_rows(b.table, x - whole, t.w);
    t.first = b.history + static_cast<std::size_t>(whole) + 1 - taps / 2;
    return t;
}

BEMLO_INLINE float weighted(const MonoTap& t, const Lanes (&s)[4]) {
    return reduce(t.w[0] * s[0] + t.w[1] * s[1] + t.w[2] * s[2] + t.w[3] * s[3]);
}

BEMLO_INLINE float convert_mono(const MonoTap& t) {
    Lanes s[4] = {};
    for (std::size_t i = 0; i < taps; i += 16) {
        const Lanes h = load(t.first + i);
        for (std::size_t j = 0; j < 4; ++j) s[j] += load(t.rows + j * taps + i) * h;
    }
    return weighted(t, s);
}

// Two outputs that fall between the same table rows (nearly every neighbour near unity ratio) load
// the rows once for both.
BEMLO_INLINE void convert_mono_pair(const MonoTap& a, const MonoTap& b, float* out) {
    Lanes sa[4] = {}, sb[4] = {};
    for (std::size_t i = 0; i < taps; i += 16) {
        const Lanes ha = load(a.first + i), hb = load(b.first + i);
        for (std::size_t j = 0; j < 4; ++j) {
            const Lanes r = load(a.rows + j * taps + i);
            sa[j] += r * ha;
            sb[j] += r * hb;
        }
    }
    out[0] = weighted(a, sa);
    out[1] = weighted(b, sb);
}

// Real-time: the block ends where the last tap would pass the newest input frame. Cloned per
// instruction set; the loader picks the widest the processor has.
[[gnu::target_clones("avx512f", "avx2", "default")]] std::size_t convert_block(BlockRun& b) noexcept {
    const double start = static_cast<double>(taps / 2);
    const double end = start + b.chunk_frames;
    // The step 1 / (from + ramp x progress) is the loop's serial chain; two divisions made it the
    // block's bound. A ratio at rest steps by one constant; a moving one (ramp at most 1e-6 of the
    // ratio per block) by 1 / from x (1 - q + q^2), q = ramp / from x progress, whose next term lies
    // below a double's precision.
    const double inverse_from = 1.0 / b.ramp_from, inverse_chunk = 1.0 / b.chunk_frames;
    const double relative_ramp = b.ramp * inverse_from;
    const auto step = [&](double at) {
        if (b.ramp == 0.0) return at + inverse_from;
        const double q = relative_ramp * std::min((at - start) * inverse_chunk, 1.0);
        return at + inverse_from * (1.0 - q * (1.0 - q));
    };
    std::size_t written = 0;
    double x = b.x;
    while (x < end) {
        if (written >= b.room) {
            x = step(x);
        } else if (b.channels != 1) {
            convert_frame(b, x, b.output + written * b.channels), ++written;
            x = step(x);
        } else {
            const MonoTap t = mono_tap(b, x);
            const double next = step(x);
            const MonoTap u = mono_tap(b, next);
            if (next < end && written + 1 < b.room && u.rows == t.rows) {
                convert_mono_pair(t, u, b.output + written), written += 2;
                x = step(next);
            } else {
                b.output[written++] = convert_mono(t);
                x = next;
            }
        }
    }
    b.x = x;
    return written;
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

std::size_t AdaptiveSincResampler::process_interleaved(std::span<const float> input,
                                                       std::span<float> output) noexcept {
    const std::size_t stride = taps + chunk_frames_;
    if (input.size() < channels_ * chunk_frames_) return 0;
    for (std::size_t c = 0; c < channels_; ++c) {
        float* block = history_.data() + c * stride + taps;
        for (std::size_t k = 0; k < chunk_frames_; ++k) block[k] = input[k * channels_ + c];
    }
    BlockRun run{table_.data(), history_.data(), output.data(), stride, channels_,
                 static_cast<double>(chunk_frames_), ramp_from_, ramp_to_ - ramp_from_,
                 std::min(output.size() / channels_, max_output_frames_), position_};
    const std::size_t written = convert_block(run);
    position_ = run.x - static_cast<double>(chunk_frames_);
    ramp_from_ = ramp_to_;
    for (std::size_t c = 0; c < channels_; ++c) {
        float* line = history_.data() + c * stride;
        std::memmove(line, line + chunk_frames_, taps * sizeof(float));
    }
    return written;
}

}  // namespace bemlo_lib::audio::resample
