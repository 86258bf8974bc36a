/*
 * Exercises the work interval layer through its public calls: creating an interval workgroup,
 * joining and leaving it per thread, opening and finishing intervals, and releasing it. Each test
 * snapshots the stats when its fixture is built and judges only the growth in violations and
 * destroyed records. Rule breaks that return nothing, such as a leave from the wrong thread or a
 * release while joined, show up only as violations. Injected failures are cleared after each test
 * so a leftover count cannot hit the next one.
 */
#include "bemlo_platform/work_interval.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace {

namespace wi = bemlo_platform::work_interval;

struct WorkInterval : testing::Test {
    WorkInterval() : before(wi::stats()) {}
    ~WorkInterval() override { wi::clear_injected_failures(); }
    // Subtracting the snapshot taken at construction leaves only what this test added to the
    // counters.
    uint64_t violations() const { return wi::stats().violations - before.violations; }
    uint64_t destroyed() const { return wi::stats().destroyed - before.destroyed; }
    wi::Stats before;
};

// Uses the only clock and attribute combination the create call accepts, as the first test shows.
os_workgroup_interval_t create(const char* name = "test") {
    return AudioWorkIntervalCreate(name, OS_CLOCK_MACH_ABSOLUTE_TIME, nullptr);
}

TEST_F(WorkInterval, CreateRefusesOtherClocksAndAttributes) {
    int attr = 0;
    // Another clock, any attribute pointer or a null name each make create return null rather than
    // an error code.
    EXPECT_EQ(AudioWorkIntervalCreate("x", 1, nullptr), nullptr);
    EXPECT_EQ(AudioWorkIntervalCreate("x", OS_CLOCK_MACH_ABSOLUTE_TIME, &attr), nullptr);
    EXPECT_EQ(AudioWorkIntervalCreate(nullptr, OS_CLOCK_MACH_ABSOLUTE_TIME, nullptr), nullptr);
    auto* wg = create("named-once");
    ASSERT_NE(wg, nullptr);
    EXPECT_EQ(wi::created_with_name("named-once"), 1u);
    os_release(wg);
    // No thread joined, so releasing the single reference destroys the record at once.
    EXPECT_EQ(destroyed(), 1u);
    EXPECT_EQ(violations(), 0u);
}

TEST_F(WorkInterval, FullLifeKeepsTheRules) {
    auto* wg = create();
    os_workgroup_join_token_s token{};
    ASSERT_EQ(os_workgroup_join(wg, &token), 0);
    EXPECT_EQ(wi::current_workgroup(), wg);
    EXPECT_EQ(os_workgroup_interval_start(wg, 10, 20, nullptr), 0);
    const auto times = wi::open_interval(wg);
    ASSERT_TRUE(times.has_value());
    EXPECT_EQ(times->start, 10u);
    EXPECT_EQ(times->deadline, 20u);
    EXPECT_EQ(os_workgroup_interval_finish(wg, nullptr), 0);
    EXPECT_FALSE(wi::open_interval(wg).has_value());
    os_workgroup_leave(wg, &token);
    EXPECT_EQ(wi::current_workgroup(), nullptr);
    os_release(wg);
    EXPECT_EQ(destroyed(), 1u);
    EXPECT_EQ(violations(), 0u);
}

TEST_F(WorkInterval, ThreadJoinsOneWorkgroupAtATime) {
    auto* a = create();
    auto* b = create();
    os_workgroup_join_token_s ta{}, tb{};
    ASSERT_EQ(os_workgroup_join(a, &ta), 0);
    // A thread already in a workgroup gets EALREADY for a second join, whether of another
    // workgroup or the same one.
    EXPECT_EQ(os_workgroup_join(b, &tb), EALREADY);
    EXPECT_EQ(os_workgroup_join(a, &tb), EALREADY);
    // Another thread may join the same workgroup.
    std::thread([a] {
        os_workgroup_join_token_s t{};
        EXPECT_EQ(os_workgroup_join(a, &t), 0);
        os_workgroup_leave(a, &t);
    }).join();
    os_workgroup_leave(a, &ta);
    EXPECT_EQ(os_workgroup_join(b, &tb), 0);
    os_workgroup_leave(b, &tb);
    os_release(a);
    os_release(b);
    EXPECT_EQ(violations(), 0u);
}

