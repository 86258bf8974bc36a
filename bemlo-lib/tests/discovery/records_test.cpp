/*
 * Checks how resolved mDNS records become DanteService values, and the helpers that derive kinds,
 * device names, device keys, properties, channel counts and split times from them. Most tests are
 * tables of cases run under SCOPED_TRACE, so a failing row is named in the output. The `service`
 * helper fills a DanteService by hand, so the name and key helpers can be tested on chosen fields.
 * The conversion tests instead feed ResolvedService records through dante_service_from_resolved
 * and compare the normalised result.
 */
#include "bemlo_lib/discovery/records.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace bemlo_lib::discovery {
namespace {

using Tag = DanteServiceKind::Tag;

// asio's make_address throws on text it cannot parse, so only literal addresses are passed here.
IpAddress ip(const char* text) { return asio::ip::make_address(text); }

// Builds the fullname as instance, a dot, then the type, and takes the kind from the type, the
// same shape the conversion produces. The addresses default to empty, so the key falls back to
// host or instance unless a case passes some.
DanteService service(std::string_view type, std::string instance, std::string host,
                     std::vector<IpAddress> addresses = {}) {
    DanteService s;
    s.service_type = std::string(type);
    s.kind = DanteServiceKind::from_service_type(type);
    s.instance_name = std::move(instance);
    s.fullname = s.instance_name + "." + s.service_type;
    s.hostname = std::move(host);
    s.addresses = std::move(addresses);
    return s;
}

// A type is recognised only on an exact byte match. The near misses below differ only by the
// trailing dot or by letter case, and they land in `other` just as the empty type does.
TEST(DanteServiceKind, FromServiceTypeAndLabel) {
    struct Case {
        std::string_view type;
        Tag tag;
        std::string_view label;
    };
    const Case cases[] = {
        {"_netaudio-arc._udp.local.", Tag::routing, "Routing"},
        {"_netaudio-cmc._udp.local.", Tag::monitoring, "Monitoring"},
        {"_netaudio-chan._udp.local.", Tag::channel, "Channel"},
        {"_netaudio-safemode._udp.local.", Tag::safe_mode, "Safe mode"},
        {"_netaudio-upgrade._udp.local.", Tag::upgrade_mode, "Upgrade mode"},
        {"_rtsp._tcp.local.", Tag::aes67_flow, "AES67 flow"},
        {"_netaudio-arc._udp.local", Tag::other, "Other"},   // the trailing dot is part of the type
        {"_NETAUDIO-ARC._udp.local.", Tag::other, "Other"},  // case-sensitive
        {"", Tag::other, "Other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const auto kind = DanteServiceKind::from_service_type(c.type);
        EXPECT_EQ(kind.tag(), c.tag);
        EXPECT_EQ(kind.label(), c.label);
        // Only `other` keeps the raw type as its text. Every known kind gives empty text.
        EXPECT_EQ(kind.other_text(), c.tag == Tag::other ? c.type : "");
    }
    // Two `other` kinds with different text compare unequal, so equality looks past the tag to the
    // text.
    EXPECT_NE(DanteServiceKind::make_other("a"), DanteServiceKind::make_other("b"));
}

TEST(DanteServiceConversion, CopiesAndNormalises) {
    ResolvedService r;
    r.service_type = "_netaudio-arc._udp.local.";
    r.fullname = "Stage Box._netaudio-arc._udp.local.";
    r.hostname = "Stage-Box.local.";
    r.port = 4440;
    auto scoped = asio::ip::make_address_v6("fe80::1");
    scoped.scope_id(3);
    r.addresses = {ip("fe80::1"), ip("10.0.0.2"), IpAddress(scoped), ip("10.0.0.1"), ip("10.0.0.2")};
    r.txt = {
        {"model", std::vector<std::uint8_t>{'A', 'B'}},
        {"id", std::nullopt},
        {"bad", std::vector<std::uint8_t>{0xC3, 0x28}},       // broken two-byte sequence
        {"overlong", std::vector<std::uint8_t>{0xC0, 0xAF}},  // overlong "/"
        {"surrogate", std::vector<std::uint8_t>{0xED, 0xA0, 0x80}},
        {"utf8", std::vector<std::uint8_t>{0xC3, 0xA9}},
        {"Model", std::vector<std::uint8_t>{'x'}},  // keys keep their case
        {"model", std::vector<std::uint8_t>{'C'}},  // a repeated key: the later wins
    };
    const auto s = dante_service_from_resolved(r);
    EXPECT_EQ(s.kind.tag(), Tag::routing);
    EXPECT_EQ(s.instance_name, "Stage Box");
    EXPECT_EQ(s.hostname, "Stage-Box.local.");
    EXPECT_EQ(s.port, 4440);
    EXPECT_EQ(s.addresses, (std::vector<IpAddress>{ip("10.0.0.1"), ip("10.0.0.2"), ip("fe80::1")}));
    // A TXT key without a value and each invalid byte sequence all map to the empty text, while
    // valid UTF-8 passes unchanged. "Model" and "model" stay separate keys, and the later "model"
    // ("C") replaces the earlier "AB".
    const std::map<std::string, std::string> want = {{"Model", "x"},      {"bad", ""},      {"id", ""},
                                                     {"model", "C"},      {"overlong", ""}, {"surrogate", ""},
                                                     {"utf8", "\xC3\xA9"}};
    EXPECT_EQ(s.properties, want);
}

// TXT values are outside bytes: any sequence is either kept whole as UTF-8 or becomes the empty text.
TEST(DanteServiceConversion, RandomTxtValues) {
    // The fixed seed makes each run draw the same 2000 sequences, so a failure can be reproduced.
    std::mt19937 rng(7);
    for (int round = 0; round < 2000; ++round) {
        // Lengths run from 0 to 11, so empty values are covered too.
        std::vector<std::uint8_t> bytes(rng() % 12);
        // Odd rounds draw only bytes from 0x80 to 0xFF, none of them ASCII, so most of those
        // sequences are invalid. Even rounds draw any byte.
        for (auto& b : bytes) b = static_cast<std::uint8_t>(round % 2 ? 0x80 + rng() % 0x80 : rng());
        ResolvedService r;
        r.txt = {{"k", bytes}};
        const auto value = dante_service_from_resolved(r).properties.at("k");
        // A value is never partly replaced, unlike names, which are repaired byte by byte in the
        // next test.
        EXPECT_TRUE(value.empty() || value == std::string(bytes.begin(), bytes.end()));
    }
}

// Names reach the console's preset and snapshot files, whose writers take only UTF-8: a responder that
// announces bytes that are not UTF-8 must still give names that are, and the same bytes must give the
// same names so a removal announcement finds its service.
TEST(DanteServiceConversion, NamesFromTheNetworkBecomeUtf8) {
    const std::string bad = "\xFF", replaced = "\xEF\xBF\xBD";
    ResolvedService r;
    r.service_type = std::string(channel_service_type);
    // The literal is split after "\xC3" because a hex escape keeps consuming hex digits, and
    // "\xC3age" would read the "a" into the escape. The cut lead byte then stands alone before
    // "age".
    r.fullname = "In" + bad + "1@St\xC3" "age" + bad + "Box." + r.service_type;  // a cut sequence too
    r.hostname = "Box" + bad + ".local.";
    r.txt = {{"mo" + bad + "del", std::vector<std::uint8_t>{'X'}}, {"id", std::vector<std::uint8_t>{'1'}}};
    const auto s = dante_service_from_resolved(r);

    EXPECT_EQ(s.kind.tag(), Tag::channel) << "the type is still matched";
    // Each lone bad byte and the cut lead byte turn into one `replaced` sequence. The instance is
    // what is left after the trailing "." and type are taken off.
    EXPECT_EQ(s.instance_name, "In" + replaced + "1@St" + replaced + "age" + replaced + "Box");
    EXPECT_EQ(s.hostname, "Box" + replaced + ".local.");
    // The channel device name is the part after the first "@".
    EXPECT_EQ(service_device_name(s), "St" + replaced + "age" + replaced + "Box");
    // The key lowercases the host and drops its trailing dot, and the `replaced` bytes come
    // through untouched.
    EXPECT_EQ(device_key(s), "box" + replaced + ".local");
    EXPECT_EQ(s.properties.count("mo" + replaced + "del"), 1u);
    // Converting the same record twice must give an equal service, so that a later removal,
    // carrying the same raw bytes, finds its entry.
    EXPECT_EQ(dante_service_from_resolved(r), s);

    const std::string valid = "B\xC3\xBChne 2";  // valid UTF-8 stays byte for byte
    EXPECT_EQ(mdns_text(valid), valid);
    // An overlong pair becomes two `replaced` sequences and the three-byte surrogate becomes
    // three: one per byte of the invalid sequence.
    EXPECT_EQ(mdns_text("a\xC0\xAF" "b"), "a" + replaced + replaced + "b");  // overlong "/"
    EXPECT_EQ(mdns_text("\xED\xA0\x80"), replaced + replaced + replaced);   // a surrogate
}

// The instance is the fullname with "." plus the type removed from its end. When the type does not
// match, only the trailing dots go, as in the second case. "Box..." loses all three dots, and a
// fullname equal to its type leaves nothing.
TEST(DanteServiceConversion, InstanceName) {
    struct Case {
        std::string fullname, type, want;
    };
    const Case cases[] = {
        {"Stage Box._netaudio-arc._udp.local.", "_netaudio-arc._udp.local.", "Stage Box"},
        {"Stage Box._netaudio-arc._udp.local.", "_netaudio-cmc._udp.local.",
         "Stage Box._netaudio-arc._udp.local"},
        {"Box...", "_x._udp.local.", "Box"},
        {"_x._udp.local.", "_x._udp.local.", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fullname + " / " + c.type);
        ResolvedService r;
        r.fullname = c.fullname;
        r.service_type = c.type;
        EXPECT_EQ(dante_service_from_resolved(r).instance_name, c.want);
    }
}

TEST(DeviceNames, KeyAnnouncedAndFallback) {
    struct Case {
        std::string_view name;
        DanteService service;
        std::string key;
        std::optional<std::string> announced;
        std::string fallback;
    };
    const std::string_view arc = routing_service_type, chan = channel_service_type,
                           rtsp = aes67_flow_service_type;
    // The key is the host, lowercased and stripped of trailing dots. A host made only of dots
    // falls back to the first address (IPv6 text lowercased), then to the lowercased instance.
    // Channel services announce the text after the first "@", and AES67 flows announce nothing.
    // The fallback name uses the announced name when it is non-empty; otherwise the cases show
    // "mixer.local." giving "mixer", "box.local..local." giving "box", and "mixer.local" kept
    // whole.
    const Case cases[] = {
        {"HostLowered", service(arc, "Box", "Stage-Box.local."), "stage-box.local", "Box", "Box"},
        {"HostWithoutDot", service(arc, "Box", "box.local"), "box.local", "Box", "Box"},
        {"HostManyDots", service(arc, "Box", "box.local.."), "box.local", "Box", "Box"},
        {"NonAsciiKeptInKey", service(arc, "B", "B\xC3\x84X.local."), "b\xC3\x84x.local", "B", "B"},
        {"AddressWhenNoHost", service(arc, "Box", "...", {ip("10.0.0.9"), ip("fe80::1")}), "10.0.0.9", "Box",
         "Box"},
        {"Ipv6Key", service(arc, "Box", "", {ip("FE80::A")}), "fe80::a", "Box", "Box"},
        {"FallbackLowered", service(arc, "Big Box", ""), "big box", "Big Box", "Big Box"},
        {"ChannelAfterFirstAt", service(chan, "In1@Stage@Box", "h.local."), "h.local", "Stage@Box",
         "Stage@Box"},
        {"ChannelWithoutAt", service(chan, "Stage", "h.local."), "h.local", "Stage", "Stage"},
        {"ChannelEndsWithAt", service(chan, "In1@", "box.local..local."), "box.local..local", "", "box"},
        {"Aes67UsesHost", service(rtsp, "stream", "mixer.local."), "mixer.local", std::nullopt, "mixer"},
        {"Aes67HostWithoutDot", service(rtsp, "stream", "mixer.local"), "mixer.local", std::nullopt,
         "mixer.local"},
        {"Aes67NoHost", service(rtsp, "Stream", ""), "stream", std::nullopt, "Stream"},
        {"NothingAtAll", service(rtsp, "", ""), "", std::nullopt, ""},
        {"EmptyInstanceOtherKind", service(arc, "", "x.local."), "x.local", "", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(device_key(c.service), c.key);
        EXPECT_EQ(service_device_name(c.service), c.announced);
        EXPECT_EQ(fallback_device_name(c.service), c.fallback);
    }
}

TEST(FirstProperty, AliasesAndCase) {
    struct Case {
        std::string_view name;
        std::map<std::string, std::string> props;
        std::optional<std::string> want;
    };
    // The "model" alias wins over "device_model", matching ignores case, and empty values are
    // skipped. Values are not trimmed.
    const Case cases[] = {
        {"Empty", {}, std::nullopt},
        {"SecondAlias", {{"device_model", "X"}}, "X"},
        {"EmptyValueSkipped", {{"Model", ""}, {"device_model", "X"}}, "X"},
        {"FirstAliasWins", {{"device_model", "X"}, {"model", "Y"}}, "Y"},
        {"CaseInsensitive", {{"MODEL", " Y "}}, " Y "},
        {"LaterInByteOrderWins", {{"Model", "A"}, {"model", "B"}}, "B"},
        {"LaterEmptyHides", {{"MODEL", "A"}, {"model", ""}}, std::nullopt},
        {"Unrelated", {{"models", "A"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(first_property(c.props, model_aliases), c.want);
    }
}

TEST(ParseChannelCount, Table) {
    struct Case {
        std::string_view text;
        std::optional<std::uint16_t> want;
    };
    // Only decimal values from 0 to 256 are accepted, with an optional single leading plus,
    // leading zeros and surrounding whitespace. The multi-byte sequences around 5 in one case are
    // also accepted as surrounding whitespace. Inner spaces, suffixes, minus signs, doubled signs
    // and hex are all rejected.
    const Case cases[] = {
        {"0", 0},
        {" 64 ", 64},
        {"+8", 8},
        {"256", 256},
        {"008", 8},
        {"\t\n12\r", 12},
        {"\xC2\xA0"
         "5\xE3\x80\x80",
         5},
        {"257", std::nullopt},
        {"65536", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"8ch", std::nullopt},
        {"+", std::nullopt},
        {"++8", std::nullopt},
        {"+-8", std::nullopt},
        {"1 2", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(parse_channel_count(c.text), c.want);
    }
}

TEST(SystemTime, SplitsSecondsAndNanoseconds) {
    using namespace std::chrono;
    EXPECT_EQ(SystemTime::from_time_point(system_clock::time_point(milliseconds(1500))),
              (SystemTime{1, 500'000'000}));
    // The split floors: -1500 ms is -2 s plus 500000000 ns, so the nanosecond part never goes
    // negative.
    EXPECT_EQ(SystemTime::from_time_point(system_clock::time_point(milliseconds(-1500))),
              (SystemTime{-2, 500'000'000}));
    EXPECT_EQ(SystemTime::from_time_point(system_clock::time_point(seconds(-3))), (SystemTime{-3, 0}));
}

}  // namespace
}  // namespace bemlo_lib::discovery
