// Transmit pacing of 1, 8 and 32 flows for 10 s each on the local clock, as the senders wait for
// their packets (the sender's own socket port: a ppoll on the flow's socket, then a short spin): one
// thread per flow, one packet a millisecond (48 frames at 48 kHz), start instants spread over the
// period. Counters: p50, p99 and max of (wake-up - deadline) in microseconds over all packets, and the
// CPU the threads took in cores. The reference in the same run is a bare timer loop on the same
// schedule: clock_nanosleep to each deadline with the default timer slack and no spin.
#include "tx_flow_manager/sender.hpp"

#include "figures.hpp"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace tx = bemlo_menubar::tx_flow_manager;

constexpr auto period = 1ms;
constexpr auto run_for = 10s;

void bare_sleep_until(Clock::time_point deadline) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One flow's wait for each packet's deadline, its lateness recorded until a wait ends on a stop.
template <bool Paced>
void run_flow(std::stop_token stop, Clock::time_point start, std::size_t flow, std::size_t packets,
              std::vector<std::int64_t>& lateness_ns) {
    std::optional<tx::SocketSenderPort> port;
    if constexpr (Paced) {
        tx::tighten_timer_slack();
        port.emplace(bemlo_lib::io::Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)), sockaddr_in{},
                     std::move(*bemlo_lib::worker::StopWakeup::create()));
        port->watch(std::move(stop));
    }
    const auto phase = period * static_cast<long>(flow % 32) / 32;
    for (std::size_t i = 0; i < packets; ++i) {
        const auto deadline = start + phase + period * static_cast<long>(i);
        if constexpr (Paced) {
            if (!port->wait_until(deadline)) return;
        } else {
            bare_sleep_until(deadline);
        }
        lateness_ns.push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - deadline).count());
    }
}

template <bool Paced>
void BM_Pacing(benchmark::State& state) {
    const auto flows = static_cast<std::size_t>(state.range(0));
    const std::size_t packets = run_for / period;
    for (auto _ : state) {
        std::vector<std::vector<std::int64_t>> lateness_ns(flows);
        for (auto& flow : lateness_ns) flow.reserve(packets);  // the waiting threads never allocate
        const auto start = Clock::now() + 20ms;
        const double cpu_before = cpu_seconds();
        const auto wall_before = Clock::now();
        {
            std::vector<std::jthread> threads;
            for (std::size_t f = 0; f < flows; ++f)
                threads.emplace_back(run_flow<Paced>, start, f, packets, std::ref(lateness_ns[f]));
            // Joined here, so every flow runs its whole schedule: the vector's destructor would ask the
            // threads to stop at once, and a port asked to stop ends every wait before its deadline.
            for (auto& thread : threads) thread.join();
        }
        const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
        const double cpu = cpu_seconds() - cpu_before;
        std::vector<std::int64_t> all;
        for (const auto& flow : lateness_ns) all.insert(all.end(), flow.begin(), flow.end());
        std::sort(all.begin(), all.end());
        if (!bemlo_bench::require(state, all.size() == flows * packets, "fewer packets than scheduled") ||
            !bemlo_bench::require(state, all.front() >= 0, "a wait ended before its deadline"))
            break;
        state.counters["p50_us"] = static_cast<double>(all[all.size() / 2]) / 1e3;
        state.counters["p99_us"] = static_cast<double>(all[all.size() * 99 / 100]) / 1e3;
        state.counters["max_us"] = static_cast<double>(all.back()) / 1e3;
        state.counters["cpu_cores"] = cpu / wall;
        state.SetItemsProcessed(static_cast<std::int64_t>(all.size()));
    }
}

void flows(benchmark::internal::Benchmark* bench) {
    bench->Arg(1)->Arg(8)->Arg(32)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
}

}  // namespace

BENCHMARK(BM_Pacing<true>)->Name("TxPacing")->Apply(flows);
BENCHMARK(BM_Pacing<false>)->Name("BareTimerLoop")->Apply(flows);
