#pragma once
// The audio the receive and bridge benchmarks send: a sine at half scale, so codecs and resamplers
// work on real values and never on silence they might pass over.

#include <cmath>
#include <cstddef>
#include <vector>

namespace bemlo_bench {

// `frames` interleaved frames of `channels` samples each.
inline std::vector<float> tone(std::size_t channels, std::size_t frames) {
    std::vector<float> samples(channels * frames);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(0.5 * std::sin(0.1 * static_cast<double>(i)));
    return samples;
}

}  // namespace bemlo_bench
