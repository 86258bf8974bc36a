/*
 * Runs mDNS discovery of Dante services on a background browse thread and keeps the shared device
 * inventory and event log current. `DiscoveryHandle::start_with_service_types_on_interfaces`
 * builds the daemon, one browse per service type, an optional clock status socket and an
 * enrichment queue, then starts two workers. Each `BrowseLoop::pass` drains every browse receiver
 * through `handle_service_event`, expires removals that have come due, reads clock status
 * datagrams, and then counts a single change for readers. `DiscoveryState` serves readers a cached
 * `shared_snapshot` that is copied again only after the change counter has moved.
 */
#include "bemlo_lib/discovery/runtime.hpp"

#include "bemlo_lib/discovery/status.hpp"
#include "bemlo_lib/log.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <iterator>
#include <type_traits>
#include <utility>
#include <variant>

namespace bemlo_lib::discovery {

namespace {

const auto& logger() {
    static const auto instance = log::logger("bemlo_lib::discovery");
    return instance;
}

// Adapts the platform `mdns::Receiver` to the `BrowseReceiver` interface so the loop can be driven
// by other receivers as well.
class PlatformReceiver final : public BrowseReceiver {
public:
    explicit PlatformReceiver(mdns::Receiver receiver) : receiver_(std::move(receiver)) {}
    std::optional<mdns::Event> try_recv() override { return receiver_.try_recv(); }

private:
    mdns::Receiver receiver_;
};

// Forwards each `MdnsDaemon` call to the platform daemon; `browse` wraps a successful receiver in
// `PlatformReceiver` and passes an error text through unchanged.
class PlatformDaemon final : public MdnsDaemon {
public:
    explicit PlatformDaemon(mdns::Daemon daemon) : daemon_(std::move(daemon)) {}

