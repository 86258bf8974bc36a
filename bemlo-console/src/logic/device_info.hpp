#pragma once
// What one device information panel shows: header badges and titled sections of labelled rows,
// live values beside the values a loaded preset stages, and the rows the user can rename in place.
// Pure functions of their arguments; callers hold the state lock, these take none and call no device.

#include "logic/events.hpp"

#include "bemlo_lib/discovery/records.hpp"
#include "bemlo_lib/presets.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace bemlo_console::logic {

// What an editable row renames. Channels are numbered from 1.
struct EditDeviceName {
    friend bool operator==(const EditDeviceName&, const EditDeviceName&) = default;
};
struct EditRxChannel {
    std::uint16_t channel = 0;
    friend bool operator==(const EditRxChannel&, const EditRxChannel&) = default;
};
struct EditTxChannel {
    std::uint16_t channel = 0;
    friend bool operator==(const EditTxChannel&, const EditTxChannel&) = default;
};
using EditField = std::variant<EditDeviceName, EditRxChannel, EditTxChannel>;

// How the panel shows a row's value: plain text, a badge of a tone, or an editable text field.
struct InfoPlain {
    friend bool operator==(const InfoPlain&, const InfoPlain&) = default;
};
struct InfoToned {
    PillTone tone = PillTone::gray;
    friend bool operator==(const InfoToned&, const InfoToned&) = default;
};
struct InfoEditable {
    EditField field;
    friend bool operator==(const InfoEditable&, const InfoEditable&) = default;
};
using InfoRowKind = std::variant<InfoPlain, InfoToned, InfoEditable>;

struct InfoRow {
    std::string label;
    InfoRowKind kind;
    std::string value;
    friend bool operator==(const InfoRow&, const InfoRow&) = default;
};

struct InfoSection {
    std::string title;
    std::vector<InfoRow> rows;  // never empty in a view
    friend bool operator==(const InfoSection&, const InfoSection&) = default;
};

// One panel's content. Equal views let the panel skip its work.
struct DeviceInfoView {
    std::string key;
    std::string name;
    std::string subtitle;  // model and primary address joined by " · "; may be empty
    std::vector<std::pair<std::string, PillTone>> badges;
    std::vector<InfoSection> sections;  // General, Audio, Clock, Network, Channels; empty ones left out
    friend bool operator==(const DeviceInfoView&, const DeviceInfoView&) = default;
};

// "Missing" values: empty, "-" or "N/A", case-sensitive.
[[nodiscard]] bool info_value_missing(std::string_view value);

// A live value with an optional staged one: a staged value that is present, not missing and differs
// byte for byte gives an orange "live → staged" (or "staged (staged)" when the live one is missing);
// otherwise the live value plain, or no row when it is missing.
[[nodiscard]] std::optional<InfoRow> live_or_staged_row(std::string_view label, std::string_view live,
                                                        std::optional<std::string_view> staged);

// The panel of `device`, with the settings and channel names a loaded preset stages for its key
// (null when the preset has none).
[[nodiscard]] DeviceInfoView device_info_view(const bemlo_lib::discovery::DanteDevice& device,
                                              const bemlo_lib::presets::DeviceSettings* settings,
                                              const bemlo_lib::presets::ChannelNameSettings* channel_names);

}  // namespace bemlo_console::logic
