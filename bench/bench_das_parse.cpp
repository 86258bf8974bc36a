// What the DAS poller pays to read a large snapshot body: the strict record reader against
// nlohmann::json::parse building a plain document from the same 10 MB, measured in the same run.

#include "bemlo_lib/api.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

using nlohmann::ordered_json;

// Port is 4440 plus the channel, so the routing and monitoring services of a device share 4440 and
// channel c gets 4440 + c.
ordered_json service(const std::string& kind, const std::string& type, const std::string& instance,
                     const std::string& host, int channel) {
    return {{"kind", kind},
            {"service_type", type},
            {"fullname", instance + "." + type},
            {"instance_name", instance},
            {"hostname", host},
            {"port", 4440 + channel},
            {"addresses", {"10.0.1.2", "fe80::1:2"}},
            {"properties", {{"id", std::to_string(channel)}, {"rate", "48000"}, {"en", "24"}}}};
}

// With 16 channels a device carries 50 props (two counts plus three names per channel) and 18
// services (routing, monitoring and one per channel).
ordered_json device(int d, int channels) {
    const auto name = "Stage-Box-" + std::to_string(d);
    const auto host = name + ".local.";
    ordered_json props = ordered_json::object();
    props["rx_channels"] = std::to_string(channels);
    props["tx_channels"] = std::to_string(channels);
    for (int c = 1; c <= channels; ++c) {
        const auto n = std::to_string(c);
        props["rx_channel_" + n + "_name"] = "Input " + n;
        props["rx_channel_" + n + "_tx_device_name"] = "Console";
        props["tx_channel_" + n + "_name"] = "Output " + n;
    }
    ordered_json services = ordered_json::array();
    services.push_back(service("Routing", "_netaudio-arc._udp.local.", name, host, 0));
    services.push_back(service("Monitoring", "_netaudio-cmc._udp.local.", name, host, 0));
    for (int c = 1; c <= channels; ++c) {
        services.push_back(
            service("Channel", "_netaudio-chan._udp.local.", std::to_string(c) + "@" + name, host, c));
    }
    // The key is the hostname without its trailing dot: "Stage-Box-3.local." becomes
    // "Stage-Box-3.local". The device's dante_version is written as a JSON null.
    return {{"key", host.substr(0, host.size() - 1)},
            {"device",
             {{"name", name},
              {"model", "DIOAES3"},
              {"manufacturer", "Acme"},
              {"product_version", "4.2.1"},
              {"dante_version", nullptr},
              {"lock_state", "unlocked"},
              {"addresses", {"10.0.1.2"}},
              {"link_speeds", {"1Gbps"}},
              {"props", props}}},
            {"services", services}};
}

// About 10 MB: devices of 16 channels with their services and channel props, and a long event log.
const std::string& snapshot_text() {
    // Built once on first call and shared, so both benchmarks read the same bytes and neither pays
    // for building them.
    static const std::string text = [] {
        ordered_json devices = ordered_json::array();
        ordered_json events = ordered_json::array();
        // Stops once the summed sizes pass 5.5 MB. The check comes after each push, so the last
        // device can go past that figure. Each device is measured dumped on its own, so the same
        // device takes more bytes nested deeper in the final document.
        for (std::size_t size = 0, d = 0; size < 5'500'000; ++d) {
            devices.push_back(device(static_cast<int>(d), 16));
            size += devices.back().dump(2).size();
        }
        // Every seventh event (e = 0, 7, 14, ...) is "removed". Device names cycle over 97 boxes,
        // and timestamps rise by 1 ms from a fixed start.
        for (int e = 0; e < 16'000; ++e) {
            events.push_back({{"timestamp_unix_ms", 1'700'000'000'000 + e},
                              {"kind", e % 7 == 0 ? "removed" : "resolved"},
                              {"severity", "info"},
                              {"service_type", "_netaudio-chan._udp.local."},
                              {"device_name", "Stage-Box-" + std::to_string(e % 97)},
                              {"text", "Channel service resolved at 10.0.1.2:4441"}});
        }
        return ordered_json{{"devices", devices}, {"events", events}}.dump(2);
    }();
    return text;
}

void BM_ReadSnapshotResponse(benchmark::State& state) {
    const auto& text = snapshot_text();
    // Read once untimed, so a snapshot that fails to read stops the benchmark instead of timing a
    // quick failure.
    if (!bemlo_lib::api::read_snapshot_response(text)) {
        state.SkipWithError("the generated snapshot does not read");
        return;
    }
    for (auto _ : state) {
        auto snapshot = bemlo_lib::api::read_snapshot_response(text);
        benchmark::DoNotOptimize(snapshot);
    }
    // Counting the whole text per iteration gives a throughput directly comparable with the
    // nlohmann parse below.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ReadSnapshotResponse)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
    const auto& text = snapshot_text();
    for (auto _ : state) {
        // Parses into nlohmann::json rather than ordered_json, building a plain document with no
        // key-order bookkeeping.
        auto document = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

}  // namespace
