/*
 * Pins the network preset JSON format from three sides. The writer must match a Python script's
 * pretty output byte for byte and refuse text that is not UTF-8. The reader must accept the forms
 * a file may hold and refuse everything else with an error kind, message and line. Saving a file
 * must leave the old file intact on failure, leave no temporary behind, and restrict the mode when
 * any access token is set. `document()` builds test texts with one top-level member per line, so
 * an error's line points at its member.
 */
#include "bemlo_lib/presets.hpp"

#include "child_process.hpp"
#include "files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace presets = bemlo_lib::presets;
namespace json = bemlo_lib::json;
using bemlo_lib::subscriptions::AudioSubscription;
using bemlo_lib::subscriptions::FlowKind;
using json::ErrorKind;
using presets::NetworkPreset;

// ---- The full preset that presets_golden.py spells out for Python's writer ----

presets::DeviceSettings golden_settings(std::string name, std::string token, bool flag) {
    // `flag` alternates the boolean fields so both `true` and `false` are written; the quoted
    // firmware package name exercises quote escaping inside a record.
    presets::DeviceSettings s;
    s.device_name = std::move(name);
    s.sample_rate = "48 kHz";
    s.encoding = "PCM 24";
    s.pull = "+0.1%";
    s.latency = "1 ms";
    s.frames_per_packet = "32";
    s.clock_source = "PTP";
    s.preferred_leader = flag;
    s.external_sync = !flag;
    s.redundant_network = flag;
    s.switch_mode = "Redundant";
    s.primary_ip = "192.0.2.10";
    s.vlan = "Dante";
    s.locked = !flag;
    s.access_role = "admin";
    s.access_token = std::move(token);
    s.identify_requested = flag;
    s.reset_requested = !flag;
    s.upgrade_mode = flag;
    s.firmware_package = "fw \"4.2\".dnt";
    s.domain_name = "Studio";
    s.domain_manager = "ddm.local";
    s.domain_policy = "strict";
    s.domain_action = "Join";
    return s;
}

NetworkPreset golden_preset() {
    NetworkPreset p;
    // Puts quotes, backslash, tab, other control bytes, DEL, a combining accent and multi-byte
    // UTF-8 through the writer's string escaping, which must agree with the Python output.
    p.device_filter = "quote \" backslash \\ tab \t one \x01 del \x7f e\xCC\x81 \xC3\xA9 \xE6\xBC\xA2";
    p.receiver_filter = "a/b \b \f \n \r \x1f";
    p.primary_interface = "en0 (192.0.2.10)";
    p.secondary_interface = "-";
    p.subscriptions = {
        {{"Stage Box", 10}, {"Desk", 9}, FlowKind::unicast, {}, 1700000000123},
        {{"Desk", 0}, {"Stage \xC3\x89", 65535}, FlowKind::multicast, {}, 18446744073709551615u},
    };
    // Keys "ab", "B" and "a" differ in letter case and by prefix, so the written key order is
    // exercised; "B" carries the only non-empty token.
    p.device_settings = {{"ab", golden_settings("Desk \xC3\xA9", "", true)},
                         {"B", golden_settings("", "tok\ten", false)},
                         {"a", golden_settings("  Stage  ", "", false)}};
    p.tx_flows = {{"flow 2", {"flow 2", "Multicast", "8", "96 kHz", "24"}}};
    p.aes67_flows = {
        {"\xC3\xA9t\xC3\xA9", {true, "\xC3\xA9t\xC3\xA9", "239.69.1.2", "5004", "2", "48 kHz", "L24", "16"}},
        {"Z", {}},
    };
    // Channel keys 9 and 10 sort differently as numbers and as text; an empty name and the bounds
    // 0 and 65535 are included.
    p.channel_names = {{"a", {{{10, "Ten"}, {9, "Nine"}, {2, ""}}, {}}},
                       {"B", {{}, {{65535, "Last"}, {0, "Zero"}}}}};
    p.node_positions = {{"ab", {0, 0}},
                        {"a", {10, 20}},
                        {"B", {INT64_MIN, INT64_MAX}}};
    return p;
}

std::string python_golden() {
    bemlo_test::ScratchDir dir("presets");
    const auto out = dir / "golden.json";
    const std::string script = BEMLO_SOURCE_ROOT "/bemlo-lib/tests/presets_golden.py";
    // Standard input is closed and standard output goes to the scratch file, which is read back
    // once the script exits.
    bemlo_test::ChildProcess python({"/usr/bin/python3", script},
                                    bemlo_test::ChildOptions().no_stdin().stdout_to(out));
    // Only `EXPECT` is possible in a function that returns a value; a failed run still returns the
    // file's contents, and the caller's `ASSERT_FALSE(expected.empty())` catches an empty result.
    EXPECT_EQ(python.wait(std::chrono::seconds(60)), 0);
    return bemlo_test::read_file(out);
}

