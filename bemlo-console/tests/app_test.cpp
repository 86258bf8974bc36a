// The application state's lookups: a device by its exact key, and a rename job's ARC endpoint with
// the status line it leaves when there is none.
#include "app.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace bemlo_console::app {
namespace {

using bemlo_lib::discovery::DanteDevice;
using bemlo_lib::discovery::DanteService;
using bemlo_lib::discovery::DanteServiceKind;
using bemlo_lib::discovery::DeviceInventory;
using Tag = DanteServiceKind::Tag;

// Each address text becomes an entry through make_address; an empty list leaves the service
// without addresses.
DanteService service(Tag kind, std::uint16_t port, std::vector<std::string> addresses) {
    DanteService s;
    s.kind = kind;
    s.port = port;
    for (const auto& a : addresses) s.addresses.push_back(asio::ip::make_address(a));
    return s;
}

// The device's display name is set to its key.
DanteDevice device(std::string key, std::vector<DanteService> services) {
    DanteDevice d;
    d.key = std::move(key);
    d.device.name = d.key;
    d.services = std::move(services);
    return d;
}

// Leaves `state` poisoned, as a holder that failed in the middle of a change would.
void poison(SharedMutex& state) {
    // The guard is still alive when `throw 1` leaves the block, so it is released during
    // unwinding, which leaves the mutex poisoned. Catching the int keeps the exception from
    // reaching the test.
    try {
        auto guard = state.lock();
        throw 1;
    } catch (int) {
    }
}

// Keys must match exactly: a different letter case, a prefix or an empty key all find nothing.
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
    // Only the first Routing service counts. A leading Monitoring service is skipped and the first
    // address is taken. When that service has no address, the later Routing service that has one
    // is not tried.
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
        const auto state = share(std::move(initial));
        const auto endpoint = rename_endpoint(*state, c.key, "device rename");
        // The guard here is a temporary, freed at the end of the statement once the status is
        // copied.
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
    // The pointer outlives its guard; after poisoning, it is the only way left to check that no
    // status was written.
    AppState* const record = &*state->lock();  // read back below, after the lock is poisoned
    poison(*state);
    EXPECT_EQ(rename_endpoint(*state, "desk.local", "channel rename"), std::nullopt);
    EXPECT_EQ(record->action_status, std::nullopt);
}

// Insertion returns true and removal false, each changing the set in place.
TEST(ToggleKey, InsertsWhenAbsentRemovesWhenPresent) {
    std::set<std::string> keys{"a"};
    EXPECT_TRUE(toggle_key(keys, "b"));
    EXPECT_EQ(keys, (std::set<std::string>{"a", "b"}));
    EXPECT_FALSE(toggle_key(keys, "a"));
    EXPECT_EQ(keys, (std::set<std::string>{"b"}));
}

}  // namespace
}  // namespace bemlo_console::app
