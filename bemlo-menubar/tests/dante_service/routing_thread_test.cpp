/*
 * Tests RoutingPass, which on each run reads subscriptions from the shared device state and a
 * discovery snapshot, resolves them to transmitter channel addresses, starts, restarts or stops
 * routes, and writes a summary into the shared route status. The fixture replaces each outside
 * effect with a seam that records into one ordered event list, so a test can check the exact order
 * of queries, starts, joins, clears and diagnostics reads in a pass. Routes are FakeRoute objects
 * whose health and played packet counts the test sets. Time is passed to each pass as an offset
 * from t0_.
 */
#include "dante_service/routing_thread.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace bemlo_menubar::dante_service;
using bemlo_lib::audio::shm::RingDiagnostics;
using bemlo_lib::discovery::DanteDevice;
using bemlo_lib::discovery::DanteService;
using bemlo_lib::discovery::DeviceInventory;
using Tag = bemlo_lib::discovery::DanteServiceKind::Tag;
namespace state = bemlo_lib::device::state;
using std::chrono::milliseconds;

// Builds one discovered service with a single address; fullname is the instance name plus a fixed
// suffix.
DanteService service(Tag kind, std::string instance, std::uint16_t port, const char* address,
                     std::map<std::string, std::string> properties = {}) {
    DanteService s;
    s.kind = kind;
    s.instance_name = std::move(instance);
    s.fullname = s.instance_name + "._x._udp.local.";
    s.port = port;
    s.addresses.push_back(asio::ip::make_address(address));
    s.properties = std::move(properties);
    return s;
}

// A transmitter with channel services "01@name".."0n@name" on `address`:`port`, and a routing
// service on `arc_address` (an IPv6 one alone does not resolve: routes use IPv4 only).
DanteDevice transmitter(const std::string& name, const char* address, std::uint16_t port, int channels,
                        const char* arc_address = nullptr) {
    DanteDevice d;
    d.key = name + ".local";
    d.device.name = name;
    // The routing service always uses port 4440, which is why metadata queries log ":4440". Its
    // address falls back to the channel address when no arc_address is given.
    d.services.push_back(service(Tag::routing, name, 4440, arc_address ? arc_address : address));
    // Channel n gets the instance "0n@name" and an "id" property equal to n. With channels set to
    // 0 the device has only its routing service, so subscriptions to it cannot resolve.
    for (int n = 1; n <= channels; ++n)
        d.services.push_back(service(Tag::channel, fmt::format("0{}@{}", n, name), port, address,
                                     {{"id", std::to_string(n)}}));
    return d;
}

// Records what happens to the routes it hands out, in order; reports apart. Plays what `played` says.
struct FakeRoute final : RouteHandle {
    FakeRoute(std::vector<std::string>& events, std::vector<std::string>& reports,
              const std::map<std::string, std::uint64_t>& played, std::string key, RouteHealth health)
        : events(events), reports(reports), played(played), key(std::move(key)), state(health) {}
    RouteHealth health() const override { return state; }
    std::uint64_t packets_played() const override {
        const auto found = played.find(key);
        return found == played.end() ? 0 : found->second;
    }
    // Stopping is logged as "joined <key>" into the shared event list, so tests can check that it
    // comes before the deactivate seam's "cleared rx<n>".
    void stop() override { events.push_back("joined " + key); }
    void report(Instant now) override {
        // Reports in whole milliseconds since t0, which the start seam copies from the fixture's
        // t0_, so a pass run at t0_ + 500ms logs "at 500".
        const auto since_ms = std::chrono::duration_cast<milliseconds>(now - t0).count();
        reports.push_back(fmt::format("{} at {}", key, since_ms));
    }
    std::vector<std::string>& events;
    std::vector<std::string>& reports;
    // Held by reference, so changes to the fixture's played_ after a route starts show up in its
    // next packets_played call.
    const std::map<std::string, std::uint64_t>& played;
    std::string key;
    RouteHealth state;
    Instant t0;
};

