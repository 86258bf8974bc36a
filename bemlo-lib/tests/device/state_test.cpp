/*
 * Checks how DeviceState::with_meta derives its mixer, and its channel names, from a DeviceConfig.
 * It also checks which parts of a copied state are shared and that a poisoned subscription lock
 * aborts. The mixer, subscriptions and tx_flows are reached through handles with copy() for a
 * snapshot and lock() for a guarded edit. Copying a DeviceState shares those tables but copies
 * meta by value.
 */
#include "bemlo_lib/device/state.hpp"

#include <gtest/gtest.h>

namespace {

using namespace bemlo_lib::device::state;

// Each state gets exactly one configured transmit name, "Mix L". Receive names and both channel
// counts come from the caller.
DeviceState make_state(std::vector<std::string> rx_names, std::uint16_t rx, std::uint16_t tx) {
    return DeviceState::with_meta(DeviceConfig{std::move(rx_names), {"Mix L"}, rx, tx},
                                  DeviceMeta{"Bemlo Stereo 0", "Bemlo Stereo 0", "bemlo", 48000, 5'000'000, {}});
}

TEST(DeviceState, MixerNamesChannelsByTheRule) {
    // Empty and blank names get the default "Input N" label, but a name with a leading tab is kept
    // as given, untrimmed. Channels past the end of the list also get defaults.
    const auto state = make_state({"Mic", "", "  ", "\tDrums"}, 8, 2);
    const auto mixer = state.mixer->copy();
    ASSERT_EQ(mixer.inputs.size(), 8u);
    const char* want[] = {"Mic", "Input 2", "Input 3", "\tDrums", "Input 5", "Input 6", "Input 7", "Input 8"};
    for (std::size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(mixer.inputs[i].name, want[i]);
        // Channel numbers are 1-based: slot i holds channel i + 1.
        EXPECT_EQ(mixer.inputs[i].channel, i + 1);
        EXPECT_EQ(mixer.inputs[i].gain_db, 0);
        EXPECT_FALSE(mixer.inputs[i].mute);
    }
    ASSERT_EQ(mixer.outputs.size(), 2u);
    EXPECT_EQ(mixer.outputs[0].name, "Mix L");
    EXPECT_EQ(mixer.outputs[1].name, "Output 2");
    EXPECT_FALSE(mixer.outputs[1].source);
    // rx_channel_name is 1-based: index 4 is the fourth entry, "\tDrums".
    EXPECT_EQ(state.config.rx_channel_name(4), "\tDrums");
    // Asking past the one configured transmit name gives the default label.
    EXPECT_EQ(state.config.tx_channel_name(3), "Output 3");
}

TEST(DeviceState, NoReceiveChannelsStillHasTheThreeEffects) {
    // With zero receive and transmit channels, both lists are empty, yet the three effects are
    // still present.
    const auto mixer = make_state({}, 0, 0).mixer->copy();
    EXPECT_TRUE(mixer.inputs.empty());
    EXPECT_TRUE(mixer.outputs.empty());
    ASSERT_EQ(mixer.effects.size(), 3u);
    EXPECT_EQ(mixer.effects[0], (bemlo_lib::api::DasEffect{"EQ", false, 0}));
    EXPECT_EQ(mixer.effects[1].name, "Compressor");
    EXPECT_EQ(mixer.effects[2].name, "Reverb");
}

TEST(DeviceState, CopiesShareTablesButNotIdentity) {
    auto original = make_state({}, 8, 8);
    // A plain copy: the asserts below show that subscriptions and tx_flows are shared with the
    // original while meta is not.
    auto copy = original;
    original.subscriptions->lock()->emplace(3, Subscription{"Out 1", "Desk"});
    EXPECT_EQ(copy.subscriptions->copy().at(3), (Subscription{"Out 1", "Desk"}));
    copy.subscriptions->lock()->erase(3);
    EXPECT_TRUE(original.subscriptions->copy().empty());
    copy.tx_flows->lock()->emplace(FlowHandle{0, 0, 0, 0, 0, 1}, TxFlow{});
    EXPECT_EQ(original.tx_flows->copy().size(), 1u);
    copy.meta.name = "Renamed";
    EXPECT_EQ(original.meta.name, "Bemlo Stereo 0");
}

TEST(DeviceStateDeathTest, PoisonedSubscriptionLockAbortsNamingIt) {
    auto state = make_state({}, 2, 2);
    try {
        auto guard = state.subscriptions->lock();
        // Throwing while the guard is held unwinds through it, which leaves the lock poisoned for
        // every later lock() call.
        throw 1;
    } catch (int) {
    }
    // The abort message carries the lock's name, so a crash report shows which lock was poisoned.
    EXPECT_DEATH((void)state.subscriptions->lock(), "DAS subscription lock poisoned");
}

}  // namespace
