/*
 * Turns a discovered device's text properties and service list into display strings: audio, clock
 * and network summaries, service counts, channel labels and the list of transmit channels.
 * Properties are looked up by exact key first, then by key ignoring ASCII case. Most lookups walk
 * a list of alias keys in order and take the first that answers. A "-" marks a value not found,
 * both in returned text and when stored in a property.
 */
#include "bemlo_lib/projection.hpp"

#include "bemlo_lib/number.hpp"
#include "bemlo_lib/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace bemlo_lib::projection {

namespace {

using discovery::DanteServiceKind;

// Compared against an ASCII-lowered value, so "Yes" and "TRUE" match. "on", "active", "enabled"
// and "current" count here but not as leader claims.
constexpr std::string_view truthy_words[] = {"1", "on", "yes", "true", "active", "enabled", "current"};
// Values that make a leader-claim key count as a current claim, e.g. "Grandmaster" after lowering.
constexpr std::string_view truthy_or_leader_words[] = {"1",       "yes",     "true",        "leader",
                                                       "master",  "primary", "grandmaster", "primary leader"};
// Property names are lowered before this comparison, so "Clock_Role" matches "clock_role".
constexpr std::string_view leader_claim_keys[] = {"master",      "is_leader",    "clock_role",    "grandmaster",
                                                  "ptp_v1_role", "clock_leader", "primary_leader"};
// Keys whose raw value is shown when no leader claim is found, tried in this order.
constexpr std::string_view clock_role_keys[] = {"ptp_v1_role", "clock_role", "leader_state", "master_state",
                                                "grandmaster_state"};
// Alias chains for first_present: the first key whose value is not "-" wins, so primary_ip is
// preferred over primary_address.
constexpr std::string_view primary_address_keys[] = {"primary_ip", "primary_address"};
constexpr std::string_view primary_mode_keys[] = {"interface_1_mode", "primary_mode"};
constexpr std::string_view secondary_address_keys[] = {"secondary_ip", "secondary_address", "secondary"};
constexpr std::string_view secondary_mode_keys[] = {"interface_2_mode", "secondary_mode"};
constexpr std::string_view redundancy_keys[] = {"redundancy", "redundant", "network_mode", "switch_mode"};
constexpr std::string_view link_speed_keys[] = {"link_speed", "linkspeed", "link"};
constexpr std::string_view tx_bandwidth_keys[] = {"tx_bandwidth", "txbw", "tx"};
constexpr std::string_view rx_bandwidth_keys[] = {"rx_bandwidth", "rxbw", "rx"};
constexpr std::string_view network_latency_keys[] = {"latency", "latency_status"};
constexpr std::string_view error_keys[] = {"packet_errors", "errors"};

// The placeholder for a missing value: returned when nothing is found, and skipped when stored in
// a property.
constexpr std::string_view absent = "-";

bool is_one_of(std::string_view text, std::span<const std::string_view> words) {
    return std::find(words.begin(), words.end(), text) != words.end();
}

// Properties come from TXT records typed by people, so more than ASCII spaces turns up at their ends.
using text::trim;

// The first key of the chain whose device_status_key is not "-" (a stored "-" counts as absent).
std::string first_present(const DanteDevice& device, std::span<const std::string_view> keys) {
    for (const auto key : keys) {
        auto value = device_status_key(device, key);
        // A stored "-" is passed over, e.g. link_speed="-" falls through to linkspeed.
        if (value != absent) return value;
    }
    return std::string(absent);
}

}  // namespace

// Keys differing only in case may answer in any order, so the exact key, the usual case (discovery
// writes its own keys in lower case), is asked first: a hash lookup in place of a walk of every prop.
std::optional<std::string> prop_value(const DanteDevice& device, std::string_view key) {
    const auto& props = device.device.props;
    if (const auto exact = props.find(std::string(key)); exact != props.end()) {
        // A value that is blank after trimming counts as missing and falls through to the
        // case-insensitive walk, which may still find a non-blank spelling that differs in case.
        if (const auto text = trim(exact->second); !text.empty()) return std::string(text);
    }
    for (const auto& [name, value] : props) {
        if (!text::equal_ignoring_ascii_case(name, key)) continue;
        const auto text = trim(value);
        if (!text.empty()) return std::string(text);
    }
    // nullopt only when no spelling of the key has a non-blank value.
    return std::nullopt;
}

