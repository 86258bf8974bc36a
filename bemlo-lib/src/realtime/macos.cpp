/*
 * Promotes the calling thread to realtime scheduling on macOS in three independent steps:
 * user-interactive QoS, a Mach time-constraint policy sized from the period, and joining an audio
 * work interval. PlatformRealtime::promote counts one attempt, one success per step that took and
 * one failure per step that did not, then returns an object holding the joined interval.
 * begin_cycle and end_cycle bracket each cycle of work with an interval start and finish, the
 * deadline one period after the start. The destructor finishes any open cycle, then leaves the
 * workgroup and releases the interval. prepare creates and drops one interval once per process,
 * and promote calls it before anything else.
 */
#include "bemlo_lib/realtime/macos.hpp"

#include "bemlo_lib/realtime.hpp"
#include "bemlo_platform/mach_time.h"
#include "bemlo_platform/thread_policy.h"

#include <pthread.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>

namespace bemlo_lib::realtime::macos {

namespace {

using std::chrono::nanoseconds;

// Periods at or below this are raised to it by promote.
constexpr nanoseconds minimum_period{100'000};
// Ceiling for tick counts, since the policy's fields are 32-bit.
constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();

std::once_flag PREPARE;

void count(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) noexcept {
    counter.fetch_add(n, std::memory_order_relaxed);
}

// A negative duration reads as zero nanoseconds.
std::uint64_t as_ns(nanoseconds d) noexcept {
    return static_cast<std::uint64_t>(std::max<nanoseconds::rep>(d.count(), 0));
}

// True when the policy was applied. An unreadable timebase applies none.
bool set_time_constraint(nanoseconds period, std::uint64_t numer, std::uint64_t denom) noexcept {
    if (numer == 0 || denom == 0) return false;
    // The quarters are taken on the duration, before conversion: the ticks would round differently.
    const auto ticks = [&](nanoseconds d) {
        // A tick count past 32 bits is clamped to the largest 32-bit value rather than wrapped.
        return static_cast<std::uint32_t>(std::min(nanoseconds_to_ticks(as_ns(d), numer, denom), u32_max));
    };
    // Three quarters as 3q + 3r/4 (period = 4q + r): the same value as 3 * period / 4 without the
    // product, which could overflow for an absurdly long period.
    const nanoseconds quarter = period / 4;
    // Example: period 1'000'003 ns gives quarter 250'000 and 750'000 + 9 / 4 = 750'002, equal to
    // 3'000'009 / 4.
    const nanoseconds three_quarters = quarter * 3 + (period % 4) * 3 / 4;
    // Fields in order: period, computation time of a quarter, constraint of three quarters, and
    // preemptible.
    thread_time_constraint_policy_data_t policy{ticks(period), ticks(quarter), ticks(three_quarters), 1};
    return thread_policy_set(pthread_mach_thread_np(pthread_self()), THREAD_TIME_CONSTRAINT_POLICY,
                             reinterpret_cast<thread_policy_t>(&policy),
                             THREAD_TIME_CONSTRAINT_POLICY_COUNT) == KERN_SUCCESS;
}

}  // namespace

// The interval is released right away, so only the act of creating it has an effect.
void prepare() {
    std::call_once(PREPARE, [] {
        if (auto* interval =
                AudioWorkIntervalCreate("bemlo-realtime-prepare", OS_CLOCK_MACH_ABSOLUTE_TIME, nullptr))
            os_release(interval);
    });
}

// Ticks are ns * denom / numer; a product past 64 bits saturates before the division, so it never
// wraps. numer must be nonzero. Example: 1000 ns with numer 125 and denom 3 gives 3000 / 125 = 24
// ticks.
std::uint64_t nanoseconds_to_ticks(std::uint64_t ns, std::uint64_t numer, std::uint64_t denom) noexcept {
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(ns, denom, &product)) product = std::numeric_limits<std::uint64_t>::max();
    return product / numer;
}

bool set_user_interactive_qos() noexcept {
    return pthread_set_qos_class_self_np(QOS_CLASS_USER_INTERACTIVE, 0) == 0;
}

PlatformRealtime PlatformRealtime::promote(std::string_view name, nanoseconds period) {
    prepare();
    PlatformRealtime rt;
    // Example: a 50 µs request is stored as 100 µs, and so are the policy and every cycle
    // deadline.
    rt.period_ = period <= minimum_period ? minimum_period : period;
    count(PROMOTION_ATTEMPTS);
    std::uint64_t failed = 0;

    if (set_user_interactive_qos())
        count(QOS_SUCCESSES);
    else
        ++failed;

    mach_timebase_info_data_t timebase{};
    // A failed query leaves numer and denom zero, which set_time_constraint treats as no timebase.
    if (mach_timebase_info(&timebase) != 0) timebase = {};
    if (set_time_constraint(rt.period_, timebase.numer, timebase.denom))
        count(TIME_CONSTRAINT_SUCCESSES);
    else
        ++failed;
    // numer is kept at least 1 so begin_cycle never divides by zero; a zero denom makes every
    // period zero ticks.
    rt.timebase_numer_ = std::max<std::uint64_t>(timebase.numer, 1);
    rt.timebase_denom_ = timebase.denom;

    // A name with a NUL byte cannot name an interval; it counts as a failed creation.
    const std::string c_name(name);
    auto* interval = name.find('\0') == std::string_view::npos
                         ? AudioWorkIntervalCreate(c_name.c_str(), OS_CLOCK_MACH_ABSOLUTE_TIME, nullptr)
                         : nullptr;
    // A created interval that cannot be joined is released, and work_interval_ stays null, which
    // makes begin_cycle and the destructor's leave do nothing.
    if (interval != nullptr && os_workgroup_join(interval, &rt.join_token_) == 0) {
        rt.work_interval_ = interval;
        count(WORKGROUP_SUCCESSES);
    } else {
        if (interval != nullptr) os_release(interval);
        ++failed;
    }

    // Failures are added in one step, from zero to three per call.
    if (failed != 0) count(PROMOTION_FAILURES, failed);
    return rt;
}

// Nulling the source's interval and clearing its cycle flag stop the moved-from destructor from
// finishing the cycle or leaving the workgroup a second time.
PlatformRealtime::PlatformRealtime(PlatformRealtime&& other) noexcept
    : work_interval_(std::exchange(other.work_interval_, nullptr)),
      join_token_(other.join_token_),
      timebase_denom_(other.timebase_denom_),
      timebase_numer_(other.timebase_numer_),
      cycle_started_(std::exchange(other.cycle_started_, false)),
      period_(other.period_) {}

PlatformRealtime::~PlatformRealtime() {
    // The open cycle is finished while the interval is still joined.
    end_cycle();
    if (work_interval_ == nullptr) return;
    os_workgroup_leave(work_interval_, &join_token_);
    os_release(work_interval_);
}

void PlatformRealtime::begin_cycle() noexcept {
    if (work_interval_ == nullptr) return;
    // An open cycle is finished first, so cycles never overlap.
    end_cycle();
    const std::uint64_t now = mach_absolute_time();
    const std::uint64_t period_ticks = nanoseconds_to_ticks(as_ns(period_), timebase_numer_, timebase_denom_);
    std::uint64_t deadline = 0;
    // The deadline saturates rather than wrapping past the end of the tick range.
    if (__builtin_add_overflow(now, period_ticks, &deadline))
        deadline = std::numeric_limits<std::uint64_t>::max();
    if (os_workgroup_interval_start(work_interval_, now, deadline, nullptr) == 0)
        cycle_started_ = true;
    else
        count(PROMOTION_FAILURES);
}

void PlatformRealtime::end_cycle() noexcept {
    if (!cycle_started_) return;
    // Cleared before the call, so a failing finish is counted once and never repeated.
    cycle_started_ = false;
    if (os_workgroup_interval_finish(work_interval_, nullptr) != 0) count(PROMOTION_FAILURES);
}

}  // namespace bemlo_lib::realtime::macos
