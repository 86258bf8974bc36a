/*
 * Checks the JSON form of discovered devices in both directions. read_dante_devices parses a whole
 * array into DanteDevice values or fails with a single error carrying a kind, a message and a
 * position. to_json_value writes one device as an ordered object. The tests cover object and
 * positional array forms, every accepted spelling of a service kind, a byte-exact written layout,
 * a round trip over every tagged kind, a table of refusals with their exact messages, and
 * truncated and randomly edited input.
 */
#include "bemlo_lib/discovery/json_form.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using bemlo_lib::discovery::DanteDevice;
using bemlo_lib::discovery::DanteService;
using bemlo_lib::discovery::DanteServiceKind;
using bemlo_lib::discovery::read_dante_devices;
using bemlo_lib::discovery::to_json_value;
using bemlo_lib::json::ErrorKind;
using Tag = DanteServiceKind::Tag;

// The throwing make_address overload is acceptable for fixed literals.
asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

// A device as a DAS endpoint sends it, with `service` spliced in as its one service.
std::string device_with_service(const std::string& service) {
    // The service text is spliced in raw, so a case can pass a partial or malformed service and
    // the error comes from the service alone.
    return R"([{"key": "box.local", "device": {"name": "Box", "addresses": [], "link_speeds": [],
        "props": {}}, "services": [)" + service + "]}]";
}

// Kind and port are spliced as raw JSON text, so a case can supply a string, an object, a number,
// a negative, a fraction or an out-of-range port.
std::string service_with(const std::string& kind, const std::string& port = "8700") {
    return R"({"kind": )" + kind + R"(, "service_type": "_t", "fullname": "f", "instance_name": "i",
        "hostname": "h", "port": )" + port + R"(, "addresses": [], "properties": {}})";
}

TEST(DanteDeviceJson, ReadsTheObjectFormWhole) {
    // Both forms in one list: the first device is an object whose unknown seen_at member is
    // skipped, and its services mix the object form with the eight-element array form. The second
    // device is a three-element array.
    const auto devices = read_dante_devices(R"([
      {"key": "stage-box.local", "seen_at": {"nested": [1, 2]},
       "device": {"name": "Stage Box", "model": "DIOAES3", "manufacturer": null, "product_version": "4.2",
                  "dante_version": "4.1.2", "lock_state": "unlocked",
                  "addresses": ["10.0.0.2", "10.0.0.1", "10.0.0.2", "fe80::1"], "link_speeds": ["1Gbps"],
                  "props": {"rx_channels": "8", "Model": "x", "rx_channels": "16"}},
       "services": [
         {"kind": "Routing", "service_type": "_netaudio-arc._udp.local.",
          "fullname": "Stage Box._netaudio-arc._udp.local.", "instance_name": "Stage Box",
          "hostname": "stage-box.local.", "port": 4440, "addresses": ["10.0.0.2"],
          "properties": {"b": "2", "a": "1"}},
         ["Channel", "_netaudio-chan._udp.local.", "01@Stage Box._netaudio-chan._udp.local.",
          "01@Stage Box", "stage-box.local.", 0, [], {"id": "1"}]
       ]},
      ["box.local", {"name": "Box", "addresses": [], "link_speeds": [], "props": {}}, []]
    ])");
    ASSERT_TRUE(devices.has_value()) << devices.error().to_string();
    ASSERT_EQ(devices->size(), 2u);

    const auto& stage = (*devices)[0];
    EXPECT_EQ(stage.key, "stage-box.local");
    EXPECT_EQ(stage.device.name, "Stage Box");
    EXPECT_EQ(stage.device.model, "DIOAES3");
    // An explicit null reads as an absent optional.
    EXPECT_EQ(stage.device.manufacturer, std::nullopt);
    EXPECT_EQ(stage.device.product_version, "4.2");
    EXPECT_EQ(stage.device.dante_version, "4.1.2");
    EXPECT_EQ(stage.device.lock_state, "unlocked");
    // Kept as given: ordering and repeats are the writer's concern.
    EXPECT_EQ(stage.device.addresses, (std::vector{ip("10.0.0.2"), ip("10.0.0.1"), ip("10.0.0.2"), ip("fe80::1")}));
    EXPECT_EQ(stage.device.link_speeds, std::vector<std::string>{"1Gbps"});
    // A repeated key inside props is not refused: the later value, 16, wins, unlike a repeated
    // struct field, which is refused.
    EXPECT_EQ(stage.device.props.at("rx_channels"), "16");
    // Keys are case sensitive, so Model is a separate entry.
    EXPECT_EQ(stage.device.props.at("Model"), "x");
    ASSERT_EQ(stage.services.size(), 2u);

    const auto& routing = stage.services[0];
    EXPECT_EQ(routing.kind, DanteServiceKind(Tag::routing));
    EXPECT_EQ(routing.service_type, "_netaudio-arc._udp.local.");
    EXPECT_EQ(routing.fullname, "Stage Box._netaudio-arc._udp.local.");
    EXPECT_EQ(routing.instance_name, "Stage Box");
    EXPECT_EQ(routing.hostname, "stage-box.local.");
    EXPECT_EQ(routing.port, 4440);
    EXPECT_EQ(routing.addresses, std::vector{ip("10.0.0.2")});
    // Written as b then a, yet the map holds them sorted by key.
    EXPECT_EQ(routing.properties, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));

    const auto& channel = stage.services[1];
    EXPECT_EQ(channel.kind, DanteServiceKind(Tag::channel));
    EXPECT_EQ(channel.instance_name, "01@Stage Box");
    // Port 0 is within u16 and accepted.
    EXPECT_EQ(channel.port, 0);
    EXPECT_EQ(channel.properties.at("id"), "1");

    const auto& box = (*devices)[1];
    EXPECT_EQ(box.key, "box.local");
    EXPECT_EQ(box.device.name, "Box");
    EXPECT_TRUE(box.services.empty());
}

