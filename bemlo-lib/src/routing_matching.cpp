/*
 * Builds the rows of a routing view from one device's discovery properties: receive channels with
 * their labels and current subscriptions, and transmit channels. Keys of the form
 * rx_channel_{n}_{field} and tx_channel_{n}_name are parsed once into a ChannelProps that the
 * receive and transmit builders both read, so routing_device_sides walks the properties a single
 * time for both sides. A filter is a substring matched against ASCII-lowered text: a device whose
 * name contains it keeps all its channels, and otherwise channels are kept one by one by their
 * display label, which includes any staged rename. The remaining functions compare a
 * subscription's or an RX channel's transmitter text against a transmit channel, by label or by
 * channel number.
 */
#include "bemlo_lib/routing_matching.hpp"

#include "bemlo_lib/number.hpp"
#include "bemlo_lib/projection.hpp"
#include "bemlo_lib/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>

namespace bemlo_lib::routing {

namespace {

using discovery::DanteServiceKind;

// text::trim, without its Unicode table for the usual value that starts and ends in visible ASCII.
std::string_view trimmed(std::string_view text) {
    // Any byte from '!' to '~' counts as visible; only when both ends are visible is the slower
    // trim skipped.
    const auto plain = [](char c) { return c > ' ' && c < 0x7f; };
    if (!text.empty() && plain(text.front()) && plain(text.back())) return text;
    return text::trim(text);
}

// Only text is lowered, so a filter holding an upper-case ASCII letter never matches.
bool lowered_contains(std::string_view text, std::string_view filter) {
    return text::ascii_lower(text).find(filter) != std::string::npos;
}

// An empty filter admits every device.
bool device_matches(std::string_view device_name, std::string_view filter) {
    return filter.empty() || lowered_contains(device_name, filter);
}

// The discovered label alone, or "label => name" when a staged name is set, is not blank and
// differs from it. Example: label "Mic 1" with staged name "Vox" gives "Mic 1 => Vox".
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

// The first routing service in the device's service order, or null.
const discovery::DanteService* first_routing_service(const DanteDevice& device) {
    for (const auto& service : device.services) {
        if (service.kind.tag() == DanteServiceKind::Tag::routing) return &service;
    }
    return nullptr;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A 16-bit decimal as fmt writes one: stricter than a property's number, no "+" and no leading zeros
// ("0" itself allowed), since a channel key or name that carries them names no channel.
std::optional<std::uint16_t> plain_decimal(std::string_view text) {
    // Example: "7" and "0" pass, "07" and "+7" do not.
    if (text.starts_with('+') || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    const auto value = number::parse_unsigned<std::uint16_t>(text);
    if (!value) return std::nullopt;
    return *value;
}

// `text` equals `lower`, a literal in lower case, ignoring the ASCII case of its letters. Inline:
// every property key of every device goes through it.
bool equals_lower(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool letter = lower[i] >= 'a' && lower[i] <= 'z';
        // Or-ing 0x20 lowers an ASCII upper-case letter and leaves a lower-case one; it is applied
        // only where lower holds a letter, so digits and '_' must match byte for byte.
        if ((letter ? static_cast<char>(text[i] | 0x20) : text[i]) != lower[i]) return false;
    }
    return true;
}

// Indexes both rx_fields and each slot array of ChannelProps, so this order must stay the order of
// rx_fields.
enum RxField : std::size_t {
    rx_name,
    rx_tx_channel_name,
    rx_tx_device_name,
    rx_status,
    rx_subscription_status
};
constexpr std::string_view rx_fields[] = {"name", "tx_channel_name", "tx_device_name", "rx_status",
                                          "subscription_status"};

// "rx_channel_{n}_{field}" or "tx_channel_{n}_name" in any ASCII case, n written as fmt writes it.
struct ChannelKey {
    bool transmit = false;
    std::uint16_t channel = 0;
    std::size_t field = 0;  // a RxField; always rx_name on the transmit side
};

// Example: "RX_Channel_12_Name" gives receive channel 12 with field rx_name, "tx_channel_3_name"
// gives transmit channel 3, while "rx_channel_012_name" and "tx_channel_3_rx_status" are rejected.
std::optional<ChannelKey> parse_channel_key(std::string_view key) {
    constexpr std::size_t head = std::string_view("rx_channel_").size();
    // Guards the reads below: a digit, '_' and at least one field character must follow the
    // prefix.
    if (key.size() < head + 3) return std::nullopt;
    const auto side = static_cast<char>(key[0] | 0x20);  // ASCII lower case of a letter
    if (side != 'r' && side != 't') return std::nullopt;
    ChannelKey parsed;
    parsed.transmit = side == 't';
    // The first letter is checked on its own, so one prefix test serves both sides.
    if (!equals_lower(key.substr(1, head - 1), "x_channel_")) return std::nullopt;
    auto rest = key.substr(head);
    std::size_t digits = 0;
    while (digits < rest.size() && is_digit(rest[digits])) ++digits;
    const auto number = plain_decimal(rest.substr(0, digits));
    // The number must be followed by '_' and then the field name.
    if (!number || digits == rest.size() || rest[digits] != '_') return std::nullopt;
    parsed.channel = *number;
    const auto field = rest.substr(digits + 1);
    // Transmit keys accept only the name field, so parsed.field stays rx_name for them.
    const auto fields = parsed.transmit ? std::span(rx_fields, 1) : std::span(rx_fields);
    for (std::size_t f = 0; f < fields.size(); ++f) {
        if (equals_lower(field, fields[f])) {
            parsed.field = f;
            return parsed;
        }
    }
    return std::nullopt;
}

// The per-channel values of one device, read in one pass over its properties by prop_value's rules:
// the key in lower case (as the lookup writes it) if its value is not blank, else the first other
// spelling in the map's order whose value is not blank; values trimmed. One prop_value per value
// would walk every property for each value that is absent, and most channels report no subscription.
class ChannelProps {
public:
    // Slots hold channel numbers 0 through last and are indexed directly; keys for higher channels
    // are ignored. The values are views into the device's properties, so a ChannelProps must not
    // outlive them or a change to them.
    ChannelProps(const DanteDevice& device, std::size_t last_rx, std::size_t last_tx)
        : rx_(last_rx + 1), tx_(last_tx + 1) {
        for (const auto& [key, value] : device.device.props) {
            const auto parsed = parse_channel_key(key);
            if (!parsed) continue;
            auto& slots = parsed->transmit ? tx_ : rx_;
            if (parsed->channel >= slots.size()) continue;
            const auto text = trimmed(value);
            // A blank value is skipped outright, so a blank lower-case key lets another spelling
            // supply the value.
            if (text.empty()) continue;
            const bool exact =
                std::none_of(key.begin(), key.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
            auto& slot = slots[parsed->channel][parsed->field];
            // The first non-blank value fills the slot; after that, only an all-lower-case key may
            // replace it, and an exact slot is never replaced. Example: "RX_CHANNEL_1_NAME" = "A"
            // then "rx_channel_1_name" = "B" keeps "B".
            if (!slot.text.data() || (exact && !slot.exact)) slot = {text, exact};
        }
    }

    [[nodiscard]] std::optional<std::string_view> rx(std::uint16_t channel, RxField field) const {
        return value(rx_, channel, field);
    }
    [[nodiscard]] std::optional<std::string_view> tx_name(std::uint16_t channel) const {
        return value(tx_, channel, rx_name);
    }

private:
    struct Value {
        std::string_view text;  // null data: nothing found
        bool exact = false;
    };
    using Fields = std::array<Value, std::size(rx_fields)>;

    static std::optional<std::string_view> value(const std::vector<Fields>& slots, std::uint16_t channel,
                                                 RxField field) {
        // Channel numbers past what the constructor was sized for read as absent.
        if (channel >= slots.size() || !slots[channel][field].text.data()) return std::nullopt;
        return slots[channel][field].text;
    }

    std::vector<Fields> rx_;
    std::vector<Fields> tx_;
};

// A subscription exists only when both transmitter names are present and not blank; a status that
// is missing or fails to parse reads as 0.
std::optional<DiscoveredRxSubscription> subscription_of(const ChannelProps& props, std::uint16_t channel) {
    const auto tx_channel = props.rx(channel, rx_tx_channel_name);
    const auto tx_device = props.rx(channel, rx_tx_device_name);
    if (!tx_channel || !tx_device) return std::nullopt;
    const auto number = [&](RxField field) {
        const auto text = props.rx(channel, field);
        return text ? number::parse_unsigned<std::uint16_t>(*text).value_or(0) : std::uint16_t{0};
    };
    return DiscoveredRxSubscription{std::string(*tx_channel), std::string(*tx_device), number(rx_status),
                                    number(rx_subscription_status)};
}

// A device without an explicit receive channel count has no receive rows.
std::uint16_t receive_count(const DanteDevice& device) {
    return projection::explicit_channel_count(device, projection::rx_channel_count_keys).value_or(0);
}

std::vector<RoutingReceiverChannel> receiver_channels(const DanteDevice& device, const ChannelProps& props,
                                                      std::uint16_t count, std::string_view filter,
                                                      const StagedChannelNames* staged_names) {
    const bool matched = device_matches(device.device.name, filter);
    std::vector<RoutingReceiverChannel> channels;
    channels.reserve(count);
    // Channel numbers run from 1 to count; an unnamed channel is labelled "RX n" before the staged
    // name is applied, and the filter sees that display label.
    for (std::uint16_t n = 1; n <= count; ++n) {
        const auto name = props.rx(n, rx_name);
        auto label = display_label(name ? std::string(*name) : fmt::format("RX {}", n), n, staged_names);
        if (!keeps_channel(matched, label, filter)) continue;
        channels.push_back({std::move(label), subscription_of(props, n), n});
    }
    return channels;
}

std::optional<RoutingDevice> receiver_device(const DanteDevice& device,
                                             std::vector<RoutingReceiverChannel> channels,
                                             std::string_view filter) {
    const auto* routing = first_routing_service(device);
    // A device with no kept channels is still returned when it has a routing service and its name
    // passes the filter.
    if (channels.empty() && (routing == nullptr || !device_matches(device.device.name, filter))) {
        return std::nullopt;
    }
    std::optional<ArcEndpoint> arc;
    // The ARC endpoint is the routing service's first address and its port; with no addresses
    // there is none.
    if (routing != nullptr && !routing->addresses.empty()) {
        arc = ArcEndpoint{routing->addresses.front(), routing->port};
    }
    return RoutingDevice{device.key, device.device.name, std::move(channels), std::move(arc)};
}

std::vector<RoutingChannel> transmit_channels(const DanteDevice& device, const ChannelProps& props,
                                              const std::vector<std::uint16_t>& numbers,
                                              std::string_view filter,
                                              const StagedChannelNames* staged_names) {
    const bool matched = device_matches(device.device.name, filter);
    std::vector<RoutingChannel> channels;
    channels.reserve(numbers.size());
    for (const auto n : numbers) {
        const auto name = props.tx_name(n);
        // Unlike receive rows, a transmit row keeps its raw label and its display label apart.
        auto label = name ? std::string(*name) : fmt::format("TX {}", n);
        auto display = display_label(label, n, staged_names);
        if (!keeps_channel(matched, display, filter)) continue;
        channels.push_back({device.key, device.device.name, std::move(label), std::move(display), n});
    }
    return channels;
}

}  // namespace

bool routing_filter_admits(std::string_view device_name, std::string_view display_label,
                           std::string_view filter) {
    return keeps_channel(device_matches(device_name, filter), display_label, filter);
}

std::vector<RoutingReceiverChannel> routing_receiver_channels(const DanteDevice& device,
                                                              std::string_view filter,
                                                              const StagedChannelNames* staged_names) {
    const auto count = receive_count(device);
    // Receive side only: the transmit slots shrink to the single unused slot for channel 0.
    return receiver_channels(device, ChannelProps(device, count, 0), count, filter, staged_names);
}

std::optional<RoutingDevice> routing_receiver_device(const DanteDevice& device, std::string_view filter,
                                                     const StagedChannelNames* staged_names) {
    return receiver_device(device, routing_receiver_channels(device, filter, staged_names), filter);
}

std::vector<RoutingChannel> routing_transmit_channels(const DanteDevice& device, std::string_view filter,
                                                      const StagedChannelNames* staged_names) {
    const auto numbers = projection::device_transmit_channels(device);
    // The last number sizes the transmit slots; any listed channel numbered above it reads as
    // unnamed.
    const ChannelProps props(device, 0, numbers.empty() ? 0 : numbers.back());
    return transmit_channels(device, props, numbers, filter, staged_names);
}

RoutingDeviceSides routing_device_sides(const DanteDevice& device, std::string_view receiver_filter,
                                        const StagedChannelNames* staged_rx_names,
                                        std::string_view transmitter_filter,
                                        const StagedChannelNames* staged_tx_names) {
    const auto count = receive_count(device);
    const auto numbers = projection::device_transmit_channels(device);
    // One ChannelProps serves both sides, so the device's properties are walked once.
    const ChannelProps props(device, count, numbers.empty() ? 0 : numbers.back());
    auto channels = receiver_channels(device, props, count, receiver_filter, staged_rx_names);
    return {receiver_device(device, std::move(channels), receiver_filter),
            transmit_channels(device, props, numbers, transmitter_filter, staged_tx_names)};
}

std::optional<DiscoveredRxSubscription> discovered_rx_subscription(const DanteDevice& device,
                                                                   std::uint16_t channel) {
    // The same subscription read by one prop_value lookup per value instead of through
    // ChannelProps; a missing status reads as 0.
    auto tx_channel = projection::prop_value(device, fmt::format("rx_channel_{}_tx_channel_name", channel));
    if (!tx_channel) return std::nullopt;
    auto tx_device = projection::prop_value(device, fmt::format("rx_channel_{}_tx_device_name", channel));
    if (!tx_device) return std::nullopt;
    return DiscoveredRxSubscription{
        std::move(*tx_channel), std::move(*tx_device),
        projection::channel_property_u16(device, "rx", channel, "rx_status").value_or(0),
        projection::channel_property_u16(device, "rx", channel, "subscription_status").value_or(0)};
}

// Accepts "n" or "tx n" with the prefix in any case and exactly one space. Example: "TX 4" gives
// 4, while "tx04" and "TX  4" give nothing.
std::optional<std::uint16_t> named_transmit_channel_number(std::string_view text) {
    constexpr std::string_view prefix = "tx ";
    if (text::equal_ignoring_ascii_case(text.substr(0, prefix.size()), prefix)) {
        text.remove_prefix(prefix.size());
    }
    return plain_decimal(text);
}

bool transmit_channel_text_matches(std::string_view text, std::string_view label, std::uint16_t channel) {
    // Matches when the text is the channel's label or names its number. Example: label "Mic",
    // channel 2 matches "mic", "2" and "Tx 2".
    return text::equal_ignoring_ascii_case(text, label) || named_transmit_channel_number(text) == channel;
}

bool rx_channel_matches_transmitter(const arc::protocol::RxChannel& rx, std::string_view device_name,
                                    std::uint16_t channel, std::string_view label) {
    if (!rx.tx_device_name) return false;
    if (!text::equal_ignoring_ascii_case(*rx.tx_device_name, device_name)) return false;
    if (!rx.tx_channel_name) return false;
    // Only the channel text is trimmed; the device name must match as it stands, ignoring ASCII
    // case.
    return transmit_channel_text_matches(trimmed(*rx.tx_channel_name), label, channel);
}

bool subscription_matches_transmitter(const DiscoveredRxSubscription& subscription,
                                      const RoutingChannel& transmitter) {
    // The same test for a subscription found in discovery, against a transmit row's device name,
    // raw label and number.
    if (!text::equal_ignoring_ascii_case(subscription.tx_device_name, transmitter.device_name)) return false;
    return transmit_channel_text_matches(trimmed(subscription.tx_channel_name), transmitter.label,
                                         transmitter.channel);
}

}  // namespace bemlo_lib::routing
