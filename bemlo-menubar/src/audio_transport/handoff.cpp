/*
 * Producer and consumer sides of the single-producer, single-consumer hand-off rings. The counters
 * run free as 64-bit totals: the occupied count is `write - read`, and a slot is found by masking.
 * SampleHandoff::push stores tagged mono samples. FrameHandoff::push stores stereo frames, and
 * FrameHandoff::take copies them out in at most two runs.
 */
#include "audio_transport/handoff.hpp"

namespace bemlo_menubar::audio_transport {

std::size_t SampleHandoff::push(std::uint64_t position, std::span<const float> samples, std::size_t count,
                                std::size_t stride, std::uint32_t generation) noexcept {
    // Acquire: pairs with the consumer's release, so the entries it freed are no longer being read.
    const auto read = read_.load(std::memory_order_acquire);
    // Relaxed, since only the producer stores `write_`.
    auto write = write_.load(std::memory_order_relaxed);  // ours alone
    // Example: write 5000 and read 1000 leave 4000 occupied, so 4096 - 4000 = 96 entries of room.
    const std::size_t room = handoff_entries - static_cast<std::size_t>(write - read);
    // When room runs out, the earliest `n` samples are kept and the later ones are not written.
    const std::size_t n = std::min(count, room);
    for (std::size_t i = 0; i < n; ++i, ++write)
        ring_[write & handoff_mask] = TimedSample{position + i, samples[i * stride], generation};
    // Release: the entries above are complete before the consumer, loading this, reads them.
    write_.store(write, std::memory_order_release);
    // Returns the dropped count: 0 when everything fit.
    return count - n;
}

std::size_t FrameHandoff::push(std::span<const float> samples, std::size_t frames,
                               std::size_t channels) noexcept {
    // Zero channels is taken as one.
    channels = std::max<std::size_t>(channels, 1);
    // Never reads past `samples`: frames are capped at its whole frames.
    frames = std::min(frames, samples.size() / channels);
    // Acquire and release as in SampleHandoff::push.
    const auto read = read_.load(std::memory_order_acquire);
    const auto write = write_.load(std::memory_order_relaxed);
    const std::size_t n = std::min(frames, handoff_entries - static_cast<std::size_t>(write - read));
    for (std::size_t f = 0; f < n; ++f) {
        // Each entry is two floats, left then right, so the slot index is doubled.
        float* out = ring_.data() + 2 * ((write + f) & handoff_mask);
        const float* in = samples.data() + f * channels;
        out[0] = in[0];
        // A mono source gets a silent right channel.
        out[1] = channels > 1 ? in[1] : 0.0f;
    }
    // Published once, after all `n` frames are written.
    write_.store(write + n, std::memory_order_release);
    return frames - n;
}

std::size_t FrameHandoff::take(std::span<float> out) noexcept {
    // Acquire and release as in SampleHandoff::drain.
    const auto write = write_.load(std::memory_order_acquire);
    auto read = read_.load(std::memory_order_relaxed);
    // Limited by both what is waiting and how many stereo frames fit in `out`.
    const std::size_t n = std::min(static_cast<std::size_t>(write - read), out.size() / 2);
    for (std::size_t done = 0; done < n;) {
        const std::size_t at = static_cast<std::size_t>(read & handoff_mask);
        // A run stops at the ring's end. Example: slot 4090 with 10 frames copies 6, then 4 from
        // slot 0.
        const std::size_t run = std::min(n - done, handoff_entries - at);
        std::copy_n(ring_.data() + 2 * at, 2 * run, out.data() + 2 * done);
        done += run, read += run;
    }
    // Frees the slots only after the copies are done.
    read_.store(read, std::memory_order_release);
    return n;
}

}  // namespace bemlo_menubar::audio_transport
