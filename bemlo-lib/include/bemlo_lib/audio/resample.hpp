#pragma once
// Converts fixed-size blocks of interleaved audio at a ratio (output rate / input rate) that a receive
// route moves by a few parts per million to follow the transmitter's clock. A windowed-sinc converter
// with 128 taps keeps its filter history between blocks, so consecutive blocks form one stream; a
// ratio change ramps linearly across the next block, so moving it never clicks.
//
// Owned by one receive thread. All memory is allocated by `create`.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace bemlo_lib::audio::resample {

class AdaptiveSincResampler {
public:
    static constexpr std::size_t sinc_taps = 128;
    static constexpr std::size_t oversampling = 128;  // table points per input sample between taps
    static constexpr double max_relative_ratio = 1.01;

    // `channels` and `chunk_frames` 0 are taken as 1. Error text when `ratio` is not a finite number
    // above 0.
    [[nodiscard]] static std::expected<AdaptiveSincResampler, std::string> create(std::size_t channels,
                                                                                  std::size_t chunk_frames,
                                                                                  double ratio);

    // Real-time: moves the current ratio towards `ratio`, at most 1e-6 of the nominal ratio per call
    // and never outside +-500 ppm of it; the converter ramps to it across the next block.
    void set_clock_ratio(double ratio) noexcept;

    // Real-time: converts the first chunk_frames() frames of `input` and writes the frames produced
    // (about chunk_frames() x ratio) into `output`, as many as fit; returns how many it wrote. An input
    // shorter than one block returns 0 and changes nothing.
    std::size_t process_interleaved(std::span<const float> input, std::span<float> output) noexcept;

    std::size_t channels() const { return channels_; }
    std::size_t chunk_frames() const { return chunk_frames_; }
    double nominal_ratio() const { return nominal_ratio_; }
    double current_ratio() const { return current_ratio_; }
    // The most frames one block can produce: ratio x chunk frames x 1.01 + 10.
    std::size_t max_output_frames() const { return max_output_frames_; }

private:
    AdaptiveSincResampler(std::size_t channels, std::size_t chunk_frames, double ratio);

    std::size_t channels_;
    std::size_t chunk_frames_;
    double nominal_ratio_;
    double current_ratio_;
    std::size_t max_output_frames_;

    // The converter. Rows of the sinc table hold the 128 taps for a fractional delay of row / 128,
    // with one extra row on each side for the cubic interpolation between rows.
    std::vector<float> table_;
    std::vector<float> history_;  // per channel: sinc_taps of history, then the new block
    double position_;             // of the next output, in samples from the start of history_
    double ramp_from_;            // ratio at the start of the next block
    double ramp_to_;              // ratio at its end
};

}  // namespace bemlo_lib::audio::resample
