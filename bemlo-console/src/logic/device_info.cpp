/*
 * Builds the information panel for one discovered device, merging its live values with the
 * settings and channel names a loaded preset stages for it. `device_info_view` derives the audio,
 * network and clock-leader texts once and hands them to the badge, subtitle and section builders,
 * so every part of the panel reads the same strings. Each section builder adds a row only when its
 * value is worth showing, and the view keeps only sections that end up with rows. Staged values
 * reach the Audio rows through `live_or_staged_row`, while a staged channel name replaces the
 * device's own label.
 */
#include "logic/device_info.hpp"

#include "bemlo_lib/projection.hpp"
#include "bemlo_lib/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>

namespace bemlo_console::logic {

namespace {

namespace projection = bemlo_lib::projection;
using bemlo_lib::discovery::DanteDevice;
using bemlo_lib::presets::ChannelNameSettings;
using bemlo_lib::presets::DeviceSettings;

// More channels than this collapse into one "… and N more" row, so a 64-channel device keeps its
// panel short.
constexpr std::size_t listed_channels = 8;

// What step 1 derives once, so the badges and sections read the same texts.
struct DerivedTexts {
    projection::DeviceAudioDetails audio;
    projection::NetworkStatusRow network;
    bool leader = false;
};

// `leader` is true only when the clock-leader text is exactly "Yes"; any other text, including
// "yes", counts as a follower in both the badge and the Clock section.
DerivedTexts derive(const DanteDevice& device) {
    return DerivedTexts{
        .audio = projection::device_audio_details(device),
        .network = projection::network_status_row(device),
        .leader = projection::clock_leader_status(device) == "Yes",
    };
}

// Only an absent or empty text fails here; unlike `info_value_missing`, a value of "-" or "N/A"
// passes and is shown.
bool present_not_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

InfoRow plain(std::string label, std::string value) {
    return InfoRow{std::move(label), InfoPlain{}, std::move(value)};
}

// Badges come in a fixed order: mode, Clock Leader, Locked, Rename staged. The mode badge is
// purple when the mode equals "aes67" ignoring ASCII case, so "AES67" is purple and any other
// present mode is gray.
std::vector<std::pair<std::string, PillTone>> badges_of(const DanteDevice& device, const DerivedTexts& texts,
                                                        const DeviceSettings* settings) {
    using bemlo_lib::text::equal_ignoring_ascii_case;
    std::vector<std::pair<std::string, PillTone>> badges;
    const auto& mode = texts.audio.mode;
    if (!info_value_missing(mode))
        badges.emplace_back(mode,
                            equal_ignoring_ascii_case(mode, "aes67") ? PillTone::purple : PillTone::gray);
    if (texts.leader) badges.emplace_back("Clock Leader", PillTone::green);
    const auto& lock = device.device.lock_state;
    // An absent lock state gives no badge; a present one must equal "locked" ignoring ASCII case.
    if (lock && equal_ignoring_ascii_case(*lock, "locked")) badges.emplace_back("Locked", PillTone::orange);
    // Untrimmed on purpose: a staged name that differs by a blank is still a rename to apply.
    if (settings && !settings->device_name.empty() && settings->device_name != device.device.name)
        badges.emplace_back("Rename staged", PillTone::orange);
    return badges;
}

InfoSection general_section(const DanteDevice& device) {
    const auto& d = device.device;
    // The editable Name row is always added, even for an empty name, so the General section is
    // never dropped from the view.
    InfoSection section{"General", {InfoRow{"Name", InfoEditable{EditDeviceName{}}, d.name}}};
    // Model texts beginning with '_' are hidden here and in the subtitle.
    if (present_not_empty(d.model) && !d.model->starts_with('_'))
        section.rows.push_back(plain("Model", *d.model));
    if (present_not_empty(d.product_version))
        section.rows.push_back(plain("Product Version", *d.product_version));
    if (present_not_empty(d.dante_version)) section.rows.push_back(plain("Dante Version", *d.dante_version));
    auto services = projection::service_summary(device);
    if (!info_value_missing(services)) section.rows.push_back(plain("Services", std::move(services)));
    return section;
}

// The member pointer chooses which staged string to read. Null settings give no staged value, so
// the row shows the live value alone; an empty staged string is passed through and then treated as
// missing by `live_or_staged_row`.
std::optional<std::string_view> staged_text(const DeviceSettings* settings,
                                            std::string DeviceSettings::*field) {
    if (!settings) return std::nullopt;
    return std::string_view(settings->*field);
}

InfoSection audio_section(const DerivedTexts& texts, const DeviceSettings* settings) {
    InfoSection section{"Audio", {}};
    const auto add = [&section](std::optional<InfoRow> row) {
        if (row) section.rows.push_back(std::move(*row));
    };
    add(live_or_staged_row("Sample Rate", texts.audio.sample_rate,
                           staged_text(settings, &DeviceSettings::sample_rate)));
    add(live_or_staged_row("Encoding", texts.audio.encoding,
                           staged_text(settings, &DeviceSettings::encoding)));
    add(live_or_staged_row("Latency", texts.audio.latency, staged_text(settings, &DeviceSettings::latency)));
    // Channels has no staged counterpart, so it is only ever a plain live row or absent.
    add(live_or_staged_row("Channels", texts.audio.channels, std::nullopt));
    return section;
}

// The Clock section always has three rows and is therefore always shown. A missing clock source is
// shown as "-" rather than dropped, and Preferred Leader is shown whatever text the projection
// returns.
InfoSection clock_section(const DanteDevice& device, const DerivedTexts& texts) {
    const auto& clocking = texts.audio.clock;
    return InfoSection{
        "Clock",
        {
            texts.leader ? InfoRow{"Sync", InfoToned{PillTone::green}, "Leader"}
                         : InfoRow{"Sync", InfoToned{PillTone::gray}, "Follower"},
            plain("Clock Source", info_value_missing(clocking) ? std::string("-") : clocking),
            plain("Preferred Leader", projection::device_status_key(device, "preferred_leader")),
        },
    };
}

InfoSection network_section(const DanteDevice& device, const DerivedTexts& texts) {
    InfoSection section{"Network", {}};
    const auto add = [&section](std::string label, const std::string& value) {
        if (!info_value_missing(value)) section.rows.push_back(plain(std::move(label), value));
    };
    const auto& network = texts.network;
    add("Primary Address", network.primary_address);
    add("Secondary Address", network.secondary_address);
    add("Link", network.link_speed);
    add("Redundancy", network.redundancy);
    const auto addresses = projection::addresses_text(device);
    // The Addresses row appears only when the full address text differs from the primary address,
    // so a device with one address does not list it twice.
    if (addresses != network.primary_address) add("Addresses", addresses);
    return section;
}

// A staged name, even an empty one, stands in for the device's label.
std::string channel_value(const std::map<std::uint16_t, std::string>* staged, std::uint16_t channel,
                          std::string (*label)(const DanteDevice&, std::uint16_t),
                          const DanteDevice& device) {
    if (staged) {
        if (const auto it = staged->find(channel); it != staged->end()) return it->second;
    }
    return label(device, channel);
}

// With 20 channels and 8 listed, this adds "… and 12 more rx channels"; with 8 or fewer it adds
// nothing.
void add_more_row(InfoSection& section, std::size_t total, std::string_view side) {
    if (total <= listed_channels) return;
    section.rows.push_back(
        plain("", fmt::format("\u2026 and {} more {} channels", total - listed_channels, side)));
}

InfoSection channels_section(const DanteDevice& device, const ChannelNameSettings* names) {
    InfoSection section{"Channels", {}};
    // An absent explicit count gives 0 and no RX rows. RX rows are numbered 1 up to at most 8,
    // while TX rows below take their numbers from the device's list of transmit channels.
    const auto rx_count =
        projection::explicit_channel_count(device, projection::rx_channel_count_keys).value_or(0);
    const auto* rx_names = names ? &names->rx : nullptr;
    for (std::uint16_t n = 1; n <= std::min<std::size_t>(rx_count, listed_channels); ++n) {
        section.rows.push_back(
            InfoRow{fmt::format("RX {}", n), InfoEditable{EditRxChannel{n}},
                    channel_value(rx_names, n, projection::receive_channel_label, device)});
    }
    add_more_row(section, rx_count, "rx");
    const auto tx_channels = projection::device_transmit_channels(device);
    const auto* tx_names = names ? &names->tx : nullptr;
    // Only the first eight entries of the transmit list become rows, and each label uses the
    // channel number from the list, so the numbers need not run 1 to 8.
    for (std::size_t i = 0; i < std::min(tx_channels.size(), listed_channels); ++i) {
        const auto n = tx_channels[i];
        section.rows.push_back(
            InfoRow{fmt::format("TX {}", n), InfoEditable{EditTxChannel{n}},
                    channel_value(tx_names, n, projection::transmit_channel_label, device)});
    }
    add_more_row(section, tx_channels.size(), "tx");
    return section;
}

std::string subtitle_of(const DanteDevice& device, const DerivedTexts& texts) {
    std::vector<std::string_view> parts;
    const auto& model = device.device.model;
    if (present_not_empty(model)) {
        const std::string_view shown =
            model->starts_with('_') ? std::string_view() : std::string_view(*model);
        if (!info_value_missing(shown)) parts.push_back(shown);
    }
    if (!info_value_missing(texts.network.primary_address)) parts.push_back(texts.network.primary_address);
    return fmt::format("{}", fmt::join(parts, " \u00b7 "));
}

}  // namespace

bool info_value_missing(std::string_view value) { return value.empty() || value == "-" || value == "N/A"; }

// For example, live "48000" and staged "96000" give an orange "48000 → 96000". Live "-" with
// staged "96000" gives "96000 (staged)". A staged value equal to the live one falls through to the
// plain live row.
std::optional<InfoRow> live_or_staged_row(std::string_view label, std::string_view live,
                                          std::optional<std::string_view> staged) {
    if (staged && !info_value_missing(*staged) && *staged != live) {
        auto value = info_value_missing(live) ? fmt::format("{} (staged)", *staged)
                                              : fmt::format("{} \u2192 {}", live, *staged);
        return InfoRow{std::string(label), InfoToned{PillTone::orange}, std::move(value)};
    }
    if (info_value_missing(live)) return std::nullopt;
    return plain(std::string(label), std::string(live));
}

DeviceInfoView device_info_view(const DanteDevice& device, const DeviceSettings* settings,
                                const ChannelNameSettings* channel_names) {
    const auto texts = derive(device);
    DeviceInfoView view{
        .key = device.key,
        .name = device.device.name,
        .subtitle = subtitle_of(device, texts),
        .badges = badges_of(device, texts, settings),
        .sections = {},
    };
    // The array fixes the display order; each section is moved into the view only if it has rows,
    // so Audio, Network and Channels can disappear when none of their values are present.
    std::array sections{general_section(device), audio_section(texts, settings), clock_section(device, texts),
                        network_section(device, texts), channels_section(device, channel_names)};
    for (auto& section : sections) {
        if (!section.rows.empty()) view.sections.push_back(std::move(section));
    }
    return view;
}

}  // namespace bemlo_console::logic
