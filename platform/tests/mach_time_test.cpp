#include "bemlo_platform/mach_time.h"

#include <gtest/gtest.h>

#include <time.h>

namespace {

namespace mt = bemlo_platform::mach_time;

struct RealClockAfter : testing::Test {
    ~RealClockAfter() override { mt::use_real_clock(); }
};

uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Whatever the timebase, a reading is the monotonic clock's time in its ticks: it lies between two reads
// of that clock taken around it, each turned into ticks by the reported ratio.
TEST_F(RealClockAfter, RealClockConvertsToMonotonicNanoseconds) {
    struct Case {
        const char* name;
        uint32_t numer, denom;
    };
    // 125/3 is what Arm Macs report: one tick is 41.67 ns, and a swapped ratio would be off 1736-fold.
    for (const auto& c : {Case{"Nanoseconds", 1, 1}, Case{"ArmTimebase", 125, 3}}) {
        SCOPED_TRACE(c.name);
        mt::set_timebase(c.numer, c.denom);
        mach_timebase_info_data_t info{};
        ASSERT_EQ(mach_timebase_info(&info), 0);
        EXPECT_EQ(info.numer, c.numer);
        EXPECT_EQ(info.denom, c.denom);
        const auto to_ticks = [&](uint64_t ns) {
            return static_cast<uint64_t>(static_cast<unsigned __int128>(ns) * info.denom / info.numer);
        };
        const uint64_t before = monotonic_ns();
        const uint64_t ticks = mach_absolute_time();
        const uint64_t after = monotonic_ns();
        EXPECT_GE(ticks, to_ticks(before));
        EXPECT_LE(ticks, to_ticks(after));
    }
    mt::use_real_clock();
    mach_timebase_info_data_t info{};
    ASSERT_EQ(mach_timebase_info(&info), 0);
    EXPECT_EQ(info.numer, 1u) << "the real clock ticks in nanoseconds again";
    EXPECT_EQ(info.denom, 1u);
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
