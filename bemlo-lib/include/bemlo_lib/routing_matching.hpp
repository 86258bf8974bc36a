#pragma once
// Routing-matrix channel matching: the two sides of the console's routing matrix read from one
// inventory entry (receive channels with the subscription each reports, transmit channels, labels
// carrying staged names, the matrix filter), and the predicates that say whether a receive channel is
// fed by a given transmit channel. Pure functions of their arguments; nothing fails.
//
// Filters are compared by bytes against names and labels in ASCII lower case; callers pass them
// already lowered (an upper-case filter never matches). Staged channel names are the preset's map
// from channel number to name for one device and one side, or none.
//
// Apart from route resolution (routing.hpp), which answers another question for the device service:
// where the audio of a subscription comes from.

#include "bemlo_lib/arc/protocol.hpp"
#include "bemlo_lib/devices.hpp"
#include "bemlo_lib/discovery/records.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bemlo_lib::routing {

using discovery::DanteDevice;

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
