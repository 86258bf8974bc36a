#pragma once
// The enrichment worker: learns over ARC what mDNS does not say (channel counts, the access lock,
// receive and transmit channel lists) for every device with a Routing service. New or changed Routing
// services arrive on the enrichment queue and are enriched at once; besides, once a second, one
// Routing service of the inventory is enriched again in turn, so renames and subscription changes
// made elsewhere show up without a new announcement.
//
// Thread: its own, for the life of a discovery. The inventory lock is taken only to copy or write,
// never across an ARC exchange.

#include "bemlo_lib/discovery/inventory.hpp"
#include "bemlo_lib/discovery/queue.hpp"
#include "bemlo_lib/sync.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace bemlo_lib::discovery {

using EnrichmentSender = QueueSender<DanteService>;
using EnrichmentReceiver = QueueReceiver<DanteService>;

// Time-out of every ARC exchange the worker makes.
inline constexpr std::chrono::milliseconds enrichment_arc_timeout{300};
// How often one inventory service is enriched again.
inline constexpr std::chrono::seconds enrichment_tick{1};

// Queries the counts, then the receive channels, then the transmit channels of a Routing service with
// an address (its first address and port) and writes each result as it arrives. Anything else: no-op.
// `changed` runs after each write that changed the inventory.
void enrich_channel_count(const DanteService& service, sync::Mutex<DeviceInventory>& inventory,
                          const std::function<void()>& changed = {});

// Keeps only the last occurrence of each full name, in the order of those last occurrences.
[[nodiscard]] std::vector<DanteService> deduplicate_batch(std::vector<DanteService> batch);

// Every Routing service of the inventory, device by device in key order, in each device's order.
[[nodiscard]] std::vector<DanteService> routing_services(const DeviceInventory& inventory);

// The round-robin choice of one tick: the service at `cursor` in `services` (restarting at 0 when the
// cursor is past the end), advancing the cursor; none, with the cursor reset, for an empty list.
[[nodiscard]] std::optional<DanteService> next_round_robin(const std::vector<DanteService>& services,
                                                           std::size_t& cursor);

struct EnrichmentHooks {
    // Monotonic clock of the tick schedule.
    std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
    // Runs after each write that changed the inventory (the discovery's shared snapshot listens).
    std::function<void()> inventory_changed = [] {};
};

// Runs until every sender of `queue` is gone. It checks for that between devices too, so a batch of
// unreachable devices does not hold up the end of discovery.
void run_enrichment_worker(EnrichmentReceiver queue, sync::Mutex<DeviceInventory>& inventory,
                           const EnrichmentHooks& hooks = {});

}  // namespace bemlo_lib::discovery
