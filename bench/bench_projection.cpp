// Projection of the channel lists of a large network: 250 devices with 64 transmit channels each, as
// the console's routing matrix and the routing thread's resolution walk them on every pass.

#include "bemlo_lib/discovery/inventory.hpp"
#include "bemlo_lib/projection.hpp"

#include "figures.hpp"
#include "resolved_service.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <string>

namespace {

using namespace bemlo_lib::discovery;
namespace projection = bemlo_lib::projection;
using bemlo_bench::resolved_service;

constexpr int device_count = 250;
constexpr std::uint16_t channels_per_device = 64;

// Devices as discovery leaves them after merging their services and one ARC enrichment: counts,
// per-channel names and subscriptions in the props, one Channel service per transmit channel. Without
// the transmit count the list has to be gathered from the Channel services.
DeviceInventory network(bool with_tx_count) {
    DeviceInventory inventory;
    for (int d = 0; d < device_count; ++d) {
        const auto name = fmt::format("Device-{:03}", d);
        const auto host = name + ".local.";
        const auto arc =
            resolved_service(routing_service_type, name, host,
                             {{"model", "Stage Box 64"}, {"mf", "Acme"}, {"sample_rate", "48000"}});
        inventory.upsert_service(arc);
        bemlo_lib::arc::protocol::ChannelMetadata metadata;
        metadata.rx_count = metadata.tx_count = channels_per_device;
        for (int c = 1; c <= channels_per_device; ++c) {
            const auto n = std::to_string(c);
            inventory.upsert_service(resolved_service(channel_service_type, "Out" + n + "@" + name, host,
                                                      {{"id", n}, {"rate", "48000"}, {"en", "24"}}));
            metadata.rx.push_back({static_cast<std::uint16_t>(c), "In" + n, "Out" + n, "Device-000", 1, 9});
        }
        inventory.upsert_channel_metadata(arc, std::move(metadata));
    }
    if (!with_tx_count) {
        for (auto& [key, device] : inventory.devices) device.device.props.erase("tx_channels");
    }
    return inventory;
}

// One pass over the network: every device's transmit channels with their labels and its receive
// channels with theirs.
void project_channel_lists(benchmark::State& state, bool with_tx_count) {
    const auto inventory = network(with_tx_count);
    std::size_t labels = 0;
    for (auto _ : state) {
        labels = 0;
        for (const auto& [key, device] : inventory.devices) {
            for (const auto channel : projection::device_transmit_channels(device)) {
                labels += projection::transmit_channel_label(device, channel).size();
            }
            const auto rx = projection::explicit_channel_count(device, projection::rx_channel_count_keys);
            for (std::uint16_t channel = 1; channel <= rx.value_or(0); ++channel) {
                labels += projection::receive_channel_label(device, channel).size();
            }
        }
        benchmark::DoNotOptimize(labels);
    }
    if (!bemlo_bench::require(state, labels != 0, "the projection found no channel")) return;
    state.SetItemsProcessed(state.iterations() * device_count);
}

void BM_ProjectChannelListsWithCounts(benchmark::State& state) { project_channel_lists(state, true); }
void BM_ProjectChannelListsFromChannelServices(benchmark::State& state) { project_channel_lists(state, false); }

BENCHMARK(BM_ProjectChannelListsWithCounts)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProjectChannelListsFromChannelServices)->Unit(benchmark::kMicrosecond);

}  // namespace
