/*
 * Tests process activity tracking. process_info returns one shared object, begin_activity records
 * an (options, reason) pair and returns a token, and end_activity removes it and tolerates a
 * repeat. Activities begun on several threads are all recorded, while an empty or malformed UTF-8
 * reason, or a null info, begins nothing.
 */
#include "bemlo_platform/process_info.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

namespace pi = bemlo_platform::process_info;

TEST(ProcessInfo, ActivityLastsUntilEnded) {
    auto* info = pi::process_info();
    // Two calls must return the same object.
    ASSERT_EQ(info, pi::process_info());
    const auto token = pi::begin_activity(info, pi::activity_latency_critical, "mixing");
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(pi::active_activities(),
              (std::vector<pi::Activity>{{pi::activity_latency_critical, "mixing"}}));
    pi::end_activity(info, token);
    pi::end_activity(info, token);  // ending twice is harmless
    EXPECT_TRUE(pi::active_activities().empty());
}

TEST(ProcessInfo, ActivitiesFromManyThreadsAreAllRecorded) {
    std::vector<std::thread> threads;
    std::vector<pi::ActivityToken> tokens(8);
    for (std::size_t i = 0; i < tokens.size(); ++i)
        threads.emplace_back(
            [&tokens, i] { tokens[i] = pi::begin_activity(pi::process_info(), i, "t" + std::to_string(i)); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(pi::active_activities().size(), tokens.size());
    for (const auto& token : tokens) pi::end_activity(pi::process_info(), token);
    EXPECT_TRUE(pi::active_activities().empty());
}

TEST(ProcessInfo, MissingOrBrokenReasonBeginsNothing) {
    for (const std::string& reason :
         {std::string(), std::string("bad \xff byte"), std::string("cut \xe2\x82")}) {
        SCOPED_TRACE(reason);
        EXPECT_EQ(pi::begin_activity(pi::process_info(), 0, reason), nullptr);
    }
    // A null info is refused even with a valid reason.
    EXPECT_EQ(pi::begin_activity(nullptr, 0, "x"), nullptr);
    EXPECT_TRUE(pi::active_activities().empty());
}

}  // namespace
