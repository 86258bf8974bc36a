// The events panel's rows from a long event log, as the console rebuilds them on every refresh of the
// display (every 500 ms and after each job): 10,000 events, each formatted in local time. The goal is
// 5 ms for the whole list; a plain copy of the same log is the reference.

#include "logic/events.hpp"

#include <stdlib.h>
#include <time.h>

#include "figures.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace {

using bemlo_console::logic::DiscoveryEvent;
using bemlo_console::logic::SystemTime;
using bemlo_lib::discovery::DiscoveryEventKind;

constexpr int event_count = 10'000;

// One event every 37 ms from late 2023 on, one in five a warning, one in seven removed.
std::vector<DiscoveryEvent> event_log() {
    std::vector<DiscoveryEvent> events;
    events.reserve(event_count);
    for (int i = 0; i < event_count; ++i) {
        const auto kind = i % 5 == 0   ? DiscoveryEventKind::warning
                          : i % 7 == 0 ? DiscoveryEventKind::removed
                                       : DiscoveryEventKind::resolved;
        const std::int64_t ms = 1'700'000'000'000 + std::int64_t{i} * 37;
        const SystemTime time{ms / 1000, static_cast<std::uint32_t>(ms % 1000 * 1'000'000)};
        events.push_back({"_netaudio-arc._udp.local.", fmt::format("Service resolved: Device-{:03}", i % 250),
                          fmt::format("Device-{:03}", i % 250), time, kind});
    }
    return events;
}

// A zone with daylight saving time, so every event needs the zone's rules, not just a fixed offset.
void use_zone() {
    ::setenv("TZ", "Europe/Amsterdam", 1);
    ::tzset();
}

void BM_EventsPanelRows(benchmark::State& state) {
    use_zone();
    const auto events = event_log();
    const auto level = static_cast<std::uint8_t>(state.range(0));
    // Every level shows the warnings: no rows means nothing was formatted.
    const auto shown = bemlo_console::logic::events_panel_rows(events, level, std::nullopt).size();
    if (!bemlo_bench::require(state, shown != 0, "no event passes the filter")) return;
    for (auto _ : state) {
        auto rows = bemlo_console::logic::events_panel_rows(events, level, std::nullopt);
        benchmark::DoNotOptimize(rows.data());
    }
    state.SetItemsProcessed(state.iterations() * event_count);
}

void BM_CopyEventLog(benchmark::State& state) {
    const auto events = event_log();
    for (auto _ : state) {
        auto copy = events;
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetItemsProcessed(state.iterations() * event_count);
}

BENCHMARK(BM_EventsPanelRows)->ArgName("level")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyEventLog)->Unit(benchmark::kMillisecond);

}  // namespace
