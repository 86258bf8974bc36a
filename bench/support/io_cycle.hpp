#pragma once
// One IO cycle of a plug-in as the audio server runs it — WriteMix of the first device's output stream,
// then ReadInput of its input stream, at volume 0.5 so WriteMix scales every sample — timed against
// the cycle's real-time budget (frames / 48 kHz). A benchmark whose loop allocates, or whose driver
// refuses a call, fails with an error.
// Object ids: the first device is 2, its input stream 3, output stream 4, volume control 5.

#include "allocation_counter.hpp"
#include "figures.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "bemlo_platform/audio_server_plugin.h"

namespace bemlo_bench {

inline void report_io_cycle(benchmark::State& state, std::uint32_t frames, double elapsed_ns,
                            std::uint64_t io_allocations) {
    const double budget_ns = frames / 48000.0 * 1e9;
    const double per_cycle_ns = elapsed_ns / static_cast<double>(state.iterations());
    state.counters["budget_ns"] = budget_ns;
    state.counters["cycle_ns"] = per_cycle_ns;
    state.counters["budget_share"] = per_cycle_ns / budget_ns;
    state.counters["io_allocations"] = static_cast<double>(io_allocations);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * frames);
    (void)require(state, io_allocations == 0, "the IO path allocated");
}

// The reference an IO cycle is judged against: the same samples copied once out and once in, with
// nothing else.
inline void run_plain_copy(benchmark::State& state) {
    const auto frames = static_cast<std::uint32_t>(state.range(0));
    std::vector<float> mix(2 * frames, 0.25f), ring(2 * frames), input(2 * frames);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::copy(mix.begin(), mix.end(), ring.begin());
        benchmark::ClobberMemory();
        std::copy(ring.begin(), ring.end(), input.begin());
        benchmark::DoNotOptimize(input.data());
        benchmark::ClobberMemory();
    }
    const double elapsed_ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    report_io_cycle(state, frames, elapsed_ns, 0);
}

// Runs the benchmark's iterations on an initialized driver; starts and stops IO around them. A cycle
// whose IO calls the driver refused did none of the work it is timed for.
inline void run_io_cycles(benchmark::State& state, AudioServerPlugInDriverRef ref) {
    const auto frames = static_cast<std::uint32_t>(state.range(0));
    const auto& vt = **ref;
    if (!require(state, vt.StartIO(ref, 2, 0) == 0, "the driver did not start IO")) return;
    const float volume = 0.5f;
    const AudioObjectPropertyAddress scalar{kAudioLevelControlPropertyScalarValue,
                                            kAudioObjectPropertyScopeGlobal, 0};
    if (!require(state, vt.SetPropertyData(ref, 5, 0, &scalar, 0, nullptr, sizeof volume, &volume) == 0,
                 "the driver refused the volume")) {
        vt.StopIO(ref, 2, 0);
        return;
    }

    std::vector<float> mix(2 * frames, 0.25f);
    std::vector<float> input(2 * frames);
    AudioServerPlugInIOCycleInfo cycle{};
    cycle.mNominalIOBufferFrameSize = frames;

    const std::uint64_t allocations_before = allocations();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const auto mixed = vt.DoIOOperation(ref, 2, 4, 0, kAudioServerPlugInIOOperationWriteMix, frames,
                                            &cycle, mix.data(), nullptr);
        const auto read = vt.DoIOOperation(ref, 2, 3, 0, kAudioServerPlugInIOOperationReadInput, frames,
                                           &cycle, input.data(), nullptr);
        if (!require(state, mixed == 0 && read == 0, "the driver refused an IO operation")) break;
        benchmark::DoNotOptimize(input.data());
        benchmark::ClobberMemory();
        cycle.mInputTime.mSampleTime += frames;
        cycle.mOutputTime.mSampleTime += frames;
    }
    const double elapsed_ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    report_io_cycle(state, frames, elapsed_ns, allocations() - allocations_before);
    vt.StopIO(ref, 2, 0);
}

}  // namespace bemlo_bench