    std::expected<void, std::string> disable_all_interfaces() override {
        return daemon_.disable_all_interfaces();
    }
    std::expected<void, std::string> enable_interface(std::string_view address) override {
        return daemon_.enable_interface(address);
    }
    std::expected<std::unique_ptr<BrowseReceiver>, std::string> browse(
        std::string_view service_type) override {
        auto receiver = daemon_.browse(service_type);
        if (!receiver) return std::unexpected(std::move(receiver.error()));
        return std::make_unique<PlatformReceiver>(std::move(*receiver));
    }
    std::expected<void, std::string> shutdown() override { return daemon_.shutdown(); }

private:
    mdns::Daemon daemon_;
};

// Copies the resolved record field by field; an address text that `make_address` cannot parse is
// dropped silently rather than failing the service, so `addresses` may come out shorter than
// `info.addresses` or empty.
ResolvedService resolved_from_info(const mdns::ServiceInfo& info) {
    ResolvedService resolved;
    resolved.service_type = info.service_type;
    resolved.fullname = info.fullname;
    resolved.hostname = info.host_name;
    resolved.port = info.port;
    for (const auto& text : info.addresses) {
        std::error_code error;
        const auto address = asio::ip::make_address(text, error);
        if (!error) resolved.addresses.push_back(address);
    }
    for (const auto& [key, value] : info.txt)
        resolved.txt.push_back({key, std::vector<std::uint8_t>(value.begin(), value.end())});
    return resolved;
}

std::string address_list(const std::vector<devices::IpAddress>& addresses) {
    std::string out = "[";
    for (std::size_t i = 0; i < addresses.size(); ++i) out += (i ? ", " : "") + addresses[i].to_string();
    return out + "]";
}

// Matches two events on everything but their timestamps; `push_event` uses this to fold repeats of
// one entry together.
bool same_entry(const DiscoveryEvent& a, const DiscoveryEvent& b) {
    return a.kind == b.kind && a.service_type == b.service_type && a.device == b.device && a.text == b.text;
}

// `later` - `earlier` in nanoseconds; wide enough for any pair of SystemTime values.
__int128 nanoseconds_between(const SystemTime& earlier, const SystemTime& later) {
    return (static_cast<__int128>(later.seconds) - earlier.seconds) * 1'000'000'000 +
           (static_cast<__int128>(later.nanoseconds) - earlier.nanoseconds);
}

// Upserts under one lock and tells whether the inventory changed. An `unchanged` service still merges
// into its device again, and what another service of that device (or ARC) wrote in between may be
// overwritten, so the device is compared too; re-browses resolve every service again, and most of
// those change nothing.
std::pair<UpsertOutcome, bool> upsert_noting_change(DeviceInventory& inventory, const DanteService& service) {
    // A removal that this upsert cancels shrinks `pending_removals` without changing the upsert
    // outcome, so the count is taken before the upsert.
    const auto pending = inventory.pending_removals.size();
    const auto key = device_key(service);
    const auto found = inventory.devices.find(key);
    std::optional<devices::Device> before;
    // Copied before the upsert, because the upsert may rewrite the device in place.
    if (found != inventory.devices.end()) before = found->second.device;
    const auto outcome = inventory.upsert_service(service);
    if (outcome != UpsertOutcome::unchanged || pending != inventory.pending_removals.size())
        return {outcome, true};
    // No earlier device means that this upsert created it, which is always a change.
    return {outcome, !before || inventory.devices.at(key).device != *before};
}

bool handle_resolved(const mdns::ServiceInfo& info, sync::Mutex<DeviceInventory>& inventory,
                     sync::Mutex<EventLog>& events, EnrichmentSender& enrichment, SystemTime wall_now) {
    // Logs, upserts and reports a resolved service. Only a routing service whose upsert changed
    // something is queued for enrichment, so the repeated resolves from each re-browse do not ask
    // the device again.
    const auto service = dante_service_from_resolved(resolved_from_info(info));
    logger()->debug("resolved Dante service {} at {}", service.fullname, address_list(service.addresses));
    const auto [outcome, changed] = upsert_noting_change(*inventory.lock(), service);
    if (outcome != UpsertOutcome::unchanged && service.kind.tag() == DanteServiceKind::Tag::routing)
        (void)enrichment.send(service);  // a worker that is gone has nothing left to enrich
    switch (outcome) {
        // Only a new device reaches the user-visible event log; added or updated services on a
        // known device are only logged.
        case UpsertOutcome::new_device: {
            const auto name = fallback_device_name(service);
            push_event(events,
                       {service.service_type, fmt::format("Discovered {} on {}", name, service.hostname),
                        name, wall_now, DiscoveryEventKind::resolved});
            break;
        }
        case UpsertOutcome::service_added:
            logger()->debug("discovered additional Dante service {} on {}", service.kind.label(),
                            service.hostname);
            break;
        case UpsertOutcome::service_updated:
            logger()->debug("updated Dante service {} on {}", service.kind.label(), service.hostname);
            break;
        case UpsertOutcome::unchanged: break;
    }
    return changed;
}

// Does not remove anything yet: it schedules a delayed removal, which
// `expire_pending_service_removals` carries out once it is due. The return value reports whether a
// known service was scheduled.
bool handle_removed(const mdns::ServiceRemoved& removed, sync::Mutex<DeviceInventory>& inventory,
                    Instant now) {
    const auto fullname = mdns_text(removed.fullname);
    const bool scheduled =
        inventory.lock()->schedule_service_removal(mdns_text(removed.service_type), fullname, now);
    if (scheduled)
        logger()->debug("scheduled removal for service {}", fullname);
    else
        logger()->debug("removed unknown service {}", fullname);
    return scheduled;
}

// The browse thread's passes until a stop request, which also ends the wait between two passes.
void run_browse_thread(const std::stop_token& stop, BrowseLoop& loop, std::chrono::milliseconds interval,
                       const std::function<Instant()>& now) {
    logger()->info("starting Dante mDNS discovery");
    // One pass runs before the first wait, so events that are already queued are handled at once.
    while (!stop.stop_requested()) {
        loop.pass(now(), SystemTime::now());
        if (!worker::sleep_for(stop, interval)) break;
    }
    logger()->info("stopping Dante mDNS discovery");
    // Runs after the loop ends, whichever way it ended, so the daemon is always shut down and the
    // enrichment queue is always closed.
    loop.finish();
}

}  // namespace

std::expected<std::unique_ptr<MdnsDaemon>, std::string> create_platform_daemon() {
    auto daemon = mdns::Daemon::create();
    if (!daemon) return std::unexpected(std::move(daemon.error()));
    return std::make_unique<PlatformDaemon>(std::move(*daemon));
}

// A daemon error carries no service type, so only a browse error names one.
std::string DiscoveryError::to_string() const {
    if (kind == Kind::browse) return fmt::format("mDNS browse failed for {}: {}", service_type, message);
    return fmt::format("mDNS daemon failed: {}", message);
}

DiscoveryState::DiscoveryState()
    : inventory_(std::make_shared<sync::Mutex<DeviceInventory>>("discovery inventory lock")),
      events_(std::make_shared<sync::Mutex<EventLog>>("discovery event lock")),
      shared_(std::make_shared<Shared>()) {
    // Starts with an empty published inventory and a change count of zero, so `shared_snapshot`
    // has a value to return before any change.
    shared_->published.lock()->inventory = std::make_shared<const DeviceInventory>();
}

DeviceInventory DiscoveryState::snapshot() const { return inventory_->copy(); }

// Returns the cached copy while the published change count equals the live counter. Otherwise it
// copies the inventory under its lock and publishes that copy. Readers therefore share one
// immutable copy until `inventory_changed` is called again.
std::shared_ptr<const DeviceInventory> DiscoveryState::shared_snapshot() const {
    std::shared_ptr<const DeviceInventory> old;  // declared first: freed after the lock is let go
    auto published = shared_->published.lock();
    if (published->changes == shared_->changes.load(std::memory_order_acquire)) return published->inventory;
    std::shared_ptr<const DeviceInventory> fresh;
    std::uint64_t changes = 0;
    {
        auto inventory = inventory_->lock();
        // Read under the inventory lock: every change counted here was written before this copy. A
        // writer that reports only after letting the lock go costs one more copy, never a stale one.
        changes = shared_->changes.load(std::memory_order_acquire);
        fresh = std::make_shared<const DeviceInventory>(*inventory);
    }
    // Swapped into `old` so the previous snapshot is freed, possibly at its last owner, only after
    // the published lock is released.
    old = std::exchange(published->inventory, fresh);
    published->changes = changes;
    return fresh;
}

// Release pairs with the acquire loads in `shared_snapshot`, so a reader that sees the new count
// also sees the writes made before it.
void DiscoveryState::inventory_changed() const { shared_->changes.fetch_add(1, std::memory_order_release); }

std::vector<DiscoveryEvent> DiscoveryState::events() const {
    const auto log = events_->lock();
    return {log->begin(), log->end()};
}

void DiscoveryState::upsert_channel_metadata(const DanteService& service,
                                             arc::protocol::ChannelMetadata metadata) const {
    // Reports a change only when the inventory says the metadata differed, so unchanged enrichment
    // replies do not invalidate the snapshot.
    if (inventory_->lock()->upsert_channel_metadata(service, std::move(metadata))) inventory_changed();
}

// Stops at the first type that fails and returns its error, which names that type. Receivers
// already opened for earlier types are dropped with the partial vector.
std::expected<std::vector<BrowseEntry>, DiscoveryError> browse_service_types(
    MdnsDaemon& daemon, std::span<const std::string> service_types) {
    std::vector<BrowseEntry> browses;
    for (const auto& type : service_types) {
        auto receiver = daemon.browse(type);
        if (!receiver)
            return std::unexpected(DiscoveryError{DiscoveryError::Kind::browse, type, receiver.error()});
        browses.push_back({type, std::move(*receiver)});
    }
    return browses;
}

void push_event(sync::Mutex<EventLog>& events, DiscoveryEvent event) {
    // Folds a repeat into the earlier entry: it searches from newest to oldest for the same entry
    // no more than `event_coalesce_window` older, erases it and appends the new event. An entry
    // whose timestamp is later than the new event's (negative age) is never folded. For example,
    // two "Search stopped" warnings for one type inside the window leave a single entry carrying
    // the later time.
    constexpr __int128 window_ns = std::chrono::nanoseconds(event_coalesce_window).count();
    auto log = events.lock();
    for (auto it = log->rbegin(); it != log->rend(); ++it) {
        if (!same_entry(*it, event)) continue;
        const auto age_ns = nanoseconds_between(it->timestamp, event.timestamp);
        if (age_ns < 0 || age_ns > window_ns) continue;
        // `std::next(it).base()` is the forward iterator to the element `it` refers to.
        log->erase(std::next(it).base());
        log->push_back(std::move(event));
        // Returns before the capacity trim: replacing one entry leaves the size unchanged.
        return;
    }
    log->push_back(std::move(event));
    while (log->size() > event_log_capacity) log->pop_front();
}

bool handle_service_event(std::string_view service_type, const mdns::Event& event,
                          sync::Mutex<DeviceInventory>& inventory, sync::Mutex<EventLog>& events,
                          EnrichmentSender& enrichment, Instant now, SystemTime wall_now) {
    // Dispatches on the event's variant type. Only resolved and removed events can report an
    // inventory change; a stopped search adds a warning, and any other event is only logged at
    // debug level.
    return std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, mdns::ServiceResolved>) {
                return handle_resolved(e.info, inventory, events, enrichment, wall_now);
            } else if constexpr (std::is_same_v<E, mdns::ServiceRemoved>) {
                return handle_removed(e, inventory, now);
            } else if constexpr (std::is_same_v<E, mdns::SearchStopped>) {
                push_event(events, {e.service_type, "Search stopped", std::nullopt, wall_now,
                                    DiscoveryEventKind::warning});
                return false;
            } else {
                logger()->debug("mDNS event for {}: {}", service_type, mdns::describe(event));
                return false;
            }
        },
        event);
}

bool expire_pending_service_removals(sync::Mutex<DeviceInventory>& inventory, sync::Mutex<EventLog>& events,
                                     Instant now, SystemTime wall_now) {
    // Takes the due removals under the inventory lock and pushes their events after letting it go,
    // so the inventory lock is not held while the event lock is taken.
    std::vector<DueRemoval> due;
    bool changed = false;
    {
        auto guard = inventory.lock();
        const auto pending = guard->pending_removals.size();
        due = guard->expire_due_removals(now);
        // A drop in the pending count is a change even when nothing came due.
        changed = !due.empty() || pending != guard->pending_removals.size();
    }
    for (const auto& removal : due) {
        const auto& name = removal.outcome.device_name;
        // A removal that leaves the device in place is only logged; the user-visible "Removed"
        // event is kept for a device that is gone.
        if (removal.outcome.kind == RemoveOutcome::Kind::device_removed)
            push_event(events, {removal.service_type, fmt::format("Removed {}", name), name, wall_now,
                                DiscoveryEventKind::removed});
        else if (removal.outcome.kind == RemoveOutcome::Kind::service_removed)
            logger()->debug("removed service from {}", name);
    }
    return changed;
}

BrowseLoop::BrowseLoop(std::unique_ptr<MdnsDaemon> daemon, std::vector<BrowseEntry> browses,
                       std::optional<clock::StatusSocket> status_socket, DiscoveryState state,
                       EnrichmentSender enrichment, Instant start)
    : daemon_(std::move(daemon)),
      browses_(std::move(browses)),
      status_socket_(std::move(status_socket)),
      state_(std::move(state)),
      enrichment_(std::move(enrichment)),
      rebrowse_deadline_(start + rebrowse_interval) {}

