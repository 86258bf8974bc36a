#pragma once
// A device's loopback ring: what WriteMix wrote at a sample time is what ReadInput reads at the same
// sample time. One writer and one reader, both the device's IO thread, which alone touches the samples:
// plain floats, so a cycle's copy is one or two block moves rather than a word-by-word atomic loop.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kelvat_aspl::raw::ring {

class DeviceRing {
public:
    // Silence at creation. Stops the process when either size is 0.
    DeviceRing(std::size_t capacity_frames, std::size_t channels);

    std::size_t capacity_frames() const noexcept { return capacity_frames_; }
    std::size_t channels() const noexcept { return channels_; }

    // Ring index of the first sample of the frame at `sample_time` (floored, wrapped, never negative;
    // not-a-number counts as 0 and out-of-range times saturate).
    std::size_t index_at(double sample_time) const noexcept;
    // Real-time: copy `out.size()` samples from / `in.size()` samples into the ring at `sample_time`,
    // wrapping around the end.
    void read(double sample_time, std::span<float> out) const noexcept;
    void write(double sample_time, std::span<const float> in) noexcept;

private:
    std::unique_ptr<float[]> samples_;  // zeros at creation
    std::size_t capacity_frames_;
    std::size_t channels_;
};

}  // namespace kelvat_aspl::raw::ring
