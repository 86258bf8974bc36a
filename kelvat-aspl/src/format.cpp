/*
 * Builds the description of an interleaved, packed 32-bit float linear PCM stream, with four bytes
 * per channel and one frame per packet. For example, 2 channels give 8 bytes per frame and per
 * packet.
 */
#include "kelvat_aspl/format.hpp"

#include "bemlo_platform/audio_server_plugin.h"

namespace kelvat_aspl::format {

StreamFormat StreamFormat::float32(std::uint32_t channels, double rate_hz) {
    return StreamFormat{
        .sample_rate = rate_hz,
        .format_id = kAudioFormatLinearPCM,
        .format_flags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
        .bytes_per_packet = 4 * channels,
        .frames_per_packet = 1,
        .bytes_per_frame = 4 * channels,
        .channels_per_frame = channels,
        .bits_per_channel = 32,
    };
}

}  // namespace kelvat_aspl::format
