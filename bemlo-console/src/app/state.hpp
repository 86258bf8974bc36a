#pragma once
// The console's whole mutable model, `AppState`: the running data source, the last copy of its data,
// the staged routes and preset settings, the view settings and the one-line status texts. One record
// per process, behind one poisonable lock in a shared handle; whoever finds the lock poisoned skips
// its work and writes nothing, status texts included.

#include "logic/node_canvas.hpp"
#include "logic/routing_index.hpp"
#include "logic/routing_matrix.hpp"

#include "bemlo_lib/api.hpp"
#include "bemlo_lib/api/client.hpp"
#include "bemlo_lib/discovery/inventory.hpp"
#include "bemlo_lib/discovery/records.hpp"
#include "bemlo_lib/discovery/runtime.hpp"
#include "bemlo_lib/network.hpp"
#include "bemlo_lib/presets.hpp"
#include "bemlo_lib/subscriptions.hpp"
#include "bemlo_lib/sync.hpp"

#include <asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace bemlo_console::app {

namespace lib = bemlo_lib;

struct AppState {
    // The data source: at most one of the two is set, and neither changes after start-up except the
    // discovery a preset load restarts. The poller is shared so that the refresh can read its
    // snapshot without holding this record's lock.
    std::optional<lib::discovery::DiscoveryHandle> discovery;
    std::shared_ptr<lib::api::client::DasPoller> das_poller;
    std::string source_status = "Discovery disabled";

    // The source's data as the refresh last copied it; replaced whole, never merged.
    std::vector<lib::discovery::DiscoveryEvent> events;  // oldest first
    lib::discovery::DeviceInventory inventory;
    std::optional<lib::api::DasStateResponse> das_state;  // DAS mode only
    // `inventory` in the form the matrix and the canvas read; never null, and always describes
    // `inventory`: whoever replaces or edits the inventory calls `inventory_changed()`, except the
    // refresh, which builds the new one outside the lock and swaps both in together.
    std::shared_ptr<const logic::RoutingIndex> routing_index = logic::RoutingIndex::empty();
    // Counts every replacement or edit of `inventory` (the refresh's swaps and `inventory_changed()`),
    // so that the refresh and the repaint can tell an unchanged inventory without comparing it.
    std::uint64_t inventory_generation = 0;

    // Routes the user asked for that the devices do not (yet) report.
    std::vector<lib::subscriptions::AudioSubscription> staged_subscriptions;

    std::vector<lib::network::HostNetworkInterface> interfaces;  // enumerated once at start
    std::string primary_interface = "-";                          // an interface label, "-" for none
    std::string secondary_interface = "-";

    std::string device_filter;
    std::string receiver_filter;
    std::string transmitter_filter;

    // One line each, replaced by the job or handler that owns it, never appended to.
    std::optional<std::string> export_status;
    std::optional<std::string> event_log_status;
    std::optional<std::string> action_status;

    std::optional<lib::discovery::SystemTime> events_cleared_at;  // older events are hidden

    // The loaded preset's settings, by device key or flow name.
    std::map<std::string, lib::presets::DeviceSettings> device_settings;
    std::map<std::string, lib::presets::TxFlowSettings> tx_flows;
    std::map<std::string, lib::presets::Aes67FlowSettings> aes67_flows;
    std::map<std::string, lib::presets::ChannelNameSettings> channel_names;

    // Matrix groups drawn collapsed, by device key, and the first visible row and column.
    std::set<std::string> collapsed_receiver_groups;
    std::set<std::string> collapsed_transmitter_groups;
    std::size_t matrix_row_offset = 0;
    std::size_t matrix_column_offset = 0;

    std::map<std::string, lib::presets::NodePosition> node_positions;  // by canvas node key, never < 0

    bool discovery_enabled = false;  // true only when the console itself started mDNS discovery
    bool events_panel_visible = false;
    std::uint8_t event_level_filter = 0;  // 0 all, 1 info, 2 warning

    // A record with the host's interfaces and the default primary among them; the source fields keep
    // their no-source values for the caller to set.
    [[nodiscard]] static AppState initial(std::vector<lib::network::HostNetworkInterface> host_interfaces);

    // Rebuilds `routing_index` from `inventory` and counts a new generation: call it after every change
    // of the inventory other than the refresh's swap. Costs a read of the whole inventory (tens of ms
    // at 500 devices).
    void inventory_changed();

    // `routing_index`, for the views. In Debug builds it checks that the index still describes the
    // inventory (device, property and service counts) and aborts naming the fault when it does not,
    // so a writer that forgot `inventory_changed()` fails its tests.
    [[nodiscard]] const std::shared_ptr<const logic::RoutingIndex>& checked_routing_index() const;

    // The device whose key equals `key` byte for byte (letter case counts); null when there is none.
    // The pointer is valid while the lock is held and the inventory unchanged.
    [[nodiscard]] const lib::discovery::DanteDevice* device_by_key(std::string_view key) const;

    // Collapses or expands the receiver [transmitter] group at `index` of the current matrix view and
    // scrolls that axis back to its start; the other axis keeps its offset. Fails with "Unknown
    // receiver group {index + 1}" ["transmitter"] when the view has no such group, changing nothing;
    // the caller stores the text in `action_status`. The caller holds the lock.
    [[nodiscard]] std::expected<void, std::string> toggle_receiver_group_index(std::size_t index);
    [[nodiscard]] std::expected<void, std::string> toggle_transmitter_group_index(std::size_t index);
};

// The views of the record as it stands, from its routing index and its staged routes, staged names,
// filters, collapsed groups and node positions. The caller holds the lock.
[[nodiscard]] logic::RoutingMatrixView routing_matrix_view_of(const AppState& state);
[[nodiscard]] logic::NodeGraph node_graph_view_of(const AppState& state);

using SharedMutex = lib::sync::Mutex<AppState>;
// Clones are held by the main thread, the refresh thread and every job; the last one to go stops the
// discovery and the DAS poller.
using SharedAppState = std::shared_ptr<SharedMutex>;

[[nodiscard]] SharedAppState share(AppState state);

// The ARC endpoint of the device `key` for a rename job: the first address and the port of the
// device's first Routing service (a later Routing service is not tried). Takes the lock itself; the
// caller must not hold it. None when the lock is poisoned (nothing written), or when the endpoint is
// missing, after setting `action_status` to "ARC endpoint unavailable for {action}".
[[nodiscard]] std::optional<asio::ip::udp::endpoint> rename_endpoint(SharedMutex& state, std::string_view key,
                                                                     std::string_view action);

// Removes `key` and returns false when it was in `keys`; otherwise inserts it and returns true. True
// means the group is now collapsed.
bool toggle_key(std::set<std::string>& keys, std::string_view key);

}  // namespace bemlo_console::app
