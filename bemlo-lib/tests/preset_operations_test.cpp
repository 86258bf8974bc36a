/*
 * Tests the preset helpers that work on a discovered device inventory. They cover the staged
 * device name, turning live routes plus staged entries into a sorted subscription list, resolving
 * a subscription to a receiver device and routing endpoint, and estimating audio bandwidth from
 * flow settings. Small builders (`routing_service`, `device`, `subscription`) make inventory
 * records from plain values, and `routing_inventory` supplies a fixed pair of devices with routes
 * added per case.
 */
#include "bemlo_lib/preset_operations.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace bemlo_lib::presets {
namespace {

using discovery::DanteDevice;
using discovery::DanteService;
using discovery::DeviceInventory;
using subscriptions::ChannelRef;
using Tag = discovery::DanteServiceKind::Tag;
using Props = std::unordered_map<std::string, std::string>;

// Builds a Routing-kind service; with no address, its address list stays empty, which the target
// lookup reports as no endpoint.
DanteService routing_service(std::uint16_t port, std::optional<std::string> address) {
    DanteService service;
    service.kind = Tag::routing;
    service.port = port;
    if (address) service.addresses.push_back(asio::ip::make_address(*address));
    return service;
}

// `key` is the inventory key, such as "desk.local", while `name` is the device name that
// subscriptions refer to.
DanteDevice device(std::string key, std::string name, Props props, std::vector<DanteService> services = {}) {
    DanteDevice d;
    d.key = std::move(key);
    d.device.name = std::move(name);
    d.device.props = std::move(props);
    d.services = std::move(services);
    return d;
}

// Builds an `AudioSubscription` from receiver and transmitter references, with the given update
// time in Unix milliseconds.
AudioSubscription subscription(ChannelRef receiver, ChannelRef transmitter, std::uint64_t ms = 0) {
    AudioSubscription s{std::move(receiver), std::move(transmitter)};
    s.updated_unix_ms = ms;
    return s;
}

// The staged name is trimmed of ASCII and Unicode spaces. It shows as "-" when the device has no
// settings entry, when it is empty after trimming, or when it equals the current name exactly.
// Letter case counts, so "desk" is a new name for "Desk".
TEST(PresetOperations, StagedDeviceNameTable) {
    struct Case {
        const char* name;
        std::optional<std::string> staged;  // none: the device has no settings entry
        std::string want;
    };
    const Case cases[] = {
        {"NoSettings", std::nullopt, "-"},
        {"NewNameTrimmed", "  Front Desk \t", "Front Desk"},
        {"UnicodeSpacesTrimmed", "\u00a0Front Desk\u2003", "Front Desk"},
        {"Empty", "", "-"},
        {"OnlySpaces", "   ", "-"},
        {"CurrentName", " Desk ", "-"},
        {"OtherLetterCaseIsANewName", "desk", "desk"},
    };
    const auto desk = device("desk.local", "Desk", {});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, DeviceSettings> settings;
        // An unrelated entry is always present, so the lookup must go by the device's key, not
        // just take the first entry.
        settings["other.local"].device_name = "Other";
        if (c.staged) settings["desk.local"].device_name = *c.staged;
        EXPECT_EQ(staged_device_name(desk, settings), c.want);
    }
}

// "Stage Box" transmits 4 channels, the second named "Guitar"; "Desk" receives 4 and transmits 2, the
// second also named "Guitar", so a route naming the desk itself would match were it not excluded.
DeviceInventory routing_inventory(Props desk_routes) {
    Props desk_props = {{"rx_channels", "4"}, {"tx_channels", "2"}, {"tx_channel_2_name", "Guitar"}};
    // `merge` leaves a key already in `desk_props` unchanged, so route keys must not reuse the
    // channel-count or name keys.
    desk_props.merge(desk_routes);
    return DeviceInventory::from_devices({
        device("box.local", "Stage Box", {{"tx_channels", "4"}, {"tx_channel_2_name", "Guitar"}}),
        device("desk.local", "Desk", std::move(desk_props)),
    });
}

