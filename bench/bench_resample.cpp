// The receive path's resampler in ns per output frame per channel (items = frames x channels), beside
// libsamplerate's sinc converters fed the same 48-frame blocks with the same ratio moves. Our kernel
// measures about 140 dB THD+N, between libsamplerate's medium and best converters, so both run here.
#include "bemlo_lib/audio/resample.hpp"

#include "../bemlo-lib/tests/audio/samplerate_oracle.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>

namespace {

constexpr std::size_t block_frames = 48;

std::vector<float> sine_block(std::size_t channels) {
    std::vector<float> in(channels * block_frames);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<float>(
            0.5 * std::sin(2 * std::numbers::pi * 997.0 * static_cast<double>(i / channels) / 48000.0));
    return in;
}

// A ratio that wanders inside +-400 ppm, as a route following a PTP clock would ask for.
double wander(std::size_t block) {
    return 1.0 + 0.0004 * std::sin(static_cast<double>(block) / 500.0);
}

void report(benchmark::State& state, std::size_t frame_channels) {
    state.SetItemsProcessed(static_cast<std::int64_t>(frame_channels));
    // Seconds per output frame per channel, shown with its SI prefix (n for nanoseconds).
    state.counters["per_frame_channel"] = benchmark::Counter(
        static_cast<double>(frame_channels), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_AdaptiveSinc(benchmark::State& state) {
    const auto channels = static_cast<std::size_t>(state.range(0));
    auto resampler = bemlo_lib::audio::resample::AdaptiveSincResampler::create(channels, block_frames, 1.0);
    const auto in = sine_block(channels);
    std::vector<float> out(channels * resampler->max_output_frames());
    std::size_t frames = 0, block = 0;
    for (auto _ : state) {
        resampler->set_clock_ratio(wander(block++));
        frames += resampler->process_interleaved(in, out);
        benchmark::DoNotOptimize(out.data());
    }
    report(state, frames * channels);
}

void BM_Libsamplerate(benchmark::State& state, int converter) {
    const auto channels = static_cast<std::size_t>(state.range(0));
    bemlo_test::ReferenceResampler reference(converter, channels, 1.0);
    if (!reference.ok()) {
        state.SkipWithError("libsamplerate not available");
        return;
    }
    const auto in = sine_block(channels);
    std::vector<float> out(channels * 128);
    std::size_t frames = 0, block = 0;
    for (auto _ : state) {
        reference.set_ratio(wander(block++));
        frames += reference.process(in, out);
        benchmark::DoNotOptimize(out.data());
    }
    report(state, frames * channels);
}

BENCHMARK(BM_AdaptiveSinc)->Arg(1)->Arg(2)->Arg(8);
BENCHMARK_CAPTURE(BM_Libsamplerate, sinc_best, SRC_SINC_BEST_QUALITY)->Arg(2)->Arg(8);
BENCHMARK_CAPTURE(BM_Libsamplerate, sinc_medium, SRC_SINC_MEDIUM_QUALITY)->Arg(2)->Arg(8);

}  // namespace
