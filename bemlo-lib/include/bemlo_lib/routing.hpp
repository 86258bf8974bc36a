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

// ---------------------------------------------------------------------------------------------------
// Routing-matrix channel matching: the two sides of the console's routing matrix read from one
// inventory entry (receive channels with the subscription each reports, transmit channels, labels
// carrying staged names, the matrix filter), and the predicates that say whether a receive channel is
// fed by a given transmit channel. Pure functions of their arguments; nothing fails.
//
// Filters are compared by bytes against names and labels in ASCII lower case; callers pass them
// already lowered (an upper-case filter never matches). Staged channel names are the preset's map
// from channel number to name for one device and one side, or none.

namespace bemlo_lib::routing {

using StagedChannelNames = std::map<std::uint16_t, std::string>;

// Where a device answers ARC: the first address of its first Routing service, with that port.
struct ArcEndpoint {
    devices::IpAddress address;
    std::uint16_t port = 0;
    friend bool operator==(const ArcEndpoint&, const ArcEndpoint&) = default;
};

// What a device's properties say one of its receive channels is subscribed to.
struct DiscoveredRxSubscription {
    std::string tx_channel_name;  // as the receiver reports it: a name, a number or "TX n"
    std::string tx_device_name;
    std::uint16_t rx_status = 0;            // 0 when not reported
    std::uint16_t subscription_status = 0;  // 0 when not reported
    friend bool operator==(const DiscoveredRxSubscription&, const DiscoveredRxSubscription&) = default;
};

struct RoutingReceiverChannel {
    std::string label;  // display label: "Mic", or "Mic => Lead" with a staged name
    std::optional<DiscoveredRxSubscription> subscription;
    std::uint16_t channel = 0;  // from 1
    friend bool operator==(const RoutingReceiverChannel&, const RoutingReceiverChannel&) = default;
};

// One receiving device of the matrix.
struct RoutingDevice {
    std::string key;
    std::string name;
    std::vector<RoutingReceiverChannel> channels;  // ascending channel order
    std::optional<ArcEndpoint> arc;
    friend bool operator==(const RoutingDevice&, const RoutingDevice&) = default;
};

// One transmit channel of the matrix.
struct RoutingChannel {
    std::string device_key;
    std::string device_name;
    std::string label;          // what receivers name it by
    std::string display_label;  // the label, or "label => staged name"
    std::uint16_t channel = 0;
    friend bool operator==(const RoutingChannel&, const RoutingChannel&) = default;
};

// The filter rule of both listing functions: an empty filter, a device name that contains it once
// lowered, or else a display label that contains it once lowered.
[[nodiscard]] bool routing_filter_admits(std::string_view device_name, std::string_view display_label,
                                         std::string_view filter);

// The device's receive channels 1 to its receive count that the filter admits.
[[nodiscard]] std::vector<RoutingReceiverChannel> routing_receiver_channels(
    const DanteDevice& device, std::string_view filter, const StagedChannelNames* staged_names);

// The device as a receiver, or none: a device whose receive channels the filter all drops stays only
// when its name matches, and one without receive channels only when it offers a Routing service.
[[nodiscard]] std::optional<RoutingDevice> routing_receiver_device(const DanteDevice& device,
                                                                   std::string_view filter,
                                                                   const StagedChannelNames* staged_names);

// The device's transmit channels the filter admits, in the order projection lists them.
[[nodiscard]] std::vector<RoutingChannel> routing_transmit_channels(const DanteDevice& device,
                                                                    std::string_view filter,
                                                                    const StagedChannelNames* staged_names);

// Both sides of one device from one pass over its properties: what routing_receiver_device and
// routing_transmit_channels give for the same arguments, at the cost of one.
struct RoutingDeviceSides {
    std::optional<RoutingDevice> receiver;
    std::vector<RoutingChannel> transmitters;
};
[[nodiscard]] RoutingDeviceSides routing_device_sides(const DanteDevice& device,
                                                      std::string_view receiver_filter,
                                                      const StagedChannelNames* staged_rx_names,
                                                      std::string_view transmitter_filter,
                                                      const StagedChannelNames* staged_tx_names);

// Both names must be reported (trimmed, not blank) for a subscription to exist.
[[nodiscard]] std::optional<DiscoveredRxSubscription> discovered_rx_subscription(const DanteDevice& device,
                                                                                 std::uint16_t channel);

// The transmit channel number a receiver's text names by number: "3" or "TX 3" (any case), written
// without leading zeros; none for anything else. `text` is taken as it is (trim it first).
[[nodiscard]] std::optional<std::uint16_t> named_transmit_channel_number(std::string_view text);

// A receiver's transmit-channel text, trimmed, names the channel `channel` labelled `label`: equal
// to the label ignoring ASCII case, or naming its number.
[[nodiscard]] bool transmit_channel_text_matches(std::string_view text, std::string_view label,
                                                 std::uint16_t channel);

// A receive channel read over ARC is fed by the transmit channel: its device name equals
// `device_name` ignoring ASCII case (untrimmed) and its channel text names the channel.
[[nodiscard]] bool rx_channel_matches_transmitter(const arc::protocol::RxChannel& rx,
                                                  std::string_view device_name, std::uint16_t channel,
                                                  std::string_view label);

// The same for a discovered subscription against a matrix column; the plain label counts, never the
// display label.
[[nodiscard]] bool subscription_matches_transmitter(const DiscoveredRxSubscription& subscription,
                                                    const RoutingChannel& transmitter);

}  // namespace bemlo_lib::routing