class RoutingPassTest : public testing::Test {
protected:
    RoutingPassTest() {
        RoutingSeams seams;
        // Builds the inventory from devices_ on every call, so a test can add or replace devices
        // between passes, or inside on_refresh_ during a pass.
        seams.snapshot = [this] { return DeviceInventory::from_devices(devices_); };
        seams.query_channel_metadata = [this](const bemlo_lib::devices::IpAddress& address,
                                              std::uint16_t port, bemlo_lib::arc::client::Timeout) {
            events_.push_back(fmt::format("query {}:{}", address.to_string(), port));
            return bemlo_lib::arc::client::Result<bemlo_lib::arc::protocol::ChannelMetadata>(
                bemlo_lib::arc::protocol::ChannelMetadata{});
        };
        seams.upsert_channel_metadata = [this](const DanteService& s,
                                               bemlo_lib::arc::protocol::ChannelMetadata) {
            // Tests use on_refresh_ here to make a metadata refresh change what the next snapshot
            // sees.
            if (on_refresh_) on_refresh_(s);
        };
        seams.start_route =
            [this](
                const ResolvedReceiveRoute& r) -> std::expected<std::unique_ptr<RouteHandle>, std::string> {
            // With fail_starts_ set, no route is made and nothing is logged; only the pass's
            // start_failures count shows the attempt.
            if (fail_starts_) return std::unexpected(std::string("native Dante RX bind failed: boom"));
            events_.push_back("started " + route_key(r));
            auto route = std::make_unique<FakeRoute>(events_, reports_, played_, route_key(r), health_);
            route->t0 = t0_;
            return route;
        };
        seams.deactivate = [this](std::uint16_t rx) { events_.push_back(fmt::format("cleared rx{}", rx)); };
        seams.input_diagnostics = [this](std::uint32_t d) -> std::optional<RingDiagnostics> {
            events_.push_back(fmt::format("diagnostics {}", d));
            // Only indices 0 to 3 have rings, so a higher device index logs its read but yields no
            // diagnostics.
            if (d >= 4) return std::nullopt;
            return rings_[d];
        };
        // The pass is built last, after every seam is set, from the already constructed state_ and
        // status_.
        pass_.emplace(state_, status_, std::move(seams));
    }

    // Writes under the shared subscriptions lock and replaces any existing subscription for that
    // rx.
    void subscribe(std::uint16_t rx, std::string tx_channel, std::string tx_device) {
        (*state_.subscriptions->lock())[rx] =
            state::Subscription{std::move(tx_channel), std::move(tx_device)};
    }
    // Returns the events since the last call and empties the list, so each check sees one pass
    // alone.
    std::vector<std::string> take_events() { return std::exchange(events_, {}); }

    state::DeviceState state_ = state::DeviceState::with_meta({{}, {}, 8, 8}, {});
    SharedRouteStatus status_ = make_route_status();
    std::vector<DanteDevice> devices_;
    std::vector<std::string> events_;
    std::vector<std::string> reports_;
    std::map<std::string, std::uint64_t> played_;  // packets each route key has played
    std::function<void(const DanteService&)> on_refresh_;
    bool fail_starts_ = false;
    RouteHealth health_ = RouteHealth::running;
    std::array<RingDiagnostics, 4> rings_{};
    std::optional<RoutingPass> pass_;
    // Fixed start time: every pass runs at an offset from it, and FakeRoute reports against it.
    Instant t0_ = std::chrono::steady_clock::now();
};

TEST_F(RoutingPassTest, NoSubscriptionsNoRoutes) {
    pass_->run(t0_);
    EXPECT_TRUE(take_events().empty());
    EXPECT_EQ(status_->copy(), SubscriptionRouteStatus{});
}

TEST_F(RoutingPassTest, UnresolvedTransmitterIsRefreshedAtMostEveryTwoSeconds) {
    subscribe(1, "Vocals", "Ghost");
    pass_->run(t0_);  // unknown to discovery: no query at all
    EXPECT_TRUE(take_events().empty());
    DanteDevice ghost = transmitter("Ghost", "192.0.2.7", 4455, 0, "2001:db8::7");
    devices_.push_back(ghost);
    const struct {
        int at_ms;
        bool queries;
    } passes[] = {{500, false}, {2000, true}, {2500, false}, {3999, false}, {4000, true}};
    for (const auto& p : passes) {
        SCOPED_TRACE(p.at_ms);
        pass_->run(t0_ + milliseconds(p.at_ms));
        EXPECT_EQ(take_events(), p.queries ? std::vector<std::string>{"query 2001:db8::7:4440"}
                                           : std::vector<std::string>{});
    }
    EXPECT_EQ(status_->copy().resolved_routes, 0u);
    EXPECT_EQ(status_->copy().route_text, std::nullopt);
}

