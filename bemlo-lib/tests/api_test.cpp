#include "bemlo_lib/api.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace bemlo_lib::api {
namespace {

// A reading that should fail: the whole message with its position, as the user sees it.
struct Refusal {
    std::string_view name;
    std::string_view text;
    std::string_view message;
};

template <class Read>
void expect_refusals(Read read, std::initializer_list<Refusal> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = read(c.text);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().to_string(), c.message);
    }
}

constexpr std::string_view event_json =
    R"({"timestamp_unix_ms": 1500, "kind": "resolved", "service_type": "_netaudio-arc._udp.local.",
        "text": "found"})";

TEST(SnapshotResponseJson, ReadsDevicesAndEventsWithDefaults) {
    const auto snapshot = read_snapshot_response(R"({"server": {"version": [1, {"x": null}]},
      "devices": [{"key": "box.local", "extra": 1,
                   "device": {"name": "Box", "addresses": ["10.0.0.2"], "link_speeds": [], "props": {}},
                   "services": []}],
      "events": [
        {"timestamp_unix_ms": 18446744073709551615, "kind": "warning", "severity": "high",
         "service_type": "_t", "device_name": "Box", "text": "late", "origin": "x"},
        {"timestamp_unix_ms": 0, "kind": "removed", "service_type": "_t", "device_name": null,
         "text": "gone"},
        [1500, "resolved", "low", "_t", null, "array form"]
      ]})");
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().to_string();
    ASSERT_EQ(snapshot->devices.size(), 1u);
    EXPECT_EQ(snapshot->devices[0].key, "box.local");
    EXPECT_EQ(snapshot->devices[0].device.name, "Box");
    ASSERT_EQ(snapshot->events.size(), 3u);
    EXPECT_EQ(snapshot->events[0], (ApiEvent{18446744073709551615u, "warning", "high", "_t", "Box", "late"}));
    EXPECT_EQ(snapshot->events[1], (ApiEvent{0, "removed", "info", "_t", std::nullopt, "gone"}));
    EXPECT_EQ(snapshot->events[2], (ApiEvent{1500, "resolved", "low", "_t", std::nullopt, "array form"}));

    const auto without_device = read_snapshot_response(R"({"devices": [], "events": [)" +
                                                       std::string(event_json) + "]}");
    ASSERT_TRUE(without_device.has_value()) << without_device.error().to_string();
    EXPECT_EQ(without_device->events[0].severity, "info");
    EXPECT_EQ(without_device->events[0].device_name, std::nullopt);
}

TEST(SnapshotResponseJson, ArrayFormReadsLikeTheObjectForm) {
    const std::string events = "[" + std::string(event_json) + "]";
    const auto as_object = read_snapshot_response(R"({"devices": [], "events": )" + events + "}");
    const auto as_array = read_snapshot_response("[[], " + events + "]");
    ASSERT_TRUE(as_object.has_value()) << as_object.error().to_string();
    ASSERT_TRUE(as_array.has_value()) << as_array.error().to_string();
    EXPECT_EQ(*as_object, *as_array);
    EXPECT_EQ(as_array->events.size(), 1u);
}

TEST(SnapshotResponseJson, RefusesWhatIsNotASnapshot) {
    expect_refusals(read_snapshot_response, {
        {"EventsMissing", R"({"devices": []})", "missing field `events` at line 1 column 15"},
        {"DevicesMissing", R"({"events": []})", "missing field `devices` at line 1 column 14"},
        {"MembersGivenTwice", R"({"devices": [], "events": [], "devices": []})",
         "duplicate field `devices` at line 1 column 39"},
        {"KeysCompareExactly", R"({"Devices": [], "events": []})",
         "missing field `devices` at line 1 column 29"},
        {"NotARecord", "5", "invalid type: integer `5`, expected struct SnapshotResponse at line 1 column 1"},
        {"ArrayTooShort", "[[]]",
         "invalid length 1, expected struct SnapshotResponse with 2 elements at line 1 column 4"},
        {"ArrayTooLong", "[[], [], 0]",
         "invalid length 3, expected struct SnapshotResponse with 2 elements at line 1 column 11"},
        {"EventNotARecord", R"({"devices": [], "events": ["x"]})",
         "invalid type: string \"x\", expected struct ApiEvent at line 1 column 30"},
        {"EventWithoutKind", R"({"devices": [], "events": [{"timestamp_unix_ms": 1, "service_type": "_t",
         "text": "t"}]})",
         "missing field `kind` at line 2 column 21"},
        {"EventArrayLacksDeviceName", R"({"devices": [], "events": [[1, "resolved", "info", "_t"]]})",
         "invalid length 4, expected struct ApiEvent with 6 elements at line 1 column 56"},
        {"NegativeTimestamp", R"({"devices": [], "events": [[-1, "k", "i", "_t", null, "t"]]})",
         "invalid value: integer `-1`, expected u64 at line 1 column 31"},
        {"FractionalTimestamp", R"({"devices": [], "events": [[1.5, "k", "i", "_t", null, "t"]]})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 32"},
        {"DeviceNameNotText", R"({"devices": [], "events": [[1, "k", "i", "_t", 7, "t"]]})",
         "invalid type: integer `7`, expected a string or null at line 1 column 49"},
        {"BadDevice", R"({"devices": [{"key": "k"}], "events": []})",
         "missing field `device` at line 1 column 25"},
        {"ByteOrderMark", "\xEF\xBB\xBF{\"devices\": [], \"events\": []}",
         "syntax error: byte-order mark before the value at line 1 column 1"},
    });
}

