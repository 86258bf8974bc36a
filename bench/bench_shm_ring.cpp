// Moves 512 stereo frames through the arena's rings and, in the same run, through two plain memcpy calls
// of the same bytes, then prints each ring path's time as a ratio to that copy. Every operator new in
// the process is counted: a ring benchmark that allocates inside its loop fails with an error.

#include "bemlo_lib/audio/shm.hpp"

#include <benchmark/benchmark.h>

#include "allocation_counter.hpp"
#include "figures.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>


namespace {

namespace shm = bemlo_lib::audio::shm;

constexpr std::size_t frames = 512;
constexpr std::size_t channels = 2;

std::vector<float> signal() {
    std::vector<float> samples(frames * channels);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) * 0.001f;
    return samples;
}

// Fails the benchmark when its timed loop allocated.
class AllocationGuard {
public:
    explicit AllocationGuard(benchmark::State& state)
        : state_(state), before_(bemlo_bench::allocations()) {}
    ~AllocationGuard() {
        const std::uint64_t made = bemlo_bench::allocations() - before_;
        state_.counters["allocations"] = static_cast<double>(made);
        if (made != 0) state_.SkipWithError("the ring path allocated");
    }

private:
    benchmark::State& state_;
    std::uint64_t before_;
};

void BM_Memcpy(benchmark::State& state) {
    const auto source = signal();
    // A ring-sized middle buffer, written at the same place as the ring benchmarks start, so that the
    // reference sees the same cache footprint and alignment.
    std::vector<float> middle(4096 * channels), destination(source.size());
    float* slot = middle.data() + 100 * channels;
    for (auto _ : state) {
        std::memcpy(slot, source.data(), source.size() * sizeof(float));
        benchmark::ClobberMemory();
        std::memcpy(destination.data(), slot, source.size() * sizeof(float));
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames));
}

// The same two copies made the way a ring must make them: moving on round a ring-sized buffer, split in
// two at its end (every eighth push and pop here). Its distance from BM_Memcpy is what walking the
// ring's memory and wrapping cost by themselves, with no ring bookkeeping at all.
void BM_MemcpyRoundTheRing(benchmark::State& state) {
    constexpr std::size_t ring_frames = 4096;
    const auto source = signal();
    std::vector<float> middle(ring_frames * channels), destination(source.size());
    std::size_t at = 100;
    const auto copy = [&](float* ring_side, const float* flat_side, bool into_ring) {
        const std::size_t first = std::min(frames, ring_frames - at) * channels;
        const std::size_t rest = frames * channels - first;
        float* slot = middle.data() + at * channels;
        if (into_ring) {
            std::memcpy(slot, flat_side, first * sizeof(float));
            if (rest != 0) std::memcpy(middle.data(), flat_side + first, rest * sizeof(float));
        } else {
            std::memcpy(ring_side, slot, first * sizeof(float));
            if (rest != 0) std::memcpy(ring_side + first, middle.data(), rest * sizeof(float));
        }
    };
    for (auto _ : state) {
        copy(nullptr, source.data(), true);
        benchmark::ClobberMemory();
        copy(destination.data(), nullptr, false);
        at = (at + frames) % ring_frames;
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames));
}

// Input ring: the network side appends, the plug-in's IO takes.
void BM_InputRingPushPop(benchmark::State& state) {
    auto arena = shm::ShmArena::create_memory();
    auto device = *arena->device_mut(0);
    // Start off the ring's grid so that every eighth push and pop also takes the wrapping path.
    device.input_header().write = device.input_header().read = 100;
    const auto source = signal();
    std::vector<float> destination(source.size());
    {
        AllocationGuard guard(state);
        for (auto _ : state) {
            benchmark::DoNotOptimize(device.publish_hal_input(source, frames, channels));
            benchmark::DoNotOptimize(device.read_hal_input(destination, frames));
            benchmark::ClobberMemory();
        }
    }
    if (destination != source) state.SkipWithError("frames came out changed");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames));
}

// Output ring: the plug-in's IO overwrites, a transmit sender follows with its cursor.
void BM_OutputRingWriteCursorRead(benchmark::State& state) {
    auto arena = shm::ShmArena::create_memory();
    auto device = *arena->device_mut(0);
    device.output_header().write = 100;
    const shm::ShmDevice reader = device.view();
    std::uint64_t cursor = 100;
    const auto source = signal();
    std::vector<float> destination(source.size());
    {
        AllocationGuard guard(state);
        for (auto _ : state) {
            benchmark::DoNotOptimize(device.write_hal_output(source, frames));
            cursor = reader.read_hal_output_since_into(cursor, frames, destination).second;
            benchmark::ClobberMemory();
        }
    }
    if (destination != source) state.SkipWithError("frames came out changed");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames));
}

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_MemcpyRoundTheRing);
BENCHMARK(BM_InputRingPushPop);
BENCHMARK(BM_OutputRingWriteCursorRead);

// The console output, then each benchmark's time per iteration as a ratio to the plain copy.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                ns_per_iteration_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto reference = ns_per_iteration_.find("BM_Memcpy");
        if (reference == ns_per_iteration_.end() || reference->second <= 0) return;
        std::printf("\n512 stereo frames, in and out; time relative to two memcpy of the same %zu bytes:\n",
                    frames * channels * sizeof(float));
        for (const auto& [name, ns] : ns_per_iteration_)
            std::printf("  %-32s %8.1f ns  x%.2f\n", name.c_str(), ns, ns / reference->second);
    }

private:
    std::map<std::string, double> ns_per_iteration_;
};

}  // namespace

int main(int argc, char** argv) {
    RatioReporter reporter;
    return bemlo_bench::run_benchmarks(argc, argv, &reporter);
}
