/*
 * Checks two macOS realtime helpers against the counters kept by bemlo_platform::work_interval:
 * that prepare, called 160 times from 16 threads, creates its named preparation interval exactly
 * once and releases it right away, and that nanoseconds_to_ticks scales by the timebase with
 * saturation.
 */
#include "bemlo_lib/realtime/macos.hpp"

#include "bemlo_platform/work_interval.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

namespace {

namespace macos = bemlo_lib::realtime::macos;
namespace wi = bemlo_platform::work_interval;

TEST(RealtimePrepare, CreatesThePreparationIntervalOnceAcrossThreads) {
    const auto stats = wi::stats();
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([] {
            for (int k = 0; k < 10; ++k) macos::prepare();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wi::created_with_name("bemlo-realtime-prepare"), 1u);
    // Released at once: nothing of it stays alive.
    EXPECT_EQ(wi::stats().created - stats.created, wi::stats().destroyed - stats.destroyed);
}

TEST(RealtimeTicks, ConvertsWithTheTimebaseAndSaturates) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t ns, numer, denom, want;
    };
    // Ticks are ns × denom / numer: 1000 × 125 / 3 truncates to 41666, and max / 2 × 3 clamps to
    // max before the division.
    const Case cases[] = {
        {1'000'000, 1, 1, 1'000'000},
        {1'000'000, 125, 3, 24'000},
        {1'000, 3, 125, 41'666},
        {max / 2, 1, 3, max},  // the product saturates before the division
        {max, 2, 1, max / 2},
        {0, 125, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ns);
        EXPECT_EQ(macos::nanoseconds_to_ticks(c.ns, c.numer, c.denom), c.want);
    }
}

}  // namespace
