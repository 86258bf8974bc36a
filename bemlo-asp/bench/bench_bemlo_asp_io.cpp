// The framework's IO cycle (WriteMix then ReadInput on one device, at 32, 512 and 4096 frames) through
// the real BemloAudio driver with a shared-memory arena mapped, as the audio server calls it. Reports
// the share of the cycle's real-time budget it takes and fails a size that allocates on the IO path;
// a plain copy of the same samples is measured beside it as the reference.

#include <benchmark/benchmark.h>

#include "allocation_counter.hpp"
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bemlo_asp/lib.hpp"
#include "kelvat_aspl/raw.hpp"


namespace {

constexpr double rate_hz = 48000.0;
const std::string arena_name = "/bemlo_asp_bench_" + std::to_string(::getpid());
const std::string socket_path = "/tmp/bemlo-asp-bench-" + std::to_string(::getpid()) + ".sock";

std::shared_ptr<kelvat_aspl::driver::AnyDriver> create_bench_driver() {
    return std::make_shared<kelvat_aspl::driver::DriverInstance<bemlo_asp::BemloAudio>>(
        bemlo_asp::Config{arena_name, socket_path, bemlo_asp::device_count});
}

void report(benchmark::State& state, uint32_t frames, double elapsed_ns, long io_allocations) {
    const double budget_ns = frames / rate_hz * 1e9;
    const double per_cycle_ns = elapsed_ns / static_cast<double>(state.iterations());
    state.counters["budget_ns"] = budget_ns;
    state.counters["cycle_ns"] = per_cycle_ns;
    state.counters["budget_share"] = per_cycle_ns / budget_ns;
    state.counters["io_allocations"] = static_cast<double>(io_allocations);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * frames);
    if (io_allocations != 0) state.SkipWithError("the IO path allocated");
}

void BM_BemloAudioIoCycle(benchmark::State& state) {
    const auto frames = static_cast<uint32_t>(state.range(0));
    auto ref = static_cast<AudioServerPlugInDriverRef>(
        kelvat_aspl::raw::driver_factory_dispatch(kCFAllocatorDefault, nullptr, &create_bench_driver));
    const auto& vt = **ref;
    vt.Initialize(ref, nullptr);
    // The control server's thread allocates while it sets up: let it reach accept before counting.
    for (int i = 0; i < 1000 && ::access(socket_path.c_str(), F_OK) != 0; ++i) ::usleep(1000);
    ::usleep(10'000);
    vt.StartIO(ref, 2, 0);
    // A volume below 1.0 makes WriteMix scale every sample, the costlier path.
    const float volume = 0.5f;
    const AudioObjectPropertyAddress scalar{kAudioLevelControlPropertyScalarValue,
                                            kAudioObjectPropertyScopeGlobal, 0};
    vt.SetPropertyData(ref, 5, 0, &scalar, 0, nullptr, sizeof volume, &volume);

    std::vector<float> mix(2 * frames, 0.25f);
    std::vector<float> input(2 * frames);
    AudioServerPlugInIOCycleInfo cycle{};
    cycle.mNominalIOBufferFrameSize = frames;

    const long allocations_before = static_cast<long>(bemlo_bench::allocations());
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        vt.DoIOOperation(ref, 2, 4, 0, kAudioServerPlugInIOOperationWriteMix, frames, &cycle, mix.data(),
                         nullptr);
        vt.DoIOOperation(ref, 2, 3, 0, kAudioServerPlugInIOOperationReadInput, frames, &cycle, input.data(),
                         nullptr);
        benchmark::DoNotOptimize(input.data());
        benchmark::ClobberMemory();
        cycle.mInputTime.mSampleTime += frames;
        cycle.mOutputTime.mSampleTime += frames;
    }
    const double elapsed_ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    report(state, frames, elapsed_ns, static_cast<long>(bemlo_bench::allocations()) - allocations_before);

    vt.StopIO(ref, 2, 0);
    vt.Release(ref);
    ::shm_unlink(arena_name.c_str());
    ::unlink(socket_path.c_str());
}

// The reference: the same samples copied once out and once in, with nothing else.
void BM_PlainCopy(benchmark::State& state) {
    const auto frames = static_cast<uint32_t>(state.range(0));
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
    report(state, frames, elapsed_ns, 0);
}

BENCHMARK(BM_BemloAudioIoCycle)->Arg(32)->Arg(512)->Arg(4096);
BENCHMARK(BM_PlainCopy)->Arg(32)->Arg(512)->Arg(4096);

}  // namespace