void BrowseLoop::pass(Instant now, SystemTime wall_now) {
    auto& inventory = state_.inventory();
    auto& events = state_.event_log();
    bool changed = false;
    // Each receiver is drained until `try_recv` has nothing, so one pass handles everything queued
    // since the last one.
    for (auto& browse : browses_)
        while (auto event = browse.receiver->try_recv())
            changed |= handle_service_event(browse.service_type, *event, inventory, events, *enrichment_, now,
                                            wall_now);
    changed |= expire_pending_service_removals(inventory, events, now, wall_now);
    if (status_socket_) changed |= drain_clock_status_packets(*status_socket_, inventory);
    // One notification per pass, however many events changed the inventory.
    if (changed) state_.inventory_changed();
    // Re-browses every type once the deadline passes. A failed re-browse keeps the old receiver,
    // so that type keeps delivering events. The next deadline counts from this pass's `now`, so a
    // late pass delays the next re-browse rather than bringing it forward.
    if (now < rebrowse_deadline_) return;
    for (auto& browse : browses_) {
        auto receiver = daemon_->browse(browse.service_type);
        if (receiver)
            browse.receiver = std::move(*receiver);
        else
            logger()->debug("mDNS re-browse failed for {}: {}", browse.service_type, receiver.error());
    }
    rebrowse_deadline_ = now + rebrowse_interval;
}

