#pragma once
// A running discovery: an mDNS daemon browsing a list of Dante service types, a browse thread that
// turns its events into inventory changes and event-log entries (and reads the status multicast), and
// the enrichment thread (enrichment.hpp). Owners and readers share a `DiscoveryState` and take copies.
//
//   start ──> running ──(shutdown or drop: stop request)──> stopping ──> stopped
//
// The browse thread makes one pass every 100 ms; a stop ends the wait between passes at once and waits
// only for a pass under way. The inventory and the event log have separate locks that are never held
// together.

#include "bemlo_lib/arc/protocol.hpp"
#include "bemlo_lib/clock.hpp"
#include "bemlo_lib/discovery/enrichment.hpp"
#include "bemlo_lib/discovery/inventory.hpp"
#include "bemlo_lib/discovery/queue.hpp"
#include "bemlo_lib/sync.hpp"
#include "bemlo_lib/worker.hpp"

#include <bemlo_platform/mdns.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bemlo_lib::discovery {

namespace mdns = bemlo_platform::mdns;

inline constexpr std::size_t event_log_capacity = 500;
// A repeat of an event within this window replaces the earlier entry instead of adding one.
inline constexpr std::chrono::seconds event_coalesce_window{60};
inline constexpr std::chrono::milliseconds browse_pass_interval{100};
// Browses are started again this often, so a daemon that lost track of a type recovers.
inline constexpr std::chrono::seconds rebrowse_interval{20};

// The events of one browse, polled without blocking.
class BrowseReceiver {
public:
    virtual ~BrowseReceiver() = default;
    [[nodiscard]] virtual std::optional<mdns::Event> try_recv() = 0;
};

// What discovery uses of an mDNS daemon: the embedded responder, or a fake in tests.
class MdnsDaemon {
public:
    virtual ~MdnsDaemon() = default;
    [[nodiscard]] virtual std::expected<void, std::string> disable_all_interfaces() = 0;
    [[nodiscard]] virtual std::expected<void, std::string> enable_interface(std::string_view address) = 0;
    [[nodiscard]] virtual std::expected<std::unique_ptr<BrowseReceiver>, std::string> browse(
        std::string_view service_type) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> shutdown() = 0;
};

using DaemonFactory = std::function<std::expected<std::unique_ptr<MdnsDaemon>, std::string>()>;

// The embedded responder on UDP 5353 (bemlo_platform::mdns).
[[nodiscard]] std::expected<std::unique_ptr<MdnsDaemon>, std::string> create_platform_daemon();

struct DiscoveryError {
    enum class Kind { daemon, browse };
    Kind kind = Kind::daemon;
    std::string service_type;  // for `browse`
    std::string message;       // the mDNS facility's error text

    // "mDNS daemon failed: {}" or "mDNS browse failed for {}: {}".
    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const DiscoveryError&, const DiscoveryError&) = default;
};

// Where and how a discovery runs. The defaults are the product's; tests move them.
struct DiscoveryOptions {
    DaemonFactory create_daemon = create_platform_daemon;
    std::uint16_t status_port = clock::default_status_port;
    asio::ip::address_v4 status_group = clock::default_status_group;
    // Monotonic clock of removal deadlines, re-browses and enrichment ticks.
    std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
    // The real-time wait between two passes of the browse thread.
    std::chrono::milliseconds pass_interval = browse_pass_interval;
};

using EventLog = std::deque<DiscoveryEvent>;  // oldest first

// The shared result of a discovery. Copies share the same data; every method locks, copies and
// unlocks. A poisoned lock aborts with "discovery inventory lock poisoned" or "discovery event lock
// poisoned".
//
// Beside the copying `snapshot`, the inventory is published copy-on-write: `shared_snapshot` hands out
// one immutable inventory that every reader shares until the next change, so an unchanged inventory
// costs a reader a pointer copy, and an equal pointer tells it nothing changed. Writers that change the
// inventory through `inventory()` call `inventory_changed()` afterwards; the next reader makes the one
// copy that readers share from then on.
class DiscoveryState {
public:
    DiscoveryState();

    [[nodiscard]] DeviceInventory snapshot() const;
    // Never null. The same pointer for as long as no change was reported.
    [[nodiscard]] std::shared_ptr<const DeviceInventory> shared_snapshot() const;
    [[nodiscard]] std::vector<DiscoveryEvent> events() const;
    void upsert_channel_metadata(const DanteService& service, arc::protocol::ChannelMetadata metadata) const;
    // Cheap (one atomic increment); any thread, with or without the inventory lock held.
    void inventory_changed() const;