// Unlike prop_value, the value comes back untrimmed and only an empty string counts as missing, so
// "  " is returned as it is; no match gives "-".
std::string device_status_key(const DanteDevice& device, std::string_view key) {
    const auto& props = device.device.props;
    if (const auto exact = props.find(std::string(key)); exact != props.end() && !exact->second.empty()) {
        return exact->second;
    }
    for (const auto& [name, value] : props) {
        if (text::equal_ignoring_ascii_case(name, key) && !value.empty()) return value;
    }
    return std::string(absent);
}

// prop_value trims and the value is lowered before the word check, so " Enabled " is true; a
// missing key is false.
bool truthy_prop_value(const DanteDevice& device, std::string_view key) {
    const auto value = prop_value(device, key);
    return value && is_one_of(text::ascii_lower(*value), truthy_words);
}

bool truthy_or_leader_value(std::string_view text) {
    return is_one_of(text::ascii_lower(trim(text)), truthy_or_leader_words);
}

// True when any property has a lowered name among the leader-claim keys and a truthy or leader
// value, e.g. is_leader="1" or clock_role="Leader".
bool has_current_leader_claim(const DanteDevice& device) {
    return std::any_of(device.device.props.begin(), device.device.props.end(), [](const auto& entry) {
        return is_one_of(text::ascii_lower(entry.first), leader_claim_keys) && truthy_or_leader_value(entry.second);
    });
}

std::string clock_leader_status(const DanteDevice& device) {
    // A claim shows as "Yes"; otherwise the first role key's raw value, or "-".
    return has_current_leader_claim(device) ? "Yes" : first_present(device, clock_role_keys);
}

// The formatter that only trims, used by device_detail_value.
std::string detail_value(std::string_view text) { return std::string(trim(text)); }

// Normalises a rate for display: a trailing "khz" scales by 1000, a trailing "hz" is stripped, and
// text that still fails to parse is returned trimmed.
std::string format_sample_rate(std::string_view text) {
    const auto input = trim(text);
    if (input.empty()) return {};
    const auto lower = text::ascii_lower(input);
    const std::string_view view = lower;
    std::optional<float> hz;
    if (view.size() >= 3 && view.ends_with("khz")) {
        hz = number::parse_float(trim(view.substr(0, view.size() - 3)));
        // E.g. "48 kHz" lowers to "48 khz", leaving "48", so hz is 48000.
        if (hz) *hz *= 1000.0F;
    } else if (view.size() >= 2 && view.ends_with("hz")) {
        hz = number::parse_float(trim(view.substr(0, view.size() - 2)));
    } else {
        hz = number::parse_float(view);
    }
    if (!hz) return std::string(input);
    // Values under 1000 are shown in whole hertz and never below 0, e.g. "500" gives "500 Hz".
    if (*hz < 1000.0F) return fmt::format("{:.0f} Hz", std::max(0.0F, std::round(*hz)));
    const float khz = *hz / 1000.0F;
    const float whole = std::round(khz);
    // A whole number of kHz prints without decimals: 48000 gives "48 kHz", while 44100 gives "44.1
    // kHz".
    if (std::fabs(khz - whole) < std::numeric_limits<float>::epsilon()) return fmt::format("{:.0f} kHz", whole);
    return fmt::format("{:.1f} kHz", khz);
}

// Trims the value and skips blanks, "-" and values already listed, keeping first-seen order.
void push_unique_detail(std::vector<std::string>& details, std::string_view text) {
    const auto value = trim(text);
    if (value.empty() || value == absent) return;
    if (std::find(details.begin(), details.end(), value) != details.end()) return;
    details.emplace_back(value);
}

// For each key in turn, the device's own property and then every matching service property are
// formatted and pooled. Duplicates are dropped after formatting, so "48000" and "48kHz" give a
// single "48 kHz". Nothing found gives "-".
std::string device_detail_value(const DanteDevice& device, std::span<const std::string_view> keys,
                                Formatter formatter) {
    std::vector<std::string> details;
    for (const auto key : keys) {
        if (const auto value = prop_value(device, key)) push_unique_detail(details, formatter(*value));
        for (const auto& service : device.services) {
            for (const auto& [name, value] : service.properties) {
                if (text::equal_ignoring_ascii_case(name, key) && !trim(value).empty()) {
                    push_unique_detail(details, formatter(value));
                }
            }
        }
    }
    return details.empty() ? std::string(absent) : fmt::format("{}", fmt::join(details, ", "));
}