// The writer's output for a default preset: two-space indent, one member per line, no newline
// after the closing brace, 13 lines in all.
const std::string empty_preset_text = R"({
  "device_filter": "",
  "receiver_filter": "",
  "transmitter_filter": "",
  "primary_interface": "",
  "secondary_interface": "",
  "subscriptions": [],
  "device_settings": {},
  "tx_flows": {},
  "aes67_flows": {},
  "channel_names": {},
  "node_positions": {}
})";

TEST(NetworkPresetWriter, MatchesPythonPrettyJsonByteForByte) {
    const auto expected = python_golden();
    ASSERT_FALSE(expected.empty());
    const auto written = presets::write_network_preset_json(golden_preset());
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, expected);
}

TEST(NetworkPresetWriter, EmptyPresetIsThirteenLinesAndReadsBack) {
    const auto written = presets::write_network_preset_json({});
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, empty_preset_text);
    const auto read = presets::read_network_preset_json(empty_preset_text);
    // The streamed message is built only when the assertion fails, so `read.error()` is never
    // called on a value.
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, NetworkPreset{});
}

TEST(NetworkPresetWriter, WriteReadWriteKeepsBytesAndRecords) {
    const auto preset = golden_preset();
    const auto first = presets::write_network_preset_json(preset);
    ASSERT_TRUE(first);
    const auto read = presets::read_network_preset_json(*first);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, preset);
    // Writing what was read must reproduce the first bytes exactly, not just an equal record.
    EXPECT_EQ(presets::write_network_preset_json(*read), first);
}

TEST(NetworkPresetWriter, TextThatIsNotUtf8IsAnErrorValue) {
    // Each place sets bad text in a different spot: a plain field, a map key, a channel name and a
    // subscription's device.
    const std::pair<std::string_view, std::function<void(NetworkPreset&, std::string)>> places[] = {
        {"Filter", [](NetworkPreset& p, std::string bad) { p.device_filter = bad; }},
        {"MapKey", [](NetworkPreset& p, std::string bad) { p.tx_flows[bad] = {}; }},
        {"ChannelName", [](NetworkPreset& p, std::string bad) { p.channel_names["a"].rx[3] = bad; }},
        {"SubscriptionDevice",
         [](NetworkPreset& p, std::string bad) { p.subscriptions.push_back({{bad, 1}, {"b", 2}}); }},
    };
    // The four malformed forms are a truncated sequence, a lone continuation byte, an overlong
    // encoding and an encoded surrogate; each must give `invalid_utf8`, not an exception or bad
    // output.
    const std::string_view bad_texts[] = {"cut \xC3", "lone \x80", "overlong \xC0\xAF",
                                          "surrogate \xED\xA0\x80"};
    for (const auto& [place, put] : places) {
        for (const auto bad : bad_texts) {
            SCOPED_TRACE(std::string(place) + ": " + std::string(bad));
            auto preset = golden_preset();
            put(preset, std::string(bad));
            const auto written = presets::write_network_preset_json(preset);
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error(), presets::WriteError::invalid_utf8);
        }
    }
}

// ---- Reader ----

// A document with one top-level member per line, so a refusal's line names the member it is in:
// device_filter on line 2 ... node_positions on line 12, the closing brace on line 13.
constexpr std::string_view drop = "<drop>";

std::string document(std::initializer_list<std::pair<std::string_view, std::string_view>> changes = {},
                     std::string_view extra_member = {}) {
    std::vector<std::pair<std::string_view, std::string_view>> members = {
        {"device_filter", R"("")"},  {"receiver_filter", R"("")"}, {"transmitter_filter", R"("")"},
        {"primary_interface", R"("-")"}, {"secondary_interface", R"("-")"}, {"subscriptions", "[]"},
        {"device_settings", "{}"},   {"tx_flows", "{}"},           {"aes67_flows", "{}"},
        {"channel_names", "{}"},     {"node_positions", "{}"},
    };
    for (const auto& [name, value] : changes) {
        for (auto& member : members) {
            // A change naming no member is ignored.
            if (member.first == name) member.second = value;
        }
    }
    std::string text = "{";
    for (const auto& [name, value] : members) {
        if (value == drop) continue;
        // The text starts as "{", so only members after the first get a leading comma.
        text += (text.size() > 1 ? ",\n  \"" : "\n  \"") + std::string(name) + "\": " + std::string(value);
    }
    if (!extra_member.empty()) text += ",\n  " + std::string(extra_member);
    return text + "\n}";
}

