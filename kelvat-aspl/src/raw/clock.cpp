/*
 * Starts and stops a device clock and derives zero time stamps from its anchor. start writes the
 * anchor and seed before publishing running with release, so a reader that sees running set,
 * loaded with acquire, also sees them.
 */
#include "kelvat_aspl/raw/clock.hpp"

#include <cmath>

namespace kelvat_aspl::raw::clock {

void DeviceClock::start(std::uint64_t now_ticks) noexcept {
    anchor_host_time.store(now_ticks, std::memory_order_relaxed);
    seed.fetch_add(1, std::memory_order_relaxed);
    running.store(true, std::memory_order_release);
}

void DeviceClock::stop() noexcept { running.store(false, std::memory_order_release); }

ZeroTimeStamp zero_time_stamp(double period_frames, double rate_hz, mach_timebase_info_data_t timebase,
                              std::uint64_t anchor_ticks, std::uint64_t now_ticks) noexcept {
    double ticks_per_period = 0;
    // Seconds per period times 1e9 gives nanoseconds, which the timebase turns into ticks: 48000
    // frames at 48000 Hz with a 1/1 timebase is 1e9 ticks.
    if (rate_hz > 0 && timebase.numer != 0)
        ticks_per_period = period_frames / rate_hz * 1e9 * timebase.denom / timebase.numer;
    // A now earlier than the anchor counts as no time elapsed.
    const std::uint64_t elapsed = now_ticks > anchor_ticks ? now_ticks - anchor_ticks : 0;
    double periods = 0;
    // Only whole periods count: 2.5e9 ticks elapsed gives 2 periods, sample time 96000 and host
    // time anchor plus 2e9. A zero rate or timebase keeps periods at 0, which returns the anchor
    // itself.
    if (ticks_per_period > 0 && std::isfinite(ticks_per_period))
        periods = std::floor(static_cast<double>(elapsed) / ticks_per_period);
    const double offset = ticks_per_period * periods;
    // Beyond 2^64 ticks the clock has no meaning left; saturate instead of converting out of range.
    const auto offset_ticks =
        offset < 18446744073709551616.0 ? static_cast<std::uint64_t>(offset) : UINT64_MAX;
    return ZeroTimeStamp{period_frames * periods, anchor_ticks + offset_ticks};
}

}  // namespace kelvat_aspl::raw::clock
