#pragma once
// What discovery makes of the services Dante devices announce over mDNS/DNS-SD: one `DanteService`
// per resolved service, grouped under one `DanteDevice` per physical device, the event-log entry,
// and the pure functions that derive a device's key and names and read TXT properties.

#include "bemlo_lib/devices.hpp"

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bemlo_lib::discovery {

using devices::Device;
using devices::IpAddress;

inline constexpr std::string_view routing_service_type = "_netaudio-arc._udp.local.";
inline constexpr std::string_view monitoring_service_type = "_netaudio-cmc._udp.local.";
inline constexpr std::string_view channel_service_type = "_netaudio-chan._udp.local.";
inline constexpr std::string_view safe_mode_service_type = "_netaudio-safemode._udp.local.";
inline constexpr std::string_view upgrade_mode_service_type = "_netaudio-upgrade._udp.local.";
inline constexpr std::string_view aes67_flow_service_type = "_rtsp._tcp.local.";

// The kind of a service, told by its exact service type. An `other` kind keeps the type it came from.
class DanteServiceKind {
public:
    // Declaration order is part of the contract (JSON form, sorting by tag).
    enum class Tag { routing, monitoring, channel, safe_mode, upgrade_mode, aes67_flow, other };

    DanteServiceKind() = default;  // routing
    // `tag` must not be `other`; use `make_other` for that.
    constexpr DanteServiceKind(Tag tag)
        : tag_(tag) {}  // NOLINT: implicit, so `kind == Tag::channel` reads well
    [[nodiscard]] static DanteServiceKind make_other(std::string text);

    // Exact, case-sensitive match of the whole text (trailing dot included); anything else is `other`.
    [[nodiscard]] static DanteServiceKind from_service_type(std::string_view service_type);

    [[nodiscard]] Tag tag() const { return tag_; }
    // The text an `other` kind holds; empty for every other tag.
    [[nodiscard]] const std::string& other_text() const { return other_; }
    // "Routing", "Monitoring", "Channel", "Safe mode", "Upgrade mode", "AES67 flow" or "Other".
    [[nodiscard]] std::string_view label() const;

    friend bool operator==(const DanteServiceKind&, const DanteServiceKind&) = default;

private:
    Tag tag_ = Tag::routing;
    std::string other_;
};

struct DanteService {
    DanteServiceKind kind;
    std::string service_type;   // with its domain: "_netaudio-arc._udp.local."
    std::string fullname;       // instance, type and domain as resolved
    std::string instance_name;  // fullname without the type suffix and trailing dots
    std::string hostname;       // as resolved, usually ending in ".local."
    std::uint16_t port = 0;
    std::vector<IpAddress> addresses;               // sorted, no duplicates
    std::map<std::string, std::string> properties;  // TXT

    friend bool operator==(const DanteService&, const DanteService&) = default;
};

struct DanteDevice {
    std::string key;  // device_key of its services; also its key in the inventory
    Device device;
    std::vector<DanteService> services;  // ordered by kind label, then fullname

    friend bool operator==(const DanteDevice&, const DanteDevice&) = default;
};

// The mDNS facility's resolved-service record, as the conversion below needs it.
struct ResolvedService {
    struct TxtProperty {
        std::string key;
        std::optional<std::vector<std::uint8_t>> value;  // none: a key without "="
    };
    std::string service_type;
    std::string fullname;
    std::string hostname;
    std::uint16_t port = 0;
    std::vector<IpAddress> addresses;  // any order; IPv6 addresses may carry a scope
    std::vector<TxtProperty> txt;      // as received; a repeated key keeps the later value
};

// Never fails: TXT values that are not UTF-8 become empty texts, every other text (type, full name,
// host name, TXT keys) is made UTF-8 by `mdns_text`, scopes are dropped.
[[nodiscard]] DanteService dante_service_from_resolved(const ResolvedService& resolved);

// A name from the network as UTF-8, each invalid sequence replaced by U+FFFD. Device and channel
// names reach status lines, logs and the console's JSON files, which take only UTF-8; a removal
// announcement goes through it too, so it still finds the service its resolution stored.
[[nodiscard]] std::string mdns_text(std::string_view bytes);

// The identity that groups services into one device: the host name without trailing dots in ASCII
// lower case, else the first address, else the fallback name in ASCII lower case.
[[nodiscard]] std::string device_key(const DanteService& service);

// The device name a service announces: for Channel services the part of the instance name after its
// first "@" (the whole name without one), none for AES67 flows, the instance name otherwise.
[[nodiscard]] std::optional<std::string> service_device_name(const DanteService& service);

// A name for any service: the announced name when not empty, else the host name without ".local."
// and trailing dots, else the instance name.
[[nodiscard]] std::string fallback_device_name(const DanteService& service);

// The first alias (written in lower case) whose property, keys compared ignoring ASCII case, holds a
// non-empty value; the value is returned unchanged.
[[nodiscard]] std::optional<std::string> first_property(const std::map<std::string, std::string>& properties,
                                                        std::span<const std::string_view> aliases);

// A channel count: an unsigned decimal with an optional "+", white space around allowed, at most 256.
[[nodiscard]] std::optional<std::uint16_t> parse_channel_count(std::string_view text);

// TXT aliases of the optional Device fields, in order of preference.
inline constexpr std::string_view model_aliases[] = {"model", "device_model"};
inline constexpr std::string_view manufacturer_aliases[] = {"mf", "manufacturer"};
inline constexpr std::string_view product_version_aliases[] = {"product_version", "prodvers", "version",
                                                               "firmware", "server_vers"};
inline constexpr std::string_view dante_version_aliases[] = {"dante_vers", "server_vers", "router_vers",
                                                             "cmcp_vers", "arcp_vers"};
inline constexpr std::string_view lock_state_aliases[] = {"lock", "locked", "access"};

// Keys that discovery writes into Device::props besides the TXT keys (values are texts; channel
// numbers are decimal without leading zeros).
inline constexpr std::string_view tx_channels_key = "tx_channels";
inline constexpr std::string_view rx_channels_key = "rx_channels";
inline constexpr std::string_view access_locked_key = "access_locked";            // "true" or "false"
[[nodiscard]] std::string tx_channel_name_key(std::uint64_t channel);             // tx_channel_N_name
[[nodiscard]] std::string rx_channel_name_key(std::uint64_t channel);             // rx_channel_N_name
[[nodiscard]] std::string rx_channel_tx_channel_name_key(std::uint64_t channel);  // ..._tx_channel_name
[[nodiscard]] std::string rx_channel_tx_device_name_key(std::uint64_t channel);   // ..._tx_device_name
[[nodiscard]] std::string rx_channel_rx_status_key(std::uint64_t channel);        // ..._rx_status
[[nodiscard]] std::string rx_channel_subscription_status_key(
    std::uint64_t channel);  // ..._subscription_status

// Wall-clock time as whole seconds since the Unix epoch (signed) and a nanosecond part (0 to
// 999,999,999), so times far from the epoch (a DAS server's millisecond count) cannot overflow.
struct SystemTime {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;

    [[nodiscard]] static SystemTime now();
    [[nodiscard]] static SystemTime from_time_point(std::chrono::system_clock::time_point time);
    friend auto operator<=>(const SystemTime&, const SystemTime&) = default;
};

enum class DiscoveryEventKind : std::uint8_t { resolved = 0, removed = 1, warning = 2 };

// "resolved", "removed" or "warning".
[[nodiscard]] std::string_view to_string(DiscoveryEventKind kind);

// One entry of the discovery event log.
struct DiscoveryEvent {
    std::string service_type;
    std::string text;
    std::optional<std::string> device;  // name of the device concerned
    SystemTime timestamp;
    DiscoveryEventKind kind = DiscoveryEventKind::resolved;

    friend bool operator==(const DiscoveryEvent&, const DiscoveryEvent&) = default;
};

}  // namespace bemlo_lib::discovery
