#include "bemlo_lib/audio/jitter.hpp"

#include <algorithm>

namespace bemlo_lib::audio::jitter {

namespace {

std::uint64_t distance(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : b - a;
}

// A mono frame is one store; a copy of a run-time length would be a library call per frame.
void copy_frame(const float* from, float* to, std::size_t channels) {
    if (channels == 1)
        *to = *from;
    else
        std::copy_n(from, channels, to);
}

}  // namespace

TimestampedJitterBuffer::TimestampedJitterBuffer(std::uint32_t sample_rate_hz, std::size_t channels,
                                                 std::uint32_t latency_ms)
    : channels_(std::max<std::size_t>(channels, 1)),
      target_(static_cast<std::size_t>(std::uint64_t{sample_rate_hz} * latency_ms / 1000)),
      capacity_(std::max<std::size_t>(sample_rate_hz / 10, target_ + 512)),
      slot_samples_(capacity_ * channels_, 0.0f),
      slot_timestamps_(capacity_, 0),
      slot_valid_(capacity_, 0) {}

void TimestampedJitterBuffer::reset() noexcept {
    std::fill(slot_valid_.begin(), slot_valid_.end(), std::uint8_t{0});
    first_timestamp_.reset();
    newest_timestamp_.reset();
    read_cursor_.reset();
}

void TimestampedJitterBuffer::store(std::uint64_t timestamp, std::size_t slot, const float* frame,
                                    std::optional<std::uint64_t> newest_before) noexcept {
    if (newest_before && timestamp < *newest_before) ++counters_.reordered;
    copy_frame(frame, slot_samples_.data() + slot * channels_, channels_);
    slot_timestamps_[slot] = timestamp;
    slot_valid_[slot] = 1;
    ++counters_.pushed;
    if (!first_timestamp_) first_timestamp_ = timestamp;
    newest_timestamp_ = newest_timestamp_ ? std::max(*newest_timestamp_, timestamp) : timestamp;
}

// Frames past the newest stored (and not behind the cursor) can be neither late nor duplicates nor
// reordered: the packet is copied in at most two runs.
void TimestampedJitterBuffer::store_new(std::uint64_t timestamp, const float* samples,
                                        std::size_t n) noexcept {
    std::size_t slot = static_cast<std::size_t>(timestamp % capacity_);
    for (std::size_t done = 0; done < n; slot = 0) {
        const std::size_t run = std::min(n - done, capacity_ - slot);
        std::copy_n(samples + done * channels_, run * channels_, slot_samples_.data() + slot * channels_);
        for (std::size_t k = 0; k < run; ++k) slot_timestamps_[slot + k] = timestamp + done + k;
        std::fill_n(slot_valid_.data() + slot, run, std::uint8_t{1});
        done += run;
    }
    counters_.pushed += n;
    if (!first_timestamp_) first_timestamp_ = timestamp;
    newest_timestamp_ = timestamp + n - 1;
}

void TimestampedJitterBuffer::push(std::uint64_t timestamp, std::span<const float> samples,
                                   std::size_t frames) noexcept {
    const std::size_t n = std::min(frames, samples.size() / channels_);
    // The sender's timeline moved by more than the ring holds: a long gap, or a restarted sender whose
    // timestamps went back. Counting such frames as late would mute the route for good.
    if (read_cursor_ && distance(timestamp, *read_cursor_) >= capacity_) reset();

    const bool was_playing = playing();
    const auto newest_before = newest_timestamp_;
    const bool all_new = n > 0 && n <= capacity_ && timestamp <= UINT64_MAX - n &&
                         (!newest_before || timestamp > *newest_before) &&
                         (!was_playing || timestamp >= *read_cursor_);
    // One division per packet: the slots of consecutive frames follow each other round the ring.
    std::size_t slot = static_cast<std::size_t>(timestamp % capacity_);
    for (std::size_t i = 0; !all_new && i < n; ++i, slot = slot + 1 == capacity_ ? 0 : slot + 1) {
        const std::uint64_t t = timestamp + i;
        if (was_playing && t < *read_cursor_) {
            ++counters_.late;
        } else if (slot_valid_[slot] != 0 && slot_timestamps_[slot] == t) {
            ++counters_.duplicates;
        } else {
            store(t, slot, samples.data() + i * channels_, newest_before);
        }
    }
    if (all_new) store_new(timestamp, samples.data(), n);

    if (!was_playing && first_timestamp_ && newest_timestamp_) {
        const std::uint64_t span =
            *newest_timestamp_ > *first_timestamp_ ? *newest_timestamp_ - *first_timestamp_ : 0;
        if (span + 1 >= target_ || span == UINT64_MAX) read_cursor_ = first_timestamp_;
    }
}

// Real-time: frames [slot, slot + run) of the ring hold the run from the read cursor on.
bool TimestampedJitterBuffer::run_complete(std::size_t slot, std::size_t run) const noexcept {
    bool complete = true;
    for (std::size_t k = 0; k < run; ++k)
        complete &= (slot_valid_[slot + k] != 0) & (slot_timestamps_[slot + k] == *read_cursor_ + k);
    return complete;
}

std::size_t TimestampedJitterBuffer::pop_into(std::span<float> out, std::size_t frames) noexcept {
    const std::size_t n = std::min(frames, out.size() / channels_);
    if (!read_cursor_) {
        std::fill_n(out.begin(), n * channels_, 0.0f);
        return 0;
    }
    std::size_t slot = static_cast<std::size_t>(*read_cursor_ % capacity_);
    for (std::size_t i = 0; i < n; slot = 0) {
        // Within one pass round the ring, a run with every frame present is copied out whole.
        const std::size_t run = std::min(n - i, capacity_ - slot);
        if (run_complete(slot, run)) {
            std::copy_n(slot_samples_.data() + slot * channels_, run * channels_, out.data() + i * channels_);
            std::fill_n(slot_valid_.data() + slot, run, std::uint8_t{0});
            *read_cursor_ += run, i += run;
            continue;
        }
        for (std::size_t end = i + run; i < end; ++i, ++slot) {
            const std::uint64_t c = *read_cursor_;
            float* frame = out.data() + i * channels_;
            if (slot_valid_[slot] != 0 && slot_timestamps_[slot] == c) {
                copy_frame(slot_samples_.data() + slot * channels_, frame, channels_);
                slot_valid_[slot] = 0;
            } else {
                std::fill_n(frame, channels_, 0.0f);
                ++counters_.underruns;
            }
            *read_cursor_ = c + 1;
        }
    }
    return n;
}

}  // namespace bemlo_lib::audio::jitter