// One subscription list whose receiver channel, flow and status are given as JSON texts.
std::string subscription(std::string_view channel, std::string_view flow = R"("Unicast")",
                         std::string_view status = R"("Staged")") {
    return R"([{"receiver": {"device": "A", "channel": )" + std::string(channel) +
           R"(}, "transmitter": {"device": "B", "channel": 1}, "flow": )" + std::string(flow) +
           R"(, "status": )" + std::string(status) + R"(, "updated_unix_ms": 5}])";
}

// The sixteen DeviceSettings keys a file must give.
const std::string required_settings =
    R"("sample_rate": "48 kHz", "encoding": "PCM 24", "pull": "none", "latency": "1 ms",)"
    R"( "frames_per_packet": "32", "clock_source": "PTP", "preferred_leader": true,)"
    R"( "external_sync": false, "redundant_network": false, "primary_ip": "192.0.2.1",)"
    R"( "secondary_ip": "", "vlan": "", "locked": false, "identify_requested": false,)"
    R"( "reset_requested": false, "upgrade_mode": true)";

std::string settings(std::string_view more = {}) {
    // `more` is appended straight after the required keys, so it must start with a comma.
    return R"({"d": {)" + required_settings + std::string(more) + "}}";
}

std::string rx_names(std::string_view key) {
    // One receive name, "Vox", under the given key text, so the reader's key parsing alone decides
    // the outcome.
    return R"({"d": {"rx": {")" + std::string(key) + R"(": "Vox"}, "tx": {}}})";
}

// Writes the top-level preset as a JSON array of the first `values` member values, in member
// order. Values 1 to 11 match `document()`'s defaults and the twelfth is an extra "1", so counts
// from 8 to 12 test the array length rules.
std::string array_form(int values) {
    const char* all[] = {R"("")", R"("")", R"("")", R"("-")", R"("-")", "[]",
                         "{}",    "{}",    "{}",    "{}",     "{}",     "1"};
    std::string text = "[";
    for (int i = 0; i < values; ++i) text += std::string(i ? ", " : "") + all[i];
    return text + "]";
}

struct Rejection {
    std::string_view name;
    std::string text;
    ErrorKind kind;
    std::string_view message_part;
    std::size_t line;
};

