#pragma once
// A device's clock for the zero time stamps: it ticks once per period of P frames (P the nominal sample
// rate, so one tick a second), anchored at the host time of the run's first StartIO. Lock-free: the
// audio server asks for time stamps on its IO thread.

#include <atomic>
#include <bit>
#include <cstdint>

#include "bemlo_platform/mach_time.h"

namespace kelvat_aspl::raw::clock {

struct DeviceClock {
    std::atomic<std::uint64_t> anchor_host_time{0};  // host ticks of the run's first StartIO
    std::atomic<std::uint64_t> seed{0};              // 1 for the first run, + 1 per run
    std::atomic<bool> running{false};
    // The live nominal rate (f64 bits), mirrored here so time stamps never take the runtime lock.
    std::atomic<std::uint64_t> rate_hz_bits{0};

    // Anchor and seed are stored before `running` (release), so a reader that sees it set reads both.
    void start(std::uint64_t now_ticks) noexcept;
    void stop() noexcept;
    void set_rate_hz(double rate_hz) noexcept { rate_hz_bits.store(std::bit_cast<std::uint64_t>(rate_hz)); }
    double rate_hz() const noexcept { return std::bit_cast<double>(rate_hz_bits.load()); }
};

struct ZeroTimeStamp {
    double sample_time = 0;
    std::uint64_t host_time = 0;
    bool operator==(const ZeroTimeStamp&) const = default;
};

// The latest period boundary at or before `now_ticks`. Host ticks per period are
// period_frames / rate_hz seconds in ticks of `timebase` (ns = ticks * numer / denom); a rate that is
// not above 0 or a zero timebase freezes the clock at its anchor.
ZeroTimeStamp zero_time_stamp(double period_frames, double rate_hz, mach_timebase_info_data_t timebase,
                              std::uint64_t anchor_ticks, std::uint64_t now_ticks) noexcept;

}  // namespace kelvat_aspl::raw::clock