DeviceAudioDetails device_audio_details(const DanteDevice& device) {
    DeviceAudioDetails details;
    // An AES67 flow service outranks every property when the mode is chosen.
    const bool has_flow = std::any_of(device.services.begin(), device.services.end(), [](const auto& s) {
        return s.kind.tag() == DanteServiceKind::Tag::aes67_flow;
    });
    // Mode precedence: AES67 when a flow service exists or aes67_current is truthy, then
    // Dante/AES67 when aes67_configured is truthy, then the mode keys, then plain Dante.
    if (has_flow || truthy_prop_value(device, "aes67_current")) {
        details.mode = "AES67";
    } else if (truthy_prop_value(device, "aes67_configured")) {
        details.mode = "Dante/AES67";
    } else {
        details.mode = device_detail_value(device, audio_mode_keys, detail_value);
        if (details.mode == absent) details.mode = "Dante";
    }
    details.sample_rate = device_detail_value(device, sample_rate_keys, format_sample_rate);
    details.encoding = device_detail_value(device, encoding_keys, detail_value);

    std::vector<std::string> clock;
    // Clock parts in fixed order: source, leader status, sync. Blank or "-" parts are left out, so
    // a source "Internal" with no claim, role or sync gives "Internal".
    for (auto part : {device_detail_value(device, clock_source_keys, detail_value), clock_leader_status(device),
                      device_detail_value(device, clock_sync_keys, detail_value)}) {
        const auto check = trim(part);
        if (!check.empty() && check != absent) clock.push_back(std::move(part));
    }
    details.clock = clock.empty() ? std::string(absent) : fmt::format("{}", fmt::join(clock, ", "));
    details.latency = device_detail_value(device, latency_keys, detail_value);

    // Raw values from first_present, not trimmed.
    const auto rx = first_present(device, rx_channel_count_keys);
    const auto tx = first_present(device, tx_channel_count_keys);
    // RX comes first: rx 2 and tx 4 give "2x4", and a single known side is labelled, e.g. "RX 2".
    if (rx == absent && tx == absent) {
        details.channels = std::string(absent);
    } else if (tx == absent) {
        details.channels = fmt::format("RX {}", rx);
    } else if (rx == absent) {
        details.channels = fmt::format("TX {}", tx);
    } else {
        details.channels = fmt::format("{}x{}", rx, tx);
    }
    return details;
}

// Every address, comma-separated, in stored order.
std::string addresses_text(const DanteDevice& device) {
    const auto& addresses = device.device.addresses;
    if (addresses.empty()) return std::string(absent);
    std::string text;
    for (const auto& address : addresses) {
        if (!text.empty()) text += ", ";
        text += address.to_string();
    }
    return text;
}

// A property wins over discovered addresses; otherwise the first stored address is used.
std::string primary_address_text(const DanteDevice& device) {
    auto value = first_present(device, primary_address_keys);
    if (value != absent) return value;
    if (!device.device.addresses.empty()) return device.device.addresses.front().to_string();
    return std::string(absent);
}

// Each column other than the name and the primary address is the first present alias's raw value,
// or "-".
NetworkStatusRow network_status_row(const DanteDevice& device) {
    return NetworkStatusRow{
        .name = device.device.name,
        .primary_address = primary_address_text(device),
        .primary_mode = first_present(device, primary_mode_keys),
        .secondary_address = first_present(device, secondary_address_keys),
        .secondary_mode = first_present(device, secondary_mode_keys),
        .redundancy = first_present(device, redundancy_keys),
        .link_speed = first_present(device, link_speed_keys),
        .tx_bandwidth = first_present(device, tx_bandwidth_keys),
        .rx_bandwidth = first_present(device, rx_bandwidth_keys),
        .latency = first_present(device, network_latency_keys),
        .errors = first_present(device, error_keys),
    };
}