void BrowseLoop::finish() {
    if (auto down = daemon_->shutdown(); !down)
        logger()->warn("mDNS daemon shutdown failed: {}", down.error());
    // Dropping the sender closes the enrichment queue, which is what ends the enrichment thread.
    enrichment_.reset();
}

DiscoveryHandle::DiscoveryHandle(worker::Worker browse, DiscoveryState state)
    : browse_(std::move(browse)), state_(std::move(state)) {}

// Only the browse thread gets the stop request; it closes the enrichment queue and joins that
// thread before its own join returns.
void DiscoveryHandle::shutdown() {
    browse_.request_stop();
    browse_.join();
}

std::expected<DiscoveryHandle, DiscoveryError> DiscoveryHandle::start_with_service_types(
    std::span<const std::string> service_types, DiscoveryOptions options) {
    // An empty interface list leaves the daemon's own interface choice in place.
    return start_with_service_types_on_interfaces(service_types, {}, std::move(options));
}

std::expected<DiscoveryHandle, DiscoveryError> DiscoveryHandle::start_with_service_types_on_interfaces(
    std::span<const std::string> service_types, std::span<const devices::IpAddress> interfaces,
    DiscoveryOptions options) {
    const auto daemon_error = [](std::string message) {
        return std::unexpected(DiscoveryError{DiscoveryError::Kind::daemon, {}, std::move(message)});
    };
    auto daemon = options.create_daemon();
    if (!daemon) return daemon_error(std::move(daemon.error()));
    // Disables every interface first and then enables each requested one, so the daemon listens on
    // exactly the given addresses. This happens before any browse starts.
    if (!interfaces.empty()) {
        if (auto done = (*daemon)->disable_all_interfaces(); !done)
            return daemon_error(std::move(done.error()));
        for (const auto& address : interfaces)
            if (auto done = (*daemon)->enable_interface(address.to_string()); !done)
                return daemon_error(std::move(done.error()));
    }
    auto browses = browse_service_types(**daemon, service_types);
    if (!browses) return std::unexpected(std::move(browses.error()));

    std::optional<clock::StatusSocket> status_socket;
    // A status socket that cannot be bound is not fatal: discovery runs without clock status.
    if (auto socket = clock::bind_clock_status_socket(interfaces, options.status_port, options.status_group))
        status_socket = std::move(*socket);
    else
        logger()->warn("Dante clock status listener unavailable: {}", socket.error().to_string());

    // `state` is captured by value by the enrichment worker, the loop and the returned handle. Its
    // data is held through shared pointers, so all three see one inventory and one event log.
    DiscoveryState state;
    auto [enrichment_sender, enrichment_receiver] = make_queue<DanteService>();
    const auto now = options.now;
    // The enrichment thread ends when the browse thread closes its queue, not on a stop request: the
    // device it is asking is finished first.
    auto enrichment = worker::Worker::start_or_abort(
        [queue = std::move(enrichment_receiver), state, now](std::stop_token) mutable {
            run_enrichment_worker(std::move(queue), state.inventory(),
                                  EnrichmentHooks{now, [state] { state.inventory_changed(); }});
        },
        "bemlo_lib::discovery", "discovery");
    // The re-browse deadline is counted from this call to `now()`.
    auto loop = BrowseLoop(std::move(*daemon), std::move(*browses), std::move(status_socket), state,
                           std::move(enrichment_sender), now());
    auto browse = worker::Worker::start_or_abort(
        [enrichment = std::move(enrichment), loop = std::move(loop), now,
         interval = options.pass_interval](std::stop_token stop) mutable {
            run_browse_thread(stop, loop, interval, now);
            // Joins the enrichment thread only after `run_browse_thread` has called `finish`;
            // joining earlier would block, because the queue would still be open.
            enrichment.join();
        },
        "bemlo_lib::discovery", "discovery");
    return DiscoveryHandle(std::move(browse), std::move(state));
}

}  // namespace bemlo_lib::discovery
