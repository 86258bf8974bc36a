#pragma once
// The platform half of a real-time thread: user-interactive QoS, a time-constraint policy derived from
// the thread's period and membership of a named audio work interval, plus the per-period interval
// cycles. Every failure is counted in the process-wide counters of bemlo_lib::realtime; nothing is
// reported to the caller, and the thread keeps whatever succeeded.

#include "bemlo_platform/work_interval.h"

#include <chrono>
#include <cstdint>
#include <string_view>

namespace bemlo_lib::realtime::macos {

// The one-time preparation of the real-time layer: creates the work interval
// "bemlo-realtime-prepare" and releases it at once. Runs at most once per process, however many
// threads call it at the same moment; later calls return at once.
void prepare();

// Host-clock ticks of `ns` nanoseconds for a timebase numer/denom (ns = ticks * numer / denom). The
// multiplication saturates at the largest u64 before the division. `numer` must not be 0.
[[nodiscard]] std::uint64_t nanoseconds_to_ticks(std::uint64_t ns, std::uint64_t numer,
                                                 std::uint64_t denom) noexcept;

// Sets the calling thread's QoS class to user-interactive; true on success. Counts nothing.
[[nodiscard]] bool set_user_interactive_qos() noexcept;

// Owned by, and used only on, the thread that promoted itself: joining and leaving a work interval
// and its cycles are per-thread. Move-only; destroying it closes an open cycle and leaves the interval.
class PlatformRealtime {
public:
    // Periods of 100 us or less are raised to exactly 100 us.
    [[nodiscard]] static PlatformRealtime promote(std::string_view name, std::chrono::nanoseconds period);

    PlatformRealtime(PlatformRealtime&& other) noexcept;
    PlatformRealtime& operator=(PlatformRealtime&&) = delete;
    PlatformRealtime(const PlatformRealtime&) = delete;
    PlatformRealtime& operator=(const PlatformRealtime&) = delete;
    ~PlatformRealtime();

    // Real-time: closes an open cycle, then opens one with a deadline one period from now. Does
    // nothing without a work interval.
    void begin_cycle() noexcept;
    // Real-time: closes an open cycle, if any.
    void end_cycle() noexcept;

    [[nodiscard]] bool has_work_interval() const noexcept { return work_interval_ != nullptr; }
    [[nodiscard]] bool cycle_started() const noexcept { return cycle_started_; }
    [[nodiscard]] std::chrono::nanoseconds period() const noexcept { return period_; }

private:
    PlatformRealtime() = default;

    os_workgroup_interval_t work_interval_ = nullptr;  // none when creating or joining failed
    os_workgroup_join_token_s join_token_{};           // filled by the join, needed to leave
    std::uint64_t timebase_denom_ = 0;
    std::uint64_t timebase_numer_ = 1;  // at least 1
    bool cycle_started_ = false;
    std::chrono::nanoseconds period_{};  // after the minimum is applied
};

}  // namespace bemlo_lib::realtime::macos
