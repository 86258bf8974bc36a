#include "bemlo_lib/preset_operations.hpp"

#include "bemlo_lib/number.hpp"
#include "bemlo_lib/projection.hpp"
#include "bemlo_lib/routing_matching.hpp"
#include "bemlo_lib/text.hpp"

#include <algorithm>

namespace bemlo_lib::presets {

namespace {

using discovery::DanteDevice;
using discovery::DanteServiceKind;
using discovery::DeviceInventory;
using routing::RoutingChannel;
using subscriptions::ChannelRef;

// The whole text as a single-precision decimal number, 0 when it is not one: the bandwidth estimates
// count what they cannot read as nothing.
float lenient_float(std::string_view text) { return number::parse_float(text).value_or(0.0f); }

float rate_hz(std::string_view sample_rate) { return sample_rate == "96 kHz" ? 96000.0f : 48000.0f; }

float flow_mbps(float channels, float bits, float rate) { return channels * bits * rate / 1'000'000.0f; }

// ---- Devices and channels ----

// The first device, in key order, whose name equals `name` ignoring ASCII letter case.
const DanteDevice* device_named(const DeviceInventory& inventory, std::string_view name) {
    for (const auto& [key, device] : inventory.devices) {
        if (text::equal_ignoring_ascii_case(device.device.name, name)) return &device;
    }
    return nullptr;
}

std::optional<std::uint16_t> receive_count(const DanteDevice& device) {
    return projection::explicit_channel_count(device, projection::rx_channel_count_keys);
}

std::optional<asio::ip::udp::endpoint> routing_endpoint(const DanteDevice& device) {
    const auto is_routing = [](const auto& service) {
        return service.kind.tag() == DanteServiceKind::Tag::routing;
    };
    const auto routing = std::find_if(device.services.begin(), device.services.end(), is_routing);
    // Only the first Routing service counts: another one may belong to a stale announcement.
    if (routing == device.services.end() || routing->addresses.empty()) return std::nullopt;
    return asio::ip::udp::endpoint(routing->addresses.front(), routing->port);
}

// Every transmit channel of the inventory as a matrix column, grouped by device name in ASCII lower
// case, each group in key order and then channel order: the transmitter search of a live route looks
// only at devices of the reported name, and still finds the first one the full walk would.
using TransmitIndex = std::map<std::string, std::vector<RoutingChannel>, std::less<>>;

TransmitIndex transmit_index(const DeviceInventory& inventory) {
    TransmitIndex index;
    for (const auto& [key, device] : inventory.devices) {
        auto& columns = index[text::ascii_lower(device.device.name)];
        for (const auto channel : projection::device_transmit_channels(device)) {
            auto label = projection::transmit_channel_label(device, channel);
            columns.push_back(RoutingChannel{key, device.device.name, label, label, channel});
        }
    }
    return index;
}

// The transmit channel of another device that a live route of `receiver` reports, if it is known.
std::optional<RoutingChannel> live_transmitter(const TransmitIndex& index, const DanteDevice& receiver,
                                               const routing::DiscoveredRxSubscription& route) {
    const auto group = index.find(text::ascii_lower(route.tx_device_name));
    if (group == index.end()) return std::nullopt;
    for (const auto& column : group->second) {
        if (column.device_key == receiver.key) continue;
        if (routing::subscription_matches_transmitter(route, column)) return column;
    }
    return std::nullopt;
}

// Status 0 is "none"; 4 and 5 are the states of a route the device has given up on.
bool is_live_status(std::uint16_t subscription_status) {
    return subscription_status != 0 && subscription_status != 4 && subscription_status != 5;
}

using SubscriptionMap = std::map<ChannelRef, AudioSubscription>;

void add_live_routes(const DeviceInventory& inventory, std::uint64_t updated_unix_ms, SubscriptionMap& out) {
    std::optional<TransmitIndex> index;  // built on the first live route: most saves have none
    for (const auto& [key, device] : inventory.devices) {
        const auto count = receive_count(device).value_or(0);
        for (std::uint16_t channel = 1; channel <= count; ++channel) {
            ChannelRef receiver{device.device.name, channel};
            if (out.contains(receiver)) continue;
            const auto route = routing::discovered_rx_subscription(device, channel);
            if (!route || !is_live_status(route->subscription_status)) continue;
            if (!index) index = transmit_index(inventory);
            const auto transmitter = live_transmitter(*index, device, *route);
            if (!transmitter) continue;
            AudioSubscription recorded{receiver, ChannelRef{transmitter->device_name, transmitter->channel}};
            recorded.updated_unix_ms = updated_unix_ms;
            out.emplace(std::move(receiver), std::move(recorded));
        }
    }
}

}  // namespace

std::string staged_device_name(const discovery::DanteDevice& device,
                               const std::map<std::string, DeviceSettings>& device_settings) {
    const auto settings = device_settings.find(device.key);
    if (settings == device_settings.end()) return "-";
    const auto name = text::trim(settings->second.device_name);
    if (name.empty() || name == device.device.name) return "-";
    return std::string(name);
}

std::vector<AudioSubscription> preset_subscriptions(const discovery::DeviceInventory& inventory,
                                                    std::span<const AudioSubscription> staged,
                                                    std::uint64_t updated_unix_ms) {
    SubscriptionMap by_receiver;
    for (const auto& subscription : staged) by_receiver.insert_or_assign(subscription.receiver, subscription);
    add_live_routes(inventory, updated_unix_ms, by_receiver);
    std::vector<AudioSubscription> out;
    out.reserve(by_receiver.size());
    for (auto& [receiver, subscription] : by_receiver) out.push_back(std::move(subscription));
    return out;
}

std::optional<PresetSubscriptionTarget> preset_subscription_target(const DeviceInventory& inventory,
                                                                   const AudioSubscription& subscription) {
    const auto* receiver = device_named(inventory, subscription.receiver.device);
    const auto* transmitter = device_named(inventory, subscription.transmitter.device);
    if (!receiver || !transmitter || receiver->key == transmitter->key) return std::nullopt;
    const auto rx_channel = subscription.receiver.channel;
    const auto count = receive_count(*receiver).value_or(0);
    if (rx_channel < 1 || rx_channel > count) return std::nullopt;
    const auto tx_channel = subscription.transmitter.channel;
    const auto tx_channels = projection::device_transmit_channels(*transmitter);
    if (std::ranges::find(tx_channels, tx_channel) == tx_channels.end()) return std::nullopt;
    return PresetSubscriptionTarget{receiver->key,
                                    transmitter->device.name,
                                    projection::transmit_channel_label(*transmitter, tx_channel),
                                    routing_endpoint(*receiver),
                                    rx_channel,
                                    tx_channel};
}

float aes67_audio_bandwidth_mbps(const std::map<std::string, Aes67FlowSettings>& flows) {
    float total = 0.0f;
    for (const auto& [name, flow] : flows) {
        if (!flow.enabled) continue;
        const float bits = flow.encoding == "L16" ? 16.0f : flow.encoding == "L32" ? 32.0f : 24.0f;
        total += flow_mbps(lenient_float(flow.channels), bits, rate_hz(flow.sample_rate));
    }
    return total;
}

float multicast_audio_bandwidth_mbps(const std::map<std::string, TxFlowSettings>& flows) {
    float total = 0.0f;
    for (const auto& [name, flow] : flows) {
        if (!text::equal_ignoring_ascii_case(flow.kind, "multicast")) continue;
        const auto channels = lenient_float(flow.channels);
        total += flow_mbps(channels, lenient_float(flow.bit_depth), rate_hz(flow.sample_rate));
    }
    return total;
}

}  // namespace bemlo_lib::presets
