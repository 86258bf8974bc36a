// The console against 500 devices (tests/e2e/scale_scene.sh: python devices of 8 to 64 channels each
// way, announced over mDNS and answering ARC on addresses of their own): the time from the start of
// the console's discovery until its model holds all 500 with every channel name, with the refresh
// cycle running at the console's 500 ms cadence (the goal is 5 s); how long that cycle holds the
// model's lock while it swaps a full inventory in; one paint of the routing matrix of that network;
// and the process's resident memory once it holds it.
//
// Runs as root in a network namespace of its own (scripts/netns-run): the scene makes a namespace and
// a veth pair there.

#include "../bemlo-console/tests/platform/qt/qt_support.hpp"
#include "platform/qt/matrix_view.hpp"
#include "scale_scene.hpp"

#include "figures.hpp"

#include <QtGui/QPainter>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace scale = bemlo_test::scale;
namespace refresh = bemlo_console::refresh;
namespace qt = bemlo_console::platform::qt;
using Clock = std::chrono::steady_clock;

constexpr int device_count = 500;

// The resident set of this process, in MiB (VmRSS).
double rss_mib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// The scene with its working folder (the peers' error log), which goes once the scene has stopped.
struct ScaleRun {
    std::filesystem::path work = std::filesystem::temp_directory_path() /
                                 ("bemlo-bench-scale-" + std::to_string(getpid()));
    std::optional<scale::Scene> scene;

    ScaleRun() { scene.emplace(BEMLO_SOURCE_ROOT, work.string(), device_count); }
    ~ScaleRun() {
        scene.reset();
        std::error_code ignored;
        std::filesystem::remove_all(work, ignored);
    }
};

scale::Scene& scene() {
    static ScaleRun run;
    return *run.scene;
}

// The console's model once it holds the whole network, kept for the paint and lock benchmarks.
bemlo_console::app::SharedAppState& full_console() {
    static bemlo_console::app::SharedAppState state;
    return state;
}

// One refresh cycle as the console runs it; returns how long the swap held the model's lock.
std::chrono::nanoseconds timed_cycle(bemlo_console::app::SharedMutex& state) {
    refresh::Source source;
    if (auto guard = state.try_lock()) source = refresh::source_of(**guard);
    auto fetched = refresh::fetch(source);
    Clock::duration held{};
    if (auto guard = state.try_lock()) {
        const auto start = Clock::now();
        (void)refresh::install(**guard, source, fetched);
        held = Clock::now() - start;
    }
    return held;
}

// From the discovery's start to the first refresh that brings in every device with every channel
// name; a fresh discovery each iteration. Reports the worst lock hold among those refreshes, the memory
// the process gained the first time, and when the last run's model first held every device (named
// over mDNS, its channels perhaps not yet asked), which tells discovery from enrichment.
void BM_TimeToFullInventory(benchmark::State& bench) {
    if (!scene().ready()) return bench.SkipWithError("the scale scene did not come up");
    double worst_hold_ms = 0, rss_gain_mib = -1, all_present_s = 0;
    for (auto _ : bench) {
        full_console().reset();  // the last iteration's discovery stops before this one starts
        const auto rss_before = rss_mib();
        const auto start = Clock::now();
        auto [state, status] = scale::start_console();
        if (!state) return bench.SkipWithError(status.c_str());
        auto next = start;
        while (Clock::now() - start < std::chrono::seconds(120)) {
            next += refresh::refresh_interval;
            std::this_thread::sleep_until(next);
            const auto held = timed_cycle(*state);
            worst_hold_ms = std::max(worst_hold_ms, std::chrono::duration<double, std::milli>(held).count());
            auto s = state->lock();
            if (s->inventory.devices.size() < std::size_t{device_count}) all_present_s = 0;
            else if (all_present_s == 0) all_present_s = std::chrono::duration<double>(Clock::now() - start).count();
            if (!scale::first_incomplete(s->inventory, device_count)) break;
        }
        bench.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (auto why = scale::first_incomplete(state->lock()->inventory, device_count))
            return bench.SkipWithError(why->c_str());
        // The first time only: later runs reuse what the allocator kept from the one before.
        if (rss_gain_mib < 0) rss_gain_mib = rss_mib() - rss_before;
        full_console() = std::move(state);
    }
    bench.counters["worst_lock_hold_ms"] = worst_hold_ms;
    bench.counters["last_all_present_s"] = all_present_s;
    bench.counters["rss_MiB"] = rss_mib();
    bench.counters["rss_gain_MiB"] = rss_gain_mib;
}

// The swap of a full inventory under the lock, each time with a fresh copy taken outside it (a
// copy costs tens of milliseconds, hence a fixed count of swaps).
void BM_RefreshLockHold(benchmark::State& bench) {
    auto& state = full_console();
    if (!state) return bench.SkipWithError("no full inventory");
    for (auto _ : bench) {
        bench.PauseTiming();
        refresh::Source source;
        if (auto guard = state->try_lock()) source = refresh::source_of(**guard);
        auto fetched = refresh::fetch(source);
        bench.ResumeTiming();
        bool copied = false;
        {
            auto guard = state->lock();
            copied = refresh::install(*guard, source, fetched) == refresh::CycleOutcome::copied;
        }
        if (!bemlo_bench::require(bench, copied, "a cycle swapped nothing in")) break;
        bench.PauseTiming();
        fetched = {};  // the old values go after the lock, as in the console
        bench.ResumeTiming();
    }
}

// The routing matrix of the full network painted once into a 1400 x 720 image, the state read under
// the lock as the window reads it, scrolled to the middle.
void BM_MatrixPaint(benchmark::State& bench) {
    auto& state = full_console();
    if (!state) return bench.SkipWithError("no full inventory");
    bemlo_console::test::qt_app();
    {
        auto s = state->lock();
        std::size_t rx = 0;
        for (int i = 0; i < device_count; ++i) rx += static_cast<std::size_t>(scale::ScaleDevice{i}.rx_count());
        s->matrix_row_offset = rx / 2;
        s->matrix_column_offset = rx / 2;
    }
    qt::MatrixView view(state, qt::make_matrix_layout());
    const auto theme = qt::MatrixTheme::current(qt::Appearance::light);
    QImage image(1400, 720, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : bench) {
        QPainter painter(&image);
        view.matrix_draw_rect(painter, QRectF(0, 0, 1400, 720), theme);
    }
    bench.SetItemsProcessed(bench.iterations());
}

}  // namespace

BENCHMARK(BM_TimeToFullInventory)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshLockHold)->Iterations(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MatrixPaint)->Unit(benchmark::kMillisecond);
