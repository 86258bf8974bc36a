// The static bridge:
// - receive, in ns per packet: an 8-channel L24 AES67 datagram depacketized and written into device 0's
//   input ring of a real shared-memory arena by the bridge's driver writer (what the receive thread does
//   per datagram besides the receive call), against GStreamer's own CPU time per packet to receive and
//   depacketize the same stream (udpsrc ! rtpL24depay ! fakesink), measured on a child process in the
//   same run, and the allocations per packet;
// - transmit: the running bridge with an AES67 and a Dante destination on loopback while a stand-in
//   plug-in writes 48 frames into device 0's output ring every millisecond; the transmit threads' CPU
//   time per packet and the p50 and p99 of the interval between packets as a receiver sees them.
#include "allocation_counter.hpp"

#include "audio_transport/driver_ipc.hpp"
#include "bridge_worker/worker.hpp"

#include "bemlo_lib/audio/rtp.hpp"

#include "figures.hpp"
#include "gstreamer_receive.hpp"
#include "tone.hpp"

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

namespace {

namespace rtp = bemlo_lib::audio::rtp;
using namespace bemlo_menubar::bridge_worker;
using bemlo_lib::audio::shm::ShmArena;
using bemlo_menubar::audio_transport::BemloDriverIpc;
using bemlo_menubar::audio_transport::router_layout;
using bemlo_bench::tone;

constexpr std::size_t fpp = 48;
double gstreamer_ns_per_packet = 0;  // set by the GStreamer benchmark, which runs first

struct ArenaName {
    ArenaName() : name("/bemlo-bench-bridge-" + std::to_string(getpid())) {}
    ~ArenaName() { shm_unlink(name.c_str()); }
    std::string name;
};

void BM_GStreamerReceiveCpu(benchmark::State& state) {
    gstreamer_ns_per_packet = bemlo_bench::measure_gstreamer_receive(state).value_or(0);
}
BENCHMARK(BM_GStreamerReceiveCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BridgeReceiveAes67ToRing(benchmark::State& state) {
    constexpr std::size_t channels = 8;
    const ArenaName arena;
    auto ipc = *BemloDriverIpc::create(0, arena.name);
    auto plugin = *ShmArena::open_or_create(arena.name, router_layout);
    auto input = *plugin.device_mut(0);
    std::vector<float> drained(2 * 4096);
    rtp::RtpDepacketizer depacketizer(96, channels, true);
    std::vector<std::uint8_t> datagram;
    rtp::RtpHeader{0, 1, 0, 96, false}.write(datagram);
    rtp::encode_pcm(tone(channels, fpp), true, datagram);
    std::vector<float> decoded;
    decoded.reserve(1024);
    std::uint16_t n = 0;
    std::uint64_t frames_read = 0;
    const auto allocations_before = bemlo_bench::allocations();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        datagram[2] = static_cast<std::uint8_t>(n >> 8), datagram[3] = static_cast<std::uint8_t>(n);
        const auto packet = depacketizer.receive_packet_into(datagram, decoded);
        if (!bemlo_bench::require(state, packet.has_value(), "a datagram did not decode")) break;
        ipc.publish_dante_input(packet->samples, packet->frames, packet->samples.size() / packet->frames,
                                std::uint64_t{fpp} * n, start);
        // The plug-in's side, so the ring never fills: one IO cycle of 1024 frames every 16 packets.
        if (++n % 16 == 0) frames_read += input.read_hal_input(drained, 1024);
    }
    // A full ring drops a push, and a writer without a place at the device writes nothing: either way
    // the copy would have gone untimed.
    const auto ring = input.view().input_diagnostics();
    if (!bemlo_bench::require(state, ring.overrun_frames == 0, "the input ring overran: pushes dropped frames") ||
        !bemlo_bench::require(state, frames_read + ring.queued_frames > 0, "no audio reached the input ring"))
        return;
    const double ns_per_packet =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
    state.counters["ns_per_packet"] = ns_per_packet;
    if (gstreamer_ns_per_packet > 0) state.counters["vs_gstreamer"] = ns_per_packet / gstreamer_ns_per_packet;
    state.counters["allocations_per_packet"] =
        static_cast<double>(bemlo_bench::allocations() - allocations_before) /
        static_cast<double>(state.iterations());
}
BENCHMARK(BM_BridgeReceiveAes67ToRing);

std::set<std::string> task_ids() {
    std::set<std::string> ids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(task.path().filename());
    return ids;
}

// Nanoseconds the task has run on a CPU (the first field of its schedstat).
double task_cpu_ns(const std::string& id) {
    std::ifstream in("/proc/self/task/" + id + "/schedstat");
    double ns = 0;
    in >> ns;
    return ns;
}

// Arrival times of every datagram on `port` until `stop`.
std::vector<std::chrono::steady_clock::time_point> arrivals(unsigned short port,
                                                            const std::atomic<bool>& stop) {
    auto socket = *bemlo_lib::runtime::UdpSocket::bind(Endpoint(asio::ip::make_address("127.0.0.1"), port));
    std::vector<std::chrono::steady_clock::time_point> times;
    times.reserve(100'000);
    std::vector<std::uint8_t> buffer(65536);
    while (!stop.load()) {
        pollfd p{socket.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 10) != 1) continue;
        if (::recv(socket.native_handle(), buffer.data(), buffer.size(), 0) >= 0)
            times.push_back(std::chrono::steady_clock::now());
    }
    return times;
}

// p-quantile of the intervals between arrivals, in ms.
double interval_ms(const std::vector<std::chrono::steady_clock::time_point>& times, double p) {
    if (times.size() < 2) return 0;
    std::vector<double> intervals;
    for (std::size_t i = 1; i < times.size(); ++i)
        intervals.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
    std::sort(intervals.begin(), intervals.end());
    return intervals[static_cast<std::size_t>(p * static_cast<double>(intervals.size() - 1))];
}

// The stand-in plug-in: 48 frames into device 0's output ring every millisecond for `seconds`.
void play_for(ShmArena& plugin, int seconds) {
    auto output = *plugin.device_mut(0);
    const auto block = tone(2, fpp);
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < seconds * 1000; ++i) {
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
        output.write_hal_output(block, fpp);
    }
}