    // The locks themselves, for discovery's own threads.
    [[nodiscard]] sync::Mutex<DeviceInventory>& inventory() const { return *inventory_; }
    [[nodiscard]] sync::Mutex<EventLog>& event_log() const { return *events_; }

private:
    struct Published {
        std::shared_ptr<const DeviceInventory> inventory;
        std::uint64_t changes = 0;  // the value of `Shared::changes` that `inventory` includes
    };
    struct Shared {
        std::atomic<std::uint64_t> changes{0};  // reported changes so far
        // Held over the copy, so that two readers after one change make one copy between them. Taken
        // before the inventory lock, never after it.
        sync::Mutex<Published> published{"discovery snapshot lock"};
    };

    std::shared_ptr<sync::Mutex<DeviceInventory>> inventory_;
    std::shared_ptr<sync::Mutex<EventLog>> events_;
    std::shared_ptr<Shared> shared_;
};

// One browsed type and the receiver of its events.
struct BrowseEntry {
    std::string service_type;
    std::unique_ptr<BrowseReceiver> receiver;
};

// Starts one browse per type, in order; the first failure ends it (the receivers obtained are dropped).
[[nodiscard]] std::expected<std::vector<BrowseEntry>, DiscoveryError> browse_service_types(
    MdnsDaemon& daemon, std::span<const std::string> service_types);

// Appends `event`, unless an entry equal to it in kind, type, device and text and at most 60 s older
// (not newer) exists: then the newest such entry is replaced by it at the end. Keeps the newest 500.
void push_event(sync::Mutex<EventLog>& events, DiscoveryEvent event);

// One daemon event of the browse of `service_type`. `now` sets removal deadlines, `wall_now` stamps
// log entries. Routing services whose merge changed something go on the enrichment queue. Returns
// whether the inventory changed.
bool handle_service_event(std::string_view service_type, const mdns::Event& event,
                          sync::Mutex<DeviceInventory>& inventory, sync::Mutex<EventLog>& events,
                          EnrichmentSender& enrichment, Instant now, SystemTime wall_now);

// Removes the services whose removal fell due at `now`; a device that lost its last one is logged
// "Removed {}". The event lock is taken only after the inventory lock is released. Returns whether the
// inventory changed.
bool expire_pending_service_removals(sync::Mutex<DeviceInventory>& inventory, sync::Mutex<EventLog>& events,
                                     Instant now, SystemTime wall_now);

// The browse thread's work, one pass at a time, so a fake daemon and clock can drive it.
class BrowseLoop {
public:
    BrowseLoop(std::unique_ptr<MdnsDaemon> daemon, std::vector<BrowseEntry> browses,
               std::optional<clock::StatusSocket> status_socket, DiscoveryState state,
               EnrichmentSender enrichment, Instant start);

    // Takes every waiting event of every browse, expires due removals, reads the status socket and,
    // 20 s after the last time, starts every browse again (a failed one keeps its old receiver).
    // Reports a changed inventory to the state once per pass.
    void pass(Instant now, SystemTime wall_now);

    // Shuts the daemon down and closes the enrichment queue.
    void finish();

private:
    std::unique_ptr<MdnsDaemon> daemon_;
    std::vector<BrowseEntry> browses_;
    std::optional<clock::StatusSocket> status_socket_;
    DiscoveryState state_;
    std::optional<EnrichmentSender> enrichment_;
    Instant rebrowse_deadline_;
};

// A running discovery. Move-only; dropping it stops discovery like `shutdown`.
class DiscoveryHandle {
public:
    // Browses `service_types` on the interfaces that carry `interfaces` (every interface when empty)
    // and listens to the status multicast on them.
    [[nodiscard]] static std::expected<DiscoveryHandle, DiscoveryError>
    start_with_service_types_on_interfaces(std::span<const std::string> service_types,
                                           std::span<const devices::IpAddress> interfaces,
                                           DiscoveryOptions options = {});
    [[nodiscard]] static std::expected<DiscoveryHandle, DiscoveryError> start_with_service_types(
        std::span<const std::string> service_types, DiscoveryOptions options = {});

    // Moving onto a running handle shuts that discovery down first.
    DiscoveryHandle(DiscoveryHandle&&) noexcept = default;
    DiscoveryHandle& operator=(DiscoveryHandle&&) noexcept = default;
    DiscoveryHandle(const DiscoveryHandle&) = delete;
    DiscoveryHandle& operator=(const DiscoveryHandle&) = delete;
    ~DiscoveryHandle() = default;

    // Asks the browse thread to stop, which ends its wait between passes at once, and waits for it (at
    // most the pass under way); it waits for the enrichment thread in turn, which finishes the device
    // it is asking. A second call does nothing.
    void shutdown();

    [[nodiscard]] const DiscoveryState& state() const { return state_; }

private:
    DiscoveryHandle(worker::Worker browse, DiscoveryState state);

    worker::Worker browse_;  // its destruction stops and joins, as `shutdown`
    DiscoveryState state_;
};

}  // namespace bemlo_lib::discovery
