/*
 * Turns resolved mDNS services into DanteService records and derives device identity from them.
 * Text is made valid UTF-8, the instance name is cut from the fullname, IPv6 scopes are cleared,
 * and addresses are sorted without duplicates. The kind comes from the service type. device_key,
 * service_device_name and fallback_device_name choose a device's key and display name.
 * first_property looks up TXT values by alias case-insensitively, and the channel key helpers
 * build the "{dir}_channel_{n}_{field}" names whose numbers the inventory prunes by. SystemTime
 * splits a clock reading into whole seconds and nanoseconds.
 */
#include "bemlo_lib/discovery/records.hpp"

#include "bemlo_lib/number.hpp"
#include "bemlo_lib/text.hpp"

#include <algorithm>
#include <utility>

namespace bemlo_lib::discovery {

namespace {

std::string_view without_trailing_dots(std::string_view text) {
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    return text;
}

// The scope id is set to 0, so stored addresses carry no interface scope.
IpAddress without_scope(IpAddress address) {
    if (!address.is_v6()) return address;
    auto v6 = address.to_v6();
    v6.scope_id(0);
    return IpAddress(v6);
}

// ("rx", 3, "name") gives "rx_channel_3_name".
std::string channel_key(std::string_view direction, std::uint64_t channel, std::string_view field) {
    std::string key(direction);
    key += "_channel_";
    key += std::to_string(channel);
    key += '_';
    key += field;
    return key;
}

}  // namespace

DanteServiceKind DanteServiceKind::make_other(std::string text) {
    DanteServiceKind kind(Tag::other);
    kind.other_ = std::move(text);
    return kind;
}

// An unrecognised type becomes Other and keeps the type text.
DanteServiceKind DanteServiceKind::from_service_type(std::string_view service_type) {
    if (service_type == routing_service_type) return Tag::routing;
    if (service_type == monitoring_service_type) return Tag::monitoring;
    if (service_type == channel_service_type) return Tag::channel;
    if (service_type == safe_mode_service_type) return Tag::safe_mode;
    if (service_type == upgrade_mode_service_type) return Tag::upgrade_mode;
    if (service_type == aes67_flow_service_type) return Tag::aes67_flow;
    return make_other(std::string(service_type));
}

// These labels also order services within a device.
std::string_view DanteServiceKind::label() const {
    switch (tag_) {
        case Tag::routing: return "Routing";
        case Tag::monitoring: return "Monitoring";
        case Tag::channel: return "Channel";
        case Tag::safe_mode: return "Safe mode";
        case Tag::upgrade_mode: return "Upgrade mode";
        case Tag::aes67_flow: return "AES67 flow";
        case Tag::other: return "Other";
    }
    return "Other";
}

DanteService dante_service_from_resolved(const ResolvedService& resolved) {
    DanteService service;
    service.service_type = mdns_text(resolved.service_type);
    service.fullname = mdns_text(resolved.fullname);
    service.hostname = mdns_text(resolved.hostname);
    service.port = resolved.port;

    // Fullname "A._x._udp.local." with type "_x._udp.local." leaves "A.", then "A". A fullname
    // without that suffix keeps everything but its trailing dots.
    std::string_view instance = service.fullname;
    if (instance.ends_with(service.service_type)) instance.remove_suffix(service.service_type.size());
    service.instance_name = std::string(without_trailing_dots(instance));

    service.addresses.reserve(resolved.addresses.size());
    for (const auto& address : resolved.addresses) service.addresses.push_back(without_scope(address));
    devices::sort_unique_addresses(service.addresses);

    service.kind = DanteServiceKind::from_service_type(service.service_type);

    for (const auto& property : resolved.txt) {
        std::string value;
        // An absent value and a value that is not valid UTF-8 both become empty. A later key that
        // is equal after conversion overwrites an earlier one.
        if (property.value) value.assign(property.value->begin(), property.value->end());
        if (!text::is_valid_utf8(value)) value.clear();
        service.properties.insert_or_assign(mdns_text(property.key), std::move(value));
    }
    return service;
}

std::string mdns_text(std::string_view bytes) {
    if (text::is_valid_utf8(bytes)) return std::string(bytes);
    // Bytes that are not valid UTF-8 are converted lossily rather than rejected.
    return text::utf8_lossy({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// The key is the lowercased hostname without trailing dots. Without a hostname it is the first,
// lowest-sorted address, and without either it is the lowercased fallback name.
std::string device_key(const DanteService& service) {
    const auto host = without_trailing_dots(service.hostname);
    if (!host.empty()) return text::ascii_lower(host);
    if (!service.addresses.empty()) return service.addresses.front().to_string();
    return text::ascii_lower(fallback_device_name(service));
}

// A channel service names its device after the '@': "Mic 1@Box" gives "Box", and text without '@'
// is taken whole. An AES67 flow names no device.
std::optional<std::string> service_device_name(const DanteService& service) {
    switch (service.kind.tag()) {
        case DanteServiceKind::Tag::channel: {
            const auto at = service.instance_name.find('@');
            if (at == std::string::npos) return service.instance_name;
            return service.instance_name.substr(at + 1);
        }
        case DanteServiceKind::Tag::aes67_flow: return std::nullopt;
        default: return service.instance_name;
    }
}

std::string fallback_device_name(const DanteService& service) {
    if (auto announced = service_device_name(service); announced && !announced->empty()) return *announced;
    std::string_view host = service.hostname;
    while (host.ends_with(".local.")) host.remove_suffix(std::string_view(".local.").size());
    host = without_trailing_dots(host);
    if (!host.empty()) return std::string(host);
    return service.instance_name;
}

std::optional<std::string> first_property(const std::map<std::string, std::string>& properties,
                                          std::span<const std::string_view> aliases) {
    // Keys that differ only in case: the later one in byte order wins, so insert_or_assign in order.
    std::map<std::string, const std::string*, std::less<>> lowered;
    for (const auto& [key, value] : properties) lowered.insert_or_assign(text::ascii_lower(key), &value);
    for (auto alias : aliases) {
        const auto found = lowered.find(alias);
        // Aliases are tried in the given order. An empty value is skipped, so a later alias can
        // still supply the field.
        if (found != lowered.end() && !found->second->empty()) return *found->second;
    }
    return std::nullopt;
}

std::optional<std::uint16_t> parse_channel_count(std::string_view text) {
    // Surrounding space is trimmed, and values from 0 to 256 are accepted.
    const auto count = number::parse_unsigned<std::uint16_t>(text::trim(text));
    if (!count || *count > 256) return std::nullopt;
    return *count;
}

std::string tx_channel_name_key(std::uint64_t channel) { return channel_key("tx", channel, "name"); }
std::string rx_channel_name_key(std::uint64_t channel) { return channel_key("rx", channel, "name"); }
std::string rx_channel_tx_channel_name_key(std::uint64_t channel) {
    return channel_key("rx", channel, "tx_channel_name");
}
std::string rx_channel_tx_device_name_key(std::uint64_t channel) {
    return channel_key("rx", channel, "tx_device_name");
}
std::string rx_channel_rx_status_key(std::uint64_t channel) {
    return channel_key("rx", channel, "rx_status");
}
std::string rx_channel_subscription_status_key(std::uint64_t channel) {
    return channel_key("rx", channel, "subscription_status");
}

SystemTime SystemTime::now() { return from_time_point(std::chrono::system_clock::now()); }

SystemTime SystemTime::from_time_point(std::chrono::system_clock::time_point time) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
    // floor, so a time before the epoch still has a nanosecond part from 0 up
    const auto whole = std::chrono::floor<std::chrono::seconds>(since_epoch);
    // For 1.5 s before the epoch, floor gives seconds -2 and a nanosecond part of 500000000.
    return SystemTime{whole.count(), static_cast<std::uint32_t>((since_epoch - whole).count())};
}

std::string_view to_string(DiscoveryEventKind kind) {
    switch (kind) {
        case DiscoveryEventKind::resolved: return "resolved";
        case DiscoveryEventKind::removed: return "removed";
        case DiscoveryEventKind::warning: return "warning";
    }
    // Reached only for a value outside the named kinds.
    return "warning";
}

}  // namespace bemlo_lib::discovery
