#pragma once
// Lock-free hand-offs of received audio to the thread that writes it into a device's input ring. Each
// has one producer at a time (a receive channel's route thread, one of the static bridge's receivers)
// and one consumer at a time (whoever is writing the device's ring); neither ever waits for the other.
// The producer advances `write_`, the consumer `read_`; each loads the other's counter with acquire and
// stores its own with release, so an entry is read only after it was written and reused only after it
// was read.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace bemlo_menubar::audio_transport {

inline constexpr std::size_t handoff_entries = 4096;
// Entries are found by mask: a division per sample was most of the router's cost.
static_assert((handoff_entries & (handoff_entries - 1)) == 0);
inline constexpr std::size_t handoff_mask = handoff_entries - 1;

struct TimedSample {
    std::uint64_t position = 0;  // on the sending route's timeline
    float sample = 0.0f;
    // How many times the channel had been deactivated when the sample was handed over: a sample of an
    // earlier generation belongs to a route that has stopped since. Fills what would be padding.
    std::uint32_t generation = 0;
};
static_assert(sizeof(TimedSample) == 16);

// The timed samples of one receive channel.
class SampleHandoff {
public:
    SampleHandoff() : ring_(handoff_entries) {}
    // Producer, real-time: the first sample of each `stride`-wide frame of `samples`, `count` of them,
    // at positions `position`, `position` + 1, ...; those that do not fit are dropped. Returns how many
    // were dropped.
    [[nodiscard]] std::size_t push(std::uint64_t position, std::span<const float> samples, std::size_t count,
                                   std::size_t stride, std::uint32_t generation) noexcept;
    // Consumer, real-time: hands everything staged to `take`, oldest first, in at most two runs (the
    // ring's end splits them), then frees it for the producer.
    template <class Take>
    void drain(Take take) noexcept {
        // Acquire: pairs with the producer's release, so the entries below `write` are complete.
        const auto write = write_.load(std::memory_order_acquire);
        auto read = read_.load(std::memory_order_relaxed);  // ours alone
        if (read == write) return;
        while (read != write) {
            const std::size_t at = static_cast<std::size_t>(read & handoff_mask);
            const std::size_t run = std::min<std::size_t>(write - read, handoff_entries - at);
            take(std::span<const TimedSample>(ring_.data() + at, run));
            read += run;
        }
        // Release: our reads of the entries are done before the producer, loading this, overwrites them.
        read_.store(read, std::memory_order_release);
    }

private:
    std::vector<TimedSample> ring_;
    std::atomic<std::uint64_t> write_{0};
    std::atomic<std::uint64_t> read_{0};
};

// Interleaved stereo frames of one block writer (a static bridge receiver).
class FrameHandoff {
public:
    FrameHandoff() : ring_(2 * handoff_entries) {}
    // Producer, real-time: `frames` frames of `channels` interleaved channels, of which the first two are
    // kept (a missing second one is silent); those that do not fit are dropped. Returns how many whole
    // frames of `samples` were dropped.
    [[nodiscard]] std::size_t push(std::span<const float> samples, std::size_t frames,
                                   std::size_t channels) noexcept;
    // Consumer, real-time: moves up to `out.size() / 2` of the oldest frames into `out`; returns how many.
    std::size_t take(std::span<float> out) noexcept;
    // Consumer: whether frames wait.
    [[nodiscard]] bool empty() const noexcept {
        // Acquire, as in `take`: what is seen waiting is complete.
        return write_.load(std::memory_order_acquire) == read_.load(std::memory_order_relaxed);
    }

private:
    std::vector<float> ring_;
    std::atomic<std::uint64_t> write_{0};  // in frames
    std::atomic<std::uint64_t> read_{0};
};

}  // namespace bemlo_menubar::audio_transport
