/*
 * Tests the projection functions that turn a discovered device's property map and service list
 * into display text: property lookup, key-alias chains, address text, clock-leader claims,
 * sample-rate formatting, detail collection, audio details, service summaries, channel-count
 * parsing, and channel lists and labels. The service and device helpers build the fixtures.
 * Table-driven tests wrap each case in SCOPED_TRACE so a failure names the case that failed.
 */
#include "bemlo_lib/projection.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace projection = bemlo_lib::projection;
using bemlo_lib::discovery::DanteDevice;
using bemlo_lib::discovery::DanteService;
using bemlo_lib::discovery::DanteServiceKind;
using Tag = DanteServiceKind::Tag;
using Props = std::vector<std::pair<std::string, std::string>>;

// Every argument but the kind has an empty default, so a case names only the properties it depends
// on.
DanteService service(DanteServiceKind kind, std::map<std::string, std::string> properties = {},
                     std::string instance_name = "") {
    DanteService s;
    s.kind = std::move(kind);
    s.instance_name = std::move(instance_name);
    s.properties = std::move(properties);
    return s;
}

// Each fixture has key "box.local" and name "Box", which the network row expects as its first
// cell. Props are assigned in list order, so case variants of one key are stored side by side.
DanteDevice device(const Props& props, std::vector<DanteService> services = {}) {
    DanteDevice d;
    d.key = "box.local";
    d.device.name = "Box";
    for (const auto& [key, value] : props) d.device.props[key] = value;
    d.services = std::move(services);
    return d;
}

TEST(Projection, PropValueIgnoresKeyCaseAndPassesOverBlankValues) {
    const auto d = device({{"Sample_Rate", " 48000 "}, {"model", ""}, {"MODEL", "X"}, {"blank", "  "},
                           {"nbsp", "\xC2\xA0" "Dante\xE3\x80\x80"}, {"dash", "-"}});
    // "Sample_Rate" matches through ASCII case folding, and prop_value trims the stored " 48000 ".
    EXPECT_EQ(projection::prop_value(d, "sample_rate"), "48000");
    // device_status_key folds case the same way but returns the stored text untrimmed.
    EXPECT_EQ(projection::device_status_key(d, "SAMPLE_RATE"), " 48000 ");
    // The exact "model" key holds an empty value, so the lookup passes on to the case variant
    // "MODEL".
    EXPECT_EQ(projection::prop_value(d, "model"), "X");
    EXPECT_EQ(projection::prop_value(d, "blank"), std::nullopt);
    EXPECT_EQ(projection::device_status_key(d, "blank"), "  ");  // spaces hold bytes
    EXPECT_EQ(projection::prop_value(d, "nbsp"), "Dante");        // Unicode white space is trimmed
    // prop_value keeps a stored dash as a real value.
    EXPECT_EQ(projection::prop_value(d, "dash"), "-");
    EXPECT_EQ(projection::prop_value(d, "missing"), std::nullopt);
    // For a missing key, device_status_key returns "-" where prop_value returns nullopt.
    EXPECT_EQ(projection::device_status_key(d, "missing"), "-");
    // Only ASCII letters fold: a key that differs in another byte is a different key.
    EXPECT_EQ(projection::prop_value(device({{"sample-rate", "1"}}), "sample_rate"), std::nullopt);
}

TEST(Projection, KeyChainsTakeTheFirstReportedKeyAndSkipAStoredDash) {
    const auto d = device({{"secondary_ip", "-"}, {"secondary_address", ""}, {"Secondary", " 10.1.0.5"},
                           {"primary_ip", "10.0.0.9"}, {"interface_1_mode", "1Gbps"}, {"Redundant", "yes"},
                           {"link", "100Mbps"}, {"txbw", "12"}, {"rx_bandwidth", "3"}, {"latency_status", "ok"},
                           {"errors", "0"}});
    const auto row = projection::network_status_row(d);
    // The stored dash under secondary_ip and the empty secondary_address are passed over, so the
    // secondary cell comes from "Secondary". Its leading space shows that row cells keep stored
    // text untrimmed. The fifth cell has no matching key and falls back to "-".
    EXPECT_EQ(row, (projection::NetworkStatusRow{"Box", "10.0.0.9", "1Gbps", " 10.1.0.5", "-", "yes", "100Mbps",
                                                 "12", "3", "ok", "0"}));
}

