/*
 * Tests DanteServiceConfig::from_env, which reads BEMLO_* variables through an injectable lookup
 * and returns either a config or an error string. Most tests run Case tables through expect_case:
 * a case either names the exact error or edits a default-constructed config into the expected
 * result, so it states only what differs. Other tests record the order of lookups to show parsing
 * stops at the first fault, feed random values to check that every error names a variable, and
 * read the real process environment through a ScopedEnv that restores old values.
 */
#include "dante_service/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace bemlo_menubar::dante_service;
using asio::ip::address_v4;
using asio::ip::make_address;
using asio::ip::udp;

using Env = std::map<std::string, std::string, std::less<>>;

// The lambda holds env by reference, so env must outlive every call. std::less<> lets find take
// the string_view without building a std::string.
bemlo_menubar::environment::Lookup lookup(const Env& env) {
    return [&env](std::string_view name) -> std::optional<std::string> {
        const auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
}

// These values must equal DanteServiceConfig's member defaults, because expect_case compares
// against a default-constructed config.
TEST(DanteServiceConfig, TakesEveryDefaultWhenNothingIsSet) {
    const Env env;
    const auto config = DanteServiceConfig::from_env(lookup(env));
    ASSERT_TRUE(config) << config.error();
    EXPECT_TRUE(config->enabled);
    EXPECT_EQ(config->cmc_addr, udp::endpoint(make_address("0.0.0.0"), 8800));
    EXPECT_EQ(config->arc_addr, udp::endpoint(make_address("0.0.0.0"), 0));
    EXPECT_EQ(config->flows_control_addr, udp::endpoint(make_address("0.0.0.0"), 4455));
    EXPECT_EQ(config->settings_addr, udp::endpoint(make_address("0.0.0.0"), 8700));
    EXPECT_TRUE(config->mdns);
    EXPECT_EQ(config->instance, "Bemlo Stereo 0");
    EXPECT_EQ(config->host, "bemlo-virtual-audio");
    EXPECT_EQ(config->rx_channels, 8);
    EXPECT_EQ(config->tx_channels, 8);
    EXPECT_EQ(config->sample_rate, 48000u);
    EXPECT_EQ(config->frames_per_packet, 48);
    EXPECT_EQ(config->receive_latency_ms, 5u);
    EXPECT_TRUE(config->auto_rx);
    EXPECT_EQ(config->interface, address_v4::any());
}

// An empty error means the case expects success. An empty change means every field stays at its
// default.
struct Case {
    Case(std::string name, Env env, std::function<void(DanteServiceConfig&)> change, std::string error = {})
        : name(std::move(name)), env(std::move(env)), change(std::move(change)), error(std::move(error)) {}
    std::string name;
    Env env;
    std::function<void(DanteServiceConfig&)> change;  // what differs from the defaults
    std::string error;                                // when set, the one expected outcome
};

// For an error case, only the message is compared. Otherwise the whole struct is compared, so a
// field changed by mistake fails too.
void expect_case(const Case& c) {
    SCOPED_TRACE(c.name);
    const auto got = DanteServiceConfig::from_env(lookup(c.env));
    if (!c.error.empty()) {
        ASSERT_FALSE(got) << "expected " << c.error;
        EXPECT_EQ(got.error(), c.error);
        return;
    }
    ASSERT_TRUE(got) << got.error();
    DanteServiceConfig want;
    // Empty changes occur where the input equals the default, e.g. "YES" for mdns, which is
    // already true.
    if (c.change) c.change(want);
    EXPECT_EQ(*got, want);
}

udp::endpoint endpoint(const char* address, unsigned short port) {
    return {make_address(address), port};
}

TEST(DanteServiceConfig, ReadsSwitchesTrimmedInAnyCase) {
    const Case cases[] = {
        {"OffWithSpaces", {{"BEMLO_DANTE_MDNS", " Off "}}, [](auto& c) { c.mdns = false; }},
        {"Yes", {{"BEMLO_DANTE_MDNS", "YES"}}, {}},
        {"Zero", {{"BEMLO_DANTE_AUTO_RX", "0"}}, [](auto& c) { c.auto_rx = false; }},
        {"FalseMixedCase", {{"BEMLO_DANTE_SERVICES", "FaLsE"}}, [](auto& c) { c.enabled = false; }},
        {"UnicodeSpaces", {{"BEMLO_DANTE_AUTO_RX", "\u00a0no\u3000"}}, [](auto& c) { c.auto_rx = false; }},
        {"BlankIsDefault", {{"BEMLO_DANTE_MDNS", " \t\n"}}, {}},
        {"NotUtf8IsDefault", {{"BEMLO_DANTE_MDNS", "of\xff"}}, {}},
        {"Maybe", {{"BEMLO_DANTE_MDNS", "maybe"}}, {}, R"(BEMLO_DANTE_MDNS: expected boolean, got "maybe")"},
        {"QuotedAsWritten",
         {{"BEMLO_DANTE_AUTO_RX", " say \"hi\"\\\t"}},
         {},
         R"(BEMLO_DANTE_AUTO_RX: expected boolean, got " say \"hi\"\\\t")"},
        {"ControlCharacters",
         {{"BEMLO_DANTE_MDNS", "a\x01\x7f\u0085b"}},
         {},
         R"(BEMLO_DANTE_MDNS: expected boolean, got "a\u{1}\u{7f}\u{85}b")"},
        {"NonAsciiLetterNotFolded",
         {{"BEMLO_DANTE_MDNS", "ÖN"}},
         {},
         R"(BEMLO_DANTE_MDNS: expected boolean, got "ÖN")"},
    };
    for (const auto& c : cases) expect_case(c);
}

// Numbers accept a leading + and leading zeros but are not trimmed, so " 44100" fails while
// all-blank keeps the default. BEMLO_AES67_CHANNELS sets both rx and tx counts. Channels and
// frames are 16-bit, while the sample rate is 32-bit and must not be zero. Latency must be
// 1..=100.
TEST(DanteServiceConfig, ReadsNumbersAsWritten) {
    const Case cases[] = {
        {"ChannelsSetBothCounts",
         {{"BEMLO_AES67_CHANNELS", "2"}},
         [](auto& c) { c.rx_channels = c.tx_channels = 2; }},
        {"ChannelsZero", {{"BEMLO_AES67_CHANNELS", "0"}}, [](auto& c) { c.rx_channels = c.tx_channels = 0; }},
        {"LeadingPlus", {{"BEMLO_AES67_SAMPLE_RATE", "+44100"}}, [](auto& c) { c.sample_rate = 44100; }},
        {"LeadingZeros",
         {{"BEMLO_AES67_FRAMES_PER_PACKET", "0032"}},
         [](auto& c) { c.frames_per_packet = 32; }},
        {"U16Max",
         {{"BEMLO_AES67_FRAMES_PER_PACKET", "65535"}},
         [](auto& c) { c.frames_per_packet = 65535; }},
        {"U32Max", {{"BEMLO_AES67_SAMPLE_RATE", "4294967295"}}, [](auto& c) { c.sample_rate = 4294967295u; }},
        {"BlankIsDefault", {{"BEMLO_AES67_SAMPLE_RATE", "   "}}, {}},
        {"NotUtf8IsDefault", {{"BEMLO_AES67_SAMPLE_RATE", "4\xc0"}}, {}},
        {"LeadingSpace",
         {{"BEMLO_AES67_SAMPLE_RATE", " 44100"}},
         {},
         "BEMLO_AES67_SAMPLE_RATE: invalid digit found in string"},
        {"TrailingSpace",
         {{"BEMLO_AES67_SAMPLE_RATE", "44100 "}},
         {},
         "BEMLO_AES67_SAMPLE_RATE: invalid digit found in string"},
        {"Minus",
         {{"BEMLO_AES67_SAMPLE_RATE", "-44100"}},
         {},
         "BEMLO_AES67_SAMPLE_RATE: invalid digit found in string"},
        {"LonePlus",
         {{"BEMLO_AES67_SAMPLE_RATE", "+"}},
         {},
         "BEMLO_AES67_SAMPLE_RATE: invalid digit found in string"},
        {"TwoPlus",
         {{"BEMLO_AES67_SAMPLE_RATE", "++1"}},
         {},
         "BEMLO_AES67_SAMPLE_RATE: invalid digit found in string"},
        {"AboveU32",
         {{"BEMLO_AES67_SAMPLE_RATE", "4294967296"}},
         {},
         "BEMLO_AES67_SAMPLE_RATE: number too large to fit in target type"},
        {"AboveU16",
         {{"BEMLO_AES67_CHANNELS", "65536"}},
         {},
         "BEMLO_AES67_CHANNELS: number too large to fit in target type"},
        // Read left to right: whichever fault comes first names the error.
        {"OverflowBeforeBadDigit",
         {{"BEMLO_AES67_FRAMES_PER_PACKET", "99999x"}},
         {},
         "BEMLO_AES67_FRAMES_PER_PACKET: number too large to fit in target type"},
        {"BadDigitBeforeOverflow",
         {{"BEMLO_AES67_FRAMES_PER_PACKET", "9x9999"}},
         {},
         "BEMLO_AES67_FRAMES_PER_PACKET: invalid digit found in string"},
        {"SampleRateZero",
         {{"BEMLO_AES67_SAMPLE_RATE", "0"}},
         {},
         "BEMLO_AES67_SAMPLE_RATE: expected a non-zero sample rate"},
        {"LatencyLowest", {{"BEMLO_RECEIVE_LATENCY_MS", "1"}}, [](auto& c) { c.receive_latency_ms = 1; }},
        {"LatencyHighest",
         {{"BEMLO_RECEIVE_LATENCY_MS", "100"}},
         [](auto& c) { c.receive_latency_ms = 100; }},
        {"LatencyZero",
         {{"BEMLO_RECEIVE_LATENCY_MS", "0"}},
         {},
         "BEMLO_RECEIVE_LATENCY_MS: expected 1..=100"},
        {"LatencyAbove",
         {{"BEMLO_RECEIVE_LATENCY_MS", "101"}},
         {},
         "BEMLO_RECEIVE_LATENCY_MS: expected 1..=100"},
        {"LatencyNotANumber",
         {{"BEMLO_RECEIVE_LATENCY_MS", "5ms"}},
         {},
         "BEMLO_RECEIVE_LATENCY_MS: invalid digit found in string"},
    };
    // In OverflowBeforeBadDigit, 9999*10+9 = 99999 exceeds 65535 at the fifth digit, before the x
    // is reached.
    for (const auto& c : cases) expect_case(c);
}

// Addresses need a port of at most 65535, written unsigned. IPv4 must be exactly four octets
// without leading zeros. IPv6 needs brackets and a numeric scope. Host names fail. Whitespace-only
// keeps the default, but a trailing space fails.
TEST(DanteServiceConfig, ReadsSocketAddressesAsWritten) {
    // Each error is the variable name followed by this suffix.
    const std::string bad = ": invalid socket address syntax";
    const Case cases[] = {
        {"Ipv4",
         {{"BEMLO_DANTE_CMC", "127.0.0.1:9800"}},
         [](auto& c) { c.cmc_addr = endpoint("127.0.0.1", 9800); }},
        {"Ipv6", {{"BEMLO_DANTE_ARC", "[::1]:4440"}}, [](auto& c) { c.arc_addr = endpoint("::1", 4440); }},
        {"Ipv6WithScope",
         {{"BEMLO_DANTE_SETTINGS", "[fe80::1%3]:8700"}},
         [](auto& c) { c.settings_addr = udp::endpoint(asio::ip::make_address_v6("fe80::1%3"), 8700); }},
        {"PortWithLeadingZeros", {{"BEMLO_DANTE_FLOWS_CONTROL", "0.0.0.0:04455"}}, {}},
        {"OnlySpacesIsDefault", {{"BEMLO_DANTE_CMC", "   "}}, {}},
        {"TrailingSpace", {{"BEMLO_DANTE_CMC", "0.0.0.0:8800 "}}, {}, "BEMLO_DANTE_CMC" + bad},
        {"NoPort", {{"BEMLO_DANTE_CMC", "127.0.0.1"}}, {}, "BEMLO_DANTE_CMC" + bad},
        {"PortTooLarge", {{"BEMLO_DANTE_CMC", "127.0.0.1:65536"}}, {}, "BEMLO_DANTE_CMC" + bad},
        {"PortSigned", {{"BEMLO_DANTE_CMC", "127.0.0.1:+80"}}, {}, "BEMLO_DANTE_CMC" + bad},
        {"OctetLeadingZero", {{"BEMLO_DANTE_CMC", "127.0.0.01:80"}}, {}, "BEMLO_DANTE_CMC" + bad},
        {"OctetTooLarge", {{"BEMLO_DANTE_CMC", "127.0.0.256:80"}}, {}, "BEMLO_DANTE_CMC" + bad},
        {"ThreeOctets", {{"BEMLO_DANTE_CMC", "127.0.1:80"}}, {}, "BEMLO_DANTE_CMC" + bad},
        {"HostName", {{"BEMLO_DANTE_CMC", "localhost:80"}}, {}, "BEMLO_DANTE_CMC" + bad},
        {"Ipv6WithoutBrackets", {{"BEMLO_DANTE_ARC", "::1:80"}}, {}, "BEMLO_DANTE_ARC" + bad},
        {"Ipv6NamedScope", {{"BEMLO_DANTE_ARC", "[fe80::1%lo]:80"}}, {}, "BEMLO_DANTE_ARC" + bad},
        {"Ipv6NoPort", {{"BEMLO_DANTE_ARC", "[::1]"}}, {}, "BEMLO_DANTE_ARC" + bad},
    };
    for (const auto& c : cases) expect_case(c);
}

// Text values are trimmed of Unicode spaces such as the em space. A value that is blank after
// trimming, or is not valid UTF-8, keeps the default.
TEST(DanteServiceConfig, TrimsTexts) {
    const Case cases[] = {
        {"Instance", {{"BEMLO_DANTE_INSTANCE", "  Studio A \t"}}, [](auto& c) { c.instance = "Studio A"; }},
        {"Host", {{"BEMLO_DANTE_HOST", "\u2003mac-mini\u2003"}}, [](auto& c) { c.host = "mac-mini"; }},
        {"BlankIsDefault", {{"BEMLO_DANTE_INSTANCE", " \u00a0 "}}, {}},
        {"NotUtf8IsDefault", {{"BEMLO_DANTE_HOST", "mac\xed\xa0\x80"}}, {}},
    };
    for (const auto& c : cases) expect_case(c);
}

// BEMLO_AES67_INTERFACE is used only when BEMLO_NETWORK_INTERFACE is unset or not UTF-8. An empty
// main value is an error, not a fallback, and values are not trimmed. Errors always name the main
// variable, and with neither usable the default any() stays.
TEST(DanteServiceConfig, ReadsTheInterfaceExactlyAsWritten) {
    const std::string bad = "BEMLO_NETWORK_INTERFACE: invalid IPv4 address syntax";
    // The returned change captures the literal's pointer, which stays valid for the program's
    // life.
    const auto at = [](const char* address) {
        return [address](DanteServiceConfig& c) { c.interface = asio::ip::make_address_v4(address); };
    };
    const Case cases[] = {
        {"Set", {{"BEMLO_NETWORK_INTERFACE", "127.0.0.2"}}, at("127.0.0.2")},
        {"FallbackWhenUnset", {{"BEMLO_AES67_INTERFACE", "127.0.0.3"}}, at("127.0.0.3")},
        {"NetworkWins",
         {{"BEMLO_NETWORK_INTERFACE", "127.0.0.2"}, {"BEMLO_AES67_INTERFACE", "127.0.0.3"}},
         at("127.0.0.2")},
        {"FallbackWhenNotUtf8",
         {{"BEMLO_NETWORK_INTERFACE", "\xff"}, {"BEMLO_AES67_INTERFACE", "127.0.0.3"}},
         at("127.0.0.3")},
        {"NeitherUsable", {{"BEMLO_NETWORK_INTERFACE", "\xff"}, {"BEMLO_AES67_INTERFACE", "\xfe"}}, {}},
        {"EmptyIsAnError", {{"BEMLO_NETWORK_INTERFACE", ""}}, {}, bad},
        {"EmptyDoesNotFallBack",
         {{"BEMLO_NETWORK_INTERFACE", ""}, {"BEMLO_AES67_INTERFACE", "127.0.0.3"}},
         {},
         bad},
        {"NotTrimmed", {{"BEMLO_NETWORK_INTERFACE", " 127.0.0.2"}}, {}, bad},
        {"WithPort", {{"BEMLO_NETWORK_INTERFACE", "127.0.0.2:80"}}, {}, bad},
        {"FallbackErrorNamesTheMainVariable", {{"BEMLO_AES67_INTERFACE", "eth0"}}, {}, bad},
    };
    for (const auto& c : cases) expect_case(c);
}

// Setting BEMLO_DANTE_SERVICES off does not skip validation of the other variables.
TEST(DanteServiceConfig, ReportsOnlyTheFirstFaultAndReadsNothingAfterIt) {
    const Case cases[] = {
        {"DisabledStillReadsEverything",
         {{"BEMLO_DANTE_SERVICES", "0"}, {"BEMLO_DANTE_ARC", "nowhere"}},
         {},
         "BEMLO_DANTE_ARC: invalid socket address syntax"},
        {"DisabledAlone", {{"BEMLO_DANTE_SERVICES", "false"}}, [](auto& c) { c.enabled = false; }},
        {"ServicesBeforeCmc",
         {{"BEMLO_DANTE_SERVICES", "perhaps"}, {"BEMLO_DANTE_CMC", "x"}},
         {},
         R"(BEMLO_DANTE_SERVICES: expected boolean, got "perhaps")"},
        {"RateBeforeInterface",
         {{"BEMLO_AES67_SAMPLE_RATE", "0"}, {"BEMLO_NETWORK_INTERFACE", ""}},
         {},
         "BEMLO_AES67_SAMPLE_RATE: expected a non-zero sample rate"},
    };
    for (const auto& c : cases) expect_case(c);

    // Recording each lookup proves the read order and that nothing after a failing
    // BEMLO_AES67_SAMPLE_RATE is read. BEMLO_AES67_CHANNELS is looked up twice in a row.
    const Env env{{"BEMLO_AES67_SAMPLE_RATE", "fast"}};
    std::vector<std::string> read;
    const auto recording = [&](std::string_view name) {
        read.emplace_back(name);
        // A fresh lookup is built per call. It stays valid because env outlives it.
        return lookup(env)(name);
    };
    EXPECT_FALSE(DanteServiceConfig::from_env(recording));
    EXPECT_EQ(read,
              (std::vector<std::string>{
                  "BEMLO_DANTE_SERVICES", "BEMLO_DANTE_CMC", "BEMLO_DANTE_ARC", "BEMLO_DANTE_FLOWS_CONTROL",
                  "BEMLO_DANTE_SETTINGS", "BEMLO_DANTE_MDNS", "BEMLO_DANTE_INSTANCE", "BEMLO_DANTE_HOST",
                  "BEMLO_AES67_CHANNELS", "BEMLO_AES67_CHANNELS", "BEMLO_AES67_SAMPLE_RATE"}));
}

// The fixed seed 11 makes the 3000 rounds repeatable. Each variable is set with probability one
// half to 0..11 characters, mixing digits, address punctuation, switch letters and high bytes. Any
// failure must read "BEMLO_<name>: ...".
TEST(DanteServiceConfig, AnyValueGivesAConfigOrANamedError) {
    const char* names[] = {"BEMLO_DANTE_SERVICES",    "BEMLO_DANTE_CMC",          "BEMLO_DANTE_INSTANCE",
                           "BEMLO_AES67_CHANNELS",    "BEMLO_RECEIVE_LATENCY_MS", "BEMLO_NETWORK_INTERFACE",
                           "BEMLO_AES67_SAMPLE_RATE", "BEMLO_DANTE_ARC"};
    const std::string alphabet = "0123456789.:[]%+- \t\"onOFyes\x85\xa0\xc2\xe2\x80\xa8\xed\xff";
    std::mt19937 random(11);
    for (int i = 0; i < 3000; ++i) {
        Env env;
        for (const char* name : names) {
            if (random() % 2) continue;
            // A length of zero gives an empty value, which for the interface variable is an error
            // rather than a default.
            std::string value(random() % 12, ' ');
            for (auto& c : value) c = alphabet[random() % alphabet.size()];
            env[name] = value;
        }
        const auto got = DanteServiceConfig::from_env(lookup(env));
        if (got) continue;
        SCOPED_TRACE(got.error());
        EXPECT_TRUE(got.error().starts_with("BEMLO_"));
        EXPECT_NE(got.error().find(": "), std::string::npos);
    }
}

// Sets variables of the process for one test and puts back what was there before.
class ScopedEnv {
public:
    // Each previous value is saved before it is overwritten. Env is a map, so names are unique and
    // the restore order does not matter.
    explicit ScopedEnv(const Env& values) {
        for (const auto& [name, value] : values) {
            // The value is copied now, because the pointer getenv returns can be invalidated by a
            // later setenv.
            const char* old = std::getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~ScopedEnv() {
        // An old value is set back, while a variable that was absent is removed again.
        for (const auto& [name, old] : saved_) {
            if (old) {
                ::setenv(name.c_str(), old->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    // Each entry holds a name and its earlier value, where nullopt means the variable did not
    // exist.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(DanteServiceConfig, ReadsTheProcessEnvironment) {
    const ScopedEnv scoped({{"BEMLO_AES67_CHANNELS", "4"}, {"BEMLO_DANTE_HOST", " studio-mac "}});
    // With no argument, from_env reads the real process environment. The host value shows the same
    // trimming as the injected lookup.
    const auto config = DanteServiceConfig::from_env();
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->rx_channels, 4);
    EXPECT_EQ(config->host, "studio-mac");
}

}  // namespace