// Every rejection must carry the expected kind, a message containing the given part, and the line
// where the reader stops.
TEST(NetworkPresetReader, RejectsWithKindMessageAndPosition) {
    const Rejection cases[] = {
        {"NoKeys", "{}", ErrorKind::missing_field, "missing field `device_filter`", 1},
        {"MissingTxFlows", document({{"tx_flows", drop}}), ErrorKind::missing_field, "`tx_flows`", 12},
        {"MissingChannelNames", document({{"channel_names", drop}}), ErrorKind::missing_field,
         "`channel_names`", 12},
        {"SettingsWithoutKeys", document({{"device_settings", R"({"d": {}})"}}), ErrorKind::missing_field,
         "`sample_rate`", 8},
        {"SettingsWithoutOneFlag", document({{"device_settings", R"({"d": {"sample_rate": ""}})"}}),
         ErrorKind::missing_field, "`encoding`", 8},
        {"SubscriptionWithoutKeys", document({{"subscriptions", "[{}]"}}), ErrorKind::missing_field,
         "`receiver`", 7},
        {"DuplicateTopField", document({}, R"("device_filter": "again")"), ErrorKind::duplicate_field,
         "duplicate field `device_filter`", 13},
        {"DuplicateSettingsField", document({{"device_settings", settings(R"(, "vlan": "x", "vlan": "y")")}}),
         ErrorKind::duplicate_field, "`vlan`", 8},
        {"DuplicateChannelField",
         document({{"subscriptions", subscription(R"(1, "channel": 2)")}}), ErrorKind::duplicate_field,
         "`channel`", 7},
        {"FlowLowerCase", document({{"subscriptions", subscription("1", R"("unicast")")}}),
         ErrorKind::unknown_variant, "unknown variant `unicast`, expected one of `Unicast`, `Multicast`", 7},
        {"FlowCapitals", document({{"subscriptions", subscription("1", R"("MULTICAST")")}}),
         ErrorKind::unknown_variant, "`MULTICAST`", 7},
        {"FlowObjectTwoKeys",
         document({{"subscriptions", subscription("1", R"({"Unicast": null, "Multicast": null})")}}),
         ErrorKind::invalid_length, "single key", 7},
        {"FlowObjectNotNull", document({{"subscriptions", subscription("1", R"({"Unicast": 1})")}}),
         ErrorKind::invalid_type, "integer `1`", 7},
        {"FlowObjectEmpty", document({{"subscriptions", subscription("1", "{}")}}), ErrorKind::invalid_length,
         "single key", 7},
        {"FlowNull", document({{"subscriptions", subscription("1", "null")}}), ErrorKind::invalid_type,
         "expected enum FlowKind", 7},
        {"StatusOther", document({{"subscriptions", subscription("1", R"("Unicast")", R"("Active")")}}),
         ErrorKind::unknown_variant, "unknown variant `Active`, expected one of `Staged`", 7},
        {"StatusLowerCase", document({{"subscriptions", subscription("1", R"("Unicast")", R"("staged")")}}),
         ErrorKind::unknown_variant, "`staged`", 7},
        {"Channel65536", document({{"subscriptions", subscription("65536")}}), ErrorKind::invalid_value,
         "integer `65536`, expected u16", 7},
        {"ChannelMinusOne", document({{"subscriptions", subscription("-1")}}), ErrorKind::invalid_value,
         "integer `-1`", 7},
        {"ChannelMinusZero", document({{"subscriptions", subscription("-0")}}), ErrorKind::invalid_value,
         "integer `0`", 7},
        {"ChannelFraction", document({{"subscriptions", subscription("1.5")}}), ErrorKind::invalid_type,
         "floating point `1.5`", 7},
        {"ChannelExponent", document({{"subscriptions", subscription("1e1")}}), ErrorKind::invalid_type,
         "floating point", 7},
        {"ChannelString", document({{"subscriptions", subscription(R"("3")")}}), ErrorKind::invalid_type,
         "string \"3\", expected u16", 7},
        {"UpdatedBeyondU64",
         document({{"subscriptions", R"([{"receiver": ["A", 1], "transmitter": ["B", 1], "flow": "Unicast",)"
                                     R"( "status": "Staged", "updated_unix_ms": 18446744073709551616}])"}}),
         ErrorKind::invalid_type, "expected u64", 7},
        {"RxKeyLeadingZero", document({{"channel_names", rx_names("03")}}), ErrorKind::invalid_value,
         "string \"03\", expected a channel number", 11},
        {"RxKeyFraction", document({{"channel_names", rx_names("3.0")}}), ErrorKind::invalid_value,
         "\"3.0\"", 11},
        {"RxKeyLeadingSpace", document({{"channel_names", rx_names(" 3")}}), ErrorKind::invalid_value,
         "\" 3\"", 11},
        {"RxKeyTrailingSpace", document({{"channel_names", rx_names("3 ")}}), ErrorKind::invalid_value,
         "\"3 \"", 11},
        {"RxKeyPlus", document({{"channel_names", rx_names("+3")}}), ErrorKind::invalid_value, "\"+3\"", 11},
        {"RxKeyMinus", document({{"channel_names", rx_names("-3")}}), ErrorKind::invalid_value, "\"-3\"", 11},
        {"RxKey65536", document({{"channel_names", rx_names("65536")}}), ErrorKind::invalid_value,
         "\"65536\"", 11},
        {"RxKeyEmpty", document({{"channel_names", rx_names("")}}), ErrorKind::invalid_value, "\"\"", 11},
        {"NodeOneValue", document({{"node_positions", R"({"d": [10]})"}}), ErrorKind::invalid_length,
         "invalid length 1", 12},
        {"NodeThreeValues", document({{"node_positions", R"({"d": [10, 20, 30]})"}}),
         ErrorKind::invalid_length, "invalid length 3", 12},
        {"NodeObject", document({{"node_positions", R"({"d": {"x": 10, "y": 20}})"}}),
         ErrorKind::invalid_type, "invalid type: map", 12},
        {"NodeFraction", document({{"node_positions", R"({"d": [10.5, 20]})"}}), ErrorKind::invalid_type,
         "floating point", 12},
        {"NodeBeyondI64", document({{"node_positions", R"({"d": [9223372036854775808, 0]})"}}),
         ErrorKind::invalid_value, "expected i64", 12},
        {"TrailingText", document() + " x", ErrorKind::syntax, "syntax error", 13},
        {"SecondDocument", document() + "\n{}", ErrorKind::syntax, "syntax error", 14},
        {"ByteOrderMark", "\xEF\xBB\xBF" + document(), ErrorKind::syntax, "byte-order mark", 1},
        {"Comment", document({{"device_filter", R"("" // note)"}}), ErrorKind::syntax, "syntax error", 2},
        {"TrailingCommaInObject", document({{"tx_flows", R"({"f": ["", "", "", "", ""],})"}}),
         ErrorKind::syntax, "syntax error", 9},
        {"TrailingCommaInArray", document({{"node_positions", R"({"d": [1, 2,]})"}}), ErrorKind::syntax,
         "syntax error", 12},
        {"Truncated", document().substr(0, 60), ErrorKind::syntax, "syntax error", 4},
        {"NotUtf8", document({{"device_filter", "\"\xC3\""}}), ErrorKind::syntax, "syntax error", 2},
        {"TextNull", document({{"primary_interface", "null"}}), ErrorKind::invalid_type,
         "invalid type: null, expected a string", 5},
        {"FlagAsString",
         document({{"aes67_flows", R"({"f": ["true", "", "", "", "", "", "", ""]})"}}),
         ErrorKind::invalid_type, "string \"true\", expected a boolean", 10},
        {"ScalarDocument", R"("preset")", ErrorKind::invalid_type, "expected struct NetworkPreset", 1},
        {"SettingsNotRecord", document({{"device_settings", R"({"d": "x"})"}}), ErrorKind::invalid_type,
         "expected struct DeviceSettings", 8},
        {"SettingsArrayShort", document({{"device_settings", R"({"d": ["name"]})"}}),
         ErrorKind::invalid_length, "invalid length 1, expected struct DeviceSettings with 29 elements", 8},
        {"TxFlowArrayShort", document({{"tx_flows", R"({"f": []})"}}), ErrorKind::invalid_length,
         "invalid length 0, expected struct TxFlowSettings with 5 elements", 9},
        {"Aes67ArrayShort", document({{"aes67_flows", R"({"f": [true, "", "", "", "", "", ""]})"}}),
         ErrorKind::invalid_length, "invalid length 7, expected struct Aes67FlowSettings with 8 elements",
         10},
        {"ChannelNamesArrayShort", document({{"channel_names", R"({"d": [{}]})"}}), ErrorKind::invalid_length,
         "invalid length 1, expected struct ChannelNameSettings with 2 elements", 11},
        {"ChannelNamesNotRecord", document({{"channel_names", R"({"d": 5})"}}), ErrorKind::invalid_type,
         "expected struct ChannelNameSettings", 11},
        {"ChannelRefNotRecord",
         document({{"subscriptions", R"([{"receiver": 5}])"}}), ErrorKind::invalid_type,
         "expected struct ChannelRef", 7},
        {"ChannelRefArrayShort",
         document({{"subscriptions", R"([{"receiver": ["A"]}])"}}), ErrorKind::invalid_length,
         "invalid length 1, expected struct ChannelRef with 2 elements", 7},
        {"SubscriptionArrayShort",
         document({{"subscriptions", R"([[["A", 1], ["B", 1], "Unicast", "Staged"]])"}}),
         ErrorKind::invalid_length, "invalid length 4, expected struct AudioSubscription with 5 elements", 7},
        {"SubscriptionNotRecord", document({{"subscriptions", "[true]"}}), ErrorKind::invalid_type,
         "expected struct AudioSubscription", 7},
        {"SubscriptionsNotList", document({{"subscriptions", "{}"}}), ErrorKind::invalid_type,
         "invalid type: map, expected a sequence", 7},
        {"MapAsArray", document({{"tx_flows", "[]"}}), ErrorKind::invalid_type,
         "invalid type: sequence, expected a map", 9},
        {"ArrayOfEight", array_form(8), ErrorKind::invalid_length,
         "invalid length 9, expected struct NetworkPreset with 11 elements", 1},
        {"ArrayOfNine", array_form(9), ErrorKind::invalid_length, "invalid length 9", 1},
        {"ArrayOfTwelve", array_form(12), ErrorKind::invalid_length, "invalid length 12", 1},
    };
    // Besides the fields, the error's text must end with its own line and column in the form " at
    // line L column C".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = presets::read_network_preset_json(c.text);
        ASSERT_FALSE(read);
        const auto& error = read.error();
        EXPECT_EQ(error.kind, c.kind) << error.to_string();
        EXPECT_NE(error.message.find(c.message_part), std::string::npos) << error.message;
        EXPECT_EQ(error.line, c.line) << error.to_string();
        EXPECT_TRUE(error.to_string().ends_with(
            " at line " + std::to_string(error.line) + " column " + std::to_string(error.column)));
    }
}

