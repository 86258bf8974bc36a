// Transmit pacing of 1, 8 and 32 flows for 10 s each on the local clock, as the senders wait for
// their packets (the sender's own socket port: a ppoll on the flow's socket, then a short spin): one
// thread per flow, one packet a millisecond (48 frames at 48 kHz), start instants spread over the
// period. Counters: p50, p99 and max of (wake-up - deadline) in microseconds over all packets, and the
// CPU the threads took in cores. The reference in the same run is a bare timer loop on the same
// schedule: clock_nanosleep to each deadline with the default timer slack and no spin.
#include "tx_flow_manager/sender.hpp"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <chrono>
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

template <bool Paced>
void BM_Pacing(benchmark::State& state) {
    const auto flows = static_cast<std::size_t>(state.range(0));
    const std::size_t packets = run_for / period;
    for (auto _ : state) {
        std::vector<std::vector<std::int64_t>> errors(flows, std::vector<std::int64_t>(packets));
        const auto start = Clock::now() + 20ms;
        const double cpu_before = cpu_seconds();
        const auto wall_before = Clock::now();
        {
            std::vector<std::jthread> threads;
            for (std::size_t f = 0; f < flows; ++f) {
                threads.emplace_back([&, f](std::stop_token stop) {
                    std::optional<tx::SocketSenderPort> port;
                    if constexpr (Paced) {
                        tx::tighten_timer_slack();
                        port.emplace(bemlo_lib::io::Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)),
                                     sockaddr_in{}, std::move(*bemlo_lib::worker::StopWakeup::create()));
                        port->watch(stop);
                    }
                    const auto phase = period * static_cast<long>(f % 32) / 32;
                    for (std::size_t i = 0; i < packets; ++i) {
                        const auto deadline = start + phase + period * static_cast<long>(i);
                        if constexpr (Paced)
                            (void)port->wait_until(deadline);
                        else
                            bare_sleep_until(deadline);
                        errors[f][i] =
                            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - deadline)
                                .count();
                    }
                });
            }
        }
        const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
        const double cpu = cpu_seconds() - cpu_before;
        std::vector<std::int64_t> all;
        for (const auto& e : errors) all.insert(all.end(), e.begin(), e.end());
        std::sort(all.begin(), all.end());
        state.counters["p50_us"] = static_cast<double>(all[all.size() / 2]) / 1e3;
        state.counters["p99_us"] = static_cast<double>(all[all.size() * 99 / 100]) / 1e3;
        state.counters["max_us"] = static_cast<double>(all.back()) / 1e3;
        state.counters["cpu_cores"] = cpu / wall;
        state.SetItemsProcessed(static_cast<std::int64_t>(all.size()));
    }
}

}  // namespace

BENCHMARK(BM_Pacing<true>)
    ->Name("TxPacing")
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_Pacing<false>)
    ->Name("BareTimerLoop")
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