TEST(DanteDeviceJson, ReadsEveryServiceKindForm) {
    struct Case {
        const char* json;
        DanteServiceKind want;
    };
    // Unit kinds may be a bare string or a single-key object with null; Other must carry a string,
    // and an empty string is accepted.
    const Case cases[] = {
        {R"("Routing")", Tag::routing},
        {R"({"Routing": null})", Tag::routing},
        {R"("Monitoring")", Tag::monitoring},
        {R"("Channel")", Tag::channel},
        {R"({"SafeMode": null})", Tag::safe_mode},
        {R"("SafeMode")", Tag::safe_mode},
        {R"("UpgradeMode")", Tag::upgrade_mode},
        {R"({"Aes67Flow": null})", Tag::aes67_flow},
        {R"("Aes67Flow")", Tag::aes67_flow},
        {R"({"Other": "_ipp._tcp.local."})", DanteServiceKind::make_other("_ipp._tcp.local.")},
        {R"({"Other": ""})", DanteServiceKind::make_other("")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto devices = read_dante_devices(device_with_service(service_with(c.json)));
        ASSERT_TRUE(devices.has_value()) << devices.error().to_string();
        EXPECT_EQ(devices->at(0).services.at(0).kind, c.want);
    }
}

TEST(DanteDeviceJson, EmptyListAndMinimalDevice) {
    // Whitespace around an empty array still gives an empty list, not an error.
    EXPECT_EQ(read_dante_devices(" [ ] \n").value(), std::vector<DanteDevice>{});
    // Every optional device field is omitted, and 65535, the top of u16, is accepted as a port.
    const auto devices = read_dante_devices(device_with_service(service_with(R"("Routing")", "65535")));
    ASSERT_TRUE(devices.has_value());
    const auto& device = devices->at(0).device;
    EXPECT_EQ(device.model, std::nullopt);
    EXPECT_EQ(device.manufacturer, std::nullopt);
    EXPECT_EQ(device.product_version, std::nullopt);
    EXPECT_EQ(device.dante_version, std::nullopt);
    EXPECT_EQ(device.lock_state, std::nullopt);
    EXPECT_EQ(devices->at(0).services.at(0).port, 65535);
}

// Kind and type are set independently, so a test can pair a tag with any type string.
DanteService service_of(DanteServiceKind kind, std::string type, std::map<std::string, std::string> txt) {
    DanteService s;
    s.kind = std::move(kind);
    s.service_type = std::move(type);
    s.instance_name = "Stage Box";
    s.fullname = s.instance_name + "." + s.service_type;
    s.hostname = "stage-box.local.";
    s.port = 4440;
    s.addresses = {ip("10.0.0.2"), ip("fe80::1")};
    s.properties = std::move(txt);
    return s;
}

TEST(DanteDeviceJson, WritesTheObjectFormInRecordOrder) {
    // Only name, model, one address, one speed and one property are set; the rest keep what
    // new_device gives them.
    DanteDevice device{"stage-box.local", bemlo_lib::devices::new_device("Stage Box"), {}};
    device.device.model = "DIOAES3";
    device.device.addresses = {ip("10.0.0.2")};
    device.device.link_speeds = {"1Gbps"};
    device.device.props = {{"rx_channels", "8"}};
    device.services = {service_of(DanteServiceKind::make_other("_ipp._tcp.local."), "_ipp._tcp.local.",
                                  {{"z", "last"}, {"a", "first"}})};
    // Member order follows the record, every unset optional is written as null, and properties are
    // sorted by key, so z, inserted first, comes last.
    EXPECT_EQ(to_json_value(device).dump(2), R"({
  "key": "stage-box.local",
  "device": {
    "name": "Stage Box",
    "model": "DIOAES3",
    "manufacturer": null,
    "product_version": null,
    "dante_version": null,
    "lock_state": null,
    "addresses": [
      "10.0.0.2"
    ],
    "link_speeds": [
      "1Gbps"
    ],
    "props": {
      "rx_channels": "8"
    }
  },
  "services": [
    {
      "kind": {
        "Other": "_ipp._tcp.local."
      },
      "service_type": "_ipp._tcp.local.",
      "fullname": "Stage Box._ipp._tcp.local.",
      "instance_name": "Stage Box",
      "hostname": "stage-box.local.",
      "port": 4440,
      "addresses": [
        "10.0.0.2",
        "fe80::1"
      ],
      "properties": {
        "a": "first",
        "z": "last"
      }
    }
  ]
})");
}

// What the snapshot export writes, a DAS client must read back as it was.
TEST(DanteDeviceJson, WhatIsWrittenReadsBackWhole) {
    // One device per tagged kind, each with its own "_t" number as key and type. The name holds a
    // quote and a newline to exercise escaping. The empty lock_state and empty prop value check
    // that "" is kept apart from null. The tx name carries non-ASCII bytes.
    std::vector<DanteDevice> devices;
    for (const auto tag : {Tag::routing, Tag::monitoring, Tag::channel, Tag::safe_mode, Tag::upgrade_mode,
                           Tag::aes67_flow}) {
        const auto type = "_t" + std::to_string(static_cast<int>(tag));
        DanteDevice device{type, bemlo_lib::devices::new_device("Box \"" + type + "\"\n"), {}};
        device.device.lock_state = "";
        device.device.props = {{"a", "1"}, {"B", ""}, {"tx_channel_1_name", "Out \xC3\xA9"}};
        device.services = {service_of(tag, type, {{"id", "1"}}),
                           service_of(DanteServiceKind::make_other("_u"), "_u", {})};
        devices.push_back(std::move(device));
    }
    // ordered_json keeps the member order to_json_value produced when the list is dumped.
    auto list = nlohmann::ordered_json::array();
    for (const auto& device : devices) list.push_back(to_json_value(device));
    const auto read = read_dante_devices(list.dump(2));
    ASSERT_TRUE(read) << read.error().to_string();
    // Whole-value equality, so any field lost or altered in either direction fails.
    EXPECT_EQ(*read, devices);
}

// One refusal case: its test name, the input text, and the error kind and message that must come
// back.
struct Refusal {
    const char* name;
    std::string text;
    ErrorKind kind;
    std::string message;  // without its position
};

class DanteDeviceJsonRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(DanteDeviceJsonRefusal, RefusesTheWholeList) {
    const auto& c = GetParam();
    const auto devices = read_dante_devices(c.text);
    ASSERT_FALSE(devices.has_value());
    // On mismatch the actual kind is printed by name.
    EXPECT_EQ(devices.error().kind, c.kind) << bemlo_lib::json::to_string(devices.error().kind);
    EXPECT_EQ(devices.error().message, c.message);
}

// The list of accepted variant names, appended to every unknown-variant message.
const std::string all_kinds = "expected one of `Routing`, `Monitoring`, `Channel`, `SafeMode`, `UpgradeMode`, "
                              "`Aes67Flow`, `Other`";

