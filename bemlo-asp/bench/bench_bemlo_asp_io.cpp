// The framework's IO cycle (WriteMix then ReadInput on one device, at 32, 512 and 4096 frames) through
// the real BemloAudio driver with a shared-memory arena mapped, as the audio server calls it. Reports
// the share of the cycle's real-time budget it takes and fails a size that allocates on the IO path;
// a plain copy of the same samples is measured beside it as the reference.

#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "bemlo_asp/lib.hpp"
#include "io_cycle.hpp"
#include "kelvat_aspl/raw.hpp"

namespace {

const std::string arena_name = "/bemlo_asp_bench_" + std::to_string(::getpid());
const std::string socket_path = "/tmp/bemlo-asp-bench-" + std::to_string(::getpid()) + ".sock";

std::shared_ptr<kelvat_aspl::driver::AnyDriver> create_bench_driver() {
    return std::make_shared<kelvat_aspl::driver::DriverInstance<bemlo_asp::BemloAudio>>(
        bemlo_asp::Config{arena_name, socket_path, bemlo_asp::device_count});
}

void BM_BemloAudioIoCycle(benchmark::State& state) {
    auto ref = static_cast<AudioServerPlugInDriverRef>(
        kelvat_aspl::raw::driver_factory_dispatch(kCFAllocatorDefault, nullptr, &create_bench_driver));
    (*ref)->Initialize(ref, nullptr);
    // The control server's thread allocates while it sets up: let it reach accept before counting.
    for (int i = 0; i < 1000 && ::access(socket_path.c_str(), F_OK) != 0; ++i) ::usleep(1000);
    ::usleep(10'000);
    bemlo_bench::run_io_cycles(state, ref);
    (*ref)->Release(ref);
    ::shm_unlink(arena_name.c_str());
    ::unlink(socket_path.c_str());
}

void BM_PlainCopy(benchmark::State& state) { bemlo_bench::run_plain_copy(state); }

BENCHMARK(BM_BemloAudioIoCycle)->Arg(32)->Arg(512)->Arg(4096);
BENCHMARK(BM_PlainCopy)->Arg(32)->Arg(512)->Arg(4096);

}  // namespace
