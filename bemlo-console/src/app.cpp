/*
 * Small helpers around the console's application state: building the first state from the host's
 * interfaces, wrapping it in a named shared mutex, finding a device by its inventory key, and
 * turning a device's Routing service into the endpoint that rename actions talk to.
 * rename_endpoint takes the lock with lock_or_skip; when the lock is skipped it returns nullopt
 * and writes no status.
 */
#include "app.hpp"

#include "bemlo_lib/controller.hpp"

#include <fmt/format.h>

#include <utility>

namespace bemlo_console::app {

namespace {

// The endpoint of the device's first Routing service, when that one lists an address.
std::optional<asio::ip::udp::endpoint> first_routing_endpoint(const lib::discovery::DanteDevice& device) {
    using Tag = lib::discovery::DanteServiceKind::Tag;
    for (const auto& service : device.services) {
        // Only the first Routing service counts: when it lists no addresses, later Routing
        // services are not tried.
        if (service.kind.tag() != Tag::routing) continue;
        if (service.addresses.empty()) return std::nullopt;
        return asio::ip::udp::endpoint(service.addresses.front(), service.port);
    }
    return std::nullopt;
}

}  // namespace

AppState AppState::initial(std::vector<lib::network::HostNetworkInterface> host_interfaces) {
    AppState state;
    // The default primary is picked before the list is moved into the state, while host_interfaces
    // still holds it.
    state.primary_interface = lib::controller::default_primary_interface(host_interfaces);
    state.interfaces = std::move(host_interfaces);
    return state;
}

const lib::discovery::DanteDevice* AppState::device_by_key(std::string_view key) const {
    const auto found = inventory.devices.find(std::string(key));
    return found == inventory.devices.end() ? nullptr : &found->second;
}

SharedAppState share(AppState state) {
    return std::make_shared<SharedMutex>("AppState lock", std::move(state));
}

std::optional<asio::ip::udp::endpoint> rename_endpoint(SharedMutex& state, std::string_view key,
                                                       std::string_view action) {
    auto guard = state.lock_or_skip();
    if (!guard) return std::nullopt;
    const auto* device = (*guard)->device_by_key(key);
    if (device != nullptr) {
        if (auto endpoint = first_routing_endpoint(*device)) return endpoint;
    }
    (*guard)->action_status = fmt::format("ARC endpoint unavailable for {}", action);
    return std::nullopt;
}

// Returns whether the key is in the set afterwards: true when it was added, false when it was
// removed.
bool toggle_key(std::set<std::string>& keys, std::string_view key) {
    const auto found = keys.find(std::string(key));
    if (found != keys.end()) {
        keys.erase(found);
        return false;
    }
    keys.emplace(key);
    return true;
}

}  // namespace bemlo_console::app
