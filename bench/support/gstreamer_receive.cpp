#include "gstreamer_receive.hpp"

#include "figures.hpp"

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace bemlo_bench {
namespace {

constexpr int seconds = 3;
constexpr int packets = seconds * 1000;
constexpr int port = 15004;

struct Ended {
    bool succeeded = false;  // exited with status 0
    double cpu_ns = 0;       // user + system, its own children's included
};

// Runs a shell command to its end.
Ended run_to_end(const std::string& command) {
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return {};
    const auto ns = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e9 + t.tv_usec * 1e3; };
    return {WIFEXITED(status) && WEXITSTATUS(status) == 0, ns(usage.ru_utime) + ns(usage.ru_stime)};
}

}  // namespace

std::optional<double> measure_gstreamer_receive(benchmark::State& state) {
    // The receiver ends by itself after the last packet sent; one packet short, it waits for the
    // time-out, which ends with status 124. Without the count, a receiver that took nothing would
    // report the CPU of an idle wait as GStreamer's cost.
    const auto receiver = fmt::format(
        "exec timeout -s INT {} gst-launch-1.0 -q -e udpsrc port={} num-buffers={} caps=\"application/x-rtp,"
        "media=audio,clock-rate=48000,encoding-name=L24,channels=8,payload=96\" ! rtpL24depay ! fakesink",
        seconds + 7, port, packets);
    const auto sender =
        fmt::format("gst-launch-1.0 -q audiotestsrc is-live=true num-buffers={} samplesperbuffer=48 "
                    "! audio/x-raw,format=S24BE,rate=48000,channels=8 "
                    "! rtpL24pay pt=96 min-ptime=1000000 max-ptime=1000000 "
                    "! udpsink host=127.0.0.1 port={} >/dev/null 2>&1",
                    packets, port);
    std::optional<double> ns_per_packet;
    for (auto _ : state) {
        Ended sent;
        std::thread sending([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the receiver binds first
            sent = run_to_end(sender);
        });
        const auto received = run_to_end(receiver);
        sending.join();
        if (!require(state, sent.succeeded, "the GStreamer sender failed") ||
            !require(state, received.succeeded,
                     "the GStreamer receiver failed or took fewer packets than were sent"))
            break;
        ns_per_packet = received.cpu_ns / packets;
    }
    if (ns_per_packet) state.counters["gst_cpu_ns_per_packet"] = *ns_per_packet;
    return ns_per_packet;
}

}  // namespace bemlo_bench