TEST_F(WorkInterval, IntervalCallsNeedMembershipAndOrder) {
    auto* wg = create();
    // Interval calls from a thread that has not joined are refused with EPERM before any order
    // check.
    EXPECT_EQ(os_workgroup_interval_start(wg, 1, 2, nullptr), EPERM);
    EXPECT_EQ(os_workgroup_interval_finish(wg, nullptr), EPERM);
    os_workgroup_join_token_s token{};
    ASSERT_EQ(os_workgroup_join(wg, &token), 0);
    EXPECT_EQ(os_workgroup_interval_finish(wg, nullptr), EINVAL);
    // Start after deadline (3, 2) is refused, but equal times (2, 2) are accepted on the next
    // line.
    EXPECT_EQ(os_workgroup_interval_start(wg, 3, 2, nullptr), EINVAL);
    EXPECT_EQ(os_workgroup_interval_start(wg, 2, 2, nullptr), 0);
    EXPECT_EQ(os_workgroup_interval_start(wg, 2, 3, nullptr), EALREADY);
    // A thread that never joined cannot finish the interval, even while it is open.
    std::thread([wg] { EXPECT_EQ(os_workgroup_interval_finish(wg, nullptr), EPERM); }).join();
    EXPECT_EQ(os_workgroup_interval_finish(wg, nullptr), 0);
    os_workgroup_leave(wg, &token);
    os_release(wg);
    EXPECT_EQ(violations(), 0u);
}

TEST_F(WorkInterval, BrokenLeaveAndReleaseRulesAreCounted) {
    auto* wg = create();
    os_workgroup_join_token_s token{};
    ASSERT_EQ(os_workgroup_join(wg, &token), 0);
    // From another thread, and with a token of no join: both refused.
    std::thread([wg, &token] { os_workgroup_leave(wg, &token); }).join();
    os_workgroup_join_token_s forged{};
    os_workgroup_leave(wg, &forged);
    EXPECT_EQ(violations(), 2u);
    // Both refused leaves keep this thread's membership intact.
    EXPECT_EQ(wi::current_workgroup(), wg);

    // Released while joined: the record lives until the member leaves.
    os_release(wg);
    // Releasing while joined counts a violation but defers destruction until the member leaves.
    EXPECT_EQ(violations(), 3u);
    EXPECT_EQ(destroyed(), 0u);
    EXPECT_EQ(os_workgroup_interval_start(wg, 1, 2, nullptr), 0);
    os_workgroup_leave(wg, &token);  // with the interval still open
    // Leaving with an open interval counts a violation; as the last member of a released record,
    // the leave also destroys it.
    EXPECT_EQ(violations(), 4u);
    EXPECT_EQ(destroyed(), 1u);
    // The record is already gone, so this second release only adds a violation.
    os_release(wg);  // released twice
    EXPECT_EQ(violations(), 5u);
}

TEST_F(WorkInterval, InjectedFailuresHitTheNextCallsOnly) {
    // An injection fails the next N calls of that operation only; with a count of 2 on
    // interval_start, the third call succeeds.
    wi::inject_failures(wi::Op::create, 1);
    EXPECT_EQ(create(), nullptr);
    auto* wg = create();
    ASSERT_NE(wg, nullptr);
    os_workgroup_join_token_s token{};
    wi::inject_failures(wi::Op::join, 1);
    EXPECT_NE(os_workgroup_join(wg, &token), 0);
    // A failed join leaves the thread in no workgroup.
    EXPECT_EQ(wi::current_workgroup(), nullptr);
    ASSERT_EQ(os_workgroup_join(wg, &token), 0);
    wi::inject_failures(wi::Op::interval_start, 2);
    EXPECT_NE(os_workgroup_interval_start(wg, 1, 2, nullptr), 0);
    EXPECT_NE(os_workgroup_interval_start(wg, 1, 2, nullptr), 0);
    ASSERT_EQ(os_workgroup_interval_start(wg, 1, 2, nullptr), 0);
    wi::inject_failures(wi::Op::interval_finish, 1);
    EXPECT_NE(os_workgroup_interval_finish(wg, nullptr), 0);
    EXPECT_TRUE(wi::open_interval(wg).has_value());  // a failed finish leaves it open
    EXPECT_EQ(os_workgroup_interval_finish(wg, nullptr), 0);
    os_workgroup_leave(wg, &token);
    os_release(wg);
    EXPECT_EQ(violations(), 0u);
}

}  // namespace
