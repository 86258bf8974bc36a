/*
 * Checks how the routing module turns a device name and channel text into a network route, both
 * for native Dante transmit channels and for AES67 flows. Builders make services and devices from
 * plain values and wrap them in a DeviceInventory; native_fixture gives four devices that cover
 * matching by instance name and by channel number, unusable addresses and the routing-service
 * fallback. Table tests pin down how format properties are read key by key with defaults and
 * floors, how channel ids and sample rates parse, and what the diagnostic text says. A seeded
 * random run checks that arbitrary property values still resolve and keep the same floors.
 */
#include "bemlo_lib/routing.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

namespace {

using namespace bemlo_lib::routing;
using bemlo_lib::audio::dante::DanteBitDepth;
using bemlo_lib::discovery::DanteService;
using Tag = bemlo_lib::discovery::DanteServiceKind::Tag;
using asio::ip::make_address;
using asio::ip::make_address_v4;
using asio::ip::udp;

// The fullname is the instance name plus a fixed service suffix; addresses keep their order, so a
// fixture can list unusable addresses first and show that they are skipped.
DanteService service(Tag kind, std::string instance, std::uint16_t port, std::vector<std::string> addresses,
                     PropertyMap properties = {}) {
    DanteService s;
    s.kind = kind;
    s.instance_name = std::move(instance);
    s.fullname = s.instance_name + "._x._udp.local.";
    s.port = port;
    for (const auto& a : addresses) s.addresses.push_back(make_address(a));
    s.properties = std::move(properties);
    return s;
}

// props are the device's own properties, such as transmit counts and channel names.
DanteDevice device(std::string key, std::string name, std::vector<DanteService> services,
                   std::unordered_map<std::string, std::string> props = {}) {
    DanteDevice d;
    d.key = std::move(key);
    d.device.name = std::move(name);
    d.device.props = std::move(props);
    d.services = std::move(services);
    return d;
}

DeviceInventory inventory(std::vector<DanteDevice> devices) {
    return DeviceInventory::from_devices(std::move(devices));
}

// Stage-Box: two channel services carrying ids; Box: eight services 01@Box..08@Box with ids and a
// named transmit channel 3; Loopy: one channel service on loopback and multicast addresses only,
// beside a usable routing service; Router: only a routing service, and two transmit channels.
DeviceInventory native_fixture() {
    // Box's eight channel services, "01@Box" to "08@Box", carry ids 1 to 8, so a channel is found
    // by its number rather than by its instance name.
    std::vector<DanteService> box;
    for (int n = 1; n <= 8; ++n)
        box.push_back(service(Tag::channel, fmt::format("0{}@Box", n), 4455, {"10.0.0.9"},
                              {{"id", std::to_string(n)}}));
    return inventory({
        device(
            "stage-box.local", "Stage-Box",
            {service(Tag::channel, "Ch 1@Stage-Box", 4455, {"10.0.0.5"}, {{"id", "1"}}),
             service(Tag::channel, "Ch 2@Stage-Box", 4455, {"fe80::1", "10.0.0.5"},
                     {{"id", "2"}, {"fpp", "16,32"}, {"enc", "32"}, {"nchan", "4"}, {"rate", "44.1kHz"}})}),
        device("box.local", "Box", box, {{"tx_channel_3_name", "Vocals"}}),
        device("loopy.local", "Loopy",
               {service(Tag::channel, "1@Loopy", 4455, {"127.0.0.1", "239.1.2.3"}),
                service(Tag::routing, "Loopy", 4440, {"10.0.0.20"})}),
        device("router.local", "Router",
               {service(Tag::routing, "Router", 4440, {"::1", "127.0.0.2", "192.168.1.40"})},
               {{"tx_channels", "2"}, {"tx_channel_2_name", "Mix"}}),
    });
}

TEST(ResolveDanteTxChannel, ChoosesServiceByLabelNumberOrFallback) {
    struct Case {
        const char* name;
        const char* device;
        const char* channel;
        std::optional<DanteTxChannelRoute> want;
    };
    // Builds the expected route with an IPv4 endpoint; each format field not set here keeps the
    // route's default.
    const auto route = [](const char* dev, const char* ch, const char* address, std::uint16_t port,
                          std::uint16_t number) {
        DanteTxChannelRoute r;
        r.device_name = dev;
        r.channel_name = ch;
        r.address = udp::endpoint(make_address_v4(address), port);
        r.tx_channel_number = number;
        return r;
    };
    // The channel text is kept as given, untrimmed. The IPv4 address wins over the link-local IPv6
    // one listed first, and the format comes from the service: "16,32" gives 16 frames, enc 32
    // gives 32 bits and "44.1kHz" gives 44100.
    auto ch2 = route("Stage-Box", " ch 2 ", "10.0.0.5", 4455, 2);
    ch2.frames_per_packet = 16;
    ch2.bit_depth = DanteBitDepth::b32;
    ch2.channels = 4;
    ch2.sample_rate = 44100;
    // Router has only a routing service on 4440, yet the route uses port 4455 and the one
    // non-loopback address of the three; its two channels come from tx_channels, and unmatched
    // text gives channel 1.
    auto router = route("Router", "anything", "192.168.1.40", 4455, 1);
    router.channels = 2;
    // "mix" matches tx_channel_2_name "Mix" case-blind, so only the name and number change.
    auto router_mix = router;
    router_mix.channel_name = "mix";
    router_mix.tx_channel_number = 2;
    // Device names are trimmed, case-blind, and may be given as a service instance name. Channel
    // text matches the part of an instance name before "@", a named channel's number, or "tx n".
    // Loopy has a usable routing service, yet its channel service with only loopback and multicast
    // addresses gives no route rather than the fallback.
    const Case cases[] = {
        {"PartBeforeAtSign", "Stage-Box", " ch 2 ", ch2},
        {"DeviceNameTrimmedAndCaseBlind", "  stage-box ", "Ch 1",
         route("Stage-Box", "Ch 1", "10.0.0.5", 4455, 1)},
        {"FoundByServiceInstanceName", "Ch 1@Stage-Box", "Ch 1",
         route("Stage-Box", "Ch 1", "10.0.0.5", 4455, 1)},
        {"NamedChannelByNumber", "Box", "vocals", route("Box", "vocals", "10.0.0.9", 4455, 3)},
        {"UnnamedLabelByNumber", "box", "tx 5", route("Box", "tx 5", "10.0.0.9", 4455, 5)},
        {"NoMatchAmongMany", "Box", "Bass", std::nullopt},
        {"OnlyLoopbackAndMulticastIsNone", "Loopy", "1", std::nullopt},
        {"RoutingFallback", "Router", "anything", router},
        {"RoutingFallbackKeepsLabelNumber", "Router", "mix", router_mix},
        {"UnknownDevice", "Nobody", "1", std::nullopt},
        {"BlankDevice", "  ", "1", std::nullopt},
    };
    const auto inv = native_fixture();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolve_dante_tx_channel(inv, c.device, c.channel), c.want);
    }
}

