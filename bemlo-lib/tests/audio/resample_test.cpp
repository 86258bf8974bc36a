#include "bemlo_lib/audio/resample.hpp"

#include "samplerate_oracle.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <string>
#include <numbers>

namespace {

using bemlo_lib::audio::resample::AdaptiveSincResampler;

AdaptiveSincResampler make(std::size_t channels, std::size_t chunk, double ratio) {
    auto r = AdaptiveSincResampler::create(channels, chunk, ratio);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
}

TEST(Resampler, RefusesRatiosThatAreNotAboveZero) {
    for (const double ratio : {0.0, -1.0, std::nan(""), -HUGE_VAL, HUGE_VAL}) {
        SCOPED_TRACE(ratio);
        const auto r = AdaptiveSincResampler::create(2, 48, ratio);
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().find("ratio"), std::string::npos);
    }
    const auto r = make(0, 0, 1.0);
    EXPECT_EQ(r.channels(), 1u);
    EXPECT_EQ(r.chunk_frames(), 1u);
}

TEST(Resampler, ClockRatioMovesOnePpmPerCallWithinFiveHundred) {
    struct Case {
        const char* name;
        double nominal, request;
        std::vector<std::pair<int, double>> after_calls;  // calls so far -> current ratio
    };
    const Case cases[] = {
        {"Up", 1.0, 1.01, {{1, 1.000001}, {2, 1.000002}, {500, 1.0005}, {600, 1.0005}}},
        {"Down", 1.0, 0.5, {{1, 0.999999}, {2, 0.999998}, {500, 0.9995}, {700, 0.9995}}},
        {"SmallStepLandsExactly", 1.0, 1.0000005, {{1, 1.0000005}, {5, 1.0000005}}},
        {"ScalesWithNominal", 2.0, 3.0, {{1, 2.000002}, {500, 2.001}, {501, 2.001}}},
        {"AlreadyThere", 1.0, 1.0, {{1, 1.0}, {10, 1.0}}},
        {"NanIgnored", 1.0, std::nan(""), {{3, 1.0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = make(2, 48, c.nominal);
        int calls = 0;
        for (const auto& [until, want] : c.after_calls) {
            for (; calls < until; ++calls) r.set_clock_ratio(c.request);
            EXPECT_NEAR(r.current_ratio(), want, 1e-12) << "after " << calls;
        }
        EXPECT_EQ(r.nominal_ratio(), c.nominal);
    }
}

TEST(Resampler, BlockHandlingAtTheEdges) {
    auto r = make(2, 48, 1.0);
    std::vector<float> in(2 * 48, 0.25f), out(2 * 60, 7.0f);
    EXPECT_EQ(r.process_interleaved(std::span(in).first(2 * 48 - 1), out), 0u);  // short input
    EXPECT_EQ(out, std::vector<float>(2 * 60, 7.0f));

    std::size_t total = 0;
    for (int block = 0; block < 100; ++block) {
        const std::size_t n = r.process_interleaved(in, out);
        EXPECT_GE(n, 47u);
        EXPECT_LE(n, 49u);
        total += n;
    }
    EXPECT_NEAR(static_cast<double>(total), 4800.0, 1.0);
    EXPECT_NEAR(out[0], 0.25f, 1e-5f);  // a constant passes at unit gain once the history filled

    std::vector<float> small(2 * 10, 7.0f);
    EXPECT_EQ(r.process_interleaved(in, small), 10u);  // only what fits; the rest is dropped
    std::vector<float> odd(2 * 10 + 1, 7.0f);
    EXPECT_EQ(r.process_interleaved(in, odd), 10u);
    EXPECT_EQ(odd.back(), 7.0f);
}

// Over 10,000 blocks the frames produced follow the ratio, moved or not, to within a couple of frames:
// a route that gains or loses frames here drifts out of its ring.
struct CountCase {
    const char* name;
    double nominal;
    std::size_t chunk;
    double (*request)(int block);
};

class ResamplerCount : public testing::TestWithParam<CountCase> {};

TEST_P(ResamplerCount, OutputCountFollowsRatioOverTenThousandBlocks) {
    const auto& c = GetParam();
    auto r = make(1, c.chunk, c.nominal);
    std::vector<float> in(c.chunk, 0.0f), out(r.max_output_frames());
    double expected = 0;
    std::size_t total = 0;
    for (int block = 0; block < 10000; ++block) {
        const double before = r.current_ratio();
        r.set_clock_ratio(c.request(block));
        expected += static_cast<double>(c.chunk) * (before + r.current_ratio()) / 2;  // the ramp's mean
        const std::size_t n = r.process_interleaved(in, out);
        ASSERT_LE(std::abs(static_cast<double>(n) - static_cast<double>(c.chunk) * r.current_ratio()), 1.5);
        total += n;
    }
    EXPECT_NEAR(static_cast<double>(total), expected, 2.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResamplerCount,
    testing::Values(CountCase{"UpToLimitThenWobble", 1.0, 48,
                              [](int b) { return b < 1000 ? 1.1 : 1.0 + 0.0004 * std::sin(b / 300.0); }},
                    CountCase{"DownFromCdRate", 44100.0 / 48000.0, 48, [](int) { return 0.0; }},
                    CountCase{"DoubleSmallBlocks", 2.0, 16, [](int b) { return b < 5000 ? 3.0 : 1.0; }}),
    [](const auto& info) { return std::string(info.param.name); });

// THD+N of a sine: everything outside the fundamental's few bins, against the fundamental, in dB. A
// Kaiser window (beta 20) keeps the fundamental's leakage far below what a converter adds.
double thd_plus_n_db(std::span<const float> signal) {
    const std::size_t n = 16384;
    std::vector<std::complex<double>> x(n);
    const auto i0 = [](double v) {
        double sum = 1, term = 1;
        for (int k = 1; k < 60; ++k) {
            term *= (v / (2 * k)) * (v / (2 * k));
            sum += term;
        }
        return sum;
    };
    const double beta = 20;
    for (std::size_t i = 0; i < n; ++i) {
        const double r = 2.0 * static_cast<double>(i) / static_cast<double>(n - 1) - 1.0;
        x[i] = signal[i] * i0(beta * std::sqrt(1 - r * r)) / i0(beta);
    }
    for (std::size_t i = 1, j = 0; i < n; ++i) {  // iterative radix-2 FFT
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(x[i], x[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const auto w = std::polar(1.0, -2 * std::numbers::pi / static_cast<double>(len));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> wk = 1;
            for (std::size_t k = 0; k < len / 2; ++k, wk *= w) {
                const auto u = x[i + k], v = x[i + k + len / 2] * wk;
                x[i + k] = u + v;
                x[i + k + len / 2] = u - v;
            }
        }
    }
    std::size_t peak = 1;
    for (std::size_t k = 1; k < n / 2; ++k)
        if (std::norm(x[k]) > std::norm(x[peak])) peak = k;
    double fundamental = 0, rest = 0;
    for (std::size_t k = 1; k < n / 2; ++k) {
        (k + 12 >= peak && k <= peak + 12 ? fundamental : rest) += std::norm(x[k]);
    }
    return 10 * std::log10(rest / fundamental);
}

struct Converted {
    std::vector<float> left;  // channel 0 of every output frame
    std::size_t frames = 0;
};

// Feeds a 997 Hz sine in 48-frame stereo blocks, moving the ratio by `request(block)` each block.
template <class Convert>
Converted run_sine(std::size_t blocks, Convert convert) {
    Converted result;
    std::vector<float> in(2 * 48), out(2 * 200);
    for (std::size_t b = 0; b < blocks; ++b) {
        for (std::size_t i = 0; i < 48; ++i) {
            const double t = static_cast<double>(b * 48 + i) / 48000.0;
            in[2 * i] = in[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 997.0 * t));
        }
        const std::size_t n = convert(b, in, std::span<float>(out));
        for (std::size_t i = 0; i < n; ++i) result.left.push_back(out[2 * i]);
        result.frames += n;
    }
    return result;
}

// Our converter against libsamplerate's best sinc converter, both fed the same blocks and ratio moves.
TEST(ResamplerQuality, SineStaysCleanAcrossBlocksAndRatioMoves) {
    struct Case {
        const char* name;
        double nominal;
        std::function<double(std::size_t)> request;
    };
    const Case cases[] = {
        {"Steady", 1.0, [](std::size_t) { return 1.0; }},
        {"MovingUp", 1.0, [](std::size_t) { return 1.0005; }},
        {"Wobbling", 1.0, [](std::size_t b) { return b % 600 < 300 ? 1.0005 : 0.9995; }},
        {"CdToDat", 48000.0 / 44100.0, [](std::size_t) { return 0.0; }},
    };
    const auto* api = bemlo_test::SamplerateApi::get();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ours = make(2, 48, c.nominal);
        const auto mine = run_sine(800, [&](std::size_t b, std::span<const float> in, std::span<float> out) {
            ours.set_clock_ratio(c.request(b));
            return ours.process_interleaved(in, out);
        });
        ASSERT_GE(mine.left.size(), 16384u + 2000u);
        const double our_db = thd_plus_n_db(std::span(mine.left).subspan(2000, 16384));
        EXPECT_LT(our_db, -110.0);

        if (api == nullptr) continue;
        bemlo_test::ReferenceResampler reference(SRC_SINC_BEST_QUALITY, 2, c.nominal);
        ASSERT_TRUE(reference.ok());
        auto shadow = make(1, 48, c.nominal);  // only to replay the same ratio steps
        const auto theirs =
            run_sine(800, [&](std::size_t b, std::span<const float> in, std::span<float> out) {
                shadow.set_clock_ratio(c.request(b));
                reference.set_ratio(shadow.current_ratio());
                return reference.process(in, out);
            });
        const double their_db = thd_plus_n_db(std::span(theirs.left).subspan(2000, 16384));
        std::printf("[ %s ] THD+N ours %.1f dB, libsamplerate best %.1f dB\n", c.name, our_db, their_db);
        EXPECT_LT(their_db, -110.0);  // the meter itself is good enough to judge ours
        EXPECT_LT(our_db, their_db + 15.0);
    }
}

// One channel has a converter of its own (no shared kernel, outputs taken in pairs); it must give what
// the first channel of a stereo converter gives, block for block, with or without a ratio ramp and
// with an output that holds only part of a block.
TEST(Resampler, MonoMatchesFirstChannelOfStereo) {
    struct Case {
        const char* name;
        double nominal;
        std::size_t room;  // output frames offered per block
        double (*request)(std::size_t block);
    };
    const Case cases[] = {
        {"Steady", 1.0, 64, [](std::size_t) { return 1.0; }},
        {"Wobbling", 1.0, 64, [](std::size_t b) { return b % 200 < 100 ? 1.0005 : 0.9995; }},
        {"Down", 0.9, 64, [](std::size_t) { return 0.9004; }},
        {"Up", 1.5, 80, [](std::size_t b) { return 1.5 + 0.0007 * std::sin(static_cast<double>(b)); }},
        {"OutputTooSmall", 1.0, 11, [](std::size_t b) { return b % 2 ? 1.0005 : 0.9995; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto mono = make(1, 48, c.nominal), stereo = make(2, 48, c.nominal);
        std::vector<float> in1(48), in2(2 * 48), out1(c.room), out2(2 * c.room);
        for (std::size_t b = 0; b < 400; ++b) {
            for (std::size_t i = 0; i < 48; ++i) {
                const double t = static_cast<double>(b * 48 + i);
                in1[i] = in2[2 * i] = static_cast<float>(0.6 * std::sin(0.05 * t) + 0.3 * std::sin(2.9 * t));
                in2[2 * i + 1] = -0.5f;
            }
            mono.set_clock_ratio(c.request(b)), stereo.set_clock_ratio(c.request(b));
            const std::size_t n = mono.process_interleaved(in1, out1);
            ASSERT_EQ(n, stereo.process_interleaved(in2, out2)) << "block " << b;
            for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(out1[i], out2[2 * i], 2e-6f) << b << ":" << i;
        }
    }
}

// Eight channels' sums are folded together; a lane taken from the wrong channel or partial sum must
// show. Nine channels, each its own tone and level, cover one folded group and one channel left over:
// each must give what a mono converter fed that channel alone gives.
TEST(Resampler, EveryChannelOfNineMatchesItsOwnMonoConverter) {
    constexpr std::size_t channels = 9;
    auto wide = make(channels, 48, 1.0);
    std::vector<AdaptiveSincResampler> monos;
    for (std::size_t c = 0; c < channels; ++c) monos.push_back(make(1, 48, 1.0));
    std::vector<float> in(channels * 48), out(channels * 64), in1(48), out1(64);
    const auto sample = [](std::size_t c, double t) {
        return static_cast<float>((0.1 + 0.09 * static_cast<double>(c)) * std::sin((0.03 + 0.1 * c) * t));
    };
    for (std::size_t b = 0; b < 200; ++b) {
        for (std::size_t i = 0; i < 48 * channels; ++i)
            in[i] = sample(i % channels, static_cast<double>(b * 48 + i / channels));
        const double ratio = b % 100 < 50 ? 1.0005 : 0.9995;
        wide.set_clock_ratio(ratio);
        const std::size_t n = wide.process_interleaved(in, out);
        for (std::size_t c = 0; c < channels; ++c) {
            for (std::size_t i = 0; i < 48; ++i) in1[i] = in[i * channels + c];
            monos[c].set_clock_ratio(ratio);
            ASSERT_EQ(monos[c].process_interleaved(in1, out1), n) << "block " << b;
            for (std::size_t i = 0; i < n; ++i)
                ASSERT_NEAR(out1[i], out[i * channels + c], 2e-6f) << "block " << b << " channel " << c;
        }
    }
}

// Below unity the passband narrows with the ratio, so a tone above the output's Nyquist frequency does
// not fold back into the audio.
TEST(ResamplerQuality, DownsamplingRejectsToneAboveNewNyquist) {
    auto r = make(1, 64, 0.9);  // 48 kHz to 43.2 kHz: Nyquist 21.6 kHz, passband to 20.52 kHz
    std::vector<float> in(64), out(r.max_output_frames());
    double sum = 0;
    std::size_t count = 0;
    for (std::size_t b = 0; b < 400; ++b) {
        for (std::size_t i = 0; i < 64; ++i)
            in[i] = static_cast<float>(
                0.5 * std::sin(2 * std::numbers::pi * 22500.0 * static_cast<double>(b * 64 + i) / 48000.0));
        const std::size_t n = r.process_interleaved(in, out);
        if (b < 10) continue;
        for (std::size_t i = 0; i < n; ++i) sum += double{out[i]} * out[i];
        count += n;
    }
    const double level_db = 10 * std::log10(sum / static_cast<double>(count) / 0.125);
    EXPECT_LT(level_db, -80.0);
}

}  // namespace
