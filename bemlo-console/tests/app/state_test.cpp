// The application state's lookups (a device by its exact key, a rename job's ARC endpoint with the
// status line it leaves when there is none) and the matrix group toggles.
#include "app/state.hpp"

#include "../poison.hpp"
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace bemlo_console::app {
namespace {

using bemlo_lib::discovery::DanteDevice;
using bemlo_lib::discovery::DanteService;
using bemlo_lib::discovery::DanteServiceKind;
using bemlo_lib::discovery::DeviceInventory;
using Tag = DanteServiceKind::Tag;

// Builds a service of the given kind. Each address text goes through make_address, so an empty
// list gives a service with no address, which the "FirstRoutingWithoutAddress" case relies on.
DanteService service(Tag kind, std::uint16_t port, std::vector<std::string> addresses) {
    DanteService s;
    s.kind = kind;
    s.port = port;
    for (const auto& a : addresses) s.addresses.push_back(asio::ip::make_address(a));
    return s;
}

// The display name is set to the key; the tests in this file look devices up by key only.
DanteDevice device(std::string key, std::vector<DanteService> services) {
    DanteDevice d;
    d.key = std::move(key);
    d.device.name = d.key;
    d.services = std::move(services);
    return d;
}

// The lookup is exact: a variant in letter case, a prefix of the key and the empty string all give
// nullptr.
TEST(DeviceByKey, MatchesTheKeyByteForByte) {
    AppState state;
    state.inventory = DeviceInventory::from_devices({device("desk.local", {}), device("stage.local", {})});
    ASSERT_NE(state.device_by_key("stage.local"), nullptr);
    EXPECT_EQ(state.device_by_key("stage.local")->key, "stage.local");
    EXPECT_EQ(state.device_by_key("Stage.local"), nullptr);
    EXPECT_EQ(state.device_by_key("stage"), nullptr);
    EXPECT_EQ(state.device_by_key(""), nullptr);
}

TEST(RenameEndpoint, FirstRoutingServiceDecides) {
    struct Case {
        const char* name;
        std::vector<DanteService> services;
        std::string key;
        std::optional<std::string> want;  // endpoint text; none: the failure text is set
    };
    // A Monitoring service listed first is passed over, and of two Routing addresses the first
    // wins. A first Routing service with no address ends the search even though a later one has an
    // address. A key that differs only in case finds no device.
    const Case cases[] = {
        {"FirstRoutingAddress",
         {service(Tag::monitoring, 8800, {"10.0.0.9"}),
          service(Tag::routing, 4440, {"10.0.0.5", "10.0.0.6"})},
         "desk.local", "10.0.0.5:4440"},
        {"FirstRoutingWithoutAddress",
         {service(Tag::routing, 4440, {}), service(Tag::routing, 4441, {"10.0.0.5"})}, "desk.local",
         std::nullopt},
        {"NoRoutingService", {service(Tag::monitoring, 8800, {"10.0.0.9"})}, "desk.local", std::nullopt},
        {"UnknownDevice", {service(Tag::routing, 4440, {"10.0.0.5"})}, "Desk.local", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppState initial;
        initial.inventory = DeviceInventory::from_devices({device("desk.local", c.services)});
        // share wraps the record in the shared mutex that rename_endpoint locks; the endpoint is
        // fetched first and the status is read afterwards under a fresh lock.
        const auto state = share(std::move(initial));
        // "device rename" is the job's label, which the failure status below ends with.
        const auto endpoint = rename_endpoint(*state, c.key, "device rename");
        // The guard is a temporary released at the end of this statement, so the copied status is
        // checked without holding the lock.
        const auto status = state->lock()->action_status;
        if (c.want) {
            ASSERT_TRUE(endpoint);
            EXPECT_EQ(endpoint->address().to_string() + ":" + std::to_string(endpoint->port()), *c.want);
            EXPECT_EQ(status, std::nullopt);
        } else {
            EXPECT_EQ(endpoint, std::nullopt);
            EXPECT_EQ(status, "ARC endpoint unavailable for device rename");
        }
    }
}

TEST(RenameEndpoint, PoisonedLockGivesNothingAndWritesNothing) {
    const auto state = share(AppState{});
    // The guard dies at the end of this statement and leaves a raw pointer into the record. Once
    // the lock is poisoned it cannot be used to read, so this pointer is how the test sees that
    // rename_endpoint wrote no status.
    AppState* const record = &*state->lock();  // read back below, after the lock is poisoned
    test::poison(*state);
    EXPECT_EQ(rename_endpoint(*state, "desk.local", "channel rename"), std::nullopt);
    EXPECT_EQ(record->action_status, std::nullopt);
}

// Two devices, each with two receive and two transmit channels: two groups on each axis, Desk first.
AppState two_device_matrix() {
    AppState state;
    std::vector<DanteDevice> devices;
    // Stage is inserted before Desk, yet the cases below find desk.local at index 0 and
    // stage.local at index 1 on both axes, so group order does not follow insertion order.
    for (const auto* key : {"stage.local", "desk.local"}) {
        auto d = device(key, {service(Tag::routing, 4440, {"10.0.0.5"})});
        d.device.name = key == std::string("desk.local") ? "Desk" : "Stage";
        d.device.props = {{"rx_channels", "2"}, {"tx_channels", "2"}};
        devices.push_back(std::move(d));
    }
    state.inventory = DeviceInventory::from_devices(std::move(devices));
    // Called after the inventory is replaced so the groups that the toggles index are built from
    // the new devices.
    state.inventory_changed();
    // Non-zero offsets let each case see which axis's offset a toggle resets to 0 and which it
    // leaves alone.
    state.matrix_row_offset = 5;
    state.matrix_column_offset = 7;
    return state;
}

TEST(MatrixGroupToggle, CollapsesTheGroupAtTheIndexAndResetsOnlyItsAxis) {
    struct Case {
        const char* name;
        bool receiver;
        std::size_t index;
        std::set<std::string> collapsed_before;
        std::set<std::string> want_collapsed;
    };
    // Receiver index 1 is stage.local, so an empty set gains it. Receiver index 0 is desk.local,
    // so {desk, stage} loses desk. Transmitter index 1 removes stage from {stage}, leaving the set
    // empty.
    const Case cases[] = {
        {"ReceiverCollapses", true, 1, {}, {"stage.local"}},
        {"ReceiverExpands", true, 0, {"desk.local", "stage.local"}, {"stage.local"}},
        {"TransmitterCollapses", false, 0, {}, {"desk.local"}},
        {"TransmitterExpands", false, 1, {"stage.local"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = two_device_matrix();
        // collapsed is a reference into state, so assigning to it seeds the very set the toggle
        // changes; other must stay empty throughout.
        auto& collapsed = c.receiver ? state.collapsed_receiver_groups : state.collapsed_transmitter_groups;
        const auto& other = c.receiver ? state.collapsed_transmitter_groups : state.collapsed_receiver_groups;
        collapsed = c.collapsed_before;
        const auto result = c.receiver ? state.toggle_receiver_group_index(c.index)
                                       : state.toggle_transmitter_group_index(c.index);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(collapsed, c.want_collapsed);
        EXPECT_TRUE(other.empty());
        // A receiver toggle zeroes the row offset and keeps the column offset at 7; a transmitter
        // toggle zeroes the column offset and keeps the rows at 5.
        EXPECT_EQ(state.matrix_row_offset, c.receiver ? 0u : 5u);
        EXPECT_EQ(state.matrix_column_offset, c.receiver ? 7u : 0u);
    }
}

TEST(MatrixGroupToggle, TogglingTwiceRestoresTheSet) {
    auto state = two_device_matrix();
    // "gone.local" names no device. Toggling group 0 twice adds and then removes desk.local, and
    // the stale key survives both rounds untouched.
    state.collapsed_receiver_groups = {"gone.local"};
    for (int round = 0; round < 2; ++round) {
        // Reset before each round so that the second round shows the offset being zeroed again,
        // not merely left at 0.
        state.matrix_row_offset = 5;
        ASSERT_TRUE(state.toggle_receiver_group_index(0));
        EXPECT_EQ(state.matrix_row_offset, 0u);
    }
    EXPECT_EQ(state.collapsed_receiver_groups, (std::set<std::string>{"gone.local"}));
}

TEST(MatrixGroupToggle, UnknownGroupFailsAndChangesNothing) {
    struct Case {
        const char* name;
        bool empty_network;
        bool receiver;
        std::size_t index;
        std::string want;
    };
    // Errors name the group one-based, so index 2 reads "group 3". SIZE_MAX is
    // 18446744073709551615 with a 64-bit size_t, and the text shows 18446744073709551616, so
    // adding one does not wrap to 0.
    const Case cases[] = {
        {"NoReceiverGroups", true, true, 0, "Unknown receiver group 1"},
        {"NoTransmitterGroups", true, false, 0, "Unknown transmitter group 1"},
        {"PastTheLastReceiverGroup", false, true, 2, "Unknown receiver group 3"},
        {"LargestIndex", false, false, SIZE_MAX, "Unknown transmitter group 18446744073709551616"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = two_device_matrix();
        // Clearing the inventory and rebuilding leaves no groups on either axis, so even index 0
        // is unknown.
        if (c.empty_network) {
            state.inventory = {};
            state.inventory_changed();
        }
        // The seeded receiver set lets the checks below confirm that a failed toggle leaves both
        // sets and both offsets exactly as they were.
        state.collapsed_receiver_groups = {"desk.local"};
        const auto result = c.receiver ? state.toggle_receiver_group_index(c.index)
                                       : state.toggle_transmitter_group_index(c.index);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.want);
        EXPECT_EQ(state.collapsed_receiver_groups, (std::set<std::string>{"desk.local"}));
        EXPECT_TRUE(state.collapsed_transmitter_groups.empty());
        EXPECT_EQ(state.matrix_row_offset, 5u);
        EXPECT_EQ(state.matrix_column_offset, 7u);
    }
}

// toggle_key returns true when it inserts the key and false when it removes it.
TEST(ToggleKey, InsertsWhenAbsentRemovesWhenPresent) {
    std::set<std::string> keys{"a"};
    EXPECT_TRUE(toggle_key(keys, "b"));
    EXPECT_EQ(keys, (std::set<std::string>{"a", "b"}));
    EXPECT_FALSE(toggle_key(keys, "a"));
    EXPECT_EQ(keys, (std::set<std::string>{"b"}));
}

}  // namespace
}  // namespace bemlo_console::app
