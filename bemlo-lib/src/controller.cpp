/*
 * Picks host network interfaces for device discovery, reports their state, starts discovery on
 * them, and filters the discovered device inventory by text. Interface selections are labels
 * compared with HostNetworkInterface::label() ignoring ASCII case, and the no_interface value
 * marks a slot as off. start_selected_discovery ties the other helpers together: it collects the
 * addresses of the selected interfaces and builds the status text. It starts discovery for the
 * console's service types only when at least one address was found.
 */
#include "bemlo_lib/controller.hpp"

#include "bemlo_lib/discovery/records.hpp"

#include "bemlo_lib/text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <tuple>

namespace bemlo_lib::controller {

namespace {

// Routable before link-local, IPv4 before IPv6.
int preference_rank(const devices::IpAddress& address) {
    if (address.is_v4())
        return address.to_v4().to_bytes()[0] == 169 && address.to_v4().to_bytes()[1] == 254 ? 2 : 0;
    return address.to_v6().is_link_local() ? 3 : 1;
}

// Returns the first match in list order, or null when no label matches.
const HostNetworkInterface* find_selected(std::string_view selection,
                                          std::span<const HostNetworkInterface> interfaces) {
    for (const auto& interface : interfaces)
        if (text::equal_ignoring_ascii_case(interface.label(), selection)) return &interface;
    return nullptr;
}

// The needle must already be lowercase, and an empty one matches every device. Name and model are
// lowercased before the search, while addresses are searched in their to_string form as is.
bool device_matches(const discovery::DanteDevice& entry, std::string_view needle) {
    const auto& device = entry.device;
    if (needle.empty() || text::ascii_lower(device.name).find(needle) != std::string::npos) return true;
    if (device.model && text::ascii_lower(*device.model).find(needle) != std::string::npos) return true;
    return std::any_of(device.addresses.begin(), device.addresses.end(), [&](const auto& address) {
        return address.to_string().find(needle) != std::string::npos;
    });
}

}  // namespace

std::vector<std::string> console_service_types() {
    using namespace discovery;
    // Always these six types in this order, so every start asks for the same set.
    return {std::string(routing_service_type),      std::string(monitoring_service_type),
            std::string(channel_service_type),      std::string(safe_mode_service_type),
            std::string(upgrade_mode_service_type), std::string(aes67_flow_service_type)};
}

std::string default_primary_interface(std::span<const HostNetworkInterface> interfaces) {
    const HostNetworkInterface* best = nullptr;
    std::tuple<int, std::string> best_key;
    for (const auto& interface : interfaces) {
        std::tuple<int, std::string> key{preference_rank(interface.address), interface.label()};
        // Strictly smaller only, so the first of equal labels wins.
        if (best == nullptr || key < best_key) {
            best = &interface;
            best_key = std::move(key);
        }
    }
    // An empty list yields no_interface, which the other helpers treat as off.
    return best == nullptr ? std::string(no_interface) : std::get<1>(best_key);
}

std::string interface_state_label(std::string_view selection,
                                  std::span<const HostNetworkInterface> interfaces) {
    if (selection == no_interface) return "Off";
    // The label repeats the selection as given, not the interface's own spelling: "ETH0" matching
    // eth0 gives "Up ETH0".
    if (find_selected(selection, interfaces) != nullptr) return fmt::format("Up {}", selection);
    return fmt::format("Missing {}", selection);
}

std::string discovery_interface_status(std::string_view primary, std::string_view secondary,
                                       std::span<const HostNetworkInterface> interfaces) {
    // Off slots are left out: eth0 present and wlan0 absent give "Up eth0, Missing wlan0", and
    // eth0 with no secondary gives "Up eth0".
    if (primary == no_interface && secondary == no_interface) return "no host interface selected";
    std::vector<std::string> parts;
    for (const auto selection : {primary, secondary})
        if (selection != no_interface) parts.push_back(interface_state_label(selection, interfaces));
    return fmt::format("{}", fmt::join(parts, ", "));
}

std::vector<devices::IpAddress> selected_interface_addresses(
    std::string_view primary, std::string_view secondary, std::span<const HostNetworkInterface> interfaces) {
    std::vector<devices::IpAddress> addresses;
    // "-" is no label, so it selects nothing without a special case.
    if (const auto* first = find_selected(primary, interfaces)) addresses.push_back(first->address);
    // When both selections resolve to interfaces with the same address, that address is kept once,
    // after the primary's.
    if (const auto* second = find_selected(secondary, interfaces))
        if (std::find(addresses.begin(), addresses.end(), second->address) == addresses.end())
            addresses.push_back(second->address);
    return addresses;
}

std::pair<std::optional<discovery::DiscoveryHandle>, std::string> start_selected_discovery(
    std::string_view primary, std::string_view secondary, std::span<const HostNetworkInterface> interfaces,
    discovery::DiscoveryOptions options) {
    const auto addresses = selected_interface_addresses(primary, secondary, interfaces);
    const auto status = discovery_interface_status(primary, secondary, interfaces);
    // With no addresses, discovery is not started; the status text still says which selections are
    // missing or off.
    if (addresses.empty()) return {std::nullopt, fmt::format("Discovery inactive: {}", status)};
    auto handle = discovery::DiscoveryHandle::start_with_service_types_on_interfaces(
        console_service_types(), addresses, std::move(options));
    // A failed start reports the error text instead of the interface status.
    if (!handle) return {std::nullopt, fmt::format("Discovery unavailable: {}", handle.error().to_string())};
    return {std::move(*handle), fmt::format("Discovery active: {}", status)};
}

std::vector<const discovery::DanteDevice*> device_info_visible_devices(
    const discovery::DeviceInventory& inventory, std::string_view filter) {
    const auto needle = text::ascii_lower(filter);
    std::vector<const discovery::DanteDevice*> visible;
    // The pointers point into inventory.devices and stay valid only while that container lives
    // unchanged; their order follows its iteration.
    for (const auto& [key, device] : inventory.devices)
        if (device_matches(device, needle)) visible.push_back(&device);
    return visible;
}

}  // namespace bemlo_lib::controller
