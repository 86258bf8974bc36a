/*
 * Fills in channel counts and channel lists for routing services by querying each over the ARC
 * client. run_enrichment_worker takes batches of services from a queue, keeps one service per name
 * and enriches each; between batches it revisits one known routing service per tick, in
 * round-robin order. Results go into the shared mutex-guarded inventory, and the optional changed
 * callback runs after each write that altered it.
 */
#include "bemlo_lib/discovery/enrichment.hpp"

#include "bemlo_lib/arc/client.hpp"
#include "bemlo_lib/log.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

namespace bemlo_lib::discovery {

namespace {

const auto& logger() {
    static const auto instance = log::logger("bemlo_lib::discovery");
    return instance;
}

using arc::protocol::ChannelMetadata;

void write(sync::Mutex<DeviceInventory>& inventory, const DanteService& service, ChannelMetadata metadata,
           const std::function<void()>& changed) {
    // The lock is a temporary that ends with this statement, so changed runs with the inventory
    // unlocked.
    const bool did_change = inventory.lock()->upsert_channel_metadata(service, std::move(metadata));
    if (did_change && changed) changed();
}

void enrich_batch(std::vector<DanteService> batch, sync::Mutex<DeviceInventory>& inventory,
                  EnrichmentReceiver& queue, const std::function<void()>& changed) {
    for (const auto& service : deduplicate_batch(std::move(batch))) {
        // Once discovery stops, the rest of the batch is moot; each device may cost a time-out.
        if (queue.senders_gone()) return;
        enrich_channel_count(service, inventory, changed);
    }
}

}  // namespace

void enrich_channel_count(const DanteService& service, sync::Mutex<DeviceInventory>& inventory,
                          const std::function<void()>& changed) {
    // Only routing services with at least one address are queried, and only the first address is
    // used.
    if (service.kind.tag() != DanteServiceKind::Tag::routing || service.addresses.empty()) return;
    const auto& address = service.addresses.front();
    const auto counts = arc::client::query_channel_count(address, service.port, enrichment_arc_timeout);
    if (!counts) {
        logger()->debug("channel count query failed for {}: {}", service.fullname,
                        arc::client::debug_string(counts.error()));
        // A failed count query writes nothing, since both list queries need the counts.
        return;
    }
    logger()->debug("resolved channel counts for {}: tx={}, rx={}", service.fullname, counts->tx_count,
                    counts->rx_count);
    const ChannelMetadata base{{}, {}, counts->tx_count, counts->rx_count, counts->access_locked};
    // Counts are written first so they stay recorded even if a list query below fails.
    write(inventory, service, base, changed);

    auto rx = arc::client::query_rx_channels(address, service.port, counts->rx_count, enrichment_arc_timeout);
    if (rx) {
        // Each write carries only the list just fetched beside base's counts; the other list stays
        // empty, as in base.
        auto metadata = base;
        metadata.rx = std::move(*rx);
        write(inventory, service, std::move(metadata), changed);
    } else {
        logger()->debug("RX channel metadata query failed for {} after count success: {}", service.fullname,
                        arc::client::debug_string(rx.error()));
    }

    // The TX query runs even after the RX query fails.
    auto tx = arc::client::query_tx_channels(address, service.port, counts->tx_count, enrichment_arc_timeout);
    if (tx) {
        auto metadata = base;
        metadata.tx = std::move(*tx);
        write(inventory, service, std::move(metadata), changed);
    } else {
        logger()->debug("TX channel metadata query failed for {} after count success: {}", service.fullname,
                        arc::client::debug_string(tx.error()));
    }
}

std::vector<DanteService> deduplicate_batch(std::vector<DanteService> batch) {
    std::vector<DanteService> kept;
    std::unordered_set<std::string> seen;
    // Walking from the end keeps each name's last occurrence; reversing restores their order.
    for (auto it = batch.rbegin(); it != batch.rend(); ++it)
        if (seen.insert(it->fullname).second) kept.push_back(std::move(*it));
    // Example: names A, B, A keep B, then the second A.
    std::reverse(kept.begin(), kept.end());
    return kept;
}

std::vector<DanteService> routing_services(const DeviceInventory& inventory) {
    std::vector<DanteService> out;
    for (const auto& [key, device] : inventory.devices)
        for (const auto& service : device.services)
            if (service.kind.tag() == DanteServiceKind::Tag::routing) out.push_back(service);
    return out;
}

std::optional<DanteService> next_round_robin(const std::vector<DanteService>& services, std::size_t& cursor) {
    if (services.empty()) {
        cursor = 0;
        return std::nullopt;
    }
    // A cursor left past the end by a shrunken list restarts at 0.
    if (cursor >= services.size()) cursor = 0;
    const auto& chosen = services[cursor];
    // Example: with three services and cursor 2, the third is returned and cursor wraps to 0.
    cursor = cursor + 1 == services.size() ? 0 : cursor + 1;
    return chosen;
}

void run_enrichment_worker(EnrichmentReceiver queue, sync::Mutex<DeviceInventory>& inventory,
                           const EnrichmentHooks& hooks) {
    // The first periodic revisit waits a full enrichment_tick.
    auto next_tick = hooks.now() + enrichment_tick;
    std::size_t cursor = 0;
    for (;;) {
        std::optional<DanteService> first;
        // The 100 ms limit lets the loop check the tick while the queue is idle; a timeout falls
        // through to that check.
        const auto waited = queue.recv_timeout(std::chrono::milliseconds(100), first);
        if (waited == QueueWait::closed) return;
        if (waited == QueueWait::item) {
            std::vector<DanteService> batch{std::move(*first)};
            while (auto more = queue.try_recv()) batch.push_back(std::move(*more));
            enrich_batch(std::move(batch), inventory, queue, hooks.inventory_changed);
            // Stops once every sender is gone, without waiting for the queue to report closed.
            if (queue.senders_gone()) return;
        }
        const auto tick = hooks.now();
        if (tick < next_tick) continue;
        // The inventory lock is held only while copying the routing services, not during the
        // queries.
        const auto services = routing_services(*inventory.lock());
        if (const auto chosen = next_round_robin(services, cursor))
            enrich_channel_count(*chosen, inventory, hooks.inventory_changed);
        // The next tick counts from the time read before the query, so a slow query does not push
        // the schedule back.
        next_tick = tick + enrichment_tick;
    }
}

}  // namespace bemlo_lib::discovery
