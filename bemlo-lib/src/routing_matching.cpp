// The routing matrix's two sides and its matching predicates (declared in routing.hpp beside route
// resolution, which answers a different question: where the audio of a subscription comes from).

#include "bemlo_lib/projection.hpp"
#include "bemlo_lib/routing.hpp"
#include "bemlo_lib/text.hpp"

#include <fmt/format.h>

#include <charconv>

namespace bemlo_lib::routing {

namespace {

using discovery::DanteServiceKind;

bool lowered_contains(std::string_view text, std::string_view filter) {
    return text::ascii_lower(text).find(filter) != std::string::npos;
}

bool device_matches(std::string_view device_name, std::string_view filter) {
    return filter.empty() || lowered_contains(device_name, filter);
}

std::string display_label(const std::string& label, std::uint16_t channel, const StagedChannelNames* staged) {
    if (staged == nullptr) return label;
    const auto entry = staged->find(channel);
    if (entry == staged->end()) return label;
    const auto name = text::trim(entry->second);
    if (name.empty() || name == label) return label;
    return fmt::format("{} => {}", label, name);
}

// Channels of a device whose name does not match are kept one by one on their display label.
bool keeps_channel(bool device_matched, std::string_view display, std::string_view filter) {
    return device_matched || filter.empty() || lowered_contains(display, filter);
}

const discovery::DanteService* first_routing_service(const DanteDevice& device) {
    for (const auto& service : device.services) {
        if (service.kind.tag() == DanteServiceKind::Tag::routing) return &service;
    }
    return nullptr;
}

// A decimal without leading zeros ("0" itself allowed) that fits 16 bits.
std::optional<std::uint16_t> plain_decimal(std::string_view text) {
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    if (text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint32_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

bool routing_filter_admits(std::string_view device_name, std::string_view display_label,
                           std::string_view filter) {
    return keeps_channel(device_matches(device_name, filter), display_label, filter);
}

std::vector<RoutingReceiverChannel> routing_receiver_channels(const DanteDevice& device,
                                                              std::string_view filter,
                                                              const StagedChannelNames* staged_names) {
    const bool matched = device_matches(device.device.name, filter);
    const auto count =
        projection::explicit_channel_count(device, projection::rx_channel_count_keys).value_or(0);
    std::vector<RoutingReceiverChannel> channels;
    channels.reserve(count);
    for (std::uint16_t n = 1; n <= count; ++n) {
        auto label = display_label(projection::receive_channel_label(device, n), n, staged_names);
        if (!keeps_channel(matched, label, filter)) continue;
        channels.push_back({std::move(label), discovered_rx_subscription(device, n), n});
    }
    return channels;
}

std::optional<RoutingDevice> routing_receiver_device(const DanteDevice& device, std::string_view filter,
                                                     const StagedChannelNames* staged_names) {
    auto channels = routing_receiver_channels(device, filter, staged_names);
    const auto* routing = first_routing_service(device);
    if (channels.empty() && (routing == nullptr || !device_matches(device.device.name, filter))) {
        return std::nullopt;
    }
    std::optional<ArcEndpoint> arc;
    if (routing != nullptr && !routing->addresses.empty()) {
        arc = ArcEndpoint{routing->addresses.front(), routing->port};
    }
    return RoutingDevice{device.key, device.device.name, std::move(channels), std::move(arc)};
}

std::vector<RoutingChannel> routing_transmit_channels(const DanteDevice& device, std::string_view filter,
                                                      const StagedChannelNames* staged_names) {
    const bool matched = device_matches(device.device.name, filter);
    const auto numbers = projection::device_transmit_channels(device);
    std::vector<RoutingChannel> channels;
    channels.reserve(numbers.size());
    for (const auto n : numbers) {
        auto label = projection::transmit_channel_label(device, n);
        auto display = display_label(label, n, staged_names);
        if (!keeps_channel(matched, display, filter)) continue;
        channels.push_back({device.key, device.device.name, std::move(label), std::move(display), n});
    }
    return channels;
}

std::optional<DiscoveredRxSubscription> discovered_rx_subscription(const DanteDevice& device,
                                                                   std::uint16_t channel) {
    auto tx_channel = projection::prop_value(device, fmt::format("rx_channel_{}_tx_channel_name", channel));
    if (!tx_channel) return std::nullopt;
    auto tx_device = projection::prop_value(device, fmt::format("rx_channel_{}_tx_device_name", channel));
    if (!tx_device) return std::nullopt;
    return DiscoveredRxSubscription{
        std::move(*tx_channel), std::move(*tx_device),
        projection::channel_property_u16(device, "rx", channel, "rx_status").value_or(0),
        projection::channel_property_u16(device, "rx", channel, "subscription_status").value_or(0)};
}

std::optional<std::uint16_t> named_transmit_channel_number(std::string_view text) {
    constexpr std::string_view prefix = "tx ";
    if (text::equal_ignoring_ascii_case(text.substr(0, prefix.size()), prefix)) {
        text.remove_prefix(prefix.size());
    }
    return plain_decimal(text);
}

bool transmit_channel_text_matches(std::string_view text, std::string_view label, std::uint16_t channel) {
    return text::equal_ignoring_ascii_case(text, label) || named_transmit_channel_number(text) == channel;
}

bool rx_channel_matches_transmitter(const arc::protocol::RxChannel& rx, std::string_view device_name,
                                    std::uint16_t channel, std::string_view label) {
    if (!rx.tx_device_name) return false;
    if (!text::equal_ignoring_ascii_case(*rx.tx_device_name, device_name)) return false;
    if (!rx.tx_channel_name) return false;
    return transmit_channel_text_matches(text::trim(*rx.tx_channel_name), label, channel);
}

bool subscription_matches_transmitter(const DiscoveredRxSubscription& subscription,
                                      const RoutingChannel& transmitter) {
    if (!text::equal_ignoring_ascii_case(subscription.tx_device_name, transmitter.device_name)) return false;
    return transmit_channel_text_matches(text::trim(subscription.tx_channel_name), transmitter.label,
                                         transmitter.channel);
}

}  // namespace bemlo_lib::routing
