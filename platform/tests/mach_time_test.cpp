#include "bemlo_platform/mach_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

namespace mt = bemlo_platform::mach_time;

struct RealClockAfter : testing::Test {
    ~RealClockAfter() override { mt::use_real_clock(); }
};

double ticks_to_ns(uint64_t ticks) {
    mach_timebase_info_data_t info{};
    EXPECT_EQ(mach_timebase_info(&info), 0);
    return static_cast<double>(ticks) * info.numer / info.denom;
}

TEST_F(RealClockAfter, RealClockTicksInNanosecondsAndMoves) {
    mach_timebase_info_data_t info{};
    ASSERT_EQ(mach_timebase_info(&info), 0);
    EXPECT_EQ(info.numer, 1u);
    EXPECT_EQ(info.denom, 1u);
    const uint64_t a = mach_absolute_time();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GE(mach_absolute_time() - a, 2'000'000u);
}

TEST_F(RealClockAfter, OtherTimebaseStillConvertsToElapsedNanoseconds) {
    // 125/3: one tick is 41.67 ns. A swapped ratio would report 1/1736 of the elapsed time.
    mt::set_timebase(125, 3);
    const uint64_t a = mach_absolute_time();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double elapsed_ns = ticks_to_ns(mach_absolute_time() - a);
    EXPECT_GE(elapsed_ns, 20e6);
    EXPECT_LT(elapsed_ns, 20e9);
}

TEST_F(RealClockAfter, VirtualClockMovesOnlyWhenAdvanced) {
    mt::use_virtual_clock(1000);
    EXPECT_EQ(mach_absolute_time(), 1000u);
    mt::advance_virtual_clock(24);
    EXPECT_EQ(mach_absolute_time(), 1024u);
    mt::use_real_clock();
    EXPECT_GT(mach_absolute_time(), 1024u);
}

TEST(MachTimebase, NullInfoIsRefused) { EXPECT_NE(mach_timebase_info(nullptr), 0); }

}  // namespace
