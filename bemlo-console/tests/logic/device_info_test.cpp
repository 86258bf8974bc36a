/*
 * Tests the device-info logic that turns a discovered device, optional staged device settings and
 * optional staged channel names into a view made of a key, a name, a subtitle, badges and titled
 * sections of rows. `device_with` builds the device from string properties and address strings.
 * Row helpers build the expected rows, and `section_rows` pulls one section out of a view by
 * title. Table-driven cases cover `live_or_staged_row` first, then each part of the view: badges,
 * subtitle and General, Audio, Clock, Network, and the capped Channels lists.
 */
#include "logic/device_info.hpp"

#include <gtest/gtest.h>

#include <asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bemlo_console::logic {
namespace {

using bemlo_lib::discovery::DanteDevice;
using bemlo_lib::presets::ChannelNameSettings;
using bemlo_lib::presets::DeviceSettings;
using Props = std::vector<std::pair<std::string, std::string>>;
using Badges = std::vector<std::pair<std::string, PillTone>>;

// A device as discovery would hold it: a name, properties and addresses, nothing announced else.
DanteDevice device_with(const Props& props, std::vector<std::string> addresses = {}) {
    // The key and name are fixed here, so every expected view in this file uses "amp.local" and
    // "Amp".
    DanteDevice device;
    device.key = "amp.local";
    device.device.name = "Amp";
    for (const auto& [key, value] : props) device.device.props.emplace(key, value);
    // The throwing overload of `asio::ip::make_address` is used, so every address in a case must
    // be a literal IP address.
    for (const auto& text : addresses) device.device.addresses.push_back(asio::ip::make_address(text));
    return device;
}

// A plain row carries `InfoPlain` and no tone. A toned row carries its pill tone in `InfoToned`.
InfoRow plain(std::string label, std::string value) {
    return {std::move(label), InfoPlain{}, std::move(value)};
}
InfoRow toned(std::string label, PillTone tone, std::string value) {
    return {std::move(label), InfoToned{tone}, std::move(value)};
}

// Returns the first section with that title, as a pointer into `view`, so the view must outlive
// the pointer.
const InfoSection* find_section(const DeviceInfoView& view, std::string_view title) {
    for (const auto& section : view.sections)
        if (section.title == title) return &section;
    return nullptr;
}

// An absent section gives an empty list, so this helper alone cannot tell a missing section from
// an empty one; the Network test checks that separately.
std::vector<InfoRow> section_rows(const DeviceInfoView& view, std::string_view title) {
    const auto* section = find_section(view, title);
    return section ? section->rows : std::vector<InfoRow>{};
}

// The cases fix the rules. A staged value that differs gives an orange "live → staged" row. A live
// value of "-", "N/A" or empty with a staged value gives "staged (staged)". Equal values, a staged
// "N/A" or no staged value give a plain live row. Comparison is exact, so a trailing blank counts
// as a change. Only the exact text "N/A" counts as missing, so "n/a" is shown as a value.
TEST(LiveOrStagedRow, ShowsStagedValueBesideLiveOne) {
    struct Case {
        std::string_view name;
        std::string_view live;
        std::optional<std::string_view> staged;
        std::optional<InfoRow> want;
    };
    // Every staged-change row in this table is orange and labelled "Rate"; only the value text
    // varies.
    const auto orange = [](std::string value) { return toned("Rate", PillTone::orange, std::move(value)); };
    const Case cases[] = {
        {"StagedDiffers", "48 kHz", "96 kHz", orange("48 kHz \u2192 96 kHz")},
        {"LiveDashStaged", "-", "96 kHz", orange("96 kHz (staged)")},
        {"LiveNaStaged", "N/A", "96 kHz", orange("96 kHz (staged)")},
        {"LiveEmptyStaged", "", "96 kHz", orange("96 kHz (staged)")},
        {"StagedEqual", "48 kHz", "48 kHz", plain("Rate", "48 kHz")},
        {"StagedDiffersByBlank", "48 kHz", "48 kHz ", orange("48 kHz \u2192 48 kHz ")},
        {"LiveDashStagedEmpty", "-", "", std::nullopt},
        {"LiveDashStagedDash", "-", "-", std::nullopt},
        {"StagedNaKeepsLive", "48 kHz", "N/A", plain("Rate", "48 kHz")},
        {"NoStaged", "48 kHz", std::nullopt, plain("Rate", "48 kHz")},
        {"NothingAtAll", "-", std::nullopt, std::nullopt},
        {"LowerCaseNaIsAValue", "n/a", std::nullopt, plain("Rate", "n/a")},
    };
    for (const auto& c : cases) {
        // Labels any failure with the case name, since all cases run inside one test.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(live_or_staged_row("Rate", c.live, c.staged), c.want);
    }
}

// With no properties, addresses or settings, the view has an empty subtitle and a gray Dante
// badge. Only General and Clock sections appear, with Clock defaulting to a gray Follower and "-"
// values.
TEST(DeviceInfoView, BareDeviceShowsNameClockAndModeOnly) {
    const auto view = device_info_view(device_with({}), nullptr, nullptr);
    const DeviceInfoView want{
        .key = "amp.local",
        .name = "Amp",
        .subtitle = "",
        .badges = {{"Dante", PillTone::gray}},
        .sections =
            {
                {"General", {{"Name", InfoEditable{EditDeviceName{}}, "Amp"}}},
                {"Clock",
                 {toned("Sync", PillTone::gray, "Follower"), plain("Clock Source", "-"),
                  plain("Preferred Leader", "-")}},
            },
    };
    EXPECT_EQ(view, want);
}

// Badges come in a fixed order: mode, Clock Leader, Locked, then Rename staged. "aes67_current"
// gives a purple "AES67", and "aes67_configured" alone gives a gray "Dante/AES67". A reported
// "audio_mode" is shown as given, in purple. "master" also marks a leader. The lock state matches
// "locked" in any case. A staged name adds a badge only when it is non-empty and differs exactly
// from the live name.
TEST(DeviceInfoView, BadgesFollowModeLeaderLockAndStagedName) {
    struct Case {
        std::string_view name;
        Props props;
        std::optional<std::string> lock_state;
        std::optional<std::string> staged_name;
        Badges want;
    };
    const Case cases[] = {
        {"Aes67Current", {{"aes67_current", "true"}}, {}, {}, {{"AES67", PillTone::purple}}},
        {"Aes67ConfiguredIsGray", {{"aes67_configured", "yes"}}, {}, {}, {{"Dante/AES67", PillTone::gray}}},
        {"ReportedModeAnyCase", {{"audio_mode", "aes67"}}, {}, {}, {{"aes67", PillTone::purple}}},
        {"Leader",
         {{"is_leader", "true"}},
         {},
         {},
         {{"Dante", PillTone::gray}, {"Clock Leader", PillTone::green}}},
        {"LockedAnyCase", {}, "LOCKED", {}, {{"Dante", PillTone::gray}, {"Locked", PillTone::orange}}},
        {"UnlockedNoBadge", {}, "unlocked", {}, {{"Dante", PillTone::gray}}},
        {"StagedNameEqual", {}, {}, "Amp", {{"Dante", PillTone::gray}}},
        {"StagedNameEmpty", {}, {}, "", {{"Dante", PillTone::gray}}},
        {"StagedNameTrailingBlank",
         {},
         {},
         "Amp ",
         {{"Dante", PillTone::gray}, {"Rename staged", PillTone::orange}}},
        {"AllInOrder",
         {{"aes67_current", "1"}, {"master", "yes"}},
         "Locked",
         "Stage Amp",
         {{"AES67", PillTone::purple},
          {"Clock Leader", PillTone::green},
          {"Locked", PillTone::orange},
          {"Rename staged", PillTone::orange}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = device_with(c.props);
        device.device.lock_state = c.lock_state;
        // Settings exist only when a case stages a name, so the other cases exercise the
        // null-settings path.
        std::optional<DeviceSettings> settings;
        if (c.staged_name) {
            settings.emplace();
            settings->device_name = *c.staged_name;
        }
        // `&*settings` points into the optional, which lives until the end of the loop body, past
        // the call.
        EXPECT_EQ(device_info_view(device, settings ? &*settings : nullptr, nullptr).badges, c.want);
    }
}

// The subtitle joins the model and the first address with " · ". An empty model or one starting
// with "_" is hidden from both the subtitle and the Model row. A "-" model gets a Model row but
// stays out of the subtitle.
TEST(DeviceInfoView, ModeAndAddressMakeSubtitleAndGeneralRows) {
    struct Case {
        std::string_view name;
        std::optional<std::string> model;
        std::vector<std::string> addresses;
        std::string subtitle;
        std::optional<std::string> model_row;
    };
    const Case cases[] = {
        {"ModelAndAddress", "DSP-4", {"192.0.2.5"}, "DSP-4 \u00b7 192.0.2.5", "DSP-4"},
        {"UnderscoreModelHidden", "_hidden", {"192.0.2.5"}, "192.0.2.5", std::nullopt},
        {"DashModelRowButNotSubtitle", "-", {"192.0.2.5"}, "192.0.2.5", "-"},
        {"EmptyModel", "", {"192.0.2.5"}, "192.0.2.5", std::nullopt},
        {"ModelOnly", "DSP-4", {}, "DSP-4", "DSP-4"},
        {"NeitherModelNorAddress", std::nullopt, {}, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = device_with({}, c.addresses);
        device.device.model = c.model;
        const auto view = device_info_view(device, nullptr, nullptr);
        EXPECT_EQ(view.subtitle, c.subtitle);
        std::vector<InfoRow> general{{"Name", InfoEditable{EditDeviceName{}}, "Amp"}};
        if (c.model_row) general.push_back(plain("Model", *c.model_row));
        EXPECT_EQ(section_rows(view, "General"), general);
    }
}

// Two services that differ only in `fullname` still merge into one "Routing x2" entry, so the
// service count is not keyed on `fullname`.
TEST(DeviceInfoView, GeneralListsVersionsAndServices) {
    auto device = device_with({});
    device.device.product_version = "4.2.1";
    device.device.dante_version = "";  // present but empty: no row
    bemlo_lib::discovery::DanteService routing;
    device.services = {routing, routing};
    device.services[1].fullname = "second";
    const auto rows = section_rows(device_info_view(device, nullptr, nullptr), "General");
    const std::vector<InfoRow> want{
        {"Name", InfoEditable{EditDeviceName{}}, "Amp"},
        plain("Product Version", "4.2.1"),
        plain("Services", "Routing x2"),
    };
    EXPECT_EQ(rows, want);
}

// The live "48000" is shown as "48 kHz". Latency has no live value, so with settings it appears as
// "(staged)" and without settings it is left out. Channels shows only the side whose count is
// reported: "RX 2".
TEST(DeviceInfoView, AudioRowsPairLiveAndStagedValues) {
    const auto device = device_with({{"sample_rate", "48000"}, {"encoding", "PCM 24"}, {"rx_channels", "2"}});
    DeviceSettings settings;
    settings.sample_rate = "96 kHz";
    settings.encoding = "PCM 24";
    settings.latency = "1 ms";
    const std::vector<InfoRow> staged{
        toned("Sample Rate", PillTone::orange, "48 kHz \u2192 96 kHz"),
        plain("Encoding", "PCM 24"),
        toned("Latency", PillTone::orange, "1 ms (staged)"),
        plain("Channels", "RX 2"),
    };
    EXPECT_EQ(section_rows(device_info_view(device, &settings, nullptr), "Audio"), staged);
    const std::vector<InfoRow> live{plain("Sample Rate", "48 kHz"), plain("Encoding", "PCM 24"),
                                    plain("Channels", "RX 2")};
    EXPECT_EQ(section_rows(device_info_view(device, nullptr, nullptr), "Audio"), live);
}

// "yes" marks a leader, and the leader's Clock Source reads "Internal, Yes". The preferred-leader
// text is kept verbatim, trailing blank included. For a follower, "clock_role" supplies the Clock
// Source value.
TEST(DeviceInfoView, ClockRowsForLeaderAndFollower) {
    const auto leader =
        device_with({{"is_leader", "yes"}, {"clock_source", "Internal"}, {"preferred_leader", "On "}});
    const std::vector<InfoRow> want_leader{toned("Sync", PillTone::green, "Leader"),
                                           plain("Clock Source", "Internal, Yes"),
                                           plain("Preferred Leader", "On ")};
    EXPECT_EQ(section_rows(device_info_view(leader, nullptr, nullptr), "Clock"), want_leader);
    const auto follower = device_with({{"clock_role", "Follower"}});
    const std::vector<InfoRow> want_follower{toned("Sync", PillTone::gray, "Follower"),
                                             plain("Clock Source", "Follower"),
                                             plain("Preferred Leader", "-")};
    EXPECT_EQ(section_rows(device_info_view(follower, nullptr, nullptr), "Clock"), want_follower);
}

// One address gives only a Primary Address row. A reported "primary_ip" replaces the first address
// as primary, and the discovered addresses are then listed under Addresses. A secondary of "N/A"
// is dropped, and a Network section with no rows is omitted entirely.
TEST(DeviceInfoView, NetworkRowsSkipMissingAndRepeatedAddresses) {
    struct Case {
        std::string_view name;
        Props props;
        std::vector<std::string> addresses;
        std::vector<InfoRow> want;
    };
    const Case cases[] = {
        {"OneAddressIsPrimaryOnly", {}, {"192.0.2.5"}, {plain("Primary Address", "192.0.2.5")}},
        {"TwoAddresses",
         {},
         {"192.0.2.5", "198.51.100.7"},
         {plain("Primary Address", "192.0.2.5"), plain("Addresses", "192.0.2.5, 198.51.100.7")}},
        {"ReportedPrimaryDiffers",
         {{"primary_ip", "192.0.2.9"},
          {"secondary_ip", "198.51.100.9"},
          {"link_speed", "1 Gbps"},
          {"redundancy", "Redundant"}},
         {"192.0.2.5"},
         {plain("Primary Address", "192.0.2.9"), plain("Secondary Address", "198.51.100.9"),
          plain("Link", "1 Gbps"), plain("Redundancy", "Redundant"), plain("Addresses", "192.0.2.5")}},
        {"NothingReported", {{"secondary_ip", "N/A"}}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto view = device_info_view(device_with(c.props, c.addresses), nullptr, nullptr);
        EXPECT_EQ(section_rows(view, "Network"), c.want);
        // Checks that the section exists exactly when it has rows.
        EXPECT_EQ(find_section(view, "Network") != nullptr, !c.want.empty());
    }
}

// Channel rows are labelled "RX n" or "TX n" and are editable for that channel number.
InfoRow rx_row(std::uint16_t n, std::string value) {
    return {"RX " + std::to_string(n), InfoEditable{EditRxChannel{n}}, std::move(value)};
}
InfoRow tx_row(std::uint16_t n, std::string value) {
    return {"TX " + std::to_string(n), InfoEditable{EditTxChannel{n}}, std::move(value)};
}

// Each side lists channels 1 to 8, then a count row for the rest: 12 − 8 = 4 rx and 9 − 8 = 1 tx.
// A staged name wins over the live one, even when empty (rx 4) or padded with blanks. The staged
// name for rx 9 is never shown. Unnamed channels fall back to their label.
TEST(DeviceInfoView, ChannelRowsListEightEachSideWithStagedNames) {
    const auto device = device_with({{"rx_channels", "12"},
                                     {"rx_channel_3_name", "Vox"},
                                     {"tx_channels", "9"},
                                     {"tx_channel_1_name", "Main L"},
                                     {"tx_channel_2_name", "Main R"}});
    ChannelNameSettings names;
    names.rx = {{2, "Lead"}, {4, ""}, {9, "Beyond"}};
    names.tx = {{2, " Mix R "}};
    std::vector<InfoRow> want{rx_row(1, "RX 1"), rx_row(2, "Lead"), rx_row(3, "Vox"), rx_row(4, "")};
    for (std::uint16_t n = 5; n <= 8; ++n) want.push_back(rx_row(n, "RX " + std::to_string(n)));
    want.push_back(plain("", "\u2026 and 4 more rx channels"));
    want.push_back(tx_row(1, "Main L"));
    want.push_back(tx_row(2, " Mix R "));
    for (std::uint16_t n = 3; n <= 8; ++n) want.push_back(tx_row(n, "TX " + std::to_string(n)));
    want.push_back(plain("", "\u2026 and 1 more tx channels"));
    EXPECT_EQ(section_rows(device_info_view(device, nullptr, &names), "Channels"), want);
}

// Worked counts: 64 channels give 8 rows plus "56 more" for 9 rows in all. "receive_channels" is
// read like "rx_channels". Exactly 8 channels give no count row. A count that is not a number
// gives no rows at all.
TEST(DeviceInfoView, ChannelCountsDecideTheMoreRows) {
    struct Case {
        std::string_view name;
        Props props;
        std::size_t rows;
        std::optional<std::string> last;
    };
    const Case cases[] = {
        {"SixtyFourReceive", {{"rx_channels", "64"}}, 9, "\u2026 and 56 more rx channels"},
        {"ExactlyEight", {{"receive_channels", "8"}}, 8, std::nullopt},
        {"TransmitOnly", {{"tx_channels", "2"}}, 2, std::nullopt},
        {"NoCount", {{"rx_channels", "none"}}, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rows = section_rows(device_info_view(device_with(c.props), nullptr, nullptr), "Channels");
        ASSERT_EQ(rows.size(), c.rows);
        if (c.last) {
            EXPECT_EQ(rows.back(), plain("", *c.last));
        }
    }
}

}  // namespace
}  // namespace bemlo_console::logic
