#pragma once
// Route resolution: turns a receive subscription's transmitter device and channel names into the
// network parameters that audio needs, against a copy of the discovery inventory. Either an AES67
// RTP stream announced by an AES67 flow service, or a native Dante transmit channel reached through
// the transmitter's channel services (falling back to its routing service). Pure functions: an
// unresolvable subscription is none, and `diagnose_unresolved_tx_subscription` says why for the log.
//
// TXT property lookups are exact (case-sensitive). Numbers are parsed strictly: an optional "+" and
// ASCII digits, nothing else, within the type's range; a value that does not parse passes on to the
// next key and finally to the default. Only IPv4 addresses are ever used.

#include "bemlo_lib/audio/dante.hpp"
#include "bemlo_lib/discovery/inventory.hpp"

#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bemlo_lib::routing {

using discovery::DanteDevice;
using discovery::DeviceInventory;
using PropertyMap = std::map<std::string, std::string>;  // a service's TXT record

// Keys in order of preference.
inline constexpr std::string_view ROUTE_LABEL_KEYS[] = {"name",         "flow_name",       "channel",
                                                        "channel_name", "tx_channel_name", "label"};
inline constexpr std::string_view ROUTE_RATE_KEYS[] = {"sample_rate", "rate", "clock_rate"};
inline constexpr std::string_view ROUTE_ENCODING_KEYS[] = {"encoding", "format", "codec"};
inline constexpr std::string_view ROUTE_BIT_DEPTH_KEYS[] = {"enc", "en", "bit_depth", "bits"};

// The SSRC every resolved AES67 route carries: "BEML" read as a big-endian number.
inline constexpr std::uint32_t aes67_route_ssrc = 0x42454D4C;

struct Aes67Route {
    std::string device_name;              // the transmitter's device name
    std::string channel_name;             // as requested
    std::string flow_name;                // instance name of the chosen AES67 flow service
    asio::ip::udp::endpoint destination;  // IPv4 stream address and port
    std::uint32_t sample_rate = 48000;
    std::uint32_t ssrc = aes67_route_ssrc;
    std::uint16_t channels = 1;
    std::uint16_t frames_per_packet = 48;
    std::uint8_t payload_type = 96;
    bool l24 = true;
    std::optional<asio::ip::address_v4> multicast_group;  // the destination when in 224.0.0.0/4

    friend bool operator==(const Aes67Route&, const Aes67Route&) = default;
};

struct DanteTxChannelRoute {
    std::string device_name;   // the transmitter's device name
    std::string channel_name;  // as requested
    // The transmitter's address with its channel service's port, or 4455 in the routing fallback.
    asio::ip::udp::endpoint address;
    std::uint32_t sample_rate = 48000;
    std::uint16_t channels = 1;            // per flow, at least 1
    std::uint16_t frames_per_packet = 48;  // at least 2
    audio::dante::DanteBitDepth bit_depth = audio::dante::DanteBitDepth::b24;
    std::uint16_t tx_channel_number = 1;  // at least 1

    friend bool operator==(const DanteTxChannelRoute&, const DanteTxChannelRoute&) = default;
};

// The first device, in key order, whose name, key or any service's instance name equals the trimmed
// `name` ignoring ASCII case; none for a blank name.
[[nodiscard]] const DanteDevice* find_device_by_name(const DeviceInventory& inventory, std::string_view name);

// The first transmit channel of the device whose label equals the trimmed `label` ignoring ASCII case
// (an unnamed channel n is labelled "TX n").
[[nodiscard]] std::optional<std::uint16_t> tx_channel_number_for_label(const DanteDevice& device,
                                                                       std::string_view label);

// The first of "id", "channel", "channel_id" that parses as u16; none when that number is 0.
[[nodiscard]] std::optional<std::uint16_t> channel_service_id(const PropertyMap& properties);

// The values of those `keys` that are present, in key order.
[[nodiscard]] std::vector<std::string> property_values(const PropertyMap& properties,
                                                       std::span<const std::string_view> keys);

// "48000", or a kHz value such as "48 kHz" or "44.1khz" (any case); "48000 Hz" is none.
[[nodiscard]] std::optional<std::uint32_t> parse_sample_rate(std::string_view text);

[[nodiscard]] std::optional<Aes67Route> resolve_aes67_route(const DeviceInventory& inventory,
                                                            std::string_view device_name,
                                                            std::string_view channel_name);

[[nodiscard]] std::optional<DanteTxChannelRoute> resolve_dante_tx_channel(const DeviceInventory& inventory,
                                                                          std::string_view device_name,
                                                                          std::string_view channel_name);

// One log line on what the inventory knows about the transmitter (or which devices it knows).
[[nodiscard]] std::string diagnose_unresolved_tx_subscription(const DeviceInventory& inventory,
                                                              std::string_view device_name,
                                                              std::string_view channel_name);

}  // namespace bemlo_lib::routing
