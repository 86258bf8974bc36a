#pragma once
// Stream formats as the audio server describes them (its AudioStreamBasicDescription).

#include <cstdint>

namespace kelvat_aspl::format {

struct StreamFormat {
    double sample_rate = 0;
    std::uint32_t format_id = 0;
    std::uint32_t format_flags = 0;
    std::uint32_t bytes_per_packet = 0;
    std::uint32_t frames_per_packet = 0;
    std::uint32_t bytes_per_frame = 0;
    std::uint32_t channels_per_frame = 0;
    std::uint32_t bits_per_channel = 0;

    // Packed native-endian float32 linear PCM, one frame per packet.
    static StreamFormat float32(std::uint32_t channels, double rate_hz);

    bool operator==(const StreamFormat&) const = default;
};

}  // namespace kelvat_aspl::format
