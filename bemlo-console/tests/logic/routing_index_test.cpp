/*
 * Tests that the app state keeps a routing index that matches its inventory. A refresh cycle swaps
 * a new index in together with the new inventory, and inventory_changed rebuilds the index after a
 * direct write. In debug builds, a view taken while the index no longer matches the inventory
 * aborts.
 */
#include "logic/routing_index.hpp"

#include "app/state.hpp"
#include "../recording_sink.hpp"
#include "../silent_discovery.hpp"
#include "refresh.hpp"

#include "bemlo_lib/discovery/runtime.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace bemlo_console {
namespace {

using bemlo_lib::discovery::DanteDevice;
using bemlo_lib::discovery::DeviceInventory;
using bemlo_lib::discovery::DiscoveryHandle;

// Both count properties are always written, even a count of zero, and the key doubles as the
// device name.
DanteDevice device(const std::string& key, int rx, int tx) {
    DanteDevice d;
    d.key = key;
    d.device.name = key;
    d.device.props = {{"rx_channels", std::to_string(rx)}, {"tx_channels", std::to_string(tx)}};
    return d;
}

// A discovery that browses nothing, holding `devices`.
DiscoveryHandle discovery_of(std::vector<DanteDevice> devices) {
    return test::silent_discovery_holding(DeviceInventory::from_devices(std::move(devices)));
}

// The discovery holds two devices while the shared state starts empty. The index held before the
// refresh is kept to show that a swapped-out index stays usable.
TEST(AppStateRoutingIndex, RefreshSwapsTheIndexInWithTheInventory) {
    app::AppState initial;
    initial.discovery = discovery_of({device("desk", 2, 1), device("stage", 3, 0)});
    const auto state = app::share(std::move(initial));
    ui_message::UiDispatcher ui;
    ui.attach(std::make_shared<test::RecordingSink>());
    std::shared_ptr<const logic::RoutingIndex> before;
    if (auto guard = state->lock_or_skip()) before = (*guard)->routing_index;

    // The guard taken above was released at the end of its if statement, so the lock is taken
    // again to read the refreshed state.
    ASSERT_EQ(refresh::refresh_cycle(*state, ui), refresh::CycleOutcome::copied);
    auto guard = state->lock_or_skip();
    ASSERT_TRUE(guard);
    const auto& s = **guard;
    EXPECT_EQ(s.routing_index->fingerprint(), logic::RoutingIndex::fingerprint_of(s.inventory));
    const auto view = app::routing_matrix_view_of(s);
    EXPECT_EQ(view.rows.size(), 2u + 1 + 3 + 1);  // two receiver groups: headers and channels
    // Five receive channels (2 + 3) against desk's single transmit channel; stage transmits
    // nothing.
    EXPECT_EQ(view.total_crosspoints, 5u * 1);
    EXPECT_EQ(app::node_graph_view_of(s).nodes.size(), 2u);
    // A view taken from the old index still describes the old, empty network.
    EXPECT_EQ(logic::routing_matrix_view(before, {}, "", "", {}, {}, {}).rows.size(), 0u);
}

TEST(AppStateRoutingIndex, InventoryChangedRebuildsTheIndex) {
    auto state = app::AppState::initial({});
    EXPECT_EQ(app::routing_matrix_view_of(state).rows.size(), 0u);
    state.inventory = DeviceInventory::from_devices({device("desk", 2, 2)});
    state.inventory_changed();
    // One header and two channel rows for desk, and 2 × 2 crosspoints, which include desk to
    // itself.
    EXPECT_EQ(app::routing_matrix_view_of(state).rows.size(), 3u);
    EXPECT_EQ(app::routing_matrix_view_of(state).total_crosspoints, 4u);
}

#ifndef NDEBUG
// A writer of the inventory that forgets to rebuild the index must fail its tests, not show a stale
// matrix; the check compares counts, so changes that add or drop properties, services or devices.
TEST(AppStateRoutingIndexDeathTest, ViewOfAStaleIndexAborts) {
    struct Case {
        const char* name;
        void (*change)(DeviceInventory&);
    };
    const Case cases[] = {
        {"DeviceAdded", [](DeviceInventory& inv) { inv.devices["stage"] = device("stage", 1, 1); }},
        {"Emptied", [](DeviceInventory& inv) { inv = {}; }},
        {"PropertyAdded",
         [](DeviceInventory& inv) { inv.devices["desk"].device.props["rx_channel_1_tx_device_name"] = "x"; }},
        {"ServiceAdded", [](DeviceInventory& inv) { inv.devices["desk"].services.emplace_back(); }},
    };
    // Each case first brings the index up to date and then changes the inventory without calling
    // inventory_changed, so only that change makes the index stale.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = app::AppState::initial({});
        state.inventory = DeviceInventory::from_devices({device("desk", 2, 2)});
        state.inventory_changed();
        c.change(state.inventory);
        EXPECT_DEATH((void)app::routing_matrix_view_of(state), "did not call inventory_changed");
        EXPECT_DEATH((void)app::node_graph_view_of(state), "did not call inventory_changed");
    }
}
#endif

}  // namespace
}  // namespace bemlo_console