TEST_F(RoutingPassTest, RefreshThatResolvesStartsTheRouteInTheSamePass) {
    subscribe(3, "02", "Box");
    devices_.push_back(transmitter("Box", "192.0.2.9", 4455, 0, "2001:db8::9"));
    // The refresh swaps in the same device with two channels, so the pass already finds channel
    // "02" and starts the route without waiting for another pass.
    on_refresh_ = [this](const DanteService&) { devices_[0] = transmitter("Box", "192.0.2.9", 4455, 2); };
    pass_->run(t0_);
    // rx3 reads the diagnostics of device 1. Across these tests rx1 and rx2 map to device 0, rx3
    // to 1 and rx9 to 4, so two receive channels share each device.
    EXPECT_EQ(take_events(),
              (std::vector<std::string>{"query 2001:db8::9:4440", "started rx3<-Box:02@192.0.2.9:4455",
                                        "diagnostics 1"}));
    const auto status = status_->copy();
    EXPECT_EQ(status.resolved_routes, 1u);
    EXPECT_EQ(status.route_text, "rx3<-Box:02@192.0.2.9:4455");
}

TEST_F(RoutingPassTest, KeyChangesRestartTheRouteJoiningBeforeClearing) {
    devices_ = {transmitter("Box", "192.0.2.9", 4455, 2), transmitter("Desk", "192.0.2.10", 4455, 2)};
    subscribe(1, "01", "Box");
    pass_->run(t0_);
    take_events();
    // The cases run in order on one pass, each starting from the route the previous case left.
    const struct {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> want;
    } cases[] = {
        {"OtherTransmitter",
         [&] { subscribe(1, "01", "Desk"); },
         {"joined rx1<-Box:01@192.0.2.9:4455", "cleared rx1", "started rx1<-Desk:01@192.0.2.10:4455",
          "diagnostics 0"}},
        {"FlowsControlPortMoved",
         [&] { devices_[1] = transmitter("Desk", "192.0.2.10", 4456, 2); },
         {"joined rx1<-Desk:01@192.0.2.10:4455", "cleared rx1", "started rx1<-Desk:01@192.0.2.10:4456",
          "diagnostics 0"}},
        {"Unchanged", [] {}, {"diagnostics 0"}},
        {"Unsubscribed",
         [&] { state_.subscriptions->lock()->clear(); },
         {"joined rx1<-Desk:01@192.0.2.10:4456", "cleared rx1"}},
    };
    // Every restart logs the old route's join before its rx is cleared, and only then the new
    // start. An unsubscribed rx is joined and cleared with no diagnostics read.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        pass_->run(t0_);
        EXPECT_EQ(take_events(), c.want);
    }
    EXPECT_EQ(status_->copy().route_text, std::nullopt);
}

TEST_F(RoutingPassTest, RingGrowthIsCountedFromEachDevicesFirstReading) {
    devices_ = {transmitter("Box", "192.0.2.9", 4455, 8)};
    rings_[0] = {100, 5, 7};
    subscribe(1, "01", "Box");
    subscribe(2, "02", "Box");
    subscribe(9, "03", "Box");  // device 4: the router ignores it, diagnostics give none
    pass_->run(t0_);
    EXPECT_EQ(take_events().back(), "diagnostics 4");
    // Between readings the second field rises from 5 to 15 and the third from 7 to 8, giving the
    // 10 overruns and 1 underrun checked below; the first field stays at 100.
    rings_[0] = {100, 15, 8};
    pass_->run(t0_);
    EXPECT_EQ(take_events(),
              (std::vector<std::string>{"diagnostics 0", "diagnostics 4"}));  // one baseline each
    EXPECT_EQ(status_->copy().input_ring_overruns, 10u);
    EXPECT_EQ(status_->copy().input_ring_underruns, 1u);
}

TEST_F(RoutingPassTest, FailedStartsAreCountedAndRetriedEveryPass) {
    devices_ = {transmitter("Box", "192.0.2.9", 4455, 2)};
    subscribe(1, "01", "Box");
    fail_starts_ = true;
    pass_->run(t0_);
    pass_->run(t0_ + milliseconds(500));
    EXPECT_EQ(status_->copy().start_failures, 2u);
    // A failed start leaves no route key, so the next pass tries again and counts another failure.
    EXPECT_TRUE(pass_->route_keys().empty());
    fail_starts_ = false;
    pass_->run(t0_ + milliseconds(1000));
    EXPECT_EQ(pass_->route_keys().size(), 1u);
}

