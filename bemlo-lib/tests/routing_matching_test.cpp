/*
 * Checks the routing module's text matching and channel listings against fixed tables and a seeded
 * random run. Small builders make Dante devices from a property map and a service list, and the
 * two labels overloads reduce a listing to the strings a user sees. The tables pin down how a
 * subscription's channel text names a transmit channel, how receive and transmit channels get
 * their labels, staged names and filters, and when a receiver device is kept. The last test checks
 * that the one-pass listings agree with the per-channel lookups for many key spellings and values.
 */
#include "bemlo_lib/routing_matching.hpp"

#include "bemlo_lib/projection.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace bemlo_lib::routing;
using bemlo_lib::arc::protocol::RxChannel;
using bemlo_lib::discovery::DanteService;
using Tag = bemlo_lib::discovery::DanteServiceKind::Tag;
using asio::ip::make_address;
using Props = std::unordered_map<std::string, std::string>;

// Gives a routing-kind service on `port` whose addresses keep the given order, since the
// receiver's ARC endpoint is read from the first one.
DanteService routing_service(std::uint16_t port, std::vector<std::string> addresses) {
    DanteService s;
    s.kind = Tag::routing;
    s.port = port;
    for (const auto& a : addresses) s.addresses.push_back(make_address(a));
    return s;
}

// The key is always "key-" plus the name, which the receiver-device table checks as "key-Desk".
DanteDevice device(std::string name, Props props, std::vector<DanteService> services = {}) {
    DanteDevice d;
    d.key = "key-" + name;
    d.device.name = std::move(name);
    d.device.props = std::move(props);
    d.services = std::move(services);
    return d;
}

// Receive listings are compared by their plain label.
std::vector<std::string> labels(const std::vector<RoutingReceiverChannel>& channels) {
    std::vector<std::string> out;
    for (const auto& c : channels) out.push_back(c.label);
    return out;
}

// Transmit listings are compared by display label, so a staged name shows as "Guitar => Lead"
// rather than the plain label.
std::vector<std::string> labels(const std::vector<RoutingChannel>& channels) {
    std::vector<std::string> out;
    for (const auto& c : channels) out.push_back(c.display_label);
    return out;
}

// Both predicates share one rule for the channel text, so every row runs through both of them:
// transmit channel 3 labelled "Guitar" on the device "Stage Box".
TEST(RoutingMatching, ChannelTextAndDeviceNameTable) {
    // The names are optional so a row can leave the transmitter's device or channel name unset on
    // the RxChannel.
    struct Case {
        const char* name;
        std::optional<std::string> device;
        std::optional<std::string> channel;
        bool want;
    };
    const Case cases[] = {
        {"TxFormWithBlanks", "Stage Box", "  tx 3 ", true},
        {"TxFormUpperCase", "Stage Box", "TX 3", true},
        {"PlainNumber", "Stage Box", "3", true},
        {"LeadingZero", "Stage Box", "03", false},
        {"TxFormLeadingZero", "Stage Box", "TX 03", false},
        {"TxFormWithoutBlank", "Stage Box", "TX3", false},
        {"TxFormTwoBlanks", "Stage Box", "TX  3", false},
        {"OtherNumber", "Stage Box", "4", false},
        {"Label", "Stage Box", "Guitar", true},
        {"LabelUpperCase", "Stage Box", "GUITAR", true},
        {"DisplayLabel", "Stage Box", "Guitar => Lead", false},
        {"StagedNameAlone", "Stage Box", "Lead", false},
        {"DeviceLowerCase", "stage box", "3", true},
        {"DeviceLeadingBlank", " Stage Box", "3", false},
        {"OtherDevice", "Desk", "Guitar", false},
        {"NoDeviceName", std::nullopt, "Guitar", false},
        {"NoChannelName", "Stage Box", std::nullopt, false},
    };
    // Fields in order: key, device name, label, display label, channel number; the rows show that
    // the display label never matches.
    const RoutingChannel tx{"key-box", "Stage Box", "Guitar", "Guitar => Lead", 3};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RxChannel rx;
        rx.tx_device_name = c.device;
        rx.tx_channel_name = c.channel;
        // The direct form gives the transmitter as device name, channel number 3 and label
        // "Guitar". The rows show the rule: trimmed text matches "tx 3" with exactly one blank in
        // any case, or "3" without a leading zero, or the label in any case; the device name is
        // compared case-blind but untrimmed.
        EXPECT_EQ(rx_channel_matches_transmitter(rx, "Stage Box", 3, "Guitar"), c.want);
        // The subscription form takes plain strings, so rows with a missing name run only the
        // direct form.
        if (c.device && c.channel) {
            // The subscription is built as channel name, device name and two zero statuses.
            EXPECT_EQ(subscription_matches_transmitter({*c.channel, *c.device, 0, 0}, tx), c.want);
        }
    }
}

