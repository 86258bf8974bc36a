// One IO cycle of the plug-in framework (WriteMix then ReadInput on one device) at 32, 512 and 4096
// frames, through the driver interface table as the audio server calls it. Reports the share of the
// cycle's real-time budget (frames / 48 kHz) it takes, and fails a size that allocates on the IO path.

#include <benchmark/benchmark.h>

#include "allocation_counter.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "kelvat_aspl/driver.hpp"
#include "kelvat_aspl/raw.hpp"


namespace {

using namespace kelvat_aspl;

constexpr double rate_hz = 48000.0;

// The work a product driver does without its shared memory: play the loopback, pass the mix through.
class PassThroughDriver {
public:
    void initialize() {}
    std::vector<DeviceSpec> devices() {
        const auto format = format::StreamFormat::float32(2, rate_hz);
        return {DeviceSpec{"bench.stereo-0", "Bench Stereo 0", "Bemlo", StreamSpec{format, 1, 0},
                           StreamSpec{format, 1, 1}, rate_hz, true, true}};
    }
    void sync_device_states(std::span<DeviceLiveState>) {}
    void process_io_device(std::size_t, const driver::IoRequest& request) noexcept {
        const std::size_t n = std::min(request.src.size(), request.dst.size());
        std::copy_n(request.src.begin(), n, request.dst.begin());
        std::fill(request.dst.begin() + static_cast<std::ptrdiff_t>(n), request.dst.end(), 0.0f);
    }
    DriverInfo info() { return {"Bench", "Bemlo", "0"}; }
    void bind_host(host::DriverHostContext) {}
};

std::shared_ptr<driver::AnyDriver> create_bench_driver() {
    return std::make_shared<driver::DriverInstance<PassThroughDriver>>();
}

}  // namespace

KELVAT_ASPL_DRIVER_FACTORY(create_bench_driver)

namespace {

void BM_IoCycle(benchmark::State& state) {
    const auto frames = static_cast<uint32_t>(state.range(0));
    auto ref = static_cast<AudioServerPlugInDriverRef>(KelvatAsplDriverFactory(kCFAllocatorDefault, nullptr));
    const auto& vt = **ref;
    vt.Initialize(ref, nullptr);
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
    const long io_allocations = static_cast<long>(bemlo_bench::allocations()) - allocations_before;

    const double budget_ns = frames / rate_hz * 1e9;
    const double per_cycle_ns = elapsed_ns / static_cast<double>(state.iterations());
    state.counters["budget_ns"] = budget_ns;
    state.counters["cycle_ns"] = per_cycle_ns;
    state.counters["budget_share"] = per_cycle_ns / budget_ns;
    state.counters["io_allocations"] = static_cast<double>(io_allocations);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * frames);
    if (io_allocations != 0) state.SkipWithError("the IO path allocated");

    vt.StopIO(ref, 2, 0);
    vt.Release(ref);
}

BENCHMARK(BM_IoCycle)->Arg(32)->Arg(512)->Arg(4096);

}  // namespace
