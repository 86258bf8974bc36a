// What a reader of discovery pays for one snapshot, for a large network of 250 devices with 64 channel
// services each: the copying snapshot (the whole inventory under its lock), the shared snapshot of an
// unchanged inventory (a pointer), and the shared snapshot after each change (one copy, shared).

#include "bemlo_lib/discovery/inventory.hpp"
#include "bemlo_lib/discovery/runtime.hpp"
#include "bemlo_lib/sync.hpp"

#include "figures.hpp"
#include "resolved_service.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace bemlo_lib::discovery;
using bemlo_bench::resolved_service;

constexpr std::size_t device_count = 250;

DeviceInventory large_inventory(int channels) {
    DeviceInventory inventory;
    for (std::size_t d = 0; d < device_count; ++d) {
        const auto name = "Device-" + std::to_string(d);
        const auto host = name + ".local.";
        const std::vector<IpAddress> address = {asio::ip::make_address_v4(0x0A000000u + d + 1)};
        const auto arc =
            resolved_service(routing_service_type, name, host,
                             {{"model", "Stage Box 64"}, {"mf", "Acme"}, {"arcp_vers", "2.7.41"}}, address);
        inventory.upsert_service(arc);
        inventory.upsert_service(
            resolved_service(monitoring_service_type, name, host, {{"id", "0"}}, address));
        bemlo_lib::arc::protocol::ChannelMetadata metadata;
        metadata.rx_count = metadata.tx_count = static_cast<std::uint16_t>(channels);
        for (int c = 1; c <= channels; ++c) {
            const auto n = std::to_string(c);
            inventory.upsert_service(resolved_service(
                channel_service_type, "Out" + n + "@" + name, host,
                {{"id", n}, {"rate", "48000"}, {"en", "24"}, {"latency_ns", "1000000"}}, address));
            metadata.rx.push_back({static_cast<std::uint16_t>(c), "In" + n, "Out" + n, "Device-0", 1, 9});
        }
        inventory.upsert_channel_metadata(arc, std::move(metadata));
    }
    return inventory;
}

// Items are devices read: a snapshot that holds fewer than the network timed a smaller one.
void report_snapshot(benchmark::State& state, const DeviceInventory& last) {
    if (!bemlo_bench::require(state, last.devices.size() == device_count,
                              "the snapshot does not hold every device"))
        return;
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(device_count));
    state.counters["devices"] = static_cast<double>(device_count);
}

void BM_InventorySnapshot(benchmark::State& state) {
    bemlo_lib::sync::Mutex<DeviceInventory> inventory("discovery inventory lock",
                                                      large_inventory(static_cast<int>(state.range(0))));
    DeviceInventory copy;
    for (auto _ : state) {
        copy = inventory.copy();
        benchmark::DoNotOptimize(copy);
    }
    report_snapshot(state, copy);
}
BENCHMARK(BM_InventorySnapshot)->Arg(64)->Unit(benchmark::kMicrosecond);

DiscoveryState large_state(int channels) {
    DiscoveryState discovery;
    *discovery.inventory().lock() = large_inventory(channels);
    discovery.inventory_changed();
    return discovery;
}

// With `after_change`, every read follows a change: the worst case for a reader.
void shared_snapshots(benchmark::State& state, bool after_change) {
    const auto discovery = large_state(static_cast<int>(state.range(0)));
    std::shared_ptr<const DeviceInventory> shared;
    for (auto _ : state) {
        if (after_change) discovery.inventory_changed();
        shared = discovery.shared_snapshot();
        benchmark::DoNotOptimize(shared);
    }
    report_snapshot(state, *shared);
}

void BM_InventorySharedSnapshot(benchmark::State& state) { shared_snapshots(state, false); }
void BM_InventorySharedSnapshotAfterChange(benchmark::State& state) { shared_snapshots(state, true); }
BENCHMARK(BM_InventorySharedSnapshot)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InventorySharedSnapshotAfterChange)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace
