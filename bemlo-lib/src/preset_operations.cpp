#include "bemlo_lib/preset_operations.hpp"

#include "bemlo_lib/projection.hpp"
#include "bemlo_lib/routing_matching.hpp"
#include "bemlo_lib/text.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

namespace bemlo_lib::presets {

namespace {

using discovery::DanteDevice;
using discovery::DanteServiceKind;
using discovery::DeviceInventory;
using routing::RoutingChannel;
using subscriptions::ChannelRef;

// ---- The lenient number of the bandwidth estimates ----

std::size_t skip_digits(std::string_view text, std::size_t pos) {
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    return pos;
}

// Optional sign, digits with an optional fraction (at least one digit in all), optional exponent; the
// whole text. This is what a plain decimal float parser takes: no "inf", "nan", hexadecimal or spaces.
bool is_decimal_number(std::string_view text) {
    std::size_t pos = 0;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    const auto integer_end = skip_digits(text, pos);
    bool has_digits = integer_end > pos;
    pos = integer_end;
    if (pos < text.size() && text[pos] == '.') {
        const auto fraction_end = skip_digits(text, pos + 1);
        has_digits = has_digits || fraction_end > pos + 1;
        pos = fraction_end;
    }
    if (!has_digits) return false;
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
        const auto exponent_end = skip_digits(text, pos);
        if (exponent_end == pos) return false;
        pos = exponent_end;
    }
    return pos == text.size();
}

// Whether an unsigned decimal number (as is_decimal_number admits, sign removed) is at least 1, so
// that a value out of float's range overflowed rather than underflowed. The exponent saturates: a
// text long enough to need more is far out of range either way.
bool at_least_one(std::string_view text) {
    const auto mantissa_end = std::min(text.find_first_of("eE"), text.size());
    const auto mantissa = text.substr(0, mantissa_end);
    const auto point = std::min(mantissa.find('.'), mantissa.size());
    const auto integer = mantissa.substr(0, point);
    const auto first_digit = integer.find_first_not_of('0');
    long order = 0;  // decimal digits before the point of the mantissa's leading significant digit
    if (first_digit != std::string_view::npos) {
        order = static_cast<long>(integer.size() - first_digit);
    } else {
        const auto fraction = mantissa.substr(std::min(point + 1, mantissa.size()));
        order = -static_cast<long>(std::min(fraction.find_first_not_of('0'), fraction.size()));
    }
    long exponent = 0;
    if (mantissa_end < text.size()) {
        auto digits = text.substr(mantissa_end + 1);
        const bool negative = !digits.empty() && digits.front() == '-';
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
        for (const char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000L);
        if (negative) exponent = -exponent;
    }
    return order + exponent > 0;
}

// The whole text as a single-precision decimal number, 0 when it is not one. Values beyond float's
// range round to infinity, values below its smallest to zero, as a float parse rounds them.
float lenient_float(std::string_view text) {
    if (!is_decimal_number(text)) return 0.0f;
    const bool negative = text.front() == '-';
    if (text.front() == '+' || negative) text.remove_prefix(1);  // from_chars takes no plus sign
    float value = 0.0f;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
        value = at_least_one(text) ? std::numeric_limits<float>::infinity() : 0.0f;
    } else if (result.ec != std::errc{}) {
        return 0.0f;
    }
    return negative ? -value : value;
}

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
