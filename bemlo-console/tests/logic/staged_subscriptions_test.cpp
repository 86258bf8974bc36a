// The two edits of the staged routes list: which entries a clear takes (the receiver's name byte for
// byte and its channel), and what an upsert leaves.
#include "logic/staged_subscriptions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bemlo_console::logic {
namespace {

using bemlo_lib::subscriptions::AudioSubscription;
using bemlo_lib::subscriptions::FlowKind;

AudioSubscription staged(std::string receiver, std::uint16_t rx, std::string transmitter, std::uint16_t tx,
                         std::uint64_t at = 7) {
    return {{std::move(receiver), rx}, {std::move(transmitter), tx}, FlowKind::unicast, {}, at};
}

TEST(StagedSubscriptions, ClearMatchesNameBytesAndChannelAndKeepsOrder) {
    std::vector<AudioSubscription> list = {staged("Receiver", 1, "A", 1), staged("receiver", 1, "A", 1),
                                           staged("Receiver", 2, "A", 1), staged("Receiver", 1, "B", 2)};
    clear_staged_subscription(list, "Receiver", 1);
    EXPECT_EQ(list, (std::vector{staged("receiver", 1, "A", 1), staged("Receiver", 2, "A", 1)}));
    clear_staged_subscription(list, "Nobody", 1);
    EXPECT_EQ(list.size(), 2u);
}

TEST(StagedSubscriptions, UpsertLeavesOneEntryAppendedAtTheEnd) {
    std::vector<AudioSubscription> list = {staged("Receiver", 1, "A", 1), staged("Other", 4, "A", 1),
                                           staged("Receiver", 1, "B", 2)};
    upsert_staged_subscription(list, "Receiver", 1, "C", 3, 99);
    EXPECT_EQ(list, (std::vector{staged("Other", 4, "A", 1), staged("Receiver", 1, "C", 3, 99)}));
}

}  // namespace
}  // namespace bemlo_console::logic