// What `document()` holds when nothing is changed.
NetworkPreset dashed() {
    NetworkPreset p;
    p.primary_interface = "-";
    p.secondary_interface = "-";
    return p;
}

// `check` runs on the record read from `text` and makes its own assertions.
struct Acceptance {
    std::string_view name;
    std::string text;
    std::function<void(const NetworkPreset&)> check;
};

TEST(NetworkPresetReader, AcceptsTheFormsFilesMayHold) {
    // `aes67_flows` and `node_positions` may be left out. Sixteen settings keys are enough, and
    // the rest take defaults. Unknown keys at any depth are ignored and are not written back. A
    // repeated map key replaces the earlier entry whole. Channel keys are plain decimal from 0 to
    // 65535. Variants may take the `{"Name": null}` form, and white space may surround the
    // document.
    const Acceptance cases[] = {
        {"OptionalMapsLeftOut", document({{"aes67_flows", drop}, {"node_positions", drop}}),
         [](const NetworkPreset& p) { EXPECT_EQ(p, dashed()); }},
        {"SettingsDefaults", document({{"device_settings", settings()}}),
         [](const NetworkPreset& p) {
             const auto& s = p.device_settings.at("d");
             EXPECT_EQ(s.device_name, "");
             EXPECT_EQ(s.access_token, "");
             EXPECT_EQ(s.domain_policy, "");
             // These defaults fill the thirteen keys that `required_settings` leaves out.
             EXPECT_EQ(s.switch_mode, "Switched");
             EXPECT_EQ(s.access_mode, "Open");
             EXPECT_EQ(s.reset_scope, "None");
             EXPECT_EQ(s.firmware_action, "None");
             EXPECT_EQ(s.domain_action, "None");
             // `upgrade_mode` and `primary_ip` come from `required_settings`, showing that given
             // keys keep their values beside the defaults.
             EXPECT_TRUE(s.upgrade_mode);
             EXPECT_EQ(s.primary_ip, "192.0.2.1");
         }},
        {"UnknownKeysAtEveryLevel",
         document({{"subscriptions", R"([{"receiver": {"device": "A", "channel": 1, "x": [{"y": null}]},)"
                                     R"( "transmitter": ["B", 2], "flow": "Unicast", "status": "Staged",)"
                                     R"( "updated_unix_ms": 5, "note": {"deep": [1, 2.5, "s", true]}}])"},
                   {"channel_names", R"({"d": {"rx": {}, "tx": {}, "extra": 1}})"},
                   {"device_settings", settings(R"(, "colour": "red")")}},
                  R"("version": 3)"),
         [](const NetworkPreset& p) {
             ASSERT_EQ(p.subscriptions.size(), 1u);
             EXPECT_EQ(p.subscriptions[0], (AudioSubscription{{"A", 1}, {"B", 2}, FlowKind::unicast, {}, 5}));
             const auto written = presets::write_network_preset_json(p);
             ASSERT_TRUE(written);
             // Unknown keys are not kept in the record, so writing it back must not bring any of
             // them back.
             for (const auto* key : {"\"x\"", "\"note\"", "\"extra\"", "\"colour\"", "\"version\""}) {
                 EXPECT_EQ(written->find(key), std::string::npos) << key;
             }
         }},
        {"LaterMapEntryReplacesEarlierWhole",
         document({{"device_settings", R"({"d": {)" + required_settings + R"(, "switch_mode": "X"}, "d": {)" +
                                           required_settings + "}}"},
                   {"channel_names", R"({"d": {"rx": {"3": "a", "3": "b"}, "tx": {}},)"
                                     R"( "e": {"rx": {"1": "z"}, "tx": {}}, "e": {"rx": {}, "tx": {}}})"},
                   {"node_positions", R"({"d": [1, 2], "d": [3, 4]})"}}),
         [](const NetworkPreset& p) {
             // The second "d" gives no `switch_mode`, so the default returns: the earlier entry is
             // replaced, not merged.
             EXPECT_EQ(p.device_settings.at("d").switch_mode, "Switched");
             // Within one object, the later "3" wins.
             EXPECT_EQ(p.channel_names.at("d").rx, (std::map<std::uint16_t, std::string>{{3, "b"}}));
             // The second "e", with an empty `rx`, replaces the first, which held channel 1.
             EXPECT_TRUE(p.channel_names.at("e").rx.empty());
             EXPECT_EQ(p.node_positions.at("d"), (presets::NodePosition{3, 4}));
         }},
        {"ChannelZeroAndMax",
         document({{"subscriptions", subscription("0")}, {"channel_names", rx_names("65535")}}),
         [](const NetworkPreset& p) {
             EXPECT_EQ(p.subscriptions.at(0).receiver.channel, 0);
             EXPECT_EQ(p.channel_names.at("d").rx.at(65535), "Vox");
         }},
        {"ChannelKeyDigitsAndZero",
         document({{"channel_names", R"({"d": {"rx": {"3": "Vox", "0": "Zero"},)"
                                     R"( "tx": {"10": "T", "9": "N"}}})"}}),
         [](const NetworkPreset& p) {
             const std::map<std::uint16_t, std::string> rx = {{0, "Zero"}, {3, "Vox"}};
             EXPECT_EQ(p.channel_names.at("d").rx, rx);
             // Keys are stored as numbers, so 9 comes before 10.
             EXPECT_EQ(p.channel_names.at("d").tx.begin()->first, 9);
         }},
        {"VariantObjectForms",
         document({{"subscriptions", subscription("1", R"({"Multicast": null})", R"({"Staged": null})")}}),
         [](const NetworkPreset& p) { EXPECT_EQ(p.subscriptions.at(0).flow, FlowKind::multicast); }},
        {"NodePositions",
         document({{"node_positions", R"({"a": [10, 20], "b": [-5, -9223372036854775808]})"}}),
         [](const NetworkPreset& p) {
             EXPECT_EQ(p.node_positions.at("a"), (presets::NodePosition{10, 20}));
             EXPECT_EQ(p.node_positions.at("b"), (presets::NodePosition{-5, INT64_MIN}));
         }},
        {"WhiteSpaceAround", " \t\r\n" + document() + " \t\r\n\n",
         [](const NetworkPreset& p) { EXPECT_EQ(p.secondary_interface, "-"); }},
        {"ArrayOfTen", array_form(10),
         [](const NetworkPreset& p) { EXPECT_EQ(p, dashed()); }},
        {"ArrayOfEleven", array_form(11),
         [](const NetworkPreset& p) { EXPECT_TRUE(p.node_positions.empty()); }},
        {"EscapesUnescaped",
         document({{"device_filter", R"("q\" b\\ t\t c\u0001 s\/ \u00e9 \ud83c\udfb5")"}}),
         [](const NetworkPreset& p) {
             EXPECT_EQ(p.device_filter, "q\" b\\ t\t c\x01 s/ \xC3\xA9 \xF0\x9F\x8E\xB5");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = presets::read_network_preset_json(c.text);
        ASSERT_TRUE(read) << read.error().to_string();
        c.check(*read);
    }
}

// Reading fills the thirteen defaults in, so the written entry has all 29 keys. `ordered_json`
// keeps the written order, which starts with `device_name`.
TEST(NetworkPresetReader, SixteenKeySettingsAreWrittenBackWithAllTwentyNine) {
    const auto read = presets::read_network_preset_json(document({{"device_settings", settings()}}));
    ASSERT_TRUE(read) << read.error().to_string();
    const auto written = presets::write_network_preset_json(*read);
    ASSERT_TRUE(written);
    const auto entry = nlohmann::ordered_json::parse(*written)["device_settings"]["d"];
    EXPECT_EQ(entry.size(), 29u);
    EXPECT_EQ(entry.begin().key(), "device_name");
    EXPECT_EQ(entry["switch_mode"], "Switched");
    EXPECT_EQ(entry["domain_action"], "None");
}

// ---- File ----

// Lists what a folder holds besides the named files: a leftover temporary shows here.
std::vector<std::string> others_in(const std::string& folder, std::initializer_list<std::string> known) {
    std::vector<std::string> others;
    // Only names directly in the folder are listed, not the contents of subfolders.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const auto name = entry.path().filename().string();
        if (std::find(known.begin(), known.end(), name) == known.end()) others.push_back(name);
    }
    return others;
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    // `lstat` reports a symbolic link itself, not its target; 0 stands for a path that could not
    // be read.
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode;
}

TEST(NetworkPresetFile, AccessTokenMakesTheFileOwnerOnly) {
    ::umask(022);
    const std::pair<std::string_view, mode_t> cases[] = {{"", 0644}, {"s3cret", 0600}};
    for (const auto& [token, want] : cases) {
        SCOPED_TRACE(std::string(token));
        bemlo_test::ScratchDir dir("presets");
        const auto path = dir / "bemlo-network-preset.json";
        bemlo_test::write_file(path, "old");  // an existing file never lends its mode to the new one
        ::chmod(path.c_str(), 0644);
        auto preset = golden_preset();
        // The golden preset already holds a token under "B", so all tokens are cleared before the
        // case's token is set on "a" alone.
        for (auto& [key, settings] : preset.device_settings) settings.access_token.clear();
        preset.device_settings["a"].access_token = std::string(token);
        const auto saved = presets::save_network_preset_file(path, preset);
        ASSERT_TRUE(saved) << saved.error().to_string();
        // The mask drops the file-type bits and keeps only permission, setuid, setgid and sticky
        // bits.
        EXPECT_EQ(mode_of(path) & 07777, want);
        EXPECT_EQ(bemlo_test::read_file(path), *presets::write_network_preset_json(preset));
        // A temporary file left behind by the save would show up here.
        EXPECT_TRUE(others_in(dir.path(), {"bemlo-network-preset.json"}).empty());
    }
}

// Holds the process's file-size limit below the document's size: every write past it fails with
// EFBIG, as on a full disk, whoever runs the test (a read-only folder does not stop root).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // Ignoring SIGXFSZ makes an oversized write fail with EFBIG instead of ending the test
        // process.
        previous_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        // Only the soft limit is lowered; the hard limit stays as it was, so `setrlimit` may raise
        // it again.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Restores the limit before the signal handler, so no write can pass the lowered limit while
    // SIGXFSZ is back at its old handling.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, previous_);
    }

private:
    rlimit saved_{};
    sighandler_t previous_ = SIG_DFL;
};

TEST(NetworkPresetFile, FailedSaveKeepsThePreviousFile) {
    const std::string previous = "previous preset\n";
    struct Case {
        std::string_view name;
        NetworkPreset preset;
        bool limit_size;    // writing the data fails part way
        bool name_is_dir;   // the rename fails: a non-empty folder stands at the name
    };
    auto not_utf8 = golden_preset();
    not_utf8.device_filter = "\xFF";
    // The three ways to fail are running out of space while writing, finding a non-empty folder at
    // the name during the rename, and refusing to encode before any file is touched.
    const Case cases[] = {
        {"WriteFails", golden_preset(), true, false},
        {"RenameFails", golden_preset(), false, true},
        {"NotUtf8", not_utf8, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bemlo_test::ScratchDir dir("presets");
        const auto path = dir / "bemlo-network-preset.json";
        // With a folder at the name, the previous content lives inside it, so that is the file
        // whose bytes must survive.
        const auto kept = c.name_is_dir ? path + "/kept" : path;
        if (c.name_is_dir) std::filesystem::create_directory(path);
        // The previous file is written before any limit is set, so only the save runs into it.
        bemlo_test::write_file(kept, previous);
        // Starts as success and is overwritten by the save inside the block.
        std::expected<void, bemlo_lib::io::Error> saved;
        {
            std::optional<FileSizeLimit> limit;
            // 100 bytes above the previous file leaves too little room for the golden preset's
            // document.
            if (c.limit_size) limit.emplace(previous.size() + 100);
            saved = presets::save_network_preset_file(path, c.preset);
        }
        ASSERT_FALSE(saved);
        EXPECT_FALSE(saved.error().to_string().empty());
        EXPECT_EQ(bemlo_test::read_file(kept), previous);
        // For the rename case, the folder itself carries the known name, so only stray temporaries
        // would be listed.
        EXPECT_TRUE(others_in(dir.path(), {"bemlo-network-preset.json"}).empty());
    }
}

// The save must put a regular file where the link was and leave the link's target unchanged.
TEST(NetworkPresetFile, SymlinkAtTheNameIsReplacedNotFollowed) {
    bemlo_test::ScratchDir dir("presets");
    const auto path = dir / "bemlo-network-preset.json";
    const auto victim = dir / "victim";
    bemlo_test::write_file(victim, "not yours");
    std::filesystem::create_symlink(victim, path);
    const auto saved = presets::save_network_preset_file(path, golden_preset());
    ASSERT_TRUE(saved) << saved.error().to_string();
    // `mode_of` uses `lstat`, so a regular file here shows the link itself is gone.
    EXPECT_TRUE(S_ISREG(mode_of(path)));
    EXPECT_EQ(bemlo_test::read_file(victim), "not yours");
    EXPECT_EQ(bemlo_test::read_file(path), *presets::write_network_preset_json(golden_preset()));
}

TEST(NetworkPresetFile, RelativeNameSavesInTheWorkingFolder) {
    bemlo_test::ScratchDir dir("presets");
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const auto saved = presets::save_network_preset_file("bemlo-network-preset.json", {});
    // The working folder is restored before any `ASSERT` can return early, so a failure does not
    // leave later tests in the scratch folder.
    std::filesystem::current_path(before);
    ASSERT_TRUE(saved) << saved.error().to_string();
    // The empty preset's full text proves the file was written in the working folder under the
    // relative name.
    EXPECT_EQ(bemlo_test::read_file(dir / "bemlo-network-preset.json"), empty_preset_text);
    EXPECT_TRUE(others_in(dir.path(), {"bemlo-network-preset.json"}).empty());
}

}  // namespace
