#pragma once
// Test scaffolding for receivers that a whole-machine stall or a preemption holds up now and then while
// the plug-in goes on reading their device's input ring on the local clock (route and bridge tests).

#include "bemlo_lib/audio/shm.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace bemlo_test {

struct StallCase {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> stalls;  // (start, length) in ms
};

// A stall the ring's cushion cannot cover, one longer than the ring's room beyond a cushion, and two.
inline const std::vector<StallCase> stall_cases = {
    {"Stall30Ms", {{400, 30}}},
    {"Stall90Ms", {{400, 90}}},
    {"Stall30MsThenStall70Ms", {{400, 30}, {900, 70}}},
};

// 1.8 s on a virtual local clock, a millisecond at a time. From 20 ms on the plug-in reads 512 frames of
// `ring`'s input every 512 frame times, whatever the ring holds (silence where it runs short), and
// hands each read's stereo frames to `heard(ms, frames)`; in every millisecond outside the case's
// stalls `deliver(ms)` runs the receiver, which then finds what the stall held up.
template <class Deliver, class Heard>
void play_with_stalls(bemlo_lib::audio::shm::ShmDeviceMut ring, const StallCase& c, Deliver deliver,
                      Heard heard) {
    constexpr double read_period_ns = 512 * 1e9 / 48000;
    const auto stalled = [&](std::uint64_t ms) {
        return std::ranges::any_of(c.stalls,
                                   [ms](auto s) { return ms >= s.first && ms < s.first + s.second; });
    };
    std::vector<float> read(2 * 512);
    double next_read_ns = 20e6;
    for (std::uint64_t ms = 0; ms < 1800; ++ms) {
        for (; next_read_ns < 1e6 * static_cast<double>(ms + 1); next_read_ns += read_period_ns) {
            std::ranges::fill(read, 0.0f);
            (void)ring.read_hal_input(read, 512);
            heard(ms, std::span<const float>(read));
        }
        if (!stalled(ms)) deliver(ms);
    }
}

// The glitches among `heard[from]` to the end: the places where `clean(i)` (heard[i] to heard[i + 1])
// fails, those with less than 10 ms of clean audio between them counted as one.
template <class Clean>
std::size_t count_glitches(std::span<const float> heard, std::size_t from, Clean clean) {
    std::size_t glitches = 0, last_bad = 0;
    for (std::size_t i = from; i + 1 < heard.size(); ++i) {
        if (clean(i)) continue;
        if (glitches == 0 || i - last_bad > 480) ++glitches;
        last_bad = i;
    }
    return glitches;
}

}  // namespace bemlo_test
