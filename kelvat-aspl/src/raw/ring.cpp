#include "kelvat_aspl/raw/ring.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kelvat_aspl::raw::ring {

namespace {

[[noreturn]] void die(const char* message) {
    std::fputs(message, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

// floor(t) as a 64-bit integer, saturating like a checked cast: the audio server's times are finite,
// but a converted NaN or an out-of-range double would be undefined behaviour.
std::int64_t floor_frames(double sample_time) noexcept {
    if (std::isnan(sample_time)) return 0;
    const double floored = std::floor(sample_time);
    if (floored >= 9223372036854775807.0) return INT64_MAX;
    if (floored <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<std::int64_t>(floored);
}

}  // namespace

DeviceRing::DeviceRing(std::size_t capacity_frames, std::size_t channels)
    : capacity_frames_(capacity_frames), channels_(channels) {
    if (capacity_frames == 0) die("DeviceRing capacity_frames must be non-zero");
    if (channels == 0) die("DeviceRing channels must be non-zero");
    samples_ = std::make_unique<float[]>(capacity_frames * channels);
}

std::size_t DeviceRing::index_at(double sample_time) const noexcept {
    const auto capacity = static_cast<std::int64_t>(capacity_frames_);
    auto frame = floor_frames(sample_time) % capacity;
    if (frame < 0) frame += capacity;
    return static_cast<std::size_t>(frame) * channels_;
}

void DeviceRing::read(double sample_time, std::span<float> out) const noexcept {
    const std::size_t total = capacity_frames_ * channels_;
    std::size_t at = index_at(sample_time);
    // At most two contiguous runs per lap: the end of the ring, then its start.
    for (std::size_t done = 0; done < out.size();) {
        const std::size_t run = std::min(out.size() - done, total - at);
        std::memcpy(out.data() + done, samples_.get() + at, run * sizeof(float));
        done += run;
        at = 0;
    }
}

void DeviceRing::write(double sample_time, std::span<const float> in) noexcept {
    const std::size_t total = capacity_frames_ * channels_;
    std::size_t at = index_at(sample_time);
    for (std::size_t done = 0; done < in.size();) {
        const std::size_t run = std::min(in.size() - done, total - at);
        std::memcpy(samples_.get() + at, in.data() + done, run * sizeof(float));
        done += run;
        at = 0;
    }
}

}  // namespace kelvat_aspl::raw::ring