// Zero is accepted and 65535 is the largest number; a sign, a bare "tx " or empty text give no
// number.
TEST(RoutingMatching, ChannelNumberNamedByText) {
    EXPECT_EQ(named_transmit_channel_number("0"), 0);
    EXPECT_EQ(named_transmit_channel_number("tX 65535"), 65535);
    EXPECT_EQ(named_transmit_channel_number("65536"), std::nullopt);
    EXPECT_EQ(named_transmit_channel_number("+3"), std::nullopt);
    EXPECT_EQ(named_transmit_channel_number("tx "), std::nullopt);
    EXPECT_EQ(named_transmit_channel_number(""), std::nullopt);
}

// Channel 1 is named "Mic" and channel 2 has no name, so it falls back to "RX 2".
TEST(RoutingReceiverChannels, LabelsStagedNamesAndFilters) {
    const Props props{{"rx_channels", "2"}, {"rx_channel_1_name", "Mic"}};
    // Staged names are trimmed, so "  Lead\t" shows as "Mic => Lead"; a staged name equal to the
    // label, or a blank one, adds nothing.
    const StagedChannelNames lead{{1, "  Lead\t"}};
    const StagedChannelNames same{{1, "Mic"}, {2, "RX 2"}};
    const StagedChannelNames blank{{1, "   "}};
    struct Case {
        const char* name;
        const char* device;
        const char* filter;
        // nullptr stands for no staged names at all.
        const StagedChannelNames* staged;
        std::vector<std::string> want;
    };
    // The filter keeps channels whose label or staged name contains it, and a device-name match
    // keeps every channel. An upper-case filter matches nothing, even against an upper-case device
    // name.
    const Case cases[] = {
        {"Unstaged", "Stage Box", "", nullptr, {"Mic", "RX 2"}},
        {"StagedNameTrimmed", "Stage Box", "", &lead, {"Mic => Lead", "RX 2"}},
        {"StagedEqualToLabel", "Stage Box", "", &same, {"Mic", "RX 2"}},
        {"StagedBlank", "Stage Box", "", &blank, {"Mic", "RX 2"}},
        {"FilterOnLabel", "Stage Box", "mic", nullptr, {"Mic"}},
        {"FilterOnStagedName", "Stage Box", "lead", &lead, {"Mic => Lead"}},
        {"FilterOnDeviceName", "Mic Rack", "mic", nullptr, {"Mic", "RX 2"}},
        {"UpperCaseFilterNeverMatches", "MIC RACK", "MIC", nullptr, {}},
        {"FilterMatchesNothing", "Stage Box", "desk", nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(labels(routing_receiver_channels(device(c.device, props), c.filter, c.staged)), c.want);
    }
}

TEST(RoutingReceiverChannels, CountsOnlyFromReceiveCountKeys) {
    // Channel services add transmit channels only; an odd count key spelling is still read.
    EXPECT_TRUE(routing_receiver_channels(device("A", {{"tx_channels", "4"}}), "", nullptr).empty());
    // The count is read from "Receive_Channels" too; channels are numbered from 1, each with a
    // default "RX n" label.
    const auto channels = routing_receiver_channels(device("A", {{"Receive_Channels", "3"}}), "", nullptr);
    EXPECT_EQ(labels(channels), (std::vector<std::string>{"RX 1", "RX 2", "RX 3"}));
    EXPECT_EQ(channels.back().channel, 3);
}

// A device is kept when some channel passes the filter, or when it has no receive count but has a
// routing service and its name passes the filter.
TEST(RoutingReceiverDevice, KeptDroppedAndArcEndpointTable) {
    const auto arc = routing_service(4440, {"10.0.0.7", "10.0.0.8"});
    struct Case {
        const char* name;
        DanteDevice device;
        const char* filter;
        bool present;
        std::size_t channels;
        std::optional<ArcEndpoint> arc;
    };
    // The first address of the routing service, with that service's port.
    const ArcEndpoint first{make_address("10.0.0.7"), 4440};
    // In the last row the first routing service has no address, so there is no ARC endpoint even
    // though the second one has one.
    const Case cases[] = {
        {"ChannelsAndRouting", device("Desk", {{"rx_channels", "2"}}, {arc}), "", true, 2, first},
        {"NoCountWithRouting", device("Desk", {}, {arc}), "", true, 0, first},
        {"NoCountNameMatches", device("Desk", {}, {arc}), "des", true, 0, first},
        {"NoCountNameDiffers", device("Desk", {}, {arc}), "box", false, 0, std::nullopt},
        {"NoCountNoRouting", device("Desk", {}), "", false, 0, std::nullopt},
        {"ChannelsFilteredAwayNameDiffers", device("Desk", {{"rx_channels", "2"}}, {arc}), "box", false, 0,
         std::nullopt},
        {"ChannelsWithoutRouting", device("Desk", {{"rx_channels", "1"}}), "", true, 1, std::nullopt},
        {"FirstRoutingWithoutAddress",
         device("Desk", {{"rx_channels", "1"}}, {routing_service(4441, {}), arc}), "", true, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // nullptr: no staged names.
        const auto got = routing_receiver_device(c.device, c.filter, nullptr);
        // An assertion, so a wrong presence ends the row's checks before `got` is dereferenced.
        ASSERT_EQ(got.has_value(), c.present);
        if (!got) continue;
        EXPECT_EQ(got->key, "key-Desk");
        EXPECT_EQ(got->name, "Desk");
        EXPECT_EQ(got->channels.size(), c.channels);
        EXPECT_EQ(got->arc, c.arc);
    }
}

TEST(RoutingTransmitChannels, LabelsStagedNamesFiltersAndChannelServices) {
    // The upper-case key still names channel 2, and its value is trimmed to "Guitar".
    const Props props{{"tx_channels", "3"}, {"TX_CHANNEL_2_NAME", " Guitar "}};
    // Channel 3's staged name equals its default label, so it shows no arrow.
    const StagedChannelNames staged{{2, "Lead"}, {3, "TX 3"}};
    EXPECT_EQ(labels(routing_transmit_channels(device("Box", props), "", &staged)),
              (std::vector<std::string>{"TX 1", "Guitar => Lead", "TX 3"}));
    EXPECT_EQ(labels(routing_transmit_channels(device("Box", props), "lead", &staged)),
              (std::vector<std::string>{"Guitar => Lead"}));
    // "bo" matches the device name "Box", so all three channels stay.
    EXPECT_EQ(labels(routing_transmit_channels(device("Box", props), "bo", &staged)).size(), 3u);

    const auto channels = routing_transmit_channels(device("Box", props), "", &staged);
    // The full record of channel 2: key, device name, trimmed label, display label, number.
    EXPECT_EQ(channels[1], (RoutingChannel{"key-Box", "Box", "Guitar", "Guitar => Lead", 2}));

    // Without a transmit count the channel services' ids give the channels, sorted and distinct.
    std::vector<DanteService> services;
    for (const auto* id : {"7", "2", "7"}) {
        DanteService s;
        s.kind = Tag::channel;
        // The id property is what gives each channel service its channel number.
        s.properties = {{"id", id}};
        services.push_back(s);
    }
    EXPECT_EQ(labels(routing_transmit_channels(device("Box", {}, services), "", nullptr)),
              (std::vector<std::string>{"TX 2", "TX 7"}));
}

// The four fields come from rx_channel_4_ keys, with key case ignored and both names trimmed; a
// status of "+9" reads as 9, while "nine" or "70000" reads as 0. No device name, or a blank
// channel name, gives no subscription, and channel 40's keys never answer for channel 4.
TEST(DiscoveredRxSubscription, ReadsTrimmedNamesAndStatusesTable) {
    struct Case {
        const char* name;
        Props props;
        std::optional<DiscoveredRxSubscription> want;
    };
    const Case cases[] = {
        {"Full",
         {{"rx_channel_4_tx_channel_name", " Out 1 "},
          {"rx_channel_4_tx_device_name", "Stage Box"},
          {"rx_channel_4_rx_status", "+9"},
          {"rx_channel_4_subscription_status", "2"}},
         DiscoveredRxSubscription{"Out 1", "Stage Box", 9, 2}},
        {"KeysInOtherCaseStatusesNotNumbers",
         {{"RX_Channel_4_Tx_Channel_Name", "3"},
          {"rx_channel_4_tx_device_name", "Desk"},
          {"rx_channel_4_rx_status", "nine"},
          {"rx_channel_4_subscription_status", "70000"}},
         DiscoveredRxSubscription{"3", "Desk", 0, 0}},
        {"NoDeviceName", {{"rx_channel_4_tx_channel_name", "3"}}, std::nullopt},
        {"BlankChannelName",
         {{"rx_channel_4_tx_channel_name", "  "}, {"rx_channel_4_tx_device_name", "Desk"}},
         std::nullopt},
        {"OtherChannel",
         {{"rx_channel_40_tx_channel_name", "3"}, {"rx_channel_40_tx_device_name", "Desk"}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(discovered_rx_subscription(device("R", c.props), 4), c.want);
    }
}

// The listing functions read all channels of a device in one pass over its properties; each value
// must still be what the per-channel lookups give, whatever the keys' spelling and the values.
TEST(RoutingReceiverChannels, OnePassReadAgreesWithPerChannelLookups) {
    // Each spelling varies the case, puts a zero before or after the number, or adds a trailing
    // blank, so the run covers which variants a read accepts or refuses.
    const std::vector<std::string> spellings{"rx_channel_{}_{}",  "RX_CHANNEL_{}_{}",  "Rx_Channel_{}_{}",
                                             "rx_channel_0{}_{}", "rx_channel_{}0_{}", "rx_channel_{}_{} "};
    const std::vector<std::string> fields{"name",      "tx_channel_name",     "TX_DEVICE_NAME",
                                          "rx_status", "subscription_status", "Name"};
    const std::vector<std::string> values{"Mic", " Out 1 ", "", "  ", "7", "+7", "70000", "-1", "Desk", "x"};
    // A fixed seed makes every run draw the same 400 property maps.
    std::mt19937 rng(7);
    const auto pick = [&rng](const std::vector<std::string>& pool) { return pool[rng() % pool.size()]; };
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        // The counts are fixed, so the listings hold four receive and three transmit channels
        // whatever the random keys are.
        Props props{{"rx_channels", "4"}, {"tx_channels", "3"}};
        for (int n = 0; n < 24; ++n) {
            // About one key in three goes to the transmit side.
            const auto side = rng() % 3 == 0 ? "tx" : "rx";
            auto key = fmt::format(fmt::runtime(pick(spellings)), 1 + rng() % 4, pick(fields));
            // The spelling's first two letters are overwritten with the side, so the rest of the
            // spelling keeps its case.
            key.replace(0, 2, side);
            // A later draw of the same key replaces the earlier value.
            props[key] = pick(values);
        }
        const auto d = device("Desk", props);
        const auto rx = routing_receiver_channels(d, "", nullptr);
        // An assertion, so the indexing below stays in range.
        ASSERT_EQ(rx.size(), 4u);
        for (std::uint16_t n = 1; n <= 4; ++n) {
            EXPECT_EQ(rx[n - 1].label, bemlo_lib::projection::receive_channel_label(d, n));
            EXPECT_EQ(rx[n - 1].subscription, discovered_rx_subscription(d, n));
        }
        const auto tx = routing_transmit_channels(d, "", nullptr);
        ASSERT_EQ(tx.size(), 3u);
        for (std::uint16_t n = 1; n <= 3; ++n) {
            EXPECT_EQ(tx[n - 1].label, bemlo_lib::projection::transmit_channel_label(d, n));
        }
        // Both sides from one read, with a filter and staged names each.
        const StagedChannelNames rx_names{{2, "Lead"}}, tx_names{{1, "Solo"}};
        // routing_device_sides reads both sides in one call; each side must equal its separate
        // call with the same filter and staged names.
        const auto sides = routing_device_sides(d, "lead", &rx_names, "out", &tx_names);
        EXPECT_EQ(sides.receiver, routing_receiver_device(d, "lead", &rx_names));
        EXPECT_EQ(sides.transmitters, routing_transmit_channels(d, "out", &tx_names));
    }
}

}  // namespace