// Each case sets receive channel 3 of "Desk". Routes with status 6, 9 and 300 are recorded;
// missing, 0, 4 and 5 are not. The transmitter is matched by name ignoring case and recorded with
// the inventory's spelling. Its channel may be a label, "tx N" or a bare number, and it must be
// within the device's `tx_channels`. A route naming the receiver itself, an unknown device or a
// blank channel is dropped.
TEST(PresetOperations, LiveRouteRecordedTable) {
    struct Case {
        const char* name;
        std::string tx_channel;
        std::string tx_device;
        std::optional<std::string> status;
        std::optional<ChannelRef> want;  // the recorded transmitter
    };
    const Case cases[] = {
        {"ByLabel", "Guitar", "Stage Box", "6", ChannelRef{"Stage Box", 2}},
        {"ByNumberInventorySpelling", "tx 3", "stage box", "9", ChannelRef{"Stage Box", 3}},
        {"StatusAboveFive", "1", "Stage Box", "300", ChannelRef{"Stage Box", 1}},
        {"StatusMissing", "Guitar", "Stage Box", std::nullopt, std::nullopt},
        {"StatusZero", "Guitar", "Stage Box", "0", std::nullopt},
        {"StatusFour", "Guitar", "Stage Box", "4", std::nullopt},
        {"StatusFive", "Guitar", "Stage Box", "5", std::nullopt},
        {"TransmitterUnknown", "Guitar", "Amp", "6", std::nullopt},
        {"TransmitterIsTheReceiver", "Guitar", "Desk", "6", std::nullopt},
        {"ChannelTheTransmitterLacks", "TX 9", "Stage Box", "6", std::nullopt},
        {"BlankChannelName", "  ", "Stage Box", "6", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Props routes = {{"rx_channel_3_tx_channel_name", c.tx_channel},
                        {"rx_channel_3_tx_device_name", c.tx_device}};
        if (c.status) routes["rx_channel_3_subscription_status"] = *c.status;
        // No staged entries, so only the live route can appear, stamped with the call's time 1234.
        const auto saved = preset_subscriptions(routing_inventory(std::move(routes)), {}, 1234);
        std::vector<AudioSubscription> want;
        if (c.want) want.push_back(subscription({"Desk", 3}, *c.want, 1234));
        EXPECT_EQ(saved, want);
    }
}

// Staged entries replace any live route for the same receiver channel, and the later of two staged
// entries for one receiver is kept. Live routes take the time passed in. The output is sorted by
// receiver name, byte by byte, then by channel number, so "amp" 2 precedes "amp" 10.
TEST(PresetOperations, StagedEntriesWinAndResultIsInReceiverOrder) {
    const auto inventory = routing_inventory({
        {"rx_channel_1_tx_channel_name", "Guitar"},  // live, but also staged: the staged entry wins
        {"rx_channel_1_tx_device_name", "Stage Box"},
        {"rx_channel_1_subscription_status", "6"},
        {"rx_channel_2_tx_channel_name", "4"},
        {"rx_channel_2_tx_device_name", "Stage Box"},
        {"rx_channel_2_subscription_status", "6"},
    });
    const std::vector<AudioSubscription> staged = {
        subscription({"Desk", 1}, {"Stage Box", 1}, 10),
        subscription({"amp", 10}, {"Stage Box", 1}, 11),
        subscription({"amp", 2}, {"Stage Box", 1}, 12),
        subscription({"Desk", 1}, {"Stage Box", 3}, 13),  // same receiver: the later one is kept
        subscription({"Zone", 1}, {"Nowhere", 1}, 14),    // staged entries need no device
    };
    const std::vector<AudioSubscription> want = {
        subscription({"Desk", 1}, {"Stage Box", 3}, 13),
        subscription({"Desk", 2}, {"Stage Box", 4}, 99),
        subscription({"Zone", 1}, {"Nowhere", 1}, 14),  // capitals sort before small letters
        subscription({"amp", 2}, {"Stage Box", 1}, 12),
        subscription({"amp", 10}, {"Stage Box", 1}, 11),
    };
    // Desk 1's live Guitar route is dropped in favour of the staged Stage Box 3. Desk 2's live
    // route "4" becomes Stage Box 4 at time 99. The staged Zone entry is kept although no such
    // device exists.
    EXPECT_EQ(preset_subscriptions(inventory, staged, 99), want);
}

// Of two devices with the reported name, the route goes to the first in key order that has the channel.
TEST(PresetOperations, LiveRouteFindsFirstTransmitterInKeyOrder) {
    // "twin" matches all three names ignoring case. a.local has only 2 channels, so channel 5
    // skips it. b.local comes first among the rest and is recorded as "TWIN". Status "1" counts as
    // a live route here.
    const auto inventory = DeviceInventory::from_devices({
        device("a.local", "Twin", {{"tx_channels", "2"}}),
        device("b.local", "TWIN", {{"tx_channels", "8"}}),
        device("c.local", "Twin", {{"tx_channels", "8"}}),
        device("desk.local", "Desk",
               {{"rx_channels", "2"},
                {"rx_channel_1_tx_channel_name", "5"},
                {"rx_channel_1_tx_device_name", "twin"},
                {"rx_channel_1_subscription_status", "1"}}),
    });
    EXPECT_EQ(preset_subscriptions(inventory, {}, 7),
              (std::vector<AudioSubscription>{subscription({"Desk", 1}, {"TWIN", 5}, 7)}));
}

TEST(PresetOperations, SubscriptionTargetTable) {
    const auto inventory = DeviceInventory::from_devices({
        device("box.local", "Stage Box",
               {{"rx_channels", "2"}, {"tx_channels", "4"}, {"tx_channel_2_name", "Guitar"}},
               {routing_service(4440, "10.0.0.5"), routing_service(4441, "10.0.0.6")}),
        // The first Routing service has no address: the second is not tried.
        device("desk.local", "Desk", {{"rx_channels", "8"}}, {routing_service(4440, std::nullopt),
                                                               routing_service(4441, "10.0.0.7")}),
        device("amp.local", "Amp", {{"tx_channels", "2"}}),
    });
    const asio::ip::udp::endpoint box_arc(asio::ip::make_address("10.0.0.5"), 4440);
    struct Case {
        const char* name;
        ChannelRef receiver;
        ChannelRef transmitter;
        std::optional<PresetSubscriptionTarget> want;
    };
    // A target holds the receiver's inventory key, the transmitter's inventory name, the transmit
    // channel's label or "TX n", the receiver's routing endpoint (if any), and both channel
    // numbers. Names match ignoring case but not spaces. Receive channels run from 1 to the
    // receiver's `rx_channels`, and transmit channels from 1 to `tx_channels`. A device with no
    // receive count cannot receive, and a device cannot subscribe to itself.
    const Case cases[] = {
        {"Resolves",
         {"Stage Box", 1},
         {"Amp", 2},
         PresetSubscriptionTarget{"box.local", "Amp", "TX 2", box_arc, 1, 2}},
        {"LetterCaseIgnored",
         {"stage BOX", 2},
         {"amp", 1},
         PresetSubscriptionTarget{"box.local", "Amp", "TX 1", box_arc, 2, 1}},
        {"NamedTransmitChannelNoEndpoint",
         {"Desk", 8},
         {"Stage Box", 2},
         PresetSubscriptionTarget{"desk.local", "Stage Box", "Guitar", std::nullopt, 8, 2}},
        {"TrailingSpaceInReceiver", {"Stage Box ", 1}, {"Amp", 1}, std::nullopt},
        {"LeadingSpaceInTransmitter", {"Stage Box", 1}, {" Amp", 1}, std::nullopt},
        {"UnknownTransmitter", {"Stage Box", 1}, {"Nobody", 1}, std::nullopt},
        {"SameDevice", {"Stage Box", 1}, {"stage box", 2}, std::nullopt},
        {"ReceiveChannelZero", {"Stage Box", 0}, {"Amp", 1}, std::nullopt},
        {"ReceiveChannelAboveCount", {"Stage Box", 3}, {"Amp", 1}, std::nullopt},
        {"ReceiverWithoutReceiveCount", {"Amp", 1}, {"Stage Box", 1}, std::nullopt},
        {"TransmitChannelMissing", {"Stage Box", 1}, {"Amp", 3}, std::nullopt},
        {"TransmitChannelZero", {"Stage Box", 1}, {"Amp", 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The update time is left at 0, since target resolution does not use it.
        EXPECT_EQ(preset_subscription_target(inventory, subscription(c.receiver, c.transmitter)), c.want);
    }
}

// The channel count of one enabled 24-bit, 48 kHz flow, read from text the way the estimate reads it.
TEST(PresetOperations, BandwidthNumberTextTable) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* text;
        float channels;
    };
    // Texts that parse as floats count as written, with 1e39 giving infinity; every other text,
    // including ones with spaces, counts as 0 channels.
    const Case cases[] = {
        {"2", 2.0f},     {"+2", 2.0f},     {"2e0", 2.0f},  {"2E+0", 2.0f},   {"2.5", 2.5f},    {".5", 0.5f},
        {"2.", 2.0f},    {"0", 0.0f},      {"1e39", inf},  {"1e-50", 0.0f},  {" 2", 0.0f},    {"2 ", 0.0f},
        {"", 0.0f},      {"inf", 0.0f},    {"nan", 0.0f},  {"0x10", 0.0f},   {"2ch", 0.0f},   {"1,5", 0.0f},
        {"e2", 0.0f},    {"2e", 0.0f},     {".", 0.0f},    {"+", 0.0f},      {"--2", 0.0f},   {"2e+", 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::map<std::string, Aes67FlowSettings> flows = {
            {"f", {true, "f", "", "", c.text, "48 kHz", "L24", ""}}};
        // Bandwidth in Mbps is channels × bits × rate / 10^6; for example, 2 × 24 × 48000 / 10^6 =
        // 2.304. `EXPECT_FLOAT_EQ` allows a few ULPs, so infinity must stay infinity.
        EXPECT_FLOAT_EQ(aes67_audio_bandwidth_mbps(flows), c.channels * 24.0f * 48000.0f / 1'000'000.0f);
    }
}

TEST(PresetOperations, Aes67BandwidthTable) {
    const auto flow = [](bool enabled, std::string channels, std::string rate, std::string encoding) {
        return Aes67FlowSettings{enabled, "", "239.1.1.1", "5004", std::move(channels), std::move(rate),
                                 std::move(encoding), "32"};
    };
    struct Case {
        const char* name;
        std::map<std::string, Aes67FlowSettings> flows;
        float want;
    };
    // Encoding "L16" gives 16 bits and "L32" gives 32; any other text, including "l16" and empty,
    // gives 24. Of the shown rates, only "96 kHz" gives 96000, and "44.1 kHz", "96kHz" and empty
    // all count as 48000. So L32 at 44.1 kHz is 2 × 32 × 48000 / 10^6 = 3.072. Disabled flows add
    // nothing.
    const Case cases[] = {
        {"Empty", {}, 0.0f},
        {"OtherEncodingIs24Bit", {{"a", flow(true, "2", "48 kHz", "L24")}}, 2.304f},
        {"L16At96k", {{"a", flow(true, "2", "96 kHz", "L16")}}, 3.072f},
        {"L32", {{"a", flow(true, "2", "44.1 kHz", "L32")}}, 3.072f},
        {"EncodingCaseCounts", {{"a", flow(true, "2", "48 kHz", "l16")}}, 2.304f},
        {"RateWithoutSpaceIs48k", {{"a", flow(true, "2", "96kHz", "L24")}}, 2.304f},
        {"DisabledFlowsSkipped",
         {{"a", flow(false, "8", "96 kHz", "L24")}, {"b", flow(true, "2", "", "")}},
         2.304f},
        {"Summed",
         {{"a", flow(true, "2", "48 kHz", "L16")}, {"b", flow(true, "2", "96 kHz", "L16")}},
         4.608f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FLOAT_EQ(aes67_audio_bandwidth_mbps(c.flows), c.want);
    }
}

TEST(PresetOperations, MulticastBandwidthTable) {
    const auto flow = [](std::string kind, std::string channels, std::string rate, std::string bits) {
        return TxFlowSettings{"", std::move(kind), std::move(channels), std::move(rate), std::move(bits)};
    };
    struct Case {
        const char* name;
        std::map<std::string, TxFlowSettings> flows;
        float want;
    };
    // Only kinds equal to "multicast" ignoring case count, with no trimming, so "multicast " is
    // skipped. The bit depth must be a bare number, and "24 bit" gives 0. Rate "x" counts as
    // 48000, so the sum is 8 × 24 × 96000 / 10^6 + 2 × 16 × 48000 / 10^6 = 18.432 + 1.536.
    const Case cases[] = {
        {"Empty", {}, 0.0f},
        {"CapitalsAt96k", {{"a", flow("MULTICAST", "8", "96 kHz", "24")}}, 18.432f},
        {"MixedCase", {{"a", flow("MultiCast", "2", "48 kHz", "16")}}, 1.536f},
        {"UnicastSkipped", {{"a", flow("unicast", "8", "96 kHz", "24")}}, 0.0f},
        {"KindWithSpaceSkipped", {{"a", flow("multicast ", "8", "96 kHz", "24")}}, 0.0f},
        {"BitDepthWithUnit", {{"a", flow("multicast", "8", "96 kHz", "24 bit")}}, 0.0f},
        {"Summed",
         {{"a", flow("multicast", "8", "96 kHz", "24")}, {"b", flow("Multicast", "2", "x", "16")}},
         19.968f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FLOAT_EQ(multicast_audio_bandwidth_mbps(c.flows), c.want);
    }
}

}  // namespace
}  // namespace bemlo_lib::presets
