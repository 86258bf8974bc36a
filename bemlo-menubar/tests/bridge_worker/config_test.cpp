/*
 * Checks that BridgeWorkerConfig::from_env turns the BEMLO_* environment variables into a config,
 * and checks the helpers default_origin_ip and format_transport_endpoint. Each table row starts
 * from a cleared environment and sets only its own variables. The row then either compares the
 * parsed config with a default config plus the row's changes, or compares the returned error text
 * exactly. The fixture saves every bridge variable before a test and restores it afterwards, so
 * the real process environment can be used without changing it for anything that runs later.
 */
#include "bridge_worker/config.hpp"

#include "bemlo_lib/mdns.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace bemlo_menubar::bridge_worker;
using asio::ip::make_address;
using asio::ip::make_address_v4;
using DanteBitDepth = bemlo_lib::audio::dante::DanteBitDepth;

// Every variable the fixture saves, clears and restores. A variable left out of this list is
// neither cleared nor restored, so a value from the outer environment or from an earlier row would
// reach from_env.
constexpr const char* bridge_variables[] = {
    "BEMLO_AES67_OUT",
    "BEMLO_AES67_IN",
    "BEMLO_AES67_IN_GROUP",
    "BEMLO_DANTE_OUT",
    "BEMLO_DANTE_IN",
    "BEMLO_NETWORK_INTERFACE",
    "BEMLO_AES67_INTERFACE",
    "BEMLO_DANTE_CHANNELS",
    "BEMLO_AES67_CHANNELS",
    "BEMLO_DANTE_SAMPLE_RATE",
    "BEMLO_AES67_SAMPLE_RATE",
    "BEMLO_DANTE_FRAMES_PER_PACKET",
    "BEMLO_AES67_FRAMES_PER_PACKET",
    "BEMLO_DANTE_BIT_DEPTH",
    "BEMLO_AES67_BIT_DEPTH",
    "BEMLO_AES67_PAYLOAD_TYPE",
    "BEMLO_AES67_TTL",
    "BEMLO_AES67_SAP",
    "BEMLO_AES67_ORIGIN_IP",
    "BEMLO_AES67_SESSION_NAME",
    "BEMLO_BRIDGE_AUTO",
};

