#pragma once
// Stand-in for the platform's absolute host clock: ticks of a monotonic clock and the ratio that turns
// them into nanoseconds (ns = ticks * numer / denom). The real clock ticks in nanoseconds (timebase
// 1/1); tests can swap in a virtual clock and another timebase. Lock-free: safe on audio IO threads.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mach_timebase_info_data {
    uint32_t numer;
    uint32_t denom;
} mach_timebase_info_data_t;
typedef mach_timebase_info_data_t* mach_timebase_info_t;

uint64_t mach_absolute_time(void);
// Fills `info` and returns 0; a null pointer returns a nonzero status.
int mach_timebase_info(mach_timebase_info_t info);

#ifdef __cplusplus
}

namespace bemlo_platform::mach_time {

// Test hooks. They change a process-wide clock, so a test that uses them restores the real clock
// (`use_real_clock`) before it ends.

// Freezes the clock at `ticks`; it then moves only by `advance_virtual_clock`.
void use_virtual_clock(uint64_t ticks) noexcept;
void advance_virtual_clock(uint64_t ticks) noexcept;
// Back to the monotonic clock with timebase 1/1.
void use_real_clock() noexcept;
// Reports another timebase (for example 125/3, as Arm Macs do). The real clock then ticks so that
// ticks * numer / denom stays nanoseconds.
void set_timebase(uint32_t numer, uint32_t denom) noexcept;

}  // namespace bemlo_platform::mach_time
#endif
