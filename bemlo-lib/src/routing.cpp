/*
 * Resolves a device name and channel name from the discovery inventory into a route: an AES67 flow
 * (destination endpoint, sample rate, channel count, frames per packet, payload type and sample
 * encoding) or a Dante transmit channel. Names are compared trimmed and ignoring ASCII case, and
 * each parameter comes from the first of several property spellings whose value parses, with a
 * fixed default when none does. A Dante route prefers a matching channel service and its unicast
 * address; when no service is chosen it falls back to the device's first routing service on the
 * flows control port. diagnose_unresolved_tx_subscription formats, as one line of text, the device
 * names, channel labels and service instances the inventory holds, for when resolution fails.
 */
#include "bemlo_lib/routing.hpp"

#include "bemlo_lib/number.hpp"
#include "bemlo_lib/projection.hpp"
#include "bemlo_lib/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace bemlo_lib::routing {

namespace {

using discovery::DanteService;
using Tag = discovery::DanteServiceKind::Tag;

// Port used for the fallback route through a routing service, in place of that service's own port.
constexpr std::uint16_t flows_control_port = 4455;

using text::equal_ignoring_ascii_case;

// A number read strictly: as stored, one optional "+" and digits only, within the range of `T`.
template <class T>
std::optional<T> parse_strict(std::string_view text) {
    const auto value = number::parse_unsigned<T>(text);
    if (!value) return std::nullopt;
    return *value;
}

// Looks up one key exactly as written; the pointer stays valid only as long as the map entry.
const std::string* property(const PropertyMap& properties, std::string_view key) {
    const auto it = properties.find(std::string(key));
    return it == properties.end() ? nullptr : &it->second;
}

// The first of `keys` whose value passes a strict parse.
template <class T>
std::optional<T> first_strict(const PropertyMap& properties, std::span<const std::string_view> keys) {
    // Keys are tried in the given order, and a value that fails to parse moves on to the next key
    // rather than ending the search. Example: with "rtp_port" = "x" and "port" = "5004", the port
    // keys give 5004.
    for (const auto key : keys) {
        if (const auto* value = property(properties, key))
            if (const auto parsed = parse_strict<T>(*value)) return parsed;
    }
    return std::nullopt;
}

// Any text asio does not read as IPv4, IPv6 text included, gives nullopt.
std::optional<asio::ip::address_v4> dotted_quad(std::string_view text) {
    asio::error_code error;
    const auto address = asio::ip::make_address_v4(std::string(text), error);
    if (error) return std::nullopt;
    return address;
}

bool is_multicast(const asio::ip::address_v4& address) {
    const auto first = address.to_bytes()[0];
    return first >= 224 && first <= 239;
}

// An address a unicast flow can be requested from: IPv4, not loopback, not multicast.
std::optional<asio::ip::address_v4> first_unicast_v4(const DanteService& service) {
    // Addresses are tried in the service's order; IPv6, 127.x.x.x and multicast addresses are
    // skipped.
    for (const auto& address : service.addresses) {
        if (!address.is_v4()) continue;
        const auto v4 = address.to_v4();
        if (v4.to_bytes()[0] != 127 && !is_multicast(v4)) return v4;
    }
    return std::nullopt;
}

// The first rate key whose value parses as a rate wins, in the kHz or the plain Hz form; 48000
// when none does.
std::uint32_t route_sample_rate(const PropertyMap& properties) {
    for (const auto& value : property_values(properties, ROUTE_RATE_KEYS))
        if (const auto rate = parse_sample_rate(value)) return *rate;
    return 48000;
}

// True when any label key's value equals wanted, ignoring ASCII case; the value is not trimmed.
bool label_matches(const DanteService& service, std::string_view wanted) {
    for (const auto key : ROUTE_LABEL_KEYS) {
        if (const auto* value = property(service.properties, key);
            value != nullptr && equal_ignoring_ascii_case(*value, wanted))
            return true;
    }
    return false;
}

// Pointers into device.services, so they are valid only while the device's services are unchanged.
std::vector<const DanteService*> services_of(const DanteDevice& device, Tag tag) {
    std::vector<const DanteService*> found;
    for (const auto& service : device.services)
        if (service.kind.tag() == tag) found.push_back(&service);
    return found;
}

const DanteService* choose_flow(const std::vector<const DanteService*>& flows,
                                std::string_view channel_name) {
    const auto wanted = text::trim(channel_name);
    // A blank name matches no flow by name.
    if (!wanted.empty()) {
        for (const auto* flow : flows)
            if (equal_ignoring_ascii_case(flow->instance_name, wanted) || label_matches(*flow, wanted))
                return flow;
    }
    // Falls back to the sole flow; with several flows and no match, or with none, nothing is
    // chosen.
    return flows.size() == 1 ? flows.front() : nullptr;
}

std::optional<asio::ip::address_v4> flow_address(const DanteService& flow) {
    // Address properties are tried first, in this key order; a value that does not parse as IPv4
    // is passed over.
    static constexpr std::string_view keys[] = {"multicast_address", "multicast_addr", "multicast_ip",
                                                "address",           "addr",           "rtp_address",
                                                "session_address"};
    for (const auto key : keys) {
        if (const auto* value = property(flow.properties, key))
            if (const auto address = dotted_quad(*value)) return address;
    }
    // Then the first multicast IPv4 address of the service itself; a unicast address is never
    // taken here.
    for (const auto& address : flow.addresses)
        if (address.is_v4() && is_multicast(address.to_v4())) return address.to_v4();
    return std::nullopt;
}

// The first encoding key holding L16 or L24 (trimmed, any case) decides, other values are skipped,
// and with no decision the flow counts as L24.
bool flow_is_l24(const PropertyMap& properties) {
    for (const auto key : ROUTE_ENCODING_KEYS) {
        const auto* value = property(properties, key);
        if (value == nullptr) continue;
        std::string upper(text::trim(*value));
        for (auto& c : upper)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (upper == "L16") return false;
        if (upper == "L24") return true;
    }
    return true;
}

const DanteService* choose_channel_service(const std::vector<const DanteService*>& candidates,
                                           std::string_view channel_name,
                                           std::optional<std::uint16_t> number) {
    // Matches, checked per candidate in order: the part of the instance name before '@', a label
    // property, or the whole instance name.
    const auto wanted = text::trim(channel_name);
    if (!wanted.empty()) {
        for (const auto* candidate : candidates) {
            const std::string_view instance = candidate->instance_name;
            const auto at = instance.find('@');
            if ((at != std::string_view::npos && equal_ignoring_ascii_case(instance.substr(0, at), wanted)) ||
                label_matches(*candidate, wanted) || equal_ignoring_ascii_case(instance, wanted))
                return candidate;
        }
    }
    // Only without a name match: the candidate whose channel id equals the number found from the
    // transmit channel label.
    if (number) {
        for (const auto* candidate : candidates)
            if (channel_service_id(candidate->properties) == number) return candidate;
    }
    // Falls back to the sole candidate, as choose_flow does.
    return candidates.size() == 1 ? candidates.front() : nullptr;
}

audio::dante::DanteBitDepth route_bit_depth(const PropertyMap& properties) {
    // Only 16 and 32 are recognized; any other value, a missing value or one that fails to parse
    // gives 24-bit.
    const auto bits = first_strict<std::uint8_t>(properties, ROUTE_BIT_DEPTH_KEYS);
    if (bits == 16) return audio::dante::DanteBitDepth::b16;
    if (bits == 32) return audio::dante::DanteBitDepth::b32;
    return audio::dante::DanteBitDepth::b24;
}

std::uint16_t route_frames_per_packet(const PropertyMap& properties) {
    // Only the text before the first comma is read, so "48,96" gives 48; a parsed value below 2 is
    // raised to 2, and with no parse the default is 48.
    for (const std::string_view key : {"fpp", "frames_per_packet"}) {
        const auto* value = property(properties, key);
        if (value == nullptr) continue;
        const std::string_view text = *value;
        if (const auto frames =
                parse_strict<std::uint16_t>(text::trim(text.substr(0, text.find(',')))))
            return std::max<std::uint16_t>(*frames, 2);
    }
    return 48;
}

std::string quoted_list(const std::vector<std::string>& entries) {
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i != 0) out += ", ";
        out += '"';
        for (const char c : entries[i]) {
            const auto byte = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c == '\t') {
                out += "\\t";
            } else if (byte < 0x20 || byte == 0x7F) {
                out += fmt::format("\\u{{{:x}}}", byte);
            } else {
                out += c;
            }
        }
        out += '"';
    }
    return out + "]";
}

}  // namespace

