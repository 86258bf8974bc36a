/*
 * Tests that ProcessActivity::begin adds an entry to the platform's active-activity list which
 * stays listed after the returned value is destroyed, and that an empty reason adds nothing.
 */
#include "bemlo_lib/process_activity.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using bemlo_lib::process_activity::ProcessActivity;
namespace pi = bemlo_platform::process_info;

TEST(ProcessActivity, BeginsUserInitiatedLatencyCriticalActivityThatOutlivesTheValue) {
    const auto before = pi::active_activities();
    {
        const auto activity = ProcessActivity::begin("Bemlo realtime network audio");
        EXPECT_TRUE(activity.active());
    }
    auto want = before;
    // The new entry must follow every activity that was active before, pairing this fixed flag
    // constant with the reason text.
    want.push_back({0xFF00FFFFFFull, "Bemlo realtime network audio"});
    EXPECT_EQ(pi::active_activities(), want);
}

TEST(ProcessActivity, RefusedReasonLeavesNoActivity) {
    const auto before = pi::active_activities();
    EXPECT_FALSE(ProcessActivity::begin("").active());
    EXPECT_EQ(pi::active_activities(), before);
}

}  // namespace