// Reads the real process environment, as the program does; every bridge variable is unset for the
// case and put back as it was afterwards, so cases cannot leak into each other or into other tests.
class BridgeConfigEnv : public testing::Test {
protected:
    // Records each value, or its absence, before clearing. An unset variable and one set to "" are
    // kept apart, which matters because an empty value is not the same as an unset one (see
    // EmptyInterfaceIsError).
    void SetUp() override {
        for (const char* name : bridge_variables) {
            const char* value = std::getenv(name);
            // getenv returns null for an unset variable, and nullopt records that. The value is
            // copied into a string because later setenv or unsetenv calls may invalidate the
            // pointer getenv returned.
            saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
        }
        clear();
    }
    // Overwrites with 1 so that whatever a row left set is replaced. Names that were unset before
    // the test are removed again.
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    // Static so the test body can reset the environment between table rows as well as in SetUp.
    static void clear() {
        for (const char* name : bridge_variables) ::unsetenv(name);
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Builds an endpoint from address text; asio's make_address throws if the text does not parse.
Endpoint endpoint(const char* address, unsigned short port) {
    return {make_address(address), port};
}

// One table row. env pairs are set before from_env runs. change is applied to a default config to
// build the expected one, and an empty change means the defaults are expected unchanged.
struct Case {
    Case(std::string name, std::vector<std::pair<const char*, const char*>> env,
         std::function<void(BridgeWorkerConfig&)> change, std::string error = {})
        : name(std::move(name)), env(std::move(env)), change(std::move(change)), error(std::move(error)) {}
    std::string name;
    std::vector<std::pair<const char*, const char*>> env;
    std::function<void(BridgeWorkerConfig&)> change;  // what differs from the defaults
    std::string error;                                // when set, the one expected outcome
};

// The table pins down the parsing rules. Numbers take digits with an optional leading plus, but no
// spaces and no minus. Overflow against the field's width is reported before a bad digit ("999x").
// A Dante variable wins over its AES67 twin, but a blank Dante value falls back to the twin.
// Bit-depth errors name the Dante variable even when the value came from the twin. Blank endpoints
// and session names count as unset. Leading-zero octets are rejected. When AES67_OUT is set, auto
// mode adds no Dante endpoints.
TEST_F(BridgeConfigEnv, ReadsEachVariableAsTheTableSays) {
    // In OnlyFirstErrorReported, both TTL "x" and AES67_IN "nope" are bad, yet the error names
    // AES67_IN, so AES67_IN is checked before TTL.
    const Case cases[] = {
        {"NothingSet", {}, {}},
        {"PlusSign", {{"BEMLO_AES67_TTL", "+8"}}, [](auto& c) { c.ttl = 8; }},
        {"TtlAboveByteAccepted", {{"BEMLO_AES67_TTL", "300"}}, [](auto& c) { c.ttl = 300; }},
        {"LeadingSpace",
         {{"BEMLO_DANTE_CHANNELS", " 2"}},
         {},
         "BEMLO_DANTE_CHANNELS: invalid digit found in string"},
        {"TrailingSpace", {{"BEMLO_AES67_TTL", "32 "}}, {}, "BEMLO_AES67_TTL: invalid digit found in string"},
        {"Minus",
         {{"BEMLO_DANTE_FRAMES_PER_PACKET", "-1"}},
         {},
         "BEMLO_DANTE_FRAMES_PER_PACKET: invalid digit found in string"},
        {"U16Overflow",
         {{"BEMLO_AES67_CHANNELS", "65536"}},
         {},
         "BEMLO_AES67_CHANNELS: number too large to fit in target type"},
        {"U8Overflow",
         {{"BEMLO_AES67_PAYLOAD_TYPE", "256"}},
         {},
         "BEMLO_AES67_PAYLOAD_TYPE: number too large to fit in target type"},
        {"U8OverflowBeforeBadDigit",
         {{"BEMLO_AES67_PAYLOAD_TYPE", "999x"}},
         {},
         "BEMLO_AES67_PAYLOAD_TYPE: number too large to fit in target type"},
        {"PayloadTypeAbove127Accepted",
         {{"BEMLO_AES67_PAYLOAD_TYPE", "200"}},
         [](auto& c) { c.payload_type = 200; }},
        {"BlankDanteFallsBack",
         {{"BEMLO_DANTE_CHANNELS", "  "}, {"BEMLO_AES67_CHANNELS", "2"}},
         [](auto& c) { c.channels = 2; }},
        {"DanteWinsOverTwin",
         {{"BEMLO_DANTE_SAMPLE_RATE", "44100"}, {"BEMLO_AES67_SAMPLE_RATE", "96000"}},
         [](auto& c) { c.sample_rate = 44100; }},
        {"TwinSuppliesFrames",
         {{"BEMLO_AES67_FRAMES_PER_PACKET", "6"}},
         [](auto& c) { c.frames_per_packet = 6; }},
        {"BitDepthFromTwin",
         {{"BEMLO_AES67_BIT_DEPTH", "16"}},
         [](auto& c) { c.bit_depth = DanteBitDepth::b16; }},
        {"BitDepth32", {{"BEMLO_DANTE_BIT_DEPTH", "32"}}, [](auto& c) { c.bit_depth = DanteBitDepth::b32; }},
        {"BitDepthErrorNamesDante",
         {{"BEMLO_AES67_BIT_DEPTH", "20"}},
         {},
         "BEMLO_DANTE_BIT_DEPTH: expected 16, 24, or 32, got 20"},
        {"ZeroRateFromDante",
         {{"BEMLO_DANTE_SAMPLE_RATE", "0"}},
         {},
         "BEMLO_DANTE_SAMPLE_RATE: expected a non-zero sample rate"},
        {"ZeroRateFromTwin",
         {{"BEMLO_AES67_SAMPLE_RATE", "+0"}},
         {},
         "BEMLO_AES67_SAMPLE_RATE: expected a non-zero sample rate"},
        {"ZeroChannelsAccepted", {{"BEMLO_DANTE_CHANNELS", "0"}}, [](auto& c) { c.channels = 0; }},
        {"Endpoints",
         {{"BEMLO_AES67_OUT", "239.69.1.2:5004"},
          {"BEMLO_AES67_IN", "[::1]:5006"},
          {"BEMLO_DANTE_OUT", "10.0.0.2:14341"},
          {"BEMLO_DANTE_IN", "0.0.0.0:14342"},
          {"BEMLO_AES67_IN_GROUP", "239.1.2.3"}},
         [](auto& c) {
             c.aes67_out = endpoint("239.69.1.2", 5004);
             c.aes67_in = endpoint("::1", 5006);
             c.dante_out = endpoint("10.0.0.2", 14341);
             c.dante_in = endpoint("0.0.0.0", 14342);
             c.aes67_in_group = make_address_v4("239.1.2.3");
         }},
        {"BlankEndpointIsNone", {{"BEMLO_AES67_OUT", " \t"}}, {}},
        {"EndpointWithoutPort",
         {{"BEMLO_DANTE_OUT", "10.0.0.2"}},
         {},
         "BEMLO_DANTE_OUT: invalid socket address syntax"},
        {"PaddedEndpoint",
         {{"BEMLO_AES67_IN", " 10.0.0.2:5004"}},
         {},
         "BEMLO_AES67_IN: invalid socket address syntax"},
        {"BadGroup",
         {{"BEMLO_AES67_IN_GROUP", "239.1.2"}},
         {},
         "BEMLO_AES67_IN_GROUP: invalid IPv4 address syntax"},
        {"InterfaceFromTwin",
         {{"BEMLO_AES67_INTERFACE", "10.1.1.1"}},
         [](auto& c) { c.interface = make_address_v4("10.1.1.1"); }},
        {"InterfaceFirstWins",
         {{"BEMLO_NETWORK_INTERFACE", "10.2.2.2"}, {"BEMLO_AES67_INTERFACE", "10.1.1.1"}},
         [](auto& c) { c.interface = make_address_v4("10.2.2.2"); }},
        {"EmptyInterfaceIsError",
         {{"BEMLO_NETWORK_INTERFACE", ""}, {"BEMLO_AES67_INTERFACE", "10.1.1.1"}},
         {},
         "BEMLO_AES67_INTERFACE: invalid IPv4 address syntax"},
        {"LeadingZeroOctet",
         {{"BEMLO_AES67_ORIGIN_IP", "10.01.0.1"}},
         {},
         "BEMLO_AES67_ORIGIN_IP: invalid IPv4 address syntax"},
        {"OriginIp",
         {{"BEMLO_AES67_ORIGIN_IP", "192.0.2.7"}},
         [](auto& c) { c.origin_ip = make_address_v4("192.0.2.7"); }},
        {"SapOff", {{"BEMLO_AES67_SAP", " OFF "}}, [](auto& c) { c.sap = false; }},
        {"SapBad", {{"BEMLO_AES67_SAP", "maybe"}}, {}, R"(BEMLO_AES67_SAP: expected boolean, got "maybe")"},
        {"SessionTrimmed",
         {{"BEMLO_AES67_SESSION_NAME", "  Studio A \t"}},
         [](auto& c) { c.session_name = "Studio A"; }},
        {"SessionOfSpaces", {{"BEMLO_AES67_SESSION_NAME", "   "}}, {}},
        {"OnlyFirstErrorReported",
         {{"BEMLO_AES67_TTL", "x"}, {"BEMLO_AES67_IN", "nope"}},
         {},
         "BEMLO_AES67_IN: invalid socket address syntax"},
        {"AutoYesInCapitals",
         {{"BEMLO_BRIDGE_AUTO", "YES"}},
         [](auto& c) {
             c.dante_out = endpoint("239.69.83.67", 14341);
             c.dante_in = endpoint("0.0.0.0", 14342);
         }},
        {"AutoKeepsConfiguredEndpoint",
         {{"BEMLO_BRIDGE_AUTO", "on"}, {"BEMLO_AES67_OUT", "10.0.0.9:5004"}},
         [](auto& c) { c.aes67_out = endpoint("10.0.0.9", 5004); }},
        {"AutoBad", {{"BEMLO_BRIDGE_AUTO", "2"}}, {}, R"(BEMLO_BRIDGE_AUTO: expected boolean, got "2")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears again because SetUp clears only once per test, and the previous row's variables
        // are still set.
        clear();
        for (const auto& [name, value] : c.env) ::setenv(name, value, 1);
        const auto got = BridgeWorkerConfig::from_env();
        // An error row passes only if from_env failed with exactly this text; continue skips the
        // config comparison.
        if (!c.error.empty()) {
            ASSERT_FALSE(got) << "expected " << c.error;
            EXPECT_EQ(got.error(), c.error);
            continue;
        }
        // gtest builds the streamed message only when the assertion fails, so got.error() is read
        // only when got holds an error.
        ASSERT_TRUE(got) << got.error();
        BridgeWorkerConfig want;
        // The default origin depends on the host's interfaces, so the expected value comes from
        // the same function rather than a fixed address. The OriginIp row then overrides it.
        want.origin_ip = default_origin_ip();
        // Rows such as NothingSet, BlankEndpointIsNone and SessionOfSpaces have no change: their
        // expected config is the defaults.
        if (c.change) c.change(want);
        EXPECT_EQ(*got, want);
    }
}

TEST(BridgeConfig, DefaultOriginIsAHostAddressOrAny) {
    const auto origin = default_origin_ip();
    const auto all = bemlo_lib::mdns::my_ipv4_interfaces();
    if (all.empty())
        EXPECT_EQ(origin, asio::ip::address_v4::any());
    else
        EXPECT_EQ(origin.to_string(), all.front());
}

// The rows show the format. Both endpoints absent gives "off". Dante comes before AES67, separated
// by one space. IPv6 addresses are bracketed and printed compressed ("2001:db8::0:1" becomes
// "2001:db8::1"). A scope id follows a '%'.
TEST(BridgeConfig, FormatsEndpoints) {
    struct FormatCase {
        const char* name;
        std::optional<Endpoint> dante, aes67;
        const char* want;
    };
    // Builds fe80::1 with scope id 3 through the address_v6 constructor taking bytes and a scope
    // id; it must print as "[fe80::1%3]".
    const auto scoped = Endpoint(asio::ip::address_v6(make_address("fe80::1").to_v6().to_bytes(), 3), 5004);
    const FormatCase cases[] = {
        {"None", std::nullopt, std::nullopt, "off"},
        {"DanteV4", endpoint("239.69.83.67", 14341), std::nullopt, "dante:239.69.83.67:14341"},
        {"Aes67V6", std::nullopt, endpoint("2001:db8::0:1", 5004), "aes67:[2001:db8::1]:5004"},
        {"Both", endpoint("0.0.0.0", 14342), endpoint("::", 5004), "dante:0.0.0.0:14342 aes67:[::]:5004"},
        {"ScopedV6", scoped, std::nullopt, "dante:[fe80::1%3]:5004"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_transport_endpoint(c.dante, c.aes67), c.want);
    }
}

}  // namespace