// Each field reads its keys in turn: a value that does not parse or is out of range passes on to
// the next key, and a field with no usable key takes the default. Parsed values below a floor are
// raised: fpp 1 becomes 2 and nchan 0 becomes 1.
TEST(ResolveDanteTxChannel, FormatPropertiesPassOnToNextKeyAndDefault) {
    struct Case {
        const char* name;
        PropertyMap props;
        std::uint16_t frames;
        DanteBitDepth depth;
        std::uint16_t channels;
        std::uint32_t rate;
    };
    // Defaults are 48 frames, 24 bits, one channel and 48000 Hz. enc 20 gives 24 bits and, having
    // parsed, stops the search before "en"; "+6" and " 24 " parse.
    const Case cases[] = {
        {"Defaults", {}, 48, DanteBitDepth::b24, 1, 48000},
        {"FppBelowTwoRaised", {{"fpp", "1"}}, 2, DanteBitDepth::b24, 1, 48000},
        {"FppUnparsablePassesOn",
         {{"fpp", "x,16"}, {"frames_per_packet", " 24 "}},
         24,
         DanteBitDepth::b24,
         1,
         48000},
        {"EncSixteen", {{"enc", "16"}}, 48, DanteBitDepth::b16, 1, 48000},
        {"EncTwentyIsB24", {{"enc", "20"}, {"en", "16"}}, 48, DanteBitDepth::b24, 1, 48000},
        {"EncOutOfU8PassesOn", {{"enc", "300"}, {"en", "32"}}, 48, DanteBitDepth::b32, 1, 48000},
        {"ChannelsZeroRaised", {{"nchan", "0"}}, 48, DanteBitDepth::b24, 1, 48000},
        {"ChannelsNegativePassesOn", {{"nchan", "-2"}, {"channels", "+6"}}, 48, DanteBitDepth::b24, 6, 48000},
        {"RateWithHzPassesOn",
         {{"sample_rate", "48000 Hz"}, {"rate", "96000"}},
         48,
         DanteBitDepth::b24,
         1,
         96000},
        {"RateKhz", {{"sample_rate", "48 kHz"}}, 48, DanteBitDepth::b24, 1, 48000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One device per row, with one channel service "A@D", so the channel text "A" always finds
        // it.
        const auto inv =
            inventory({device("d", "D", {service(Tag::channel, "A@D", 4321, {"10.1.1.1"}, c.props)})});
        const auto r = resolve_dante_tx_channel(inv, "D", "A");
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->frames_per_packet, c.frames);
        EXPECT_EQ(r->bit_depth, c.depth);
        EXPECT_EQ(r->channels, c.channels);
        EXPECT_EQ(r->sample_rate, c.rate);
        // The format properties never move the address.
        EXPECT_EQ(r->address, udp::endpoint(make_address_v4("10.1.1.1"), 4321));
    }
}

