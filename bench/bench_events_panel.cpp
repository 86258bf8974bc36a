// The events panel's share of the display refresh at 10,000 logged events (a third of them warnings):
// the 500 ms refresh of an unchanged log, which must cost one comparison and no reload (goal: 5 ms),
// beside a refresh that finds one new event and reloads the list, and the rows built alone.

#include "../bemlo-console/tests/platform/qt/qt_support.hpp"
#include "platform/qt/events_panel.hpp"

#include "figures.hpp"

#include <benchmark/benchmark.h>

namespace {

namespace qt = bemlo_console::platform::qt;
using bemlo_lib::discovery::DiscoveryEvent;
using bemlo_lib::discovery::DiscoveryEventKind;
using bemlo_lib::discovery::SystemTime;

DiscoveryEvent event(int i) {
    return {"_netaudio-arc._udp",
            fmt::format("service {} changed its address to 10.0.{}.{}", i, i / 256, i % 256),
            fmt::format("Device {:03}", i % 500), SystemTime{1'700'000'000 + i, 0},
            static_cast<DiscoveryEventKind>(i % 3)};
}

bemlo_console::app::AppState log_of(int events) {
    bemlo_console::app::AppState state;
    for (int i = 0; i < events; ++i) state.events.push_back(event(i));
    return state;
}

void BM_RefreshUnchanged(benchmark::State& state) {
    bemlo_console::test::qt_app();
    const auto app_state = log_of(static_cast<int>(state.range(0)));
    qt::EventsPanel panel;
    panel.set_visible(true);
    panel.resize(900, 240);
    panel.refresh(app_state);
    if (!bemlo_bench::require(state, panel.reloads() == 1, "the list did not load the log")) return;
    for (auto _ : state) panel.refresh(app_state);
    if (!bemlo_bench::require(state, panel.reloads() == 1, "an unchanged refresh reloaded the list")) return;
    state.counters["reloads"] = static_cast<double>(panel.reloads());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// One event more on every refresh: the comparison fails and the list reloads.
void BM_RefreshWithANewEvent(benchmark::State& state) {
    bemlo_console::test::qt_app();
    auto app_state = log_of(static_cast<int>(state.range(0)));
    qt::EventsPanel panel;
    panel.set_visible(true);
    panel.resize(900, 240);
    int next = static_cast<int>(state.range(0));
    for (auto _ : state) {
        app_state.events.push_back(event(next++));
        panel.refresh(app_state);
    }
    if (!bemlo_bench::require(state, panel.reloads() == static_cast<std::size_t>(state.iterations()),
                              "a refresh that found a new event did not reload the list"))
        return;
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_RowsOnly(benchmark::State& state) {
    const auto app_state = log_of(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(bemlo_console::logic::events_panel_rows(
            app_state.events, app_state.event_level_filter, app_state.events_cleared_at));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_RefreshUnchanged)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshWithANewEvent)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowsOnly)->Arg(10'000)->Unit(benchmark::kMillisecond);