// Counts services per label; std::map sorts labels by bytes, so labels B, A, B give "A, B x2".
std::string service_summary(const DanteDevice& device) {
    std::map<std::string_view, std::size_t> counts;  // byte order of the labels
    for (const auto& service : device.services) ++counts[service.kind.label()];
    if (counts.empty()) return std::string(absent);
    std::string text;
    for (const auto& [label, count] : counts) {
        if (!text.empty()) text += ", ";
        text += count == 1 ? std::string(label) : fmt::format("{} x{}", label, count);
    }
    return text;
}

// Takes the first run of digits anywhere in the text, e.g. "16 ch" and "ch16" give 16. "0x10" is
// refused outright rather than read as 0, and results above 256 are refused.
std::optional<std::uint16_t> parse_channel_count(std::string_view text) {
    const auto value = trim(text);
    if (value.size() >= 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) return std::nullopt;
    const auto first = value.find_first_of("0123456789");
    if (first == std::string_view::npos) return std::nullopt;
    auto run = value.substr(first);
    // find_first_not_of gives npos when the run reaches the end, and the min then keeps the whole
    // remainder; "1.5" gives 1.
    run = run.substr(0, std::min(run.size(), run.find_first_not_of("0123456789")));
    const auto count = number::parse_unsigned<std::uint16_t>(run);
    // 0 passes, so a count of zero can be returned.
    if (!count || *count > 256) return std::nullopt;
    return *count;
}

// Per key in order: the exact key's value, then every case-insensitive match. An unparseable value
// does not end the search, and the first count parsed wins.
std::optional<std::uint16_t> explicit_channel_count(const DanteDevice& device,
                                                    std::span<const std::string_view> keys) {
    const auto& props = device.device.props;
    for (const auto key : keys) {
        if (const auto exact = props.find(std::string(key)); exact != props.end()) {
            if (const auto count = parse_channel_count(exact->second)) return count;
        }
        for (const auto& [name, value] : props) {
            if (!text::equal_ignoring_ascii_case(name, key)) continue;
            if (const auto count = parse_channel_count(value)) return count;
        }
    }
    return std::nullopt;
}

// Asks for the property side_channel_N_field, e.g. side "tx", channel 3 and field "f" form
// tx_channel_3_f; the trimmed value must parse as a 16-bit unsigned number.
std::optional<std::uint16_t> channel_property_u16(const DanteDevice& device, std::string_view side,
                                                  std::uint16_t channel, std::string_view field) {
    const auto value = prop_value(device, fmt::format("{}_channel_{}_{}", side, channel, field));
    if (!value) return std::nullopt;
    const auto parsed = number::parse_unsigned<std::uint16_t>(*value);
    if (!parsed) return std::nullopt;
    return *parsed;
}

// A non-blank rx_channel_N_name property, trimmed, else "RX N", e.g. "RX 5".
std::string receive_channel_label(const DanteDevice& device, std::uint16_t channel) {
    auto name = prop_value(device, fmt::format("rx_channel_{}_name", channel));
    return name ? std::move(*name) : fmt::format("RX {}", channel);
}

// The same for the transmit side, falling back to "TX N".
std::string transmit_channel_label(const DanteDevice& device, std::uint16_t channel) {
    auto name = prop_value(device, fmt::format("tx_channel_{}_name", channel));
    return name ? std::move(*name) : fmt::format("TX {}", channel);
}

// An explicit count N gives 1..N and ignores services; a count of 0 gives an empty list without
// looking further.
std::vector<std::uint16_t> device_transmit_channels(const DanteDevice& device) {
    std::vector<std::uint16_t> channels;
    if (const auto count = explicit_channel_count(device, tx_channel_count_keys)) {
        channels.resize(*count);
        for (std::uint16_t n = 1; n <= *count; ++n) channels[n - 1] = n;
        return channels;
    }
    // Otherwise each channel-type service adds its first "id" property that parses as a count.
    for (const auto& service : device.services) {
        if (service.kind.tag() != DanteServiceKind::Tag::channel) continue;
        for (const auto& [name, value] : service.properties) {
            if (!text::equal_ignoring_ascii_case(name, "id")) continue;
            if (const auto number = parse_channel_count(value)) {
                channels.push_back(*number);
                break;
            }
        }
    }
    // Sorted and deduplicated, e.g. ids "3", "1", "3" give [1, 3].
    std::sort(channels.begin(), channels.end());
    channels.erase(std::unique(channels.begin(), channels.end()), channels.end());
    return channels;
}

}  // namespace bemlo_lib::projection
