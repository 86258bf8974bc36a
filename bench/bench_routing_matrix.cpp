// The routing matrix as every paint, hover, click and scroll builds it: one routing_matrix_view from
// the routing index and one 32-row, 48-column routing_matrix_viewport over networks of 50 to 500
// devices with 8 to 64 channels each way (goal: 2 ms at 500 x 64). Beside it the index build, which
// the background refresh runs outside the state lock whenever the inventory changes, the view from an
// inventory (index built for the call), and, where its crossings fit in memory, the straightforward
// build that lists every crossing. The peak heap of one call is reported, to show it grows with
// devices and not with rows times columns.

#include "../bemlo-console/tests/logic/routing_matrix_reference.hpp"
#include "logic/routing_matrix.hpp"

#include "figures.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "heap_tracker.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace logic = bemlo_console::logic;
using bemlo_lib::discovery::DanteDevice;
using bemlo_lib::discovery::DanteService;
using bemlo_lib::discovery::DeviceInventory;

constexpr std::size_t visible_rows = 32;
constexpr std::size_t visible_columns = 48;

// Devices as discovery leaves them after one ARC enrichment: counts, transmit names, and every
// receive channel subscribed to the same channel of the next device, most of them active.
DeviceInventory network(int devices, int channels) {
    std::vector<DanteDevice> list;
    for (int d = 0; d < devices; ++d) {
        DanteDevice device;
        device.device.name = fmt::format("Device-{:03}", d);
        device.key = fmt::format("device-{:03}.local", d);
        DanteService arc;
        arc.port = 4440;
        arc.addresses.push_back(asio::ip::make_address_v4(0x0a000000U + static_cast<unsigned>(d)));
        device.services.push_back(arc);
        auto& props = device.device.props;
        props["rx_channels"] = props["tx_channels"] = std::to_string(channels);
        const auto source = fmt::format("Device-{:03}", (d + 1) % devices);
        for (int c = 1; c <= channels; ++c) {
            props[fmt::format("tx_channel_{}_name", c)] = fmt::format("Out {}", c);
            props[fmt::format("rx_channel_{}_name", c)] = fmt::format("In {}", c);
            props[fmt::format("rx_channel_{}_tx_device_name", c)] = source;
            props[fmt::format("rx_channel_{}_tx_channel_name", c)] = fmt::format("Out {}", c);
            props[fmt::format("rx_channel_{}_subscription_status", c)] = std::to_string(c % 8 == 0 ? 2 : 1);
        }
        list.push_back(std::move(device));
    }
    return DeviceInventory::from_devices(std::move(list));
}

// A few staged routes, as a preset brings them.
std::vector<logic::AudioSubscription> staged_routes(int devices) {
    std::vector<logic::AudioSubscription> staged;
    for (int d = 0; d < devices; d += 7) {
        staged.push_back(
            {{fmt::format("Device-{:03}", d), 1}, {fmt::format("Device-{:03}", (d + 3) % devices), 2}});
    }
    return staged;
}

void BM_MatrixViewAndViewport(benchmark::State& state, std::string receiver_filter,
                              std::string transmitter_filter) {
    const auto devices = static_cast<int>(state.range(0));
    const auto channels = static_cast<int>(state.range(1));
    const auto index = logic::RoutingIndex::build(network(devices, channels));
    const auto staged = staged_routes(devices);
    const logic::CollapsedGroups collapsed{"device-002.local"};
    const auto before = bemlo_bench::start_heap_peak();
    std::size_t crosspoints = 0;
    for (auto _ : state) {
        const auto view = logic::routing_matrix_view(index, staged, receiver_filter, transmitter_filter, {},
                                                     collapsed, collapsed);
        // Scrolled to the middle, where a window mixes groups.
        auto window = logic::routing_matrix_viewport(view, view.rows.size() / 2, view.columns.size() / 2,
                                                     visible_rows, visible_columns);
        benchmark::DoNotOptimize(window);
        crosspoints = view.total_crosspoints;
    }
    if (!bemlo_bench::require(state, crosspoints != 0, "the view has no crossing")) return;
    bemlo_bench::report_heap_peak(state, before);
    state.counters["crosspoints"] = static_cast<double>(crosspoints);
    state.SetItemsProcessed(state.iterations());
}

// What the refresh thread pays, outside the lock, each time the inventory changes.
void BM_IndexBuild(benchmark::State& state) {
    const auto inventory = network(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const auto before = bemlo_bench::start_heap_peak();
    for (auto _ : state) {
        auto index = logic::RoutingIndex::build(inventory);
        benchmark::DoNotOptimize(index);
    }
    bemlo_bench::report_heap_peak(state, before);
    state.SetItemsProcessed(state.iterations());
}

// A caller without an index: the build and the view in one call.
void BM_MatrixViewFromInventory(benchmark::State& state) {
    const auto devices = static_cast<int>(state.range(0));
    const auto inventory = network(devices, static_cast<int>(state.range(1)));
    const auto staged = staged_routes(devices);
    for (auto _ : state) {
        const auto view = logic::routing_matrix_view(inventory, staged, "", "", {}, {}, {});
        auto window = logic::routing_matrix_viewport(view, 0, 0, visible_rows, visible_columns);
        benchmark::DoNotOptimize(window);
    }
    state.SetItemsProcessed(state.iterations());
}

// The floor of the index build: reading both sides of every device once.
void BM_SidesRead(benchmark::State& state) {
    const auto inventory = network(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        for (const auto& [key, device] : inventory.devices) {
            auto sides = bemlo_lib::routing::routing_device_sides(device, "", nullptr, "", nullptr);
            benchmark::DoNotOptimize(sides);
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ReferenceViewAndViewport(benchmark::State& state) {
    const auto devices = static_cast<int>(state.range(0));
    const auto channels = static_cast<int>(state.range(1));
    const auto inventory = network(devices, channels);
    const auto staged = staged_routes(devices);
    const logic::CollapsedGroups collapsed{"device-002.local"};
    const auto before = bemlo_bench::start_heap_peak();
    for (auto _ : state) {
        const auto view = logic::reference::matrix_view(inventory, staged, "", "", {}, collapsed, collapsed);
        auto window = logic::reference::matrix_viewport(view, view.rows.size() / 2, view.columns.size() / 2,
                                                        visible_rows, visible_columns);
        benchmark::DoNotOptimize(window);
    }
    bemlo_bench::report_heap_peak(state, before);
    state.SetItemsProcessed(state.iterations());
}

void sizes(benchmark::internal::Benchmark* bench) {
    for (const int devices : {50, 200, 500}) {
        for (const int channels : {8, 32, 64}) bench->Args({devices, channels});
    }
}

}  // namespace

BENCHMARK_CAPTURE(BM_MatrixViewAndViewport, unfiltered, "", "")->Apply(sizes)->Unit(benchmark::kMicrosecond);
// A filter on each side, and one common filter: the per-channel filter work on top of the same read.
BENCHMARK_CAPTURE(BM_MatrixViewAndViewport, per_side_filters, "device-1", "out 1")
    ->Args({500, 64})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MatrixViewAndViewport, common_filter, "device-1", "device-1")
    ->Args({500, 64})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IndexBuild)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatrixViewFromInventory)->Args({500, 64})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SidesRead)->Args({500, 64})->Unit(benchmark::kMillisecond);
// Only where every crossing fits: 400 x 400 of them here, twice.
BENCHMARK(BM_ReferenceViewAndViewport)->Args({50, 8})->Unit(benchmark::kMillisecond);