TEST(SnapshotResponseJson, TextAfterTheDocumentIsRefused) {
    const auto trailing = read_snapshot_response(R"({"devices": [], "events": []} {})");
    ASSERT_FALSE(trailing.has_value());
    EXPECT_EQ(trailing.error().kind, json::ErrorKind::syntax);
    EXPECT_TRUE(read_snapshot_response("{\"devices\": [], \"events\": []}\n \t\r\n").has_value());
}

TEST(SnapshotResponseJson, EveryCutOfAValidDocumentIsRefused) {
    const std::string whole = R"({"devices": [{"key": "box", "device": {"name": "Box", "model": null,
        "addresses": ["10.0.0.2"], "link_speeds": ["1G"], "props": {"a": "b"}}, "services": []}],
        "events": [)" + std::string(event_json) + "]}";
    ASSERT_TRUE(read_snapshot_response(whole).has_value());
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_FALSE(read_snapshot_response(std::string_view(whole).substr(0, cut)).has_value());
    }
}

TEST(DasStateResponseJson, EmptyDocumentsTakeEveryDefault) {
    for (const std::string_view text : {"{}", "[]", R"({"mixer": {}})", R"({"mixer": []})"}) {
        SCOPED_TRACE(text);
        const auto state = read_das_state_response(text);
        ASSERT_TRUE(state.has_value()) << state.error().to_string();
        EXPECT_EQ(*state, DasStateResponse{});
    }
}

TEST(DasStateResponseJson, ReadsEveryRecordInBothForms) {
    const auto state = read_das_state_response(R"({
      "rx_channels": 65535, "tx_channels": 2, "firmware": {"ignored": [true]},
      "rx_channel_names": [{"channel": 1, "name": "Vox"}, [2, "Gtr"]],
      "tx_channel_names": [],
      "mixer": {
        "inputs": [{"channel": 1, "name": "In 1", "gain_db": -32768, "mute": true},
                   [2, "In 2", 32767, false]],
        "outputs": [{"channel": 1, "name": "Out", "level_db": -6, "mute": false},
                    {"channel": 2, "name": "Mon", "level_db": 0, "mute": true, "source": null},
                    [3, "Aux", 1, false, 2]],
        "effects": [{"name": "Reverb", "enabled": true, "amount": 255}, ["EQ", false, 0]]},
      "subscriptions": [{"rx_channel": 1, "tx_channel_name": "01", "tx_device_name": "Stage",
                         "status": "connected"}]})");
    ASSERT_TRUE(state.has_value()) << state.error().to_string();
    EXPECT_EQ(state->rx_channels, 65535);
    EXPECT_EQ(state->tx_channels, 2);
    EXPECT_EQ(state->rx_channel_names,
              (std::vector<DasChannelNameResponse>{{1, "Vox"}, {2, "Gtr"}}));
    EXPECT_TRUE(state->tx_channel_names.empty());
    EXPECT_EQ(state->mixer.inputs,
              (std::vector<DasMixerInput>{{1, "In 1", -32768, true}, {2, "In 2", 32767, false}}));
    EXPECT_EQ(state->mixer.outputs, (std::vector<DasMixerOutput>{{1, "Out", -6, false, std::nullopt},
                                                                {2, "Mon", 0, true, std::nullopt},
                                                                {3, "Aux", 1, false, 2}}));
    EXPECT_EQ(state->mixer.effects, (std::vector<DasEffect>{{"Reverb", true, 255}, {"EQ", false, 0}}));
    EXPECT_EQ(state->subscriptions,
              (std::vector<DasSubscriptionResponse>{{1, "01", "Stage", "connected"}}));

    const auto counts_only = read_das_state_response("[4, 8]");
    ASSERT_TRUE(counts_only.has_value()) << counts_only.error().to_string();
    EXPECT_EQ(counts_only->rx_channels, 4);
    EXPECT_EQ(counts_only->tx_channels, 8);
}

TEST(DasStateResponseJson, RefusesWhatIsNotAState) {
    expect_refusals(read_das_state_response, {
        {"NotARecord", "null", "invalid type: null, expected struct DasStateResponse at line 1 column 4"},
        {"CountOutOfRange", R"({"rx_channels": 65536})",
         "invalid value: integer `65536`, expected u16 at line 1 column 22"},
        {"NegativeChannel", R"({"rx_channel_names": [{"channel": -1, "name": "x"}]})",
         "invalid value: integer `-1`, expected u16 at line 1 column 37"},
        {"ChannelNameArrayShort", R"({"tx_channel_names": [[1]]})",
         "invalid length 1, expected struct DasChannelNameResponse with 2 elements at line 1 column 25"},
        {"ChannelNameNotARecord", R"({"tx_channel_names": [true]})",
         "invalid type: boolean `true`, expected struct DasChannelNameResponse at line 1 column 26"},
        {"MixerNotARecord", R"({"mixer": "on"})",
         "invalid type: string \"on\", expected struct DasMixerState at line 1 column 14"},
        {"MixerArrayTooLong", R"({"mixer": [[], [], [], []]})",
         "invalid length 4, expected struct DasMixerState with 3 elements at line 1 column 26"},
        {"InputNotARecord", R"({"mixer": {"inputs": [1]}})",
         "invalid type: integer `1`, expected struct DasMixerInput at line 1 column 24"},
        {"InputArrayShort", R"({"mixer": {"inputs": [[1, "a", 0]]}})",
         "invalid length 3, expected struct DasMixerInput with 4 elements at line 1 column 33"},
        {"GainOutOfRange", R"({"mixer": {"inputs": [[1, "a", 32768, false]]}})",
         "invalid value: integer `32768`, expected i16 at line 1 column 37"},
        {"OutputWithoutLevel", R"({"mixer": {"outputs": [{"channel": 1, "name": "o", "mute": false}]}})",
         "missing field `level_db` at line 1 column 65"},
        {"OutputArrayLacksSource", R"({"mixer": {"outputs": [[1, "o", 0, false]]}})",
         "invalid length 4, expected struct DasMixerOutput with 5 elements at line 1 column 41"},
        {"OutputNotARecord", R"({"mixer": {"outputs": ["o"]}})",
         "invalid type: string \"o\", expected struct DasMixerOutput at line 1 column 26"},
        {"SourceOutOfRange", R"({"mixer": {"outputs": [[1, "o", 0, false, 70000]]}})",
         "invalid value: integer `70000`, expected u16 at line 1 column 48"},
        {"AmountAbove255", R"({"mixer": {"effects": [{"name": "EQ", "enabled": true, "amount": 256}]}})",
         "invalid value: integer `256`, expected u8 at line 1 column 69"},
        {"EffectNotARecord", R"({"mixer": {"effects": [0]}})",
         "invalid type: integer `0`, expected struct DasEffect at line 1 column 25"},
        {"MuteNotBoolean", R"({"mixer": {"inputs": [[1, "a", 0, 1]]}})",
         "invalid type: integer `1`, expected a boolean at line 1 column 36"},
        {"SubscriptionWithoutStatus",
         R"({"subscriptions": [{"rx_channel": 1, "tx_channel_name": "a", "tx_device_name": "b"}]})",
         "missing field `status` at line 1 column 83"},
        {"SubscriptionArrayEmpty", R"({"subscriptions": [[]], "x": 1})",
         "invalid length 0, expected struct DasSubscriptionResponse with 4 elements at line 1 column 21"},
        {"MemberGivenTwice", R"({"tx_channels": 1, "tx_channels": 2})",
         "duplicate field `tx_channels` at line 1 column 32"},
    });
}

}  // namespace
}  // namespace bemlo_lib::api
