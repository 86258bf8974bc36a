/*
 * Tests RealtimeThread and promote_qos_only through the bemlo_platform layer, whose thread_policy,
 * work_interval and mach_time calls can be made to fail, report what was applied, count intervals
 * and run on a settable timebase and clock. Each case promotes a thread of its own and checks the
 * process-wide promotion counters as differences taken on that thread. The fixture runs the
 * one-time preparation first and afterwards clears injected failures and restores the real clock,
 * so one test's settings do not reach the next.
 */
#include "bemlo_lib/realtime.hpp"

#include "bemlo_platform/mach_time.h"
#include "bemlo_platform/thread_policy.h"
#include "bemlo_platform/work_interval.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <thread>

namespace {

using namespace std::chrono_literals;
using bemlo_lib::realtime::RealtimeThread;
namespace rt = bemlo_lib::realtime;
namespace tp = bemlo_platform::thread_policy;
namespace wi = bemlo_platform::work_interval;

// Snapshot of the five process-wide promotion counters; they keep growing across tests, so cases
// compare the difference of two snapshots.
struct Counters {
    uint64_t attempts, qos, time_constraint, workgroup, failures;
    static Counters now() {
        return {rt::PROMOTION_ATTEMPTS.load(), rt::QOS_SUCCESSES.load(), rt::TIME_CONSTRAINT_SUCCESSES.load(),
                rt::WORKGROUP_SUCCESSES.load(), rt::PROMOTION_FAILURES.load()};
    }
    Counters operator-(const Counters& o) const {
        return {attempts - o.attempts, qos - o.qos, time_constraint - o.time_constraint,
                workgroup - o.workgroup, failures - o.failures};
    }
    // Equality and printing let EXPECT_EQ compare and show whole snapshots.
    friend bool operator==(const Counters&, const Counters&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Counters& c) {
        return os << "{attempts " << c.attempts << ", qos " << c.qos << ", time constraint "
                  << c.time_constraint << ", workgroup " << c.workgroup << ", failures " << c.failures << "}";
    }
};

// Promotion changes the calling thread for good, so every case promotes a thread of its own.
template <class F>
void on_new_thread(F f) {
    // Joining before returning lets the thread's expectations finish before the next case changes
    // the injected failures.
    std::thread(f).join();
}

struct Realtime : testing::Test {
    // The one-time preparation creates an interval too; it must not take a failure meant for a case.
    Realtime() { rt::macos::prepare(); }
    // Injected failures and the virtual clock are global, so leaving them set would change later
    // tests.
    ~Realtime() override {
        tp::clear_injected_failures();
        wi::clear_injected_failures();
        bemlo_platform::mach_time::use_real_clock();
    }
};

// Which platform steps fail for one promotion, the expected counter deltas and whether the thread
// ends with a work interval.
struct FailureCase {
    std::string_view name;
    bool qos_fails, policy_fails, create_fails, join_fails;
    Counters want;
    bool has_interval;
};

TEST_F(Realtime, PromotionCountsEachStep) {
    // Failing QoS and policy does not stop the workgroup step, as QosAndPolicyFail shows. A failed
    // join leaves no interval though create succeeded, and the created/destroyed balance below
    // shows that interval is still released.
    const FailureCase cases[] = {
        {"AllSucceed", false, false, false, false, {1, 1, 1, 1, 0}, true},
        {"AllFail", true, true, true, false, {1, 0, 0, 0, 3}, false},
        {"OnlyCreateFails", false, false, true, false, {1, 1, 1, 0, 1}, false},
        {"OnlyJoinFails", false, false, false, true, {1, 1, 1, 0, 1}, false},
        {"QosAndPolicyFail", true, true, false, false, {1, 0, 0, 1, 2}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tp::inject_failures(tp::Op::qos, c.qos_fails);
        tp::inject_failures(tp::Op::time_constraint, c.policy_fails);
        wi::inject_failures(wi::Op::create, c.create_fails);
        wi::inject_failures(wi::Op::join, c.join_fails);
        on_new_thread([&c] {
            const auto before = Counters::now();
            const auto stats_before = wi::stats();
            {
                auto thread = RealtimeThread::promote("bemlo-test", 1ms);
                EXPECT_EQ(Counters::now() - before, c.want);
                EXPECT_EQ(thread.has_work_interval(), c.has_interval);
                // The promoted thread is in a workgroup exactly when the handle reports a work
                // interval.
                EXPECT_EQ(wi::current_workgroup() != nullptr, c.has_interval);
            }
            // Whatever happened, no interval is left behind and no platform rule was broken.
            EXPECT_EQ(wi::stats().created - stats_before.created,
                      wi::stats().destroyed - stats_before.destroyed);
            EXPECT_EQ(wi::stats().violations, stats_before.violations);
            // Leaving the scope ended the promotion, so the thread belongs to no workgroup.
            EXPECT_EQ(wi::current_workgroup(), nullptr);
        });
    }
}

// One requested period, the host timebase to use, and the period and time-constraint policy
// expected after promotion.
struct PeriodCase {
    std::string_view name;
    std::chrono::nanoseconds period;
    uint32_t numer, denom;
    std::chrono::nanoseconds want_period;
    thread_time_constraint_policy_data_t want_policy;
};

TEST_F(Realtime, PolicyComesFromThePeriodInHostTicks) {
    // Periods under 100 µs, negatives included, are raised to 100 µs. Computation is period / 4
    // and constraint period × 3 / 4, both truncated in nanoseconds before conversion: 1000003 ns
    // gives 250000 and 750002. Each field is then converted as ns × denom / numer and capped at
    // the 32-bit maximum, so 10 s caps period and constraint but keeps computation at 2500000000.
    const PeriodCase cases[] = {
        {"FiftyMicrosecondsIsRaised", 50us, 1, 1, 100us, {100'000, 25'000, 75'000, 1}},
        {"HundredMicrosecondsStays", 100us, 1, 1, 100us, {100'000, 25'000, 75'000, 1}},
        {"NegativeIsRaised", -1ms, 1, 1, 100us, {100'000, 25'000, 75'000, 1}},
        {"OneMillisecond", 1ms, 1, 1, 1ms, {1'000'000, 250'000, 750'000, 1}},
        // 125/3: a tick is 41.67 ns. A swapped ratio would give 1736 times more ticks.
        {"OneMillisecondArmTimebase", 1ms, 125, 3, 1ms, {24'000, 6'000, 18'000, 1}},
        {"QuartersTakenBeforeConversion", 1'000'003ns, 1, 1, 1'000'003ns, {1'000'003, 250'000, 750'002, 1}},
        {"TicksCappedAtU32", 10s, 1, 1, 10s, {4'294'967'295u, 2'500'000'000u, 4'294'967'295u, 1}},
        {"LongestPeriodDoesNotOverflow",
         std::chrono::nanoseconds::max(),
         1,
         1,
         std::chrono::nanoseconds::max(),
         {4'294'967'295u, 4'294'967'295u, 4'294'967'295u, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bemlo_platform::mach_time::set_timebase(c.numer, c.denom);
        on_new_thread([&c] {
            const auto thread = RealtimeThread::promote("bemlo-test", c.period);
            // The handle reports the raised period, not the one requested.
            EXPECT_EQ(thread.period(), c.want_period);
            const auto policy = tp::current_time_constraint();
            ASSERT_TRUE(policy.has_value());
            EXPECT_EQ(policy->period, c.want_policy.period);
            EXPECT_EQ(policy->computation, c.want_policy.computation);
            EXPECT_EQ(policy->constraint, c.want_policy.constraint);
            EXPECT_EQ(policy->preemptible, 1u);
            // Promotion also sets user-interactive QoS alongside a preemptible time-constraint
            // policy.
            EXPECT_EQ(tp::current_qos_class(), QOS_CLASS_USER_INTERACTIVE);
        });
    }
}

// begin_cycle opens an interval from now to now plus one period in ticks: at 125/3, 2 ms is
// 2000000 × 3 / 125 = 48000 ticks, giving 1000000 to 1048000.
TEST_F(Realtime, CycleDeadlineIsOnePeriodOfTicksFromNow) {
    bemlo_platform::mach_time::set_timebase(125, 3);
    bemlo_platform::mach_time::use_virtual_clock(1'000'000);
    on_new_thread([] {
        auto thread = RealtimeThread::promote("bemlo-test", 2ms);
        thread.begin_cycle();
        const auto times = wi::open_interval(wi::current_workgroup());
        ASSERT_TRUE(times.has_value());
        EXPECT_EQ(times->start, 1'000'000u);
        EXPECT_EQ(times->deadline, 1'048'000u);
    });
    // Near the end of the clock the deadline saturates instead of wrapping below the start.
    bemlo_platform::mach_time::use_virtual_clock(UINT64_MAX - 10);
    on_new_thread([] {
        auto thread = RealtimeThread::promote("bemlo-test", 2ms);
        thread.begin_cycle();
        const auto times = wi::open_interval(wi::current_workgroup());
        ASSERT_TRUE(times.has_value());
        EXPECT_EQ(times->deadline, UINT64_MAX);
    });
}

// A second begin_cycle first finishes the open cycle, end_cycle with nothing open does nothing,
// and dropping the handle finishes any open cycle before leaving the workgroup once, with no
// platform violation and no counted failure.
TEST_F(Realtime, CyclesCloseBeforeTheNextOpensAndBeforeLeaving) {
    on_new_thread([] {
        const auto stats = wi::stats();
        const auto failures = rt::PROMOTION_FAILURES.load();
        {
            auto thread = RealtimeThread::promote("bemlo-test", 1ms);
            thread.begin_cycle();
            thread.begin_cycle();
            EXPECT_EQ(wi::stats().interval_starts - stats.interval_starts, 2u);
            EXPECT_EQ(wi::stats().interval_finishes - stats.interval_finishes, 1u);
            thread.end_cycle();
            thread.end_cycle();  // nothing open: nothing to finish
            EXPECT_EQ(wi::stats().interval_finishes - stats.interval_finishes, 2u);
            thread.begin_cycle();
        }
        // The drop finished the open cycle before leaving: leaving with an open one is a violation.
        EXPECT_EQ(wi::stats().interval_finishes - stats.interval_finishes, 3u);
        EXPECT_EQ(wi::stats().leaves - stats.leaves, 1u);
        EXPECT_EQ(wi::stats().violations, stats.violations);
        EXPECT_EQ(rt::PROMOTION_FAILURES.load(), failures);
    });
}

// Failed interval starts and finishes count as promotion failures; a failed start leaves no open
// cycle, so the end_cycle after it counts nothing.
TEST_F(Realtime, FailedCycleCallsAreCounted) {
    on_new_thread([] {
        auto thread = RealtimeThread::promote("bemlo-test", 1ms);
        const auto failures = rt::PROMOTION_FAILURES.load();
        wi::inject_failures(wi::Op::interval_start, 1);
        thread.begin_cycle();
        EXPECT_EQ(rt::PROMOTION_FAILURES.load() - failures, 1u);
        thread.end_cycle();  // the failed start left no cycle to finish
        EXPECT_EQ(rt::PROMOTION_FAILURES.load() - failures, 1u);

        thread.begin_cycle();
        wi::inject_failures(wi::Op::interval_finish, 1);
        thread.end_cycle();
        EXPECT_EQ(rt::PROMOTION_FAILURES.load() - failures, 2u);
        // The platform still holds that interval open, so the next start fails too.
        thread.begin_cycle();
        EXPECT_EQ(rt::PROMOTION_FAILURES.load() - failures, 3u);
    });
}

// Without a work interval, cycle calls start no interval and change no counter.
TEST_F(Realtime, ThreadWithoutWorkIntervalChangesNoCounterInCycles) {
    wi::inject_failures(wi::Op::create, 1);
    on_new_thread([] {
        auto thread = RealtimeThread::promote("bemlo-test", 1ms);
        ASSERT_FALSE(thread.has_work_interval());
        const auto before = Counters::now();
        const auto stats = wi::stats();
        thread.begin_cycle();
        thread.begin_cycle();
        thread.end_cycle();
        EXPECT_EQ(Counters::now() - before, (Counters{0, 0, 0, 0, 0}));
        EXPECT_EQ(wi::stats().interval_starts, stats.interval_starts);
    });
}

// After a move, dropping both handles counts one leave and no violation.
TEST_F(Realtime, MovedThreadLeavesOnce) {
    on_new_thread([] {
        const auto stats = wi::stats();
        {
            auto first = RealtimeThread::promote("bemlo-test", 1ms);
            first.begin_cycle();
            auto second = std::move(first);
            second.begin_cycle();
        }
        EXPECT_EQ(wi::stats().leaves - stats.leaves, 1u);
        EXPECT_EQ(wi::stats().violations, stats.violations);
    });
}

// promote_qos_only tries QoS alone: one attempt with either one success or one failure, and no
// workgroup joined.
TEST_F(Realtime, QosOnlyPromotionCountsOneAttempt) {
    on_new_thread([] {
        auto before = Counters::now();
        rt::promote_qos_only();
        EXPECT_EQ(Counters::now() - before, (Counters{1, 1, 0, 0, 0}));
        EXPECT_EQ(wi::current_workgroup(), nullptr);
        tp::inject_failures(tp::Op::qos, 1);
        before = Counters::now();
        rt::promote_qos_only();
        EXPECT_EQ(Counters::now() - before, (Counters{1, 0, 0, 0, 1}));
    });
}

}  // namespace