// A device matches on its name, its inventory key or any service's instance name, ignoring ASCII
// case; the first match in inventory order wins, and a blank name matches nothing.
const DanteDevice* find_device_by_name(const DeviceInventory& inventory, std::string_view name) {
    const auto wanted = text::trim(name);
    if (wanted.empty()) return nullptr;
    for (const auto& [key, device] : inventory.devices) {
        if (equal_ignoring_ascii_case(device.device.name, wanted) || equal_ignoring_ascii_case(key, wanted))
            return &device;
        for (const auto& service : device.services)
            if (equal_ignoring_ascii_case(service.instance_name, wanted)) return &device;
    }
    return nullptr;
}

// The first transmit channel whose projected label equals the trimmed label, ignoring ASCII case.
std::optional<std::uint16_t> tx_channel_number_for_label(const DanteDevice& device, std::string_view label) {
    const auto wanted = text::trim(label);
    if (wanted.empty()) return std::nullopt;
    for (const auto channel : projection::device_transmit_channels(device))
        if (equal_ignoring_ascii_case(projection::transmit_channel_label(device, channel), wanted))
            return channel;
    return std::nullopt;
}

// The first id key that parses strictly; an id of 0 reads as no id, so callers never see 0.
std::optional<std::uint16_t> channel_service_id(const PropertyMap& properties) {
    static constexpr std::string_view keys[] = {"id", "channel", "channel_id"};
    const auto id = first_strict<std::uint16_t>(properties, keys);
    if (id == 0) return std::nullopt;
    return id;
}

