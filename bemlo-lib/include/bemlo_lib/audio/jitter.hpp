#pragma once
// The reorder and playout buffer of one receive route: packets go in under the absolute frame number
// of their first frame (on the sender's timeline), fixed-size blocks come out in timestamp order once
// the configured latency has been collected, and every gap comes out as silence.
//
//   collecting --(stored span first..newest reaches the target)--> playing
//   playing --(a packet at least one capacity away from the read cursor, ahead or behind)--> collecting
//
// Owned by one receive thread. All memory is allocated by the constructor.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bemlo_lib::audio::jitter {

class TimestampedJitterBuffer {
public:
    // target = sample_rate_hz * latency_ms / 1000 frames; capacity = max(sample_rate_hz / 10, target + 512)
    // frames. `channels` 0 is taken as 1.
    TimestampedJitterBuffer(std::uint32_t sample_rate_hz, std::size_t channels, std::uint32_t latency_ms);

    // Real-time: stores up to `frames` interleaved frames (only whole frames that `samples` holds);
    // frame i has timestamp `timestamp + i`. Late frames (behind the read cursor) and duplicates are
    // dropped and counted. A packet at least a capacity ahead of the cursor (a long gap), or at least
    // a capacity behind it (a sender that restarted its timeline), starts collecting anew from it.
    void push(std::uint64_t timestamp, std::span<const float> samples, std::size_t frames) noexcept;

    // Real-time: fills the first min(frames, out.size() / channels) frames of `out`. While collecting
    // they are zeros and the result is 0; while playing the result is that count, missing frames
    // being zeros counted as underruns.
    std::size_t pop_into(std::span<float> out, std::size_t frames) noexcept;

    bool playing() const { return read_cursor_.has_value(); }
    std::optional<std::uint64_t> read_cursor() const { return read_cursor_; }
    // The highest timestamp stored since construction or the last reset.
    std::optional<std::uint64_t> newest_timestamp() const { return newest_timestamp_; }
    std::size_t channels() const { return channels_; }
    std::size_t capacity_frames() const { return capacity_; }
    std::size_t target_frames() const { return target_; }

    struct Counters {
        std::uint64_t pushed = 0;     // frames stored
        std::uint64_t reordered = 0;  // frames stored below the newest timestamp
        std::uint64_t duplicates = 0;
        std::uint64_t late = 0;       // frames behind the read cursor
        std::uint64_t underruns = 0;  // frames played as silence
        friend bool operator==(const Counters&, const Counters&) = default;
    };
    const Counters& counters() const { return counters_; }

private:
    void reset() noexcept;
    void store_new(std::uint64_t timestamp, const float* samples, std::size_t n) noexcept;
    [[nodiscard]] bool run_complete(std::size_t slot, std::size_t run) const noexcept;
    void store(std::uint64_t timestamp, std::size_t slot, const float* frame,
               std::optional<std::uint64_t> newest_before) noexcept;

    std::size_t channels_;
    std::size_t target_;
    std::size_t capacity_;
    std::optional<std::uint64_t> first_timestamp_;
    std::optional<std::uint64_t> newest_timestamp_;
    std::optional<std::uint64_t> read_cursor_;  // present exactly while playing
    std::vector<float> slot_samples_;           // capacity_ * channels_; slot of frame t is t % capacity_
    std::vector<std::uint64_t> slot_timestamps_;
    std::vector<std::uint8_t> slot_valid_;  // 1: stored and not yet played
    Counters counters_;
};

}  // namespace bemlo_lib::audio::jitter
