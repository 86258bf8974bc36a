// What a reader of discovery pays for one snapshot, for a large network of 250 devices with 64 channel
// services each: the copying snapshot (the whole inventory under its lock), the shared snapshot of an
// unchanged inventory (a pointer), and the shared snapshot after each change (one copy, shared).

#include "bemlo_lib/discovery/inventory.hpp"
#include "bemlo_lib/discovery/runtime.hpp"
#include "bemlo_lib/sync.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace bemlo_lib::discovery;

DanteService service(std::string_view type, const std::string& instance, const std::string& host,
                     std::map<std::string, std::string> txt, const IpAddress& address) {
    DanteService s;
    s.service_type = std::string(type);
    s.kind = DanteServiceKind::from_service_type(type);
    s.instance_name = instance;
    s.fullname = instance + "." + s.service_type;
    s.hostname = host;
    s.port = 4440;
    s.addresses = {address};
    s.properties = std::move(txt);
    return s;
}

DeviceInventory large_inventory(int devices, int channels) {
    DeviceInventory inventory;
    for (int d = 0; d < devices; ++d) {
        const auto name = "Device-" + std::to_string(d);
        const auto host = name + ".local.";
        const IpAddress address = asio::ip::make_address_v4(0x0A000000u + static_cast<unsigned>(d) + 1);
        const auto arc =
            service(routing_service_type, name, host,
                    {{"model", "Stage Box 64"}, {"mf", "Acme"}, {"arcp_vers", "2.7.41"}}, address);
        inventory.upsert_service(arc);
        inventory.upsert_service(service(monitoring_service_type, name, host, {{"id", "0"}}, address));
        bemlo_lib::arc::protocol::ChannelMetadata metadata;
        metadata.rx_count = metadata.tx_count = static_cast<std::uint16_t>(channels);
        for (int c = 1; c <= channels; ++c) {
            const auto n = std::to_string(c);
            inventory.upsert_service(
                service(channel_service_type, "Out" + n + "@" + name, host,
                        {{"id", n}, {"rate", "48000"}, {"en", "24"}, {"latency_ns", "1000000"}}, address));
            metadata.rx.push_back({static_cast<std::uint16_t>(c), "In" + n, "Out" + n, "Device-0", 1, 9});
        }
        inventory.upsert_channel_metadata(arc, std::move(metadata));
    }
    return inventory;
}

void BM_InventorySnapshot(benchmark::State& state) {
    bemlo_lib::sync::Mutex<DeviceInventory> inventory("discovery inventory lock",
                                                      large_inventory(250, static_cast<int>(state.range(0))));
    for (auto _ : state) {
        auto copy = inventory.copy();
        benchmark::DoNotOptimize(copy);
    }
    state.SetItemsProcessed(state.iterations() * 250);
    state.counters["devices"] = 250;
}
BENCHMARK(BM_InventorySnapshot)->Arg(64)->Unit(benchmark::kMicrosecond);

DiscoveryState large_state(int channels) {
    DiscoveryState discovery;
    *discovery.inventory().lock() = large_inventory(250, channels);
    discovery.inventory_changed();
    return discovery;
}

void BM_InventorySharedSnapshot(benchmark::State& state) {
    const auto discovery = large_state(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto shared = discovery.shared_snapshot();
        benchmark::DoNotOptimize(shared);
    }
    state.SetItemsProcessed(state.iterations() * 250);
    state.counters["devices"] = 250;
}
BENCHMARK(BM_InventorySharedSnapshot)->Arg(64)->Unit(benchmark::kMicrosecond);

// The worst case for a reader: every read follows a change.
void BM_InventorySharedSnapshotAfterChange(benchmark::State& state) {
    const auto discovery = large_state(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        discovery.inventory_changed();
        auto shared = discovery.shared_snapshot();
        benchmark::DoNotOptimize(shared);
    }
    state.SetItemsProcessed(state.iterations() * 250);
    state.counters["devices"] = 250;
}
BENCHMARK(BM_InventorySharedSnapshotAfterChange)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace
