/*
 * The routing thread keeps the running receive routes in step with the device's subscription
 * table. On each pass, `RoutingPass::run` takes a discovery snapshot, resolves each subscription
 * to an AES67 or native Dante route, and asks ARC for metadata on transmitters it cannot resolve
 * yet. It then logs the picture when it changes, stops routes no longer wanted, starts new ones,
 * publishes the summary and lets each route log its counters. Routes are keyed by `route_key`
 * text, so a changed endpoint stops the old route and starts a new one. `RoutingSeams` bundles
 * discovery, metadata queries, route starts and router calls so tests can replace them, and
 * `SubscriptionRouteReceiver::start` runs the passes on a worker thread.
 */
#include "dante_service/routing_thread.hpp"

#include "bemlo_lib/log.hpp"
#include "bemlo_lib/network.hpp"
#include "bemlo_lib/number.hpp"
#include "bemlo_lib/text.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <set>

namespace bemlo_menubar::dante_service {

namespace discovery = bemlo_lib::discovery;
namespace routing = bemlo_lib::routing;
using bemlo_lib::audio::shm::RingDiagnostics;
using bemlo_lib::network::endpoint_text;
using bemlo_lib::number::saturating_add;
using bemlo_lib::text::quoted;

namespace {

auto service_log() {
    return bemlo_lib::log::logger("bemlo_menubar::dante_service");
}

// Try-locks `status` and applies `change`; a busy or poisoned lock counts one LOCK_CONTENTIONS and
// skips the change.
template <class F>
void try_update_status(bemlo_lib::sync::Mutex<SubscriptionRouteStatus>& status, F&& change) {
    // Try-locking keeps the routing thread from ever waiting on a status reader; the skipped
    // summary is simply rewritten on the next pass.
    auto guard = status.try_lock();
    if (!guard) {
        bemlo_lib::realtime::LOCK_CONTENTIONS.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    change(**guard);
}

// True when any resolved route serves receive channel `rx`; a linear scan, used to pick out
// subscriptions that still have no route.
bool resolved_channel(const std::vector<ResolvedReceiveRoute>& resolved, std::uint16_t rx) {
    for (const auto& r : resolved)
        if (r.subscription.rx_channel == rx) return true;
    return false;
}

// Adapts any runtime offering health, packets_played, stop and report (here
// `NativeDanteReceiveRuntime` and `Aes67RouteRuntime`) to `RouteHandle`, so `routes_` can hold
// both kinds; the handle owns its runtime.
template <class T>
class HandleOf final : public RouteHandle {
public:
    explicit HandleOf(std::unique_ptr<T> runtime) : runtime_(std::move(runtime)) {}
    RouteHealth health() const override { return runtime_->health(); }
    std::uint64_t packets_played() const override { return runtime_->packets_played(); }
    void stop() override { runtime_->stop(); }
    void report(Instant now) override { runtime_->report(now); }

private:
    std::unique_ptr<T> runtime_;
};

}  // namespace

std::string debug_string(const ActiveDanteSubscription& s) {
    return fmt::format(
        "ActiveDanteSubscription {{ rx_channel: {}, tx_channel_name: {}, tx_device_name: {} }}", s.rx_channel,
        quoted(s.tx_channel_name), quoted(s.tx_device_name));
}

std::string debug_string(const std::vector<ActiveDanteSubscription>& list) {
    std::string out = "[";
    // The separator goes before every element but the first, so two entries give "[A, B]" and an
    // empty list gives "[]".
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + debug_string(list[i]);
    return out + "]";
}

// The key is "rx{channel}<-{device}:{channel name}@{endpoint}", where the endpoint is the AES67
// destination or the native route's address. Because the endpoint is part of the key, a
// subscription whose transmitter moves gets a new key, and the pass replaces the route.
std::string route_key(const ResolvedReceiveRoute& route) {
    const auto endpoint = std::visit(
        [](const auto& t) {
            if constexpr (std::is_same_v<std::decay_t<decltype(t)>, routing::Aes67Route>)
                return t.destination;
            else
                return t.address;
        },
        route.target);
    return fmt::format("rx{}<-{}:{}@{}", route.subscription.rx_channel, route.subscription.tx_device_name,
                       route.subscription.tx_channel_name, endpoint_text(endpoint));
}

std::vector<ActiveDanteSubscription> active_subscriptions_for_state(
    const bemlo_lib::device::state::DeviceState& state) {
    // An empty result is taken as a poisoned lock, and the process aborts rather than route from a
    // table it could not read.
    auto table = state.subscriptions->lock_or_skip();
    if (!table) {
        std::fputs("Dante subscription lock poisoned\n", stderr);
        std::abort();
    }
    std::vector<ActiveDanteSubscription> out;
    // One entry per table row, in the table's order, with the row's key as the receive channel.
    for (const auto& [rx, sub] : **table) out.push_back({rx, sub.tx_channel, sub.tx_device});
    return out;
}

std::vector<ResolvedReceiveRoute> resolved_routes_for_state(
    const bemlo_lib::device::state::DeviceState& state, const discovery::DeviceInventory& snapshot) {
    std::vector<ResolvedReceiveRoute> out;
    for (auto& s : active_subscriptions_for_state(state)) {
        // AES67 resolution is tried first and native Dante only when it fails; a subscription that
        // resolves to neither is left out, so the result can be shorter than the subscription
        // list.
        if (auto aes67 = routing::resolve_aes67_route(snapshot, s.tx_device_name, s.tx_channel_name))
            out.push_back({s, std::move(*aes67)});
        else if (auto native =
                     routing::resolve_dante_tx_channel(snapshot, s.tx_device_name, s.tx_channel_name))
            out.push_back({s, std::move(*native)});
    }
    return out;
}

// Each seam captures its own copy of `discovery`, `context` or the context's router, so the seams
// stay usable after the arguments go away.
RoutingSeams RoutingSeams::real(const discovery::DiscoveryState& discovery, RouteContext context) {
    RoutingSeams seams;
    seams.snapshot = [discovery] { return discovery.snapshot(); };
    seams.query_channel_metadata = [](const bemlo_lib::devices::IpAddress& address, std::uint16_t port,
                                      bemlo_lib::arc::client::Timeout timeout) {
        return bemlo_lib::arc::client::query_channel_metadata(address, port, timeout);
    };
    seams.upsert_channel_metadata = [discovery](const discovery::DanteService& service,
                                                bemlo_lib::arc::protocol::ChannelMetadata metadata) {
        discovery.upsert_channel_metadata(service, std::move(metadata));
    };
    seams.start_route =
        [context](
            const ResolvedReceiveRoute& route) -> std::expected<std::unique_ptr<RouteHandle>, std::string> {
        const auto rx = route.subscription.rx_channel;
        // Any target that is not an AES67 route is taken as a native Dante route; a start error's
        // text is passed through unchanged.
        if (const auto* aes67 = std::get_if<routing::Aes67Route>(&route.target)) {
            auto rt = start_aes67_receiver_for_route(*aes67, rx, context);
            if (!rt) return std::unexpected(rt.error());
            return std::make_unique<HandleOf<Aes67RouteRuntime>>(std::move(*rt));
        }
        auto rt = start_native_dante_receiver_for_route(std::get<routing::DanteTxChannelRoute>(route.target),
                                                        rx, context);
        if (!rt) return std::unexpected(rt.error());
        return std::make_unique<HandleOf<NativeDanteReceiveRuntime>>(std::move(*rt));
    };
    seams.deactivate = [router = context.router](std::uint16_t rx) { router->deactivate(rx); };
    seams.input_diagnostics = [router = context.router](std::uint32_t d) {
        return router->input_diagnostics(d);
    };
    return seams;
}

// Stopping every route here means no route thread outlives the pass that owns its handle.
RoutingPass::~RoutingPass() {
    stop_all();
}

// Uses the first routing-kind service of the named device and its first address; a missing device,
// service or address returns quietly. A failed query is logged and leaves the inventory unchanged.
void RoutingPass::refresh_tx_metadata_for_device(const discovery::DeviceInventory& snapshot,
                                                 const std::string& device) {
    const auto* found = routing::find_device_by_name(snapshot, device);
    if (found == nullptr) return;
    const discovery::DanteService* arc = nullptr;
    for (const auto& s : found->services)
        if (s.kind == discovery::DanteServiceKind::Tag::routing && arc == nullptr) arc = &s;
    if (arc == nullptr || arc->addresses.empty()) return;
    const auto& address = arc->addresses.front();
    auto reply = seams_.query_channel_metadata(address, arc->port, metadata_query_timeout);
    if (!reply) {
        service_log()->warn("ARC TX metadata refresh failed tx_device={} arc={} port={} error={}", device,
                            address.to_string(), arc->port,
                            bemlo_lib::arc::client::debug_string(reply.error()));
        return;
    }
    service_log()->info("refreshed TX channel metadata from ARC tx_device={} tx_channels={}", device,
                        reply->tx.size());
    seams_.upsert_channel_metadata(*arc, std::move(*reply));
}

void RoutingPass::stop_route(std::map<std::string, ActiveReceiveRoute>::iterator it) {
    service_log()->info("Dante RX route stopped route={}", it->first);
    // Copied now because the iterator is erased before the channel is deactivated.
    const auto rx = it->second.rx_channel;
    // Joined before the channel is cleared: a last packet played after the clear would wake it again.
    it->second.handle->stop();
    // The stopped route's final count moves into `stopped_routes_played_`, so the published total
    // never drops when a route goes away; saturating addition keeps it from wrapping.
    stopped_routes_played_ = saturating_add(stopped_routes_played_, it->second.handle->packets_played());
    routes_.erase(it);
    seams_.deactivate(rx);
    service_log()->info("Dante RX input channel cleared rx_channel={}", rx);
}

// A key already running is left alone. A failed start counts one start failure and is not stored,
// so the same route is tried again on the next pass.
void RoutingPass::start_routes(const std::vector<ResolvedReceiveRoute>& resolved) {
    for (const auto& r : resolved) {
        auto key = route_key(r);
        if (routes_.contains(key)) continue;
        const auto& s = r.subscription;
        const bool aes67 = std::holds_alternative<routing::Aes67Route>(r.target);
        if (aes67) {
            const auto& a = std::get<routing::Aes67Route>(r.target);
            service_log()->info(
                "starting AES67 RX route rx_channel={} tx_device={} tx_channel={} endpoint={} "
                "multicast={}",
                s.rx_channel, s.tx_device_name, s.tx_channel_name, endpoint_text(a.destination),
                a.multicast_group ? a.multicast_group->to_string() : "none");
        } else {
            const auto& n = std::get<routing::DanteTxChannelRoute>(r.target);
            service_log()->info(
                "starting native Dante RX route rx_channel={} tx_device={} tx_channel={} "
                "flows_control={} tx_channel_id={} route_sample_rate={} route_channels={} "
                "route_bit_depth={} fpp={}",
                s.rx_channel, s.tx_device_name, s.tx_channel_name, endpoint_text(n.address),
                n.tx_channel_number, n.sample_rate, n.channels,
                bemlo_lib::audio::dante::to_string(n.bit_depth), n.frames_per_packet);
        }
        auto handle = seams_.start_route(r);
        if (!handle) {
            service_log()->warn("{} rx_channel={} error={}",
                                aes67 ? "AES67 RX route start failed" : "native Dante RX route start failed",
                                s.rx_channel, handle.error());
            start_failures_ = saturating_add(start_failures_, 1);
            continue;
        }
        routes_.emplace(std::move(key), ActiveReceiveRoute{std::move(*handle), s.rx_channel});
    }
}

void RoutingPass::report_status(std::size_t resolved) {
    std::set<std::uint32_t> in_use;
    for (const auto& [key, route] : routes_)
        if (route.rx_channel != 0) in_use.insert((route.rx_channel - 1u) / 2u);
    // Baselines of devices no longer in use are dropped, so a device that comes back counts from a
    // fresh baseline.
    std::erase_if(ring_baselines_, [&](const auto& e) { return !in_use.contains(e.first); });
    std::uint64_t overruns = 0, underruns = 0;
    for (const auto device : in_use) {
        const auto reading = seams_.input_diagnostics(device);
        if (!reading) continue;
        // A device's first reading becomes its baseline, so the counts show growth since routes
        // began using it; a baseline of 100 overrun frames and a reading of 130 add 30.
        const auto& base = ring_baselines_.try_emplace(device, *reading).first->second;
        // A counter that went backwards counts as 0 rather than underflowing.
        const auto grew = [](std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; };
        overruns = saturating_add(overruns, grew(reading->overrun_frames, base.overrun_frames));
        underruns = saturating_add(underruns, grew(reading->underrun_frames, base.underrun_frames));
    }
    std::optional<std::string> running, failed;
    std::uint64_t played = stopped_routes_played_;
    for (const auto& [key, route] : routes_) {
        played = saturating_add(played, route.handle->packets_played());
        const auto health = route.handle->health();
        // A route still waiting for its flow reply counts as running; refused, unanswered and
        // ended routes are listed as "{key} ({reason})".
        if (health == RouteHealth::running || health == RouteHealth::requested)
            running = running ? *running + ", " + key : key;
        else
            failed =
                (failed ? *failed + ", " : std::string()) + fmt::format("{} ({})", key, to_string(health));
    }
    try_update_status(*status_, [&](SubscriptionRouteStatus& st) {
        st.route_text = running;
        st.resolved_routes = resolved;
        st.packets_played = played;
        st.start_failures = start_failures_;
        st.input_ring_overruns = overruns;
        st.input_ring_underruns = underruns;
        st.failed_routes = failed;
    });
}

// Unresolved subscriptions trigger an ARC metadata query for their transmitter, at most once per
// `metadata_refresh_interval` per device name, so two unresolved channels of one device cost one
// query. After each query the snapshot and resolved routes are rebuilt, so later subscriptions and
// the rest of the pass see the new metadata.
void RoutingPass::refresh_unresolved(const std::vector<ActiveDanteSubscription>& subscriptions, Instant now,
                                     discovery::DeviceInventory& snapshot,
                                     std::vector<ResolvedReceiveRoute>& resolved) {
    for (const auto& s : subscriptions) {
        if (resolved_channel(resolved, s.rx_channel)) continue;
        const auto last = refresh_times_.find(s.tx_device_name);
        // A stored time later than `now` is also treated as not yet due.
        if (last != refresh_times_.end() &&
            (last->second > now || now - last->second < metadata_refresh_interval))
            continue;
        refresh_tx_metadata_for_device(snapshot, s.tx_device_name);
        refresh_times_[s.tx_device_name] = now;
        snapshot = seams_.snapshot();
        resolved = resolved_routes_for_state(state_, snapshot);
    }
}

// The picture is the subscription list plus the resolved count. Unresolved warnings come only when
// it changes, not on every pass.
void RoutingPass::log_picture(const std::vector<ActiveDanteSubscription>& subscriptions,
                              const std::vector<ResolvedReceiveRoute>& resolved,
                              const discovery::DeviceInventory& snapshot) {
    const auto listed = debug_string(subscriptions);
    auto picture = fmt::format("{}:resolved={}", listed, resolved.size());
    if (picture == previous_picture_) return;  // an unchanged picture is logged once, not every pass
    service_log()->info("ARC RX subscription state rx_subscriptions={} resolved_routes={} subscriptions={}",
                        subscriptions.size(), resolved.size(), listed);
    for (const auto& s : subscriptions) {
        if (resolved_channel(resolved, s.rx_channel)) continue;
        service_log()->warn(
            "Dante RX route unresolved rx_channel={} tx_device={} tx_channel={} reason={}", s.rx_channel,
            s.tx_device_name, s.tx_channel_name,
            routing::diagnose_unresolved_tx_subscription(snapshot, s.tx_device_name, s.tx_channel_name));
    }
    previous_picture_ = std::move(picture);
}

void RoutingPass::stop_unwanted(const std::vector<ResolvedReceiveRoute>& resolved) {
    std::set<std::string> wanted;
    for (const auto& r : resolved) wanted.insert(route_key(r));
    for (auto it = routes_.begin(); it != routes_.end();) {
        // Taken before `stop_route` erases `it`, which would invalidate it.
        auto next = std::next(it);
        if (!wanted.contains(it->first)) stop_route(it);
        it = next;
    }
}

void RoutingPass::report_routes(Instant now) {
    for (auto& [key, route] : routes_) route.handle->report(now);
}

// Unwanted routes are stopped before new ones start. That way an old route's deactivation of its
// receive channel happens before a replacement on the same channel begins playing.
void RoutingPass::run(Instant now) {
    auto snapshot = seams_.snapshot();
    const auto subscriptions = active_subscriptions_for_state(state_);
    auto resolved = resolved_routes_for_state(state_, snapshot);
    refresh_unresolved(subscriptions, now, snapshot, resolved);
    log_picture(subscriptions, resolved, snapshot);
    stop_unwanted(resolved);
    start_routes(resolved);
    report_status(resolved.size());
    report_routes(now);
}

// `stop_route` erases each route, so the loop ends once every route is stopped and its channel
// deactivated.
void RoutingPass::stop_all() {
    while (!routes_.empty()) stop_route(routes_.begin());
}

std::vector<std::string> RoutingPass::route_keys() const {
    std::vector<std::string> keys;
    for (const auto& [key, route] : routes_) keys.push_back(key);
    return keys;
}

// The receiver moves into the worker's closure and the pass is built on the worker thread. Passes
// run at once, then after each `routing_pass_interval`, until `sleep_for` reports a stop. Routes
// are then stopped before discovery shuts down, and a thread that fails to start aborts the
// process.
bemlo_lib::worker::Worker SubscriptionRouteReceiver::start(SubscriptionRouteReceiver receiver) {
    auto thread = bemlo_lib::worker::Worker::start([r = std::move(receiver)](std::stop_token stop) mutable {
        RoutingPass pass(r.state, r.status, RoutingSeams::real(r.discovery.state(), r.context));
        do {
            pass.run(std::chrono::steady_clock::now());
        } while (bemlo_lib::worker::sleep_for(stop, routing_pass_interval));
        pass.stop_all();
        r.discovery.shutdown();
    });
    if (!thread) {
        std::fprintf(stderr, "routing thread failed to start: %s\n", thread.error().to_string().c_str());
        std::abort();
    }
    return std::move(*thread);
}

}  // namespace bemlo_menubar::dante_service
