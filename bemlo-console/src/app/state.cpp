/*
 * Implements the `AppState` helpers: building the start record from the host interfaces and
 * keeping `routing_index` in step with `inventory`. It also builds the matrix and node-graph
 * views, looks devices up by key, toggles matrix groups and resolves a rename endpoint under the
 * shared lock. The views read the index only through `checked_routing_index`, so in Debug builds a
 * view built after an unreported inventory edit aborts. Group toggles turn a view position into a
 * group key first, so the collapsed sets hold keys rather than positions that shift when rows
 * change.
 */
#include "app/state.hpp"

#include "bemlo_lib/controller.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace bemlo_console::app {

namespace {

// The endpoint of the device's first Routing service, when that one lists an address.
std::optional<asio::ip::udp::endpoint> first_routing_endpoint(const lib::discovery::DanteDevice& device) {
    using Tag = lib::discovery::DanteServiceKind::Tag;
    // Only the first Routing service is tried. If it lists no address the result is none, even
    // when a later Routing service has one.
    for (const auto& service : device.services) {
        if (service.kind.tag() != Tag::routing) continue;
        if (service.addresses.empty()) return std::nullopt;
        return asio::ip::udp::endpoint(service.addresses.front(), service.port);
    }
    return std::nullopt;
}

enum class Axis { receiver, transmitter };

// The key of the group at `index` on one axis of the matrix the record shows now.
std::expected<std::string, std::string> group_key(const AppState& state, Axis axis, std::size_t index) {
    // The index is resolved against the view under the current filters and collapsed groups. The
    // same index can name a different group once either of them changes.
    const auto view = routing_matrix_view_of(state);
    const auto& groups = axis == Axis::receiver ? view.receiver_groups : view.transmitter_groups;
    if (index >= groups.size()) {
        // Counted from one for the user; wide enough that the largest index cannot wrap to 0.
        const auto number = static_cast<unsigned __int128>(index) + 1;
        return std::unexpected(
            fmt::format("Unknown {} group {}", axis == Axis::receiver ? "receiver" : "transmitter", number));
    }
    return groups[index].key;
}

}  // namespace

AppState AppState::initial(std::vector<lib::network::HostNetworkInterface> host_interfaces) {
    AppState state;
    // The default primary is chosen before the vector is moved into the record.
    state.primary_interface = lib::controller::default_primary_interface(host_interfaces);
    state.interfaces = std::move(host_interfaces);
    return state;
}

void AppState::inventory_changed() {
    // The index is rebuilt and the generation bumped in one call under the caller's lock, so a
    // reader never sees a new generation with an old index.
    routing_index = logic::RoutingIndex::build(inventory);
    ++inventory_generation;
}

const std::shared_ptr<const logic::RoutingIndex>& AppState::checked_routing_index() const {
#ifndef NDEBUG
    // The check compares fingerprints of the index and of the live inventory, and it is compiled
    // only without `NDEBUG`.
    if (routing_index->fingerprint() != logic::RoutingIndex::fingerprint_of(inventory)) {
        std::fputs("AppState: routing_index no longer describes inventory: a writer of inventory did not "
                   "call inventory_changed()\n",
                   stderr);
        std::abort();
    }
#endif
    return routing_index;
}

logic::RoutingMatrixView routing_matrix_view_of(const AppState& state) {
    return logic::routing_matrix_view(state.checked_routing_index(), state.staged_subscriptions,
                                      state.receiver_filter, state.transmitter_filter, state.channel_names,
                                      state.collapsed_receiver_groups, state.collapsed_transmitter_groups);
}

logic::NodeGraph node_graph_view_of(const AppState& state) {
    return logic::node_graph_view(*state.checked_routing_index(), state.staged_subscriptions,
                                  state.channel_names, state.node_positions);
}

const lib::discovery::DanteDevice* AppState::device_by_key(std::string_view key) const {
    // A `std::string` key is built for the lookup; the match is exact, letter case included.
    const auto found = inventory.devices.find(std::string(key));
    return found == inventory.devices.end() ? nullptr : &found->second;
}

std::expected<void, std::string> AppState::toggle_receiver_group_index(std::size_t index) {
    const auto key = group_key(*this, Axis::receiver, index);
    if (!key) return std::unexpected(key.error());
    toggle_key(collapsed_receiver_groups, *key);
    matrix_row_offset = 0;
    return {};
}

std::expected<void, std::string> AppState::toggle_transmitter_group_index(std::size_t index) {
    const auto key = group_key(*this, Axis::transmitter, index);
    if (!key) return std::unexpected(key.error());
    toggle_key(collapsed_transmitter_groups, *key);
    matrix_column_offset = 0;
    return {};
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

bool toggle_key(std::set<std::string>& keys, std::string_view key) {
    const auto found = keys.find(std::string(key));
    if (found != keys.end()) {
        keys.erase(found);
        return false;
    }
    // Reached only when the key was absent, so the set never holds duplicates.
    keys.emplace(key);
    return true;
}

}  // namespace bemlo_console::app
