// Native Dante packet building for one transmit period (48 frames x 8 channels), at each bit depth,
// beside a plain copy of the same samples into a datagram buffer. The "per_sample" counter is the time
// per frame per channel.

#include "bemlo_lib/audio/dante.hpp"

#include "figures.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

using namespace bemlo_lib::audio::dante;

constexpr std::size_t frames = 48;
constexpr std::size_t channels = 8;

std::vector<float> test_signal() {
    std::vector<float> samples(frames * channels);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.9f * std::sin(static_cast<float>(i) * 0.37f);
    return samples;
}

void report(benchmark::State& state) {
    const auto samples = static_cast<double>(state.iterations() * frames * channels);
    state.SetItemsProcessed(static_cast<std::int64_t>(samples));
    // Inverted rate: seconds per sample, printed with an SI prefix ("4.5n" is 4.5 ns).
    state.counters["per_sample"] =
        benchmark::Counter(samples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_DantePacketize(benchmark::State& state) {
    const auto samples = test_signal();
    DantePacketizer packetizer{.frame_counter = 0,
                               .sample_rate = 48'000,
                               .channels = channels,
                               .bit_depth = static_cast<DanteBitDepth>(state.range(0))};
    std::vector<std::uint8_t> out;
    packetizer.build_packet_into(samples, frames, out);  // the one allocation of the stream
    const auto payload_bytes = frames * channels * bytes_per_sample(packetizer.bit_depth);
    if (!bemlo_bench::require(state, out.size() == header_bytes + payload_bytes,
                              "the packet does not hold every sample"))
        return;
    for (auto _ : state) {
        packetizer.build_packet_into(samples, frames, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(to_string(packetizer.bit_depth));
    report(state);
}
BENCHMARK(BM_DantePacketize)->Arg(0)->Arg(1)->Arg(2);

// Reference: the same samples copied as raw floats behind a 9-byte header.
void BM_PlainCopy(benchmark::State& state) {
    const auto samples = test_signal();
    std::vector<std::uint8_t> out(header_bytes + samples.size() * sizeof(float));
    for (auto _ : state) {
        benchmark::DoNotOptimize(samples.data());
        std::memcpy(out.data() + header_bytes, samples.data(), samples.size() * sizeof(float));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    report(state);
}
BENCHMARK(BM_PlainCopy);

}  // namespace