// The menu reads the status while a pass writes its summary: that pass skips its write, and the next
// one still counts everything, the packets of a route stopped in between and each failed start.
TEST_F(RoutingPassTest, SummaryLosesNoCountToAReaderOrAStoppedRoute) {
    devices_ = {transmitter("Box", "192.0.2.9", 4455, 3)};
    subscribe(1, "01", "Box");
    subscribe(2, "02", "Box");
    pass_->run(t0_);
    // Counts set after both routes started: rx1 has played 100 packets and rx2 30.
    played_ = {{"rx1<-Box:01@192.0.2.9:4455", 100}, {"rx2<-Box:02@192.0.2.9:4455", 30}};
    subscribe(3, "03", "Box");
    fail_starts_ = true;
    const auto contentions = bemlo_lib::realtime::LOCK_CONTENTIONS.load();
    {
        // Holding the status lock makes the pass's summary write contend once and skip, leaving
        // the status as the first pass wrote it.
        auto reading = status_->lock();
        pass_->run(t0_ + milliseconds(500));
    }
    EXPECT_EQ(bemlo_lib::realtime::LOCK_CONTENTIONS.load() - contentions, 1u);
    EXPECT_EQ(status_->copy().packets_played, 0u);  // as the first pass left it
    // Unsubscribing rx1 stops its route in the next pass, yet the packets it played still enter
    // that pass's total.
    state_.subscriptions->lock()->erase(1);
    played_["rx2<-Box:02@192.0.2.9:4455"] = 50;
    pass_->run(t0_ + milliseconds(1000));
    const auto status = status_->copy();
    // 100 from the stopped rx1 plus 50 from rx2 gives 150. Failures are 2, one per pass with rx3,
    // and resolved routes are 2, rx2 and rx3, though rx3 never started.
    EXPECT_EQ(status.packets_played, 150u);
    EXPECT_EQ(status.start_failures, 2u);
    EXPECT_EQ(status.resolved_routes, 2u);
}

TEST_F(RoutingPassTest, RoutesWithoutAudioShowAsFailedNotRunning) {
    devices_ = {transmitter("Box", "192.0.2.9", 4455, 2)};
    // Each non-running health must leave route_text empty and list the route under failed_routes,
    // with its health in parentheses.
    for (const auto health : {RouteHealth::refused, RouteHealth::no_reply, RouteHealth::ended}) {
        SCOPED_TRACE(to_string(health));
        health_ = health;
        subscribe(1, "01", "Box");
        pass_->run(t0_);
        const auto status = status_->copy();
        EXPECT_EQ(status.route_text, std::nullopt);
        EXPECT_EQ(status.failed_routes, fmt::format("rx1<-Box:01@192.0.2.9:4455 ({})", to_string(health)));
        // Clearing and running again stops the route, so the next health goes to a freshly started
        // route, which takes health_ when it is made.
        state_.subscriptions->lock()->clear();
        pass_->run(t0_);
    }
}

TEST_F(RoutingPassTest, EveryRouteReportsOnceAtTheEndOfEachPass) {
    devices_ = {transmitter("Box", "192.0.2.9", 4455, 2)};
    subscribe(1, "01", "Box");
    pass_->run(t0_);  // a route started in this pass reports in it too
    subscribe(2, "02", "Box");
    pass_->run(t0_ + milliseconds(500));
    state_.subscriptions->lock()->erase(1);
    pass_->run(t0_ + milliseconds(1000));
    // rx1 reports at 0 and 500 but not at 1000, the pass after it was unsubscribed; rx2 reports
    // from 500, the pass that started it.
    EXPECT_EQ(reports_, (std::vector<std::string>{
                            "rx1<-Box:01@192.0.2.9:4455 at 0", "rx1<-Box:01@192.0.2.9:4455 at 500",
                            "rx2<-Box:02@192.0.2.9:4455 at 500", "rx2<-Box:02@192.0.2.9:4455 at 1000"}));
}

TEST(ActiveDanteSubscription, DebugFormQuotesTexts) {
    // Text fields are quoted, with inner quotes escaped by backslashes; an empty list prints as
    // [].
    EXPECT_EQ(debug_string(std::vector<ActiveDanteSubscription>{{1, "01", "Stage \"Box\""}}),
              "[ActiveDanteSubscription { rx_channel: 1, tx_channel_name: \"01\", tx_device_name: \"Stage "
              "\\\"Box\\\"\" }]");
    EXPECT_EQ(debug_string(std::vector<ActiveDanteSubscription>{}), "[]");
}

}  // namespace
