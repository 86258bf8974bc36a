#pragma once
// GStreamer's own CPU time to receive and depacketize the receive benchmarks' stream, 8-channel L24 in
// packets of 1 ms on loopback (udpsrc ! rtpL24depay ! fakesink): the reference a receive path's cost per
// packet stands beside, measured in the same run. A GStreamer sender and the receiver run as child
// processes; the receiver's CPU time (user + system) comes from its resource usage when it ends.

#include <benchmark/benchmark.h>

#include <optional>

namespace bemlo_bench {

// Measures once as the running benchmark, reported as the counter "gst_cpu_ns_per_packet"; returns the
// figure in ns per packet, or none with the benchmark refused when a pipeline failed or the receiver
// took fewer packets than were sent. Binds UDP port 15004 on loopback and takes about 4 s.
std::optional<double> measure_gstreamer_receive(benchmark::State& state);

}  // namespace bemlo_bench
