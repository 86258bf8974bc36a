#pragma once
// What the rest of the system shows or acts on, read from one inventory entry: property lookups that
// ignore the key's ASCII case, status texts read through ordered alias chains (makers announce the
// same fact under different TXT keys), the audio, clock and network summaries of the device
// information panel, the service summary, channel labels, channel counts and transmit channels.
// Pure functions: nothing fails, and a text that cannot be found is "-".

#include "bemlo_lib/discovery/records.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bemlo_lib::projection {

using discovery::DanteDevice;

// Alias keys, in order of preference.
inline constexpr std::string_view clock_source_keys[] = {"clock_source", "clocksource", "sync_source",
                                                         "syncsource",   "word_clock",  "external_sync"};
inline constexpr std::string_view clock_sync_keys[] = {"clock_sync", "sync", "sync_state", "clock_state"};
inline constexpr std::string_view audio_mode_keys[] = {"audio_mode", "protocol", "transport",
                                                       "network_audio_mode"};
inline constexpr std::string_view sample_rate_keys[] = {"sample_rate",         "sample_rate_hz", "audio_sample_rate",
                                                        "current_sample_rate", "rate",           "clock_rate"};
inline constexpr std::string_view encoding_keys[] = {"encoding", "audio_encoding", "pcm_encoding",
                                                     "format",   "codec",          "bit_depth"};
inline constexpr std::string_view latency_keys[] = {"latency",        "latency_status",    "latency_us",
                                                    "device_latency", "device_latency_us", "rx_latency"};
inline constexpr std::string_view rx_channel_count_keys[] = {"rx_channels", "receive_channels", "receiver_channels",
                                                             "output_channels", "audio_outputs"};
inline constexpr std::string_view tx_channel_count_keys[] = {"tx_channels", "transmit_channels",
                                                             "transmitter_channels", "input_channels",
                                                             "audio_inputs"};

struct DeviceAudioDetails {
    std::string mode;
    std::string sample_rate;
    std::string encoding;
    std::string clock;
    std::string latency;
    std::string channels;
    friend bool operator==(const DeviceAudioDetails&, const DeviceAudioDetails&) = default;
};

struct NetworkStatusRow {
    std::string name;
    std::string primary_address;
    std::string primary_mode;
    std::string secondary_address;
    std::string secondary_mode;
    std::string redundancy;
    std::string link_speed;
    std::string tx_bandwidth;
    std::string rx_bandwidth;
    std::string latency;
    std::string errors;
    friend bool operator==(const NetworkStatusRow&, const NetworkStatusRow&) = default;
};

// The value of a property whose key equals `key` ignoring ASCII case, trimmed; blank values are
// passed over. Of keys that differ only in case, any one may answer.
[[nodiscard]] std::optional<std::string> prop_value(const DanteDevice& device, std::string_view key);
// Like prop_value, but the first value of at least one byte, untrimmed; "-" when there is none.
[[nodiscard]] std::string device_status_key(const DanteDevice& device, std::string_view key);
// prop_value in ASCII lower case is "1", "on", "yes", "true", "active", "enabled" or "current".
[[nodiscard]] bool truthy_prop_value(const DanteDevice& device, std::string_view key);
// `text` trimmed and lowered is "1", "yes", "true", "leader", "master", "primary", "grandmaster" or
// "primary leader".
[[nodiscard]] bool truthy_or_leader_value(std::string_view text);
// A leader-claim key ("master", "is_leader", "clock_role", ...) holds a truthy-or-leader value.
[[nodiscard]] bool has_current_leader_claim(const DanteDevice& device);
// "Yes" for a leader claim, else the first clock role reported, else "-".
[[nodiscard]] std::string clock_leader_status(const DanteDevice& device);

using Formatter = std::string (*)(std::string_view);
// The text trimmed.
[[nodiscard]] std::string detail_value(std::string_view text);
// A rate for people: "48000" and "48kHz" give "48 kHz", "44100" gives "44.1 kHz", "500" gives
// "500 Hz"; a text that is not a number comes back trimmed.
[[nodiscard]] std::string format_sample_rate(std::string_view text);
// Appends `text` trimmed unless it is empty, "-" or already listed.
void push_unique_detail(std::vector<std::string>& details, std::string_view text);
// Every distinct formatted value of the alias keys, from the device's properties and its services'
// TXT records, joined with ", "; "-" when there is none.
[[nodiscard]] std::string device_detail_value(const DanteDevice& device, std::span<const std::string_view> keys,
                                              Formatter formatter);

[[nodiscard]] DeviceAudioDetails device_audio_details(const DanteDevice& device);
// The addresses in stored order, joined with ", "; "-" when there is none.
[[nodiscard]] std::string addresses_text(const DanteDevice& device);
// "primary_ip" or "primary_address" as reported, else the first address, else "-".
[[nodiscard]] std::string primary_address_text(const DanteDevice& device);
[[nodiscard]] NetworkStatusRow network_status_row(const DanteDevice& device);
// Services counted per kind label, labels in byte order: "Channel x2, Routing"; "-" without services.
[[nodiscard]] std::string service_summary(const DanteDevice& device);

// A lenient count: the first run of ASCII digits, at most 256 ("64 ch" gives 64, "2x2" gives 2);
// hexadecimal ("0x10") and texts without digits give none.
[[nodiscard]] std::optional<std::uint16_t> parse_channel_count(std::string_view text);
// The first count, in alias order, that a property under one of `keys` (any ASCII case) holds.
[[nodiscard]] std::optional<std::uint16_t> explicit_channel_count(const DanteDevice& device,
                                                                  std::span<const std::string_view> keys);
// The property "{side}_channel_{channel}_{field}" as an unsigned 16-bit decimal ("+" allowed).
[[nodiscard]] std::optional<std::uint16_t> channel_property_u16(const DanteDevice& device, std::string_view side,
                                                                std::uint16_t channel, std::string_view field);
// The channel's reported name, else "RX {}" / "TX {}".
[[nodiscard]] std::string receive_channel_label(const DanteDevice& device, std::uint16_t channel);
[[nodiscard]] std::string transmit_channel_label(const DanteDevice& device, std::uint16_t channel);
// 1 to n for a reported transmit count n, else the distinct "id"s of the Channel services; ascending.
[[nodiscard]] std::vector<std::uint16_t> device_transmit_channels(const DanteDevice& device);

}  // namespace bemlo_lib::projection