// Each case's name becomes its test suffix. Refusals show the rules: only an array of devices is
// accepted; the first missing field in declaration order is reported; a duplicate or type error
// met while reading wins over fields missing later; kind names are case sensitive; ports must be
// integers in u16; addresses may not carry a zone; positional forms need their exact element
// count, optionals included; invalid UTF-8 and lone surrogates are syntax errors.
INSTANTIATE_TEST_SUITE_P(
    Cases, DanteDeviceJsonRefusal,
    testing::Values(
        Refusal{"TopLevelObject", R"({"devices": []})", ErrorKind::invalid_type,
                "invalid type: map, expected a sequence"},
        Refusal{"DeviceAsString", R"(["box"])", ErrorKind::invalid_type,
                "invalid type: string \"box\", expected struct DanteDevice"},
        Refusal{"ByteOrderMark", "\xEF\xBB\xBF[]", ErrorKind::syntax,
                "syntax error: byte-order mark before the value"},
        Refusal{"TrailingText", "[] []", ErrorKind::syntax,
                "syntax error while parsing value - unexpected '['; expected end of input"},
        Refusal{"MissingProps",
                R"([{"key": "k", "device": {"name": "n", "addresses": [], "link_speeds": []}, "services": []}])",
                ErrorKind::missing_field, "missing field `props`"},
        Refusal{"MissingKeyFirstInOrder", R"([{"services": []}])", ErrorKind::missing_field,
                "missing field `key`"},
        Refusal{"DuplicateKey", R"([{"key": "a", "key": "b"}])", ErrorKind::duplicate_field,
                "duplicate field `key`"},
        Refusal{"DuplicateServiceMember",
                device_with_service(R"({"kind": "Routing", "port": 1, "port": 2})"),
                ErrorKind::duplicate_field, "duplicate field `port`"},
        Refusal{"LowerCaseKind", device_with_service(service_with(R"("routing")")), ErrorKind::unknown_variant,
                "unknown variant `routing`, " + all_kinds},
        Refusal{"DisplayLabelAsKind", device_with_service(service_with(R"("Safe mode")")),
                ErrorKind::unknown_variant, "unknown variant `Safe mode`, " + all_kinds},
        Refusal{"UnknownKindInObject", device_with_service(service_with(R"({"Printer": null})")),
                ErrorKind::unknown_variant, "unknown variant `Printer`, " + all_kinds},
        Refusal{"BareOther", device_with_service(service_with(R"("Other")")), ErrorKind::invalid_type,
                "invalid type: unit variant, expected newtype variant"},
        Refusal{"OtherWithoutText", device_with_service(service_with(R"({"Other": null})")),
                ErrorKind::invalid_type, "invalid type: null, expected a string"},
        Refusal{"PlainKindWithValue", device_with_service(service_with(R"({"Routing": "x"})")),
                ErrorKind::invalid_type, "invalid type: string \"x\", expected unit"},
        Refusal{"KindObjectWithTwoMembers",
                device_with_service(service_with(R"({"Routing": null, "Channel": null})")),
                ErrorKind::invalid_length, "invalid length 2, expected map with a single key"},
        Refusal{"EmptyKindObject", device_with_service(service_with("{}")), ErrorKind::invalid_length,
                "invalid length 0, expected map with a single key"},
        Refusal{"KindAsNumber", device_with_service(service_with("3")), ErrorKind::invalid_type,
                "invalid type: integer `3`, expected enum DanteServiceKind"},
        Refusal{"KindAsArray", device_with_service(service_with(R"(["Routing"])")), ErrorKind::invalid_type,
                "invalid type: sequence, expected enum DanteServiceKind"},
        Refusal{"PortAboveRange", device_with_service(service_with(R"("Routing")", "70000")),
                ErrorKind::invalid_value, "invalid value: integer `70000`, expected u16"},
        Refusal{"NegativePort", device_with_service(service_with(R"("Routing")", "-1")),
                ErrorKind::invalid_value, "invalid value: integer `-1`, expected u16"},
        Refusal{"FractionalPort", device_with_service(service_with(R"("Routing")", "8700.5")),
                ErrorKind::invalid_type, "invalid type: floating point `8700.5`, expected u16"},
        Refusal{"PortAsString", device_with_service(service_with(R"("Routing")", R"("8700")")),
                ErrorKind::invalid_type, "invalid type: string \"8700\", expected u16"},
        Refusal{"NullServiceType",
                device_with_service(R"({"kind": "Routing", "service_type": null})"), ErrorKind::invalid_type,
                "invalid type: null, expected a string"},
        Refusal{"NullName", R"([{"key": "k", "device": {"name": null}}])", ErrorKind::invalid_type,
                "invalid type: null, expected a string"},
        Refusal{"NumberAsModel", R"([{"key": "k", "device": {"name": "n", "model": 5}}])",
                ErrorKind::invalid_type, "invalid type: integer `5`, expected a string or null"},
        Refusal{"AddressWithZone",
                R"([{"key": "k", "device": {"name": "n", "addresses": ["fe80::1%en0"]}}])",
                ErrorKind::invalid_value, "invalid value: string \"fe80::1%en0\", expected IP address"},
        Refusal{"AddressNotAnAddress",
                R"([{"key": "k", "device": {"name": "n", "addresses": ["10.0.0.256"]}}])",
                ErrorKind::invalid_value, "invalid value: string \"10.0.0.256\", expected IP address"},
        Refusal{"AddressWithNul",
                R"([{"key": "k", "device": {"name": "n", "addresses": ["10.0.0.1\u0000x"]}}])",
                ErrorKind::invalid_value, "invalid value: string \"10.0.0.1\\u0000x\", expected IP address"},
        Refusal{"AddressAsNumber", R"([{"key": "k", "device": {"name": "n", "addresses": [167772161]}}])",
                ErrorKind::invalid_type, "invalid type: integer `167772161`, expected IP address"},
        Refusal{"PropValueNotString",
                R"([{"key": "k", "device": {"name": "n", "addresses": [], "link_speeds": [], "props": {"a": 1}}}])",
                ErrorKind::invalid_type, "invalid type: integer `1`, expected a string"},
        // Names go on into the console's own JSON files, which take only UTF-8.
        Refusal{"NameNotUtf8", "[{\"key\": \"k\", \"device\": {\"name\": \"Box\xFF\"}}]", ErrorKind::syntax,
                "syntax error while parsing value - invalid string: ill-formed UTF-8 byte"},
        Refusal{"PropKeyNotUtf8",
                "[{\"key\": \"k\", \"device\": {\"name\": \"n\", \"addresses\": [], \"link_speeds\": [], "
                "\"props\": {\"a\xC3\": \"1\"}}}]",
                ErrorKind::syntax,
                "syntax error while parsing object key - invalid string: ill-formed UTF-8 byte; "
                "expected string literal"},
        Refusal{"LoneSurrogateEscape",
                device_with_service(R"({"kind": "Routing", "service_type": "_t", "fullname": "\ud800"})"),
                ErrorKind::syntax,
                "syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be "
                "followed by U+DC00..U+DFFF"},
        Refusal{"PropsAsArray",
                R"([{"key": "k", "device": {"name": "n", "addresses": [], "link_speeds": [], "props": []}}])",
                ErrorKind::invalid_type, "invalid type: sequence, expected a map"},
        Refusal{"PositionalDeviceShort", R"([["box.local", {"name": "n", "addresses": [], "link_speeds": [],
                "props": {}}]])", ErrorKind::invalid_length,
                "invalid length 2, expected struct DanteDevice with 3 elements"},
        Refusal{"PositionalDeviceNeedsOptionals", R"([{"key": "k", "device": ["n", null, null]}])",
                ErrorKind::invalid_length, "invalid length 3, expected struct Device with 9 elements"},
        Refusal{"PositionalServiceShort", device_with_service(R"(["Routing", "_t", "f", "i", "h", 1, []])"),
                ErrorKind::invalid_length, "invalid length 7, expected struct DanteService with 8 elements"},
        Refusal{"PositionalServiceLong",
                device_with_service(R"(["Routing", "_t", "f", "i", "h", 1, [], {}, "extra"])"),
                ErrorKind::invalid_length, "invalid length 9, expected struct DanteService with 8 elements"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DanteDeviceJson, ErrorCarriesThePositionWhereReadingStopped) {
    const auto devices = read_dante_devices("[\n  {\"key\": \"a\",\n   \"key\": \"b\"}]");
    ASSERT_FALSE(devices.has_value());
    EXPECT_EQ(devices.error().to_string(), "duplicate field `key` at line 3 column 8");
}

TEST(DanteDeviceJson, SurvivesRandomAndTruncatedInput) {
    // A valid list whose service uses the Other kind, checked to read first so every later failure
    // comes from the edits.
    const std::string valid = device_with_service(service_with(R"({"Other": "_ipp._tcp.local."})")) ;
    ASSERT_TRUE(read_dante_devices(valid).has_value());
    // Every proper prefix must be refused, starting with the empty string at cut 0.
    for (std::size_t cut = 0; cut < valid.size(); ++cut) {
        EXPECT_FALSE(read_dante_devices(valid.substr(0, cut)).has_value()) << cut;
    }
    std::mt19937 random(11);
    // Characters chosen to form JSON fragments, numbers and words near null, plus one high byte.
    const std::string alphabet = "{}[]:,\"nul0123456789.-e %:abcdef\x80";
    for (int round = 0; round < 3000; ++round) {
        std::string text = valid;
        const int edits = 1 + static_cast<int>(random() % 3);
        // One to three characters are overwritten at random places; the result is ignored, and the
        // read only has to return without crashing or throwing.
        for (int e = 0; e < edits; ++e) text[random() % text.size()] = alphabet[random() % alphabet.size()];
        (void)read_dante_devices(text);
    }
}

}  // namespace
