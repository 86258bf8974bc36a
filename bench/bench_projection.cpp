// Projection of the channel lists of a large network: 250 devices with 64 transmit channels each, as
// the console's routing matrix and the routing thread's resolution walk them on every pass.

#include "bemlo_lib/projection.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <string>

namespace {

using bemlo_lib::discovery::DanteDevice;
using bemlo_lib::discovery::DanteService;
using bemlo_lib::discovery::DanteServiceKind;
namespace projection = bemlo_lib::projection;

constexpr int device_count = 250;
constexpr int channels_per_device = 64;

// Devices as discovery leaves them after merging their Channel services and one ARC enrichment:
// counts, per-channel names and subscriptions in the props, one Channel service per transmit channel.
// Without the counts, the transmit list has to be gathered from the services.
std::map<std::string, DanteDevice> network(bool with_counts) {
    std::map<std::string, DanteDevice> devices;
    for (int d = 0; d < device_count; ++d) {
        DanteDevice device;
        device.key = fmt::format("device-{:03}.local", d);
        device.device.name = fmt::format("Device {:03}", d);
        auto& props = device.device.props;
        props = {{"model", "DIO"}, {"mf", "Maker"}, {"sample_rate", "48000"}, {"arcp_vers", "2.8.0"}};
        if (with_counts) {
            props["tx_channels"] = std::to_string(channels_per_device);
            props["rx_channels"] = std::to_string(channels_per_device);
        }
        for (int c = 1; c <= channels_per_device; ++c) {
            props[fmt::format("tx_channel_{}_name", c)] = fmt::format("Out {:02}", c);
            props[fmt::format("rx_channel_{}_name", c)] = fmt::format("In {:02}", c);
            props[fmt::format("rx_channel_{}_tx_channel_name", c)] = fmt::format("Out {:02}", c);
            props[fmt::format("rx_channel_{}_tx_device_name", c)] = fmt::format("Device {:03}", (d + 1) % device_count);
            DanteService channel;
            channel.kind = DanteServiceKind::Tag::channel;
            channel.service_type = "_netaudio-chan._udp.local.";
            channel.instance_name = fmt::format("Out {:02}@{}", c, device.device.name);
            channel.fullname = channel.instance_name + "._netaudio-chan._udp.local.";
            channel.hostname = device.key + ".";
            channel.port = 4455;
            channel.properties = {{"id", std::to_string(c)}, {"rate", "48000"}, {"en", "24"}};
            device.services.push_back(std::move(channel));
        }
        devices.emplace(device.key, std::move(device));
    }
    return devices;
}

// One pass over the network: every device's transmit channels with their labels and its receive
// channels with theirs.
void project_channel_lists(benchmark::State& state, bool with_counts) {
    const auto devices = network(with_counts);
    for (auto _ : state) {
        std::size_t labels = 0;
        for (const auto& [key, device] : devices) {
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
    state.SetItemsProcessed(state.iterations() * device_count);
}

void BM_ProjectChannelListsWithCounts(benchmark::State& state) { project_channel_lists(state, true); }
void BM_ProjectChannelListsFromChannelServices(benchmark::State& state) { project_channel_lists(state, false); }

BENCHMARK(BM_ProjectChannelListsWithCounts)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProjectChannelListsFromChannelServices)->Unit(benchmark::kMicrosecond);

}  // namespace
