// One IO cycle of the plug-in framework (WriteMix then ReadInput on one device) at 32, 512 and 4096
// frames, through the driver interface table as the audio server calls it, for a driver that plays the
// framework's loopback. Reports the share of the cycle's real-time budget (frames / 48 kHz) it takes,
// fails a size that allocates on the IO path, and measures a plain copy of the same samples beside it.

#include <benchmark/benchmark.h>

#include "io_cycle.hpp"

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
    auto ref = static_cast<AudioServerPlugInDriverRef>(KelvatAsplDriverFactory(kCFAllocatorDefault, nullptr));
    (*ref)->Initialize(ref, nullptr);
    bemlo_bench::run_io_cycles(state, ref);
    (*ref)->Release(ref);
}

void BM_PlainCopy(benchmark::State& state) { bemlo_bench::run_plain_copy(state); }

BENCHMARK(BM_IoCycle)->Arg(32)->Arg(512)->Arg(4096);
BENCHMARK(BM_PlainCopy)->Arg(32)->Arg(512)->Arg(4096);

}  // namespace
