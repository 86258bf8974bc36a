#pragma once
// The console's choice of host interfaces for discovery: the default selection, the status texts of a
// selection, starting discovery on the selected addresses, and the device filter of its exports. Plain
// functions; the console keeps the selections and the running handle. A selection is an interface
// label, "{name} ({address})", matched ignoring ASCII case; "-" selects nothing.

#include "bemlo_lib/discovery/inventory.hpp"
#include "bemlo_lib/discovery/runtime.hpp"
#include "bemlo_lib/network.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bemlo_lib::controller {

using network::HostNetworkInterface;

inline constexpr std::string_view no_interface = "-";

// The service types the console browses, in order.
[[nodiscard]] std::vector<std::string> console_service_types();

// The label of the preferred interface (routable IPv4, routable IPv6, link-local IPv4, link-local
// IPv6; then the smallest label), or "-" for an empty list.
[[nodiscard]] std::string default_primary_interface(std::span<const HostNetworkInterface> interfaces);

// "Off" for "-", "Up {}" when an interface has that label, else "Missing {}".
[[nodiscard]] std::string interface_state_label(std::string_view selection,
                                                std::span<const HostNetworkInterface> interfaces);

// The state labels of the selections that are not "-", primary first, joined by ", "; "no host
// interface selected" when both are "-".
[[nodiscard]] std::string discovery_interface_status(std::string_view primary, std::string_view secondary,
                                                     std::span<const HostNetworkInterface> interfaces);

// The addresses of the first interfaces matching each selection, without repeats (0, 1 or 2).
[[nodiscard]] std::vector<devices::IpAddress> selected_interface_addresses(
    std::string_view primary, std::string_view secondary, std::span<const HostNetworkInterface> interfaces);

// Starts discovery of the console's service types on the selected addresses. Returns the handle (none
// when nothing is selected or the start failed) and the status text the console shows: "Discovery
// inactive: {}", "Discovery unavailable: {}" or "Discovery active: {}".
[[nodiscard]] std::pair<std::optional<discovery::DiscoveryHandle>, std::string> start_selected_discovery(
    std::string_view primary, std::string_view secondary, std::span<const HostNetworkInterface> interfaces,
    discovery::DiscoveryOptions options = {});

// The devices, in key order, whose name or model contains the filter (ASCII case ignored) or one of
// whose addresses contains it in text form; every device for an empty filter.
[[nodiscard]] std::vector<const discovery::DanteDevice*> device_info_visible_devices(
    const discovery::DeviceInventory& inventory, std::string_view filter);

}  // namespace bemlo_lib::controller