void BM_BridgeTransmitAt1msPackets(benchmark::State& state) {
    const int seconds = 3;
    const ArenaName arena;
    auto plugin = *ShmArena::open_or_create(arena.name, router_layout);
    std::vector<std::chrono::steady_clock::time_point> aes67, dante;
    double cpu_ns = 0, packets = 0;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::thread aes67_rx([&] { aes67 = arrivals(15006, stop); });
        std::thread dante_rx([&] { dante = arrivals(15341, stop); });
        const auto end_receivers = [&] {
            stop = true;
            aes67_rx.join();
            dante_rx.join();
        };
        BridgeWorkerConfig config;
        config.aes67_out = Endpoint(asio::ip::make_address("127.0.0.1"), 15006);
        config.dante_out = Endpoint(asio::ip::make_address("127.0.0.1"), 15341);
        const auto before = task_ids();
        auto started = BridgeWorker::start(config, BridgeEnvironment{arena.name});
        if (!bemlo_bench::require(state, started && *started, "the bridge did not start")) {
            end_receivers();
            break;
        }
        auto bridge = std::move(**started);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::vector<std::string> transmit_threads;
        std::ranges::set_difference(task_ids(), before, std::back_inserter(transmit_threads));
        play_for(plugin, seconds);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (const auto& id : transmit_threads) cpu_ns += task_cpu_ns(id);
        packets = static_cast<double>(bridge.stats().packets_sent.load());
        end_receivers();
    }
    if (!bemlo_bench::require(state, packets > 0, "the bridge sent nothing") ||
        !bemlo_bench::require(state, cpu_ns > 0, "the transmit threads were not found") ||
        !bemlo_bench::require(state, aes67.size() >= 2 && dante.size() >= 2,
                              "a destination received fewer than two packets: no interval between them"))
        return;
    state.counters["tx_cpu_ns_per_packet"] = cpu_ns / packets;
    state.counters["tx_cpu_percent"] = 100.0 * cpu_ns / (seconds * 1e9);
    state.counters["aes67_interval_p50_ms"] = interval_ms(aes67, 0.5);
    state.counters["aes67_interval_p99_ms"] = interval_ms(aes67, 0.99);
    state.counters["dante_interval_p50_ms"] = interval_ms(dante, 0.5);
    state.counters["dante_interval_p99_ms"] = interval_ms(dante, 0.99);
    state.counters["aes67_packets"] = static_cast<double>(aes67.size());
    state.counters["dante_packets"] = static_cast<double>(dante.size());
}
BENCHMARK(BM_BridgeTransmitAt1msPackets)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