// Raw values of the present keys in key order, with neither trimming nor parsing.
std::vector<std::string> property_values(const PropertyMap& properties,
                                         std::span<const std::string_view> keys) {
    std::vector<std::string> values;
    for (const auto key : keys)
        if (const auto* value = property(properties, key)) values.push_back(*value);
    return values;
}

// Accepts a plain integer in Hz or a decimal followed by "khz" in any case. Example: " 44.1 kHz "
// lowers and trims to "44.1 khz", 44.1 times 1000 rounds to 44100.
std::optional<std::uint32_t> parse_sample_rate(std::string_view text) {
    const std::string lowered = text::ascii_lower(text::trim(text));
    if (lowered.empty()) return std::nullopt;
    if (lowered.size() > 2 && lowered.ends_with("khz")) {
        std::string_view khz_text = text::trim(std::string_view(lowered).substr(0, lowered.size() - 3));
        // A leading '+' is removed since from_chars rejects it; "+-" is left in place, so it still
        // fails to parse instead of turning negative.
        if (khz_text.starts_with('+') && !khz_text.starts_with("+-")) khz_text.remove_prefix(1);
        float khz = 0;
        const auto [end, error] = std::from_chars(khz_text.data(), khz_text.data() + khz_text.size(), khz);
        if (khz_text.empty() || error != std::errc{} || end != khz_text.data() + khz_text.size())
            return std::nullopt;
        const float hz = std::round(khz * 1000.0f);
        // A zero, negative or NaN kHz value gives a rate of 0, not nullopt; values past 32 bits
        // saturate.
        if (std::isnan(hz) || hz <= 0.0f) return 0u;
        if (hz >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
        return static_cast<std::uint32_t>(hz);
    }
    // Without the suffix the rate is a strict integer parse, so "48000.0" gives nullopt.
    return parse_strict<std::uint32_t>(lowered);
}

// Unlike find_device_by_name, the device name is not trimmed and is compared only with device
// names.
std::optional<Aes67Route> resolve_aes67_route(const DeviceInventory& inventory, std::string_view device_name,
                                              std::string_view channel_name) {
    const DanteDevice* device = nullptr;
    for (const auto& [key, candidate] : inventory.devices) {
        if (equal_ignoring_ascii_case(candidate.device.name, device_name)) {
            device = &candidate;
            break;
        }
    }
    if (device == nullptr) return std::nullopt;
    const auto* flow = choose_flow(services_of(*device, Tag::aes67_flow), channel_name);
    if (flow == nullptr) return std::nullopt;
    const auto address = flow_address(*flow);
    if (!address) return std::nullopt;

    const auto& props = flow->properties;
    static constexpr std::string_view port_keys[] = {"rtp_port", "audio_port", "port"};
    static constexpr std::string_view payload_keys[] = {"payload_type", "payload", "pt"};
    static constexpr std::string_view channel_keys[] = {"channels", "channel_count", "ch"};
    static constexpr std::string_view frames_keys[] = {"frames_per_packet", "packet_frames"};
    Aes67Route route;
    route.device_name = device->device.name;
    route.channel_name = std::string(channel_name);
    route.flow_name = flow->instance_name;
    // Port: the first port key that parses, else the flow service's advertised port.
    route.destination =
        asio::ip::udp::endpoint(*address, first_strict<std::uint16_t>(props, port_keys).value_or(flow->port));
    route.sample_rate = route_sample_rate(props);
    // Defaults when no key parses: 1 channel, 48 frames per packet, payload type 96.
    route.channels = first_strict<std::uint16_t>(props, channel_keys).value_or(1);
    route.frames_per_packet = first_strict<std::uint16_t>(props, frames_keys).value_or(48);
    route.payload_type = first_strict<std::uint8_t>(props, payload_keys).value_or(96);
    route.l24 = flow_is_l24(props);
    // multicast_group is set only for a multicast destination; a unicast flow address leaves it
    // unset.
    if (is_multicast(*address)) route.multicast_group = *address;
    return route;
}

std::optional<DanteTxChannelRoute> resolve_dante_tx_channel(const DeviceInventory& inventory,
                                                            std::string_view device_name,
                                                            std::string_view channel_name) {
    const DanteDevice* device = find_device_by_name(inventory, device_name);
    if (device == nullptr) return std::nullopt;
    // Serves both to choose a channel service and as the channel number when that service carries
    // no id.
    const auto number = tx_channel_number_for_label(*device, channel_name);
    const auto* chosen = choose_channel_service(services_of(*device, Tag::channel), channel_name, number);

    DanteTxChannelRoute route;
    route.device_name = device->device.name;
    route.channel_name = std::string(channel_name);
    if (chosen != nullptr) {
        const auto address = first_unicast_v4(*chosen);
        // A chosen service without a unicast IPv4 address fails the whole resolution instead of
        // falling back to the routing service.
        if (!address) return std::nullopt;
        const auto& props = chosen->properties;
        static constexpr std::string_view channel_keys[] = {"nchan", "channels", "channel_count"};
        const auto id = channel_service_id(props);
        // The service's own id wins over the label's number, and the result is at least 1.
        // Example: no id and no label match give channel 1.
        route.tx_channel_number = std::max<std::uint16_t>(id ? *id : number.value_or(1), 1);
        route.address = asio::ip::udp::endpoint(*address, chosen->port);
        route.sample_rate = route_sample_rate(props);
        route.bit_depth = route_bit_depth(props);
        route.frames_per_packet = route_frames_per_packet(props);
        // Channel count defaults to 1 and is raised to 1 when a key holds 0.
        route.channels =
            std::max<std::uint16_t>(first_strict<std::uint16_t>(props, channel_keys).value_or(1), 1);
        return route;
    }
    // Without a chosen channel service the route goes through the first routing service, with two
    // channels and no rate, bit depth or frame count read from properties.
    const auto routing = services_of(*device, Tag::routing);
    if (routing.empty()) return std::nullopt;
    const auto address = first_unicast_v4(*routing.front());
    if (!address) return std::nullopt;
    route.address = asio::ip::udp::endpoint(*address, flows_control_port);
    // A missing or zero number becomes channel 1.
    route.tx_channel_number = number.value_or(0) != 0 ? *number : 1;
    route.channels = 2;
    return route;
}

std::string diagnose_unresolved_tx_subscription(const DeviceInventory& inventory,
                                                std::string_view device_name, std::string_view channel_name) {
    const DanteDevice* device = find_device_by_name(inventory, device_name);
    if (device == nullptr) {
        std::vector<std::string> known;
        // Lists every inventory device name when the device is not found.
        for (const auto& [key, d] : inventory.devices) known.push_back(d.device.name);
        return fmt::format("device '{}' not in discovery inventory; known={}", device_name,
                           quoted_list(known));
    }
    std::vector<std::string> labels, instances;
    for (const auto channel : projection::device_transmit_channels(*device))
        labels.push_back(projection::transmit_channel_label(*device, channel));
    const auto channels = services_of(*device, Tag::channel);
    for (const auto* service : channels) instances.push_back(service->instance_name);
    // Both counts and lists come from the same lookups that resolve_dante_tx_channel makes, so the
    // line shows what resolution saw.
    return fmt::format(
        "device='{}' channel_services={} routing_services={} tx_labels={} channel_instances={} wanted='{}'",
        device->device.name, channels.size(), services_of(*device, Tag::routing).size(), quoted_list(labels),
        quoted_list(instances), channel_name);
}

}  // namespace bemlo_lib::routing
