// The node canvas's graph as the console rebuilds it on every paint: nodes, ports, layout and cables
// from the routing index of the inventory, at 50, 200 and 500 devices of 8, 32 and 64 channels each
// way. Every channel is named as devices report over ARC; every fourth receive channel reports a
// subscription and every eighth has a staged route. The goal is 5 ms at 500 x 64; a plain copy of the
// inventory is the reference, and the graph from an inventory (index built for the call) stands beside.

#include "logic/node_canvas.hpp"
#include "logic/routing_index.hpp"

#include <asio/ip/address_v4.hpp>
#include "figures.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using bemlo_lib::discovery::DanteDevice;
using bemlo_lib::discovery::DanteService;
using bemlo_lib::discovery::DanteServiceKind;
using bemlo_lib::discovery::DeviceInventory;
using bemlo_lib::subscriptions::AudioSubscription;

std::string device_name(int d) { return fmt::format("Device {:03}", d); }

// Receive channel n of device d listens to channel n of the next device: live when n % 4 == 1.
DanteDevice make_device(int d, int devices, int channels) {
    DanteDevice device;
    device.key = fmt::format("device-{:03}.local", d);
    device.device.name = device_name(d);
    auto& props = device.device.props;
    props["rx_channels"] = std::to_string(channels);
    props["tx_channels"] = std::to_string(channels);
    for (int n = 1; n <= channels; ++n) {
        // fmt and whole strings: g++ 12 warns falsely on short string concatenations and literal
        // assignments in Release.
        const auto rx = [n](std::string_view field) { return fmt::format("rx_channel_{}_{}", n, field); };
        props[rx("name")] = fmt::format("In {:02}", n);
        props[rx("rx_status")] = std::string("1");
        props[rx("subscription_status")] = std::string(n % 4 == 1 ? "1" : "0");
        if (n % 4 == 1) {
            props[rx("tx_channel_name")] = fmt::format("Out {:02}", n);
            props[rx("tx_device_name")] = device_name((d + 1) % devices);
        }
        props[fmt::format("tx_channel_{}_name", n)] = fmt::format("Out {:02}", n);
    }
    DanteService routing;
    routing.kind = DanteServiceKind::Tag::routing;
    routing.port = 4440;
    routing.addresses.push_back(asio::ip::address_v4(0xC0000200u + static_cast<unsigned>(d % 250)));
    device.services.push_back(routing);
    return device;
}

struct Network {
    DeviceInventory inventory;
    std::vector<AudioSubscription> staged;
};

// Staged: receive channel n of device d from channel n of the device two further on, n % 8 == 2.
Network make_network(int devices, int channels) {
    Network network;
    std::vector<DanteDevice> list;
    for (int d = 0; d < devices; ++d) list.push_back(make_device(d, devices, channels));
    // Copied as the console's refresh copies the inventory into its state: properties in the order of
    // a walk over them, as a real state holds them.
    const auto built = DeviceInventory::from_devices(std::move(list));
    network.inventory = built;
    for (int d = 0; d < devices; ++d) {
        for (int n = 2; n <= channels; n += 8) {
            const auto channel = static_cast<std::uint16_t>(n);
            network.staged.push_back({{device_name(d), channel}, {device_name((d + 2) % devices), channel}});
        }
    }
    return network;
}

void BM_NodeGraphView(benchmark::State& state) {
    const auto devices = static_cast<int>(state.range(0));
    const auto channels = static_cast<int>(state.range(1));
    const auto network = make_network(devices, channels);
    const auto index = bemlo_console::logic::RoutingIndex::build(network.inventory);
    std::size_t cables = 0;
    for (auto _ : state) {
        auto graph = bemlo_console::logic::node_graph_view(*index, network.staged, {}, {});
        cables = graph.cables.size();
        benchmark::DoNotOptimize(graph.nodes.data());
    }
    // Every fourth receive channel is routed: a graph without cables was built from another network.
    if (!bemlo_bench::require(state, cables != 0, "the graph has no cables")) return;
    state.counters["cables"] = static_cast<double>(cables);
    state.SetItemsProcessed(state.iterations() * devices * channels * 2);  // ports
}

void BM_NodeGraphViewFromInventory(benchmark::State& state) {
    const auto network = make_network(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        auto graph = bemlo_console::logic::node_graph_view(network.inventory, network.staged, {}, {});
        benchmark::DoNotOptimize(graph.nodes.data());
    }
}

// The floor of any reading of the properties: one walk over every property of every device.
void BM_WalkProperties(benchmark::State& state) {
    const auto network = make_network(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        std::size_t bytes = 0;
        for (const auto& [key, device] : network.inventory.devices) {
            for (const auto& [name, value] : device.device.props) bytes += name.size() + value.size();
        }
        benchmark::DoNotOptimize(bytes);
    }
}

void BM_CopyInventory(benchmark::State& state) {
    const auto network = make_network(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        auto copy = network.inventory;
        benchmark::DoNotOptimize(&copy);
    }
}

}  // namespace

BENCHMARK(BM_NodeGraphView)->ArgsProduct({{50, 200, 500}, {8, 32, 64}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NodeGraphViewFromInventory)->Args({500, 64})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkProperties)->Args({500, 64})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyInventory)->Args({500, 64})->Unit(benchmark::kMillisecond);
