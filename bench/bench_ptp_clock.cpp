// Reads of a live PtpClock from 1 and 16 threads at once, as the senders and playouts make them: the
// time per call, its 99th percentile per thread, and allocations per call (which must be 0). A plain
// read of the monotonic clock, which every reader makes once, is the reference.
#include "bemlo_lib/ptp.hpp"

#include <benchmark/benchmark.h>

#include "allocation_counter.hpp"
#include "figures.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <new>
#include <optional>
#include <thread>
#include <vector>


namespace {

using namespace std::chrono_literals;
using bemlo_lib::ptp::PtpClock;

constexpr std::uint16_t bench_event_port = 41319;
constexpr std::uint16_t bench_general_port = 41320;
constexpr std::size_t max_threads = 16;
constexpr std::size_t latency_capacity = 1 << 20;

// One-step Syncs every 50 ms on loopback keep the clock's sample fresh for as long as the bench runs.
void feed_forever() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const in_addr iface{htonl(INADDR_LOOPBACK)};
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(bench_event_port);
    inet_pton(AF_INET, "224.0.1.129", &to.sin_addr);
    std::array<std::uint8_t, 124> sync{};
    sync[1] = 1;
    sync[22] = 0x0b;
    for (std::uint32_t n = 0;; ++n) {
        const std::uint64_t leader_ns = 1'000'000'000'000ull + n * 50'000'000ull;
        const auto seconds = static_cast<std::uint32_t>(leader_ns / 1'000'000'000);
        const auto nanoseconds = static_cast<std::uint32_t>(leader_ns % 1'000'000'000);
        for (int i = 0; i < 4; ++i) {
            sync[40 + i] = static_cast<std::uint8_t>(seconds >> (24 - 8 * i));
            sync[44 + i] = static_cast<std::uint8_t>(nanoseconds >> (24 - 8 * i));
        }
        sendto(fd, sync.data(), sync.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        std::this_thread::sleep_for(50ms);
    }
}

const PtpClock& live_clock() {
    static const PtpClock clock = [] {
        auto started = PtpClock::start({127, 0, 0, 1}, {bench_event_port, bench_general_port});
        if (!started) {
            std::fprintf(stderr, "ptp clock: %s (run under scripts/netns-run)\n",
                         started.error().to_string().c_str());
            std::abort();
        }
        std::thread(feed_forever).detach();
        for (int i = 0; i < 200 && !started->now(); ++i) std::this_thread::sleep_for(10ms);
        if (!started->now()) {
            std::fprintf(stderr, "ptp clock: no sample from the loopback feeder\n");
            std::abort();
        }
        return std::move(*started);
    }();
    return clock;
}

// Per-thread latency records, sized before any timed loop so that recording never allocates.
std::array<std::vector<std::uint32_t>, max_threads>& latencies() {
    static std::array<std::vector<std::uint32_t>, max_threads> all = [] {
        std::array<std::vector<std::uint32_t>, max_threads> a;
        for (auto& v : a) v.reserve(latency_capacity);
        return a;
    }();
    return all;
}

// Whether a read gave a time: a clock without a fresh sample answers at once with none, which is not
// the read being timed.
template <class T>
bool answered(const std::optional<T>& read) {
    return read.has_value();
}
template <class T>
bool answered(const T&) {
    return true;
}

template <class Read>
void measure_reads(benchmark::State& state, Read read) {
    const PtpClock& clock = live_clock();
    auto& mine = latencies()[static_cast<std::size_t>(state.thread_index())];
    mine.clear();
    const std::uint64_t allocations_before = bemlo_bench::allocations_on_this_thread;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto value = read(clock);
        benchmark::DoNotOptimize(value);
        const auto took = std::chrono::steady_clock::now() - start;
        if (!bemlo_bench::require(state, answered(value), "the clock had no fresh sample to read")) break;
        if (mine.size() < mine.capacity()) mine.push_back(static_cast<std::uint32_t>(took.count()));
    }
    const std::uint64_t allocated = bemlo_bench::allocations_on_this_thread - allocations_before;
    state.SetItemsProcessed(state.iterations());
    if (!mine.empty()) {
        auto p99 = mine.begin() + static_cast<std::ptrdiff_t>(mine.size() * 99 / 100);
        std::nth_element(mine.begin(), p99, mine.end());
        state.counters["p99_ns"] = benchmark::Counter(*p99, benchmark::Counter::kAvgThreads);
    }
    state.counters["allocs_per_read"] =
        benchmark::Counter(static_cast<double>(allocated) / static_cast<double>(state.iterations()),
                           benchmark::Counter::kAvgThreads);
}

void BM_SteadyClockReference(benchmark::State& state) {
    measure_reads(state, [](const PtpClock&) { return std::chrono::steady_clock::now(); });
}

void BM_PtpClockNow(benchmark::State& state) {
    measure_reads(state, [](const PtpClock& clock) { return clock.now(); });
}

void BM_PtpClockToLocal(benchmark::State& state) {
    measure_reads(state, [](const PtpClock& clock) { return clock.to_local({1'000, 500'000'000}); });
}

void BM_PtpClockSnapshot(benchmark::State& state) {
    measure_reads(state, [](const PtpClock& clock) { return clock.snapshot(); });
}

BENCHMARK(BM_SteadyClockReference)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_PtpClockNow)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_PtpClockToLocal)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_PtpClockSnapshot)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