TEST(Projection, PrimaryAndAllAddresses) {
    auto d = device({});
    EXPECT_EQ(projection::addresses_text(d), "-");
    EXPECT_EQ(projection::primary_address_text(d), "-");
    d.device.addresses = {asio::ip::make_address("10.0.0.2"), asio::ip::make_address("2001:db8:0:0:1:0:0:1")};
    // Addresses are joined with ", " in stored order. The IPv6 address has two equal runs of zero
    // groups, and only the first run is collapsed to "::".
    EXPECT_EQ(projection::addresses_text(d), "10.0.0.2, 2001:db8::1:0:0:1");
    EXPECT_EQ(projection::primary_address_text(d), "10.0.0.2");
    d.device.props["primary_address"] = "192.0.2.1";
    // A primary_address property overrides the first listed address.
    EXPECT_EQ(projection::primary_address_text(d), "192.0.2.1");
}

TEST(Projection, LeaderClaims) {
    // Values are trimmed and matched without regard to case. Plain truthy words such as "on" do
    // not count here.
    EXPECT_TRUE(projection::truthy_or_leader_value(" Primary Leader "));
    EXPECT_TRUE(projection::truthy_or_leader_value("GrandMaster"));
    EXPECT_FALSE(projection::truthy_or_leader_value("on"));
    EXPECT_FALSE(projection::truthy_or_leader_value("current"));
    EXPECT_FALSE(projection::truthy_or_leader_value(""));

    struct Case {
        const char* name;
        Props props;
        bool claim;
        std::string status;
    };
    // When a claim holds, the status is "Yes". Otherwise it is the first role value found, or "-".
    // In RoleChainOrder the result "Listening" shows that leader_state is read before
    // master_state, and "Passive" is not a claim.
    const Case cases[] = {
        {"RoleLeader", {{"clock_role", "Leader"}}, true, "Yes"},
        {"RoleOnIsNoClaim", {{"clock_role", "on"}}, false, "on"},
        {"IsLeaderOne", {{"is_leader", "1"}}, true, "Yes"},
        {"KeyCaseFolds", {{"Grandmaster", "true"}}, true, "Yes"},
        {"KeyIsNotTrimmed", {{" master", "yes"}}, false, "-"},
        {"FollowerRole", {{"ptp_v1_role", "Slave"}}, false, "Slave"},
        {"RoleChainOrder", {{"master_state", "Passive"}, {"leader_state", "Listening"}}, false, "Listening"},
        {"NoClockKeys", {{"model", "X"}}, false, "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = device(c.props);
        EXPECT_EQ(projection::has_current_leader_claim(d), c.claim);
        EXPECT_EQ(projection::clock_leader_status(d), c.status);
    }
}

TEST(Projection, FormatSampleRate) {
    // 32-bit arithmetic shows: 22.05 as a float lies just below 22.05, so 22050 Hz gives "22.0 kHz".
    const std::pair<const char*, const char*> cases[] = {
        {"48000", "48 kHz"},       {"44100", "44.1 kHz"},   {"96 kHz", "96 kHz"},      {"0.5 kHz", "500 Hz"},
        {"48000Hz", "48 kHz"},     {"44.1kHz", "44.1 kHz"}, {"88200", "88.2 kHz"},     {"192000", "192 kHz"},
        {"  48 KHZ ", "48 kHz"},   {"999.5", "1000 Hz"},    {"-5", "0 Hz"},            {"+44.1e3", "44.1 kHz"},
        {".5khz", "500 Hz"},       {"1000", "1 kHz"},       {"1250", "1.2 kHz"},       {"22050.0", "22.0 kHz"},
        {"", ""},                  {"  ", ""},              {"fast", "fast"},          {" Fast ", "Fast"},
        {"nan", "nan"},            {"inf", "inf"},          {"1e3 hz", "1 kHz"},       {"kHz", "kHz"},
        {"1e50", "inf kHz"},       {"1e400", "inf kHz"},    {"48 000", "48 000"},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(projection::format_sample_rate(in), want);
    }
}

TEST(Projection, DetailValueCollectsDistinctFormattedValues) {
    std::vector<std::string> details;
    // Each value is trimmed. Empty, blank and "-" values are skipped, and so is the second "a",
    // leaving "a" and "b".
    for (const char* text : {" a ", "-", "", "a", "b", "\t"}) projection::push_unique_detail(details, text);
    EXPECT_EQ(details, (std::vector<std::string>{"a", "b"}));

    const auto d = device({{"sample_rate", "48000"}},
                          {service(Tag::channel, {{"Rate", "48 kHz"}, {"sample_rate_hz", "96000"}}),
                           service(Tag::routing, {{"rate", "  "}, {"clock_rate", "44100"}})});
    // Aliases first, then for each alias the device, then every service in order.
    EXPECT_EQ(projection::device_detail_value(d, projection::sample_rate_keys, projection::format_sample_rate),
              "48 kHz, 96 kHz, 44.1 kHz");
    // No encoding alias is present anywhere, so the value is "-".
    EXPECT_EQ(projection::device_detail_value(d, projection::encoding_keys, projection::detail_value), "-");
}

TEST(Projection, AudioDetails) {
    struct Case {
        const char* name;
        DanteDevice device;
        projection::DeviceAudioDetails want;
    };
    // Expected tuples are, in order: mode, sample rate, bit depth, clock, latency and channel
    // text. An aes67_flow service or a truthy aes67_current forces "AES67", while aes67_configured
    // alone gives "Dante/AES67". Modes reported on the device and on services are listed together.
    // Channel text is "RX n", "TX n" or "RXxTX". CountsAsStored shows that the stored strings are
    // joined with "x" without parsing or trimming, and the dash under tx_channels is skipped in
    // favour of input_channels.
    const Case cases[] = {
        {"NothingKnown", device({}), {"Dante", "-", "-", "-", "-", "-"}},
        {"FlowServiceWins",
         device({{"aes67_configured", "yes"}}, {service(Tag::aes67_flow)}),
         {"AES67", "-", "-", "-", "-", "-"}},
        {"Aes67Current", device({{"aes67_current", "On"}, {"audio_mode", "Dante"}}), {"AES67", "-", "-", "-", "-", "-"}},
        {"Aes67Configured", device({{"aes67_configured", "true"}}), {"Dante/AES67", "-", "-", "-", "-", "-"}},
        {"ReportedModes", device({{"protocol", "Dante"}}, {service(Tag::routing, {{"transport", "AES67"}})}),
         {"Dante, AES67", "-", "-", "-", "-", "-"}},
        {"OnlyReceiveCount", device({{"rx_channels", "8"}}), {"Dante", "-", "-", "-", "-", "RX 8"}},
        {"OnlyTransmitCount", device({{"audio_inputs", "2"}}), {"Dante", "-", "-", "-", "-", "TX 2"}},
        {"BothCounts", device({{"rx_channels", "16"}, {"tx_channels", "8"}}), {"Dante", "-", "-", "-", "-", "16x8"}},
        {"CountsAsStored", device({{"receive_channels", " 4 ch"}, {"tx_channels", "-"}, {"input_channels", "x"}}),
         {"Dante", "-", "-", "-", "-", " 4 chxx"}},
        {"Everything",
         device({{"clock_source", "Internal"}, {"is_leader", "yes"}, {"sync", "Locked"}, {"sample_rate", "48000"},
                 {"bit_depth", "24"}, {"latency_us", "1000"}}),
         {"Dante", "48 kHz", "24", "Internal, Yes, Locked", "1000", "-"}},
        {"ClockRoleOnly", device({{"ptp_v1_role", "Slave"}}), {"Dante", "-", "-", "Slave", "-", "-"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(projection::device_audio_details(c.device), c.want);
    }
}

TEST(Projection, ServiceSummary) {
    // With no services the summary is "-". Unknown kinds are all grouped as "Other".
    EXPECT_EQ(projection::service_summary(device({})), "-");
    EXPECT_EQ(projection::service_summary(device({}, {service(DanteServiceKind::make_other("_ipp._tcp.local."))})),
              "Other");
    EXPECT_EQ(projection::service_summary(
                  device({}, {service(Tag::routing), service(Tag::channel), service(Tag::channel)})),
              "Channel x2, Routing");
    // Labels come out sorted by name whatever the service order, and repeats show a count such as
    // "x2".
    EXPECT_EQ(projection::service_summary(device(
                  {}, {service(Tag::upgrade_mode), service(Tag::safe_mode), service(Tag::monitoring),
                       service(DanteServiceKind::make_other("a")), service(DanteServiceKind::make_other("b")),
                       service(Tag::aes67_flow), service(Tag::routing), service(Tag::channel)})),
              "AES67 flow, Channel, Monitoring, Other x2, Routing, Safe mode, Upgrade mode");
}

TEST(Projection, LenientChannelCount) {
    // The first run of decimal digits anywhere in the text is taken, so signs, units, separators
    // and leading zeros are ignored. Results above 256 are rejected. Text that begins with 0x or
    // 0X is rejected, yet "x0x10" yields 0 because it does not begin that way.
    const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
        {"8", 8},       {"64 ch", 64}, {"2x2", 2},           {"-4", 4},           {"0", 0},
        {" 0 ", 0},     {"256", 256},  {"300", std::nullopt}, {"0x10", std::nullopt}, {"0X20", std::nullopt},
        {"ch", std::nullopt}, {"", std::nullopt}, {"99999", std::nullopt}, {"x0x10", 0}, {"ch 0008", 8},
        {"\xE2\x80\x83" "12", 12},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(projection::parse_channel_count(in), want);
    }
}

TEST(Projection, TransmitChannels) {
    using Channels = std::vector<std::uint16_t>;
    const std::vector<DanteService> channel_services = {
        service(Tag::channel, {{"id", "3"}}), service(Tag::channel, {{"ID", "1"}}),
        service(Tag::channel, {{"id", "3"}}), service(Tag::routing, {{"id", "9"}}),
        service(Tag::channel, {{"Id", "none"}, {"id", "7"}}), service(Tag::channel, {{"name", "x"}})};
    struct Case {
        const char* name;
        DanteDevice device;
        Channels want;
    };
    // A parsable transmit count N (0..256) gives channels 1..N and overrides the services, and 0
    // means none. Otherwise ids come from channel-kind services only: the routing id 9 is
    // excluded, and results are deduplicated and sorted. An unparsable "Id" falls through to its
    // case variant "id" 7, and a service with no id is skipped. An unparsable alias value moves
    // the lookup on to the next key or case variant.
    const Case cases[] = {
        {"FromChannelServices", device({}, channel_services), {1, 3, 7}},
        {"CountWins", device({{"tx_channels", "4"}}, channel_services), {1, 2, 3, 4}},
        {"ZeroCountMeansNone", device({{"tx_channels", "0"}}, channel_services), {}},
        {"CountAbove256Ignored", device({{"tx_channels", "300"}}, channel_services), {1, 3, 7}},
        {"LaterAliasAfterUnparsable", device({{"TX_Channels", "many"}, {"audio_inputs", "2 ch"}}), {1, 2}},
        {"CaseVariantAfterUnparsableExactKey", device({{"tx_channels", "x"}, {"TX_CHANNELS", "3"}}), {1, 2, 3}},
        {"NoServices", device({}), {}},
        {"ChannelZero", device({}, {service(Tag::channel, {{"id", "0"}})}), {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(projection::device_transmit_channels(c.device), c.want);
    }
    // The unparsable rx_channels value does not stop the chain, so the parsable receiver_channels
    // value still supplies 16.
    EXPECT_EQ(projection::explicit_channel_count(device({{"receiver_channels", "16"}, {"rx_channels", "x"}}),
                                                 projection::rx_channel_count_keys),
              16);
    EXPECT_EQ(projection::explicit_channel_count(device({}), projection::rx_channel_count_keys), std::nullopt);
}

TEST(Projection, ChannelPropertiesAndLabels) {
    const auto d = device({{"rx_channel_3_tx_channel_name", "Mix"}, {"rx_channel_3_rx_status", " +12 "},
                           {"rx_channel_4_rx_status", "-1"}, {"rx_channel_5_rx_status", "65536"},
                           {"rx_channel_6_rx_status", "1.0"}, {"RX_CHANNEL_5_NAME", " Vocal "},
                           {"tx_channel_2_name", "  "}, {"tx_channel_1_name", "Out L"}});
    // The key is built as prefix_channel_index_name and matched without regard to case. The value
    // is trimmed and a leading plus is accepted. Unlike parse_channel_count, this parse is strict:
    // "-1", "65536" (beyond 16 bits), "1.0" and text all give nullopt.
    EXPECT_EQ(projection::channel_property_u16(d, "rx", 3, "rx_status"), 12);
    EXPECT_EQ(projection::channel_property_u16(d, "rx", 4, "rx_status"), std::nullopt);
    EXPECT_EQ(projection::channel_property_u16(d, "rx", 5, "rx_status"), std::nullopt);
    EXPECT_EQ(projection::channel_property_u16(d, "rx", 6, "rx_status"), std::nullopt);
    EXPECT_EQ(projection::channel_property_u16(d, "rx", 3, "tx_channel_name"), std::nullopt);
    EXPECT_EQ(projection::channel_property_u16(d, "rx", 7, "rx_status"), std::nullopt);
    // Names are trimmed. A blank or missing name falls back to "RX n" or "TX n".
    EXPECT_EQ(projection::receive_channel_label(d, 5), "Vocal");
    EXPECT_EQ(projection::receive_channel_label(d, 6), "RX 6");
    EXPECT_EQ(projection::transmit_channel_label(d, 1), "Out L");
    EXPECT_EQ(projection::transmit_channel_label(d, 2), "TX 2");
}

}  // namespace
