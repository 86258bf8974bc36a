#pragma once
// The receive routing thread: every 500 ms it turns the device state's subscription table into
// running receive routes. Each pass resolves the subscriptions against a fresh discovery snapshot,
// refreshes an unresolved transmitter's channels over ARC (at most every 2 s), stops the routes whose
// key went away, starts the missing ones, and reports into the shared route status.
//
// `RoutingPass` is one pass over injected seams (snapshot, ARC query, route start, ring readings), so
// tests drive it with a fake clock; `SubscriptionRouteReceiver::start` runs it on the real ones.

#include "dante_service/route_receivers.hpp"

#include "bemlo_lib/arc/client.hpp"
#include "bemlo_lib/device/state.hpp"
#include "bemlo_lib/discovery/runtime.hpp"
#include "bemlo_lib/routing.hpp"
#include "bemlo_lib/worker.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace bemlo_menubar::dante_service {

struct ActiveDanteSubscription {
    std::uint16_t rx_channel = 0;
    std::string tx_channel_name;
    std::string tx_device_name;
    friend bool operator==(const ActiveDanteSubscription&, const ActiveDanteSubscription&) = default;
};

// ActiveDanteSubscription { rx_channel: 1, tx_channel_name: "01", tx_device_name: "Stage Box" }
[[nodiscard]] std::string debug_string(const ActiveDanteSubscription& s);
// [a, b] of the debug forms.
[[nodiscard]] std::string debug_string(const std::vector<ActiveDanteSubscription>& list);

using RouteTarget = std::variant<bemlo_lib::routing::Aes67Route, bemlo_lib::routing::DanteTxChannelRoute>;

struct ResolvedReceiveRoute {
    ActiveDanteSubscription subscription;
    RouteTarget target;
};

// "rx{}<-{}:{}@{}": receive channel, transmitter device, transmit channel, endpoint.
[[nodiscard]] std::string route_key(const ResolvedReceiveRoute& route);

// Under the subscription lock, in receive-channel order. A poisoned lock aborts with
// "Dante subscription lock poisoned".
[[nodiscard]] std::vector<ActiveDanteSubscription> active_subscriptions_for_state(
    const bemlo_lib::device::state::DeviceState& state);

// Each subscription resolved as an AES67 stream, else as a native channel; unresolved ones left out.
[[nodiscard]] std::vector<ResolvedReceiveRoute> resolved_routes_for_state(
    const bemlo_lib::device::state::DeviceState& state,
    const bemlo_lib::discovery::DeviceInventory& snapshot);

// A running route as the routing thread holds it; dropping it stops and joins the route's thread.
class RouteHandle {
public:
    virtual ~RouteHandle() = default;
    [[nodiscard]] virtual RouteHealth health() const = 0;
    // The packets its thread has played so far (all of them once `stop` returned).
    [[nodiscard]] virtual std::uint64_t packets_played() const = 0;
    // Stops the route's thread and waits for it.
    virtual void stop() = 0;
    // Logs what the route's real-time thread counted since the last call (its thread never logs).
    // Called by the routing thread once at the end of every pass.
    virtual void report(Instant now) = 0;
};

struct ActiveReceiveRoute {
    std::unique_ptr<RouteHandle> handle;
    std::uint16_t rx_channel = 0;
};

// What a pass reaches outside itself. The real ones are `RoutingSeams::real`.
struct RoutingSeams {
    std::function<bemlo_lib::discovery::DeviceInventory()> snapshot;
    std::function<bemlo_lib::arc::client::Result<bemlo_lib::arc::protocol::ChannelMetadata>(
        const bemlo_lib::devices::IpAddress&, std::uint16_t port, bemlo_lib::arc::client::Timeout)>
        query_channel_metadata;
    std::function<void(const bemlo_lib::discovery::DanteService&, bemlo_lib::arc::protocol::ChannelMetadata)>
        upsert_channel_metadata;
    std::function<std::expected<std::unique_ptr<RouteHandle>, std::string>(const ResolvedReceiveRoute&)>
        start_route;
    std::function<void(std::uint16_t rx_channel)> deactivate;
    std::function<std::optional<bemlo_lib::audio::shm::RingDiagnostics>(std::uint32_t device)>
        input_diagnostics;

    [[nodiscard]] static RoutingSeams real(const bemlo_lib::discovery::DiscoveryState& discovery,
                                           RouteContext context);
};

inline constexpr std::chrono::seconds metadata_refresh_interval{2};
inline constexpr std::chrono::milliseconds metadata_query_timeout{800};

// The routing thread's tables and one pass over them. Used by one thread.
class RoutingPass {
public:
    RoutingPass(bemlo_lib::device::state::DeviceState state, SharedRouteStatus status, RoutingSeams seams)
        : state_(std::move(state)), status_(std::move(status)), seams_(std::move(seams)) {}
    RoutingPass(RoutingPass&&) noexcept = default;
    ~RoutingPass();

    void run(Instant now);
    // Stops every route, each joined before its channel is cleared.
    void stop_all();

    [[nodiscard]] std::vector<std::string> route_keys() const;

private:
    // Steps of a pass, in their order.
    void refresh_unresolved(const std::vector<ActiveDanteSubscription>& subscriptions, Instant now,
                            bemlo_lib::discovery::DeviceInventory& snapshot,
                            std::vector<ResolvedReceiveRoute>& resolved);
    void log_picture(const std::vector<ActiveDanteSubscription>& subscriptions,
                     const std::vector<ResolvedReceiveRoute>& resolved,
                     const bemlo_lib::discovery::DeviceInventory& snapshot);
    void stop_unwanted(const std::vector<ResolvedReceiveRoute>& resolved);
    void start_routes(const std::vector<ResolvedReceiveRoute>& resolved);
    // The summary: route text, counts and ring growth into the shared status, in one write.
    void report_status(std::size_t resolved);
    void report_routes(Instant now);

    void refresh_tx_metadata_for_device(const bemlo_lib::discovery::DeviceInventory& snapshot,
                                        const std::string& device);
    void stop_route(std::map<std::string, ActiveReceiveRoute>::iterator it);

    bemlo_lib::device::state::DeviceState state_;
    SharedRouteStatus status_;
    RoutingSeams seams_;
    std::map<std::string, ActiveReceiveRoute> routes_;
    std::map<std::string, Instant> refresh_times_;
    std::map<std::uint32_t, bemlo_lib::audio::shm::RingDiagnostics> ring_baselines_;
    std::optional<std::string> previous_picture_;
    // Kept here and written to the status whole: a pass whose write finds the status busy loses nothing.
    std::uint64_t start_failures_ = 0;
    std::uint64_t stopped_routes_played_ = 0;  // packets the routes stopped so far played
};

inline constexpr std::chrono::milliseconds routing_pass_interval{500};

struct SubscriptionRouteReceiver {
    SharedRouteStatus status;
    bemlo_lib::discovery::DiscoveryHandle discovery;
    bemlo_lib::device::state::DeviceState state;
    RouteContext context;

    // Starts the (unnamed) routing thread: a pass at once and then every 500 ms, until stop is
    // requested on the handle (its wait between passes ends at once); then it stops its routes and
    // discovery. Failing to create the thread is fatal.
    [[nodiscard]] static bemlo_lib::worker::Worker start(SubscriptionRouteReceiver receiver);
};

}  // namespace bemlo_menubar::dante_service