// Keys are read in order, id before channel or channel_id; the first value that parses decides,
// and a zero ends the search with no id. Unlike the format fields these values are not trimmed,
// and key case matters.
TEST(ChannelServiceId, FirstParsableKeyDecidesAndZeroIsNone) {
    struct Case {
        const char* name;
        PropertyMap props;
        std::optional<std::uint16_t> want;
    };
    const Case cases[] = {
        {"Empty", {}, std::nullopt},
        {"Id", {{"id", "7"}, {"channel", "5"}}, 7},
        {"ZeroStopsTheSearch", {{"id", "0"}, {"channel", "5"}}, std::nullopt},
        {"UnparsablePassesOn", {{"id", "seven"}, {"channel", "+5"}}, 5},
        {"TooLargePassesOn", {{"id", "70000"}, {"channel_id", "9"}}, 9},
        {"SpacesDoNotParse", {{"id", " 7"}}, std::nullopt},
        {"KeysAreCaseSensitive", {{"ID", "7"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(channel_service_id(c.props), c.want);
    }
}

// Plain digits may carry blanks and a plus sign; a "kHz" suffix in any case, with or without a
// blank, takes a decimal and multiplies it by 1000, while "Hz" is refused. The kHz form clamps, so
// "-1khz" gives 0, "1e9khz" gives the u32 maximum and 0.5 Hz comes out as 1; the digit form
// refuses a minus sign or a value past that maximum.
TEST(ParseSampleRate, AcceptsDigitsOrKilohertz) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> want;
    };
    const Case cases[] = {
        {"48000", 48000u},
        {" +96000 ", 96000u},
        {"48 kHz", 48000u},
        {"44.1kHz", 44100u},
        {"88.2 KHZ", 88200u},
        {"48000 Hz", std::nullopt},
        {"48000hz", std::nullopt},
        {"", std::nullopt},
        {"khz", std::nullopt},
        {"x khz", std::nullopt},
        {"-1khz", 0u},
        {"1e9khz", 4294967295u},
        {"4294967296", std::nullopt},
        {"-48000", std::nullopt},
        {"0.0005khz", 1u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_sample_rate(c.text), c.want);
    }
}

TEST(ResolveAes67Route, ChoosesFlowAndReadsStreamProperties) {
    const auto inv = inventory({
        device("a", "Stage-Box",
               {service(Tag::aes67_flow, "Main Mix", 9000, {"10.0.0.7"},
                        {{"multicast_address", "239.69.1.10"}, {"port", "5004"}, {"encoding", "l16"}}),
                service(Tag::aes67_flow, "Flow B", 9001, {"10.0.0.7", "239.1.1.1"},
                        {{"label", "Monitors"},
                         {"multicast_address", "not an address"},
                         {"rtp_port", "x"},
                         {"payload_type", "97"},
                         {"channels", "8"},
                         {"frames_per_packet", "6"},
                         {"rate", "96000"},
                         {"format", "L24"}})}),
        device("b", "Single",
               {service(Tag::aes67_flow, "Only", 5006, {"10.0.0.8"}, {{"addr", "10.0.0.99"}})}),
        device("c", "NoFlows", {service(Tag::channel, "1@NoFlows", 4455, {"10.0.0.9"})}),
        device("d", "NoFlows", {service(Tag::aes67_flow, "Hidden", 5004, {"239.9.9.9"})}),
    });
    // From Main Mix's properties: the multicast address with port property 5004, and "l16" giving
    // l24 false. The channel text is kept as given, and the group equals the destination's
    // address.
    Aes67Route main{.device_name = "Stage-Box",
                    .channel_name = " main mix",
                    .flow_name = "Main Mix",
                    .destination = udp::endpoint(make_address_v4("239.69.1.10"), 5004),
                    .sample_rate = 48000,
                    .ssrc = 0x42454D4C,
                    .channels = 1,
                    .frames_per_packet = 48,
                    .payload_type = 96,
                    .l24 = false,
                    .multicast_group = make_address_v4("239.69.1.10")};
    Aes67Route b{.device_name = "Stage-Box",
                 .channel_name = "monitors",
                 .flow_name = "Flow B",
                 .destination = udp::endpoint(make_address_v4("239.1.1.1"), 9001),
                 .sample_rate = 96000,
                 .channels = 8,
                 .frames_per_packet = 6,
                 .payload_type = 97,
                 .l24 = true,
                 .multicast_group = make_address_v4("239.1.1.1")};
    // The only flow on its device is taken whatever the channel text; its unicast "addr" property
    // and the service port give the destination, and there is no multicast group.
    Aes67Route single{.device_name = "Single",
                      .channel_name = "whatever",
                      .flow_name = "Only",
                      .destination = udp::endpoint(make_address_v4("10.0.0.99"), 5006),
                      .multicast_group = {}};
    struct Case {
        const char* name;
        const char* device;
        const char* channel;
        std::optional<Aes67Route> want;
    };
    // Device names match case-blind but, unlike the native lookup, are not trimmed. Two devices
    // are named "NoFlows": the first has no flows, so the second one's "Hidden" flow is never
    // reached.
    const Case cases[] = {
        {"ByInstanceName", "stage-box", " main mix", main},
        {"ByLabelProperty", "Stage-Box", "monitors", b},
        {"NoMatchAmongTwo", "Stage-Box", "other", std::nullopt},
        {"BlankChannelAmongTwo", "Stage-Box", " ", std::nullopt},
        {"SingleUnicastFlowTakenWhateverTheName", "Single", "whatever", single},
        {"DeviceNameNotTrimmed", " Stage-Box ", "Main Mix", std::nullopt},
        {"FirstNamedDeviceWithoutFlowsEndsSearch", "NoFlows", "Hidden", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolve_aes67_route(inv, c.device, c.channel), c.want);
    }
    // find_device_by_name trims and finds Stage-Box, which has only AES67 flows, so the native
    // lookup gives no route.
    EXPECT_TRUE(resolve_dante_tx_channel(inv, " Stage-Box ", "x") == std::nullopt);  // found, but no service
    EXPECT_NE(find_device_by_name(inv, " Stage-Box "), nullptr);
}

// A known device is described by its service counts, the "TX n" labels from its channel ids, its
// instance names and the wanted text; for an unknown device the known names are listed, sorted.
TEST(DiagnoseUnresolved, DescribesDeviceOrListsKnownOnes) {
    const auto inv = native_fixture();
    EXPECT_EQ(diagnose_unresolved_tx_subscription(inv, "Stage-Box", "Ch 9"),
              "device='Stage-Box' channel_services=2 routing_services=0 tx_labels=[\"TX 1\", \"TX 2\"] "
              "channel_instances=[\"Ch 1@Stage-Box\", \"Ch 2@Stage-Box\"] wanted='Ch 9'");
    EXPECT_EQ(
        diagnose_unresolved_tx_subscription(inv, "Ghost", "1"),
        "device 'Ghost' not in discovery inventory; known=[\"Box\", \"Loopy\", \"Router\", \"Stage-Box\"]");
    EXPECT_EQ(diagnose_unresolved_tx_subscription(DeviceInventory{}, "Ghost", "1"),
              "device 'Ghost' not in discovery inventory; known=[]");
    const auto quoted = inventory({device("q", "Say \"hi\"\\\n", {})});
    EXPECT_EQ(diagnose_unresolved_tx_subscription(quoted, "x", "1"),
              "device 'x' not in discovery inventory; known=[\"Say \\\"hi\\\"\\\\\\n\"]");
}

// Hostile TXT values never stop or crash a lookup.
TEST(Resolve, SurvivesRandomProperties) {
    // A fixed seed repeats the same 300 rounds; each key is set in about half of them, to random
    // text of up to 11 characters.
    std::mt19937 random(5);
    const std::string_view keys[] = {
        "id",   "channel",           "fpp",      "enc",  "nchan",        "rate",    "sample_rate",
        "port", "multicast_address", "encoding", "name", "payload_type", "channels"};
    for (int round = 0; round < 300; ++round) {
        PropertyMap props;
        for (const auto key : keys) {
            if (random() % 2) continue;
            std::string value;
            for (auto n = random() % 12; n > 0; --n)
                value.push_back("0123456789.,+-kHz \x80\xff"[random() % 18]);
            props[std::string(key)] = value;
        }
        const auto inv = inventory({device("r", "R",
                                           {service(Tag::channel, "A@R", 1, {"10.0.0.1"}, props),
                                            service(Tag::aes67_flow, "F", 2, {"239.0.0.1"}, props)})});
        const auto native = resolve_dante_tx_channel(inv, "R", "A");
        // The channel service's IPv4 address always gives a route, and whatever the properties,
        // the floors hold: at least 2 frames, 1 channel and channel number 1.
        ASSERT_TRUE(native.has_value());
        EXPECT_GE(native->frames_per_packet, 2);
        EXPECT_GE(native->channels, 1);
        EXPECT_GE(native->tx_channel_number, 1);
        // The flow's multicast service address gives a route whatever its properties.
        EXPECT_TRUE(resolve_aes67_route(inv, "R", "F").has_value());
        (void)diagnose_unresolved_tx_subscription(inv, "R", "A");
    }
}

}  // namespace
