#pragma once
// The native Dante audio datagram and its PCM codec. One datagram is
//   0x02 | seconds (u32) | frame within the second (u32) | interleaved PCM, big-endian
// where seconds and frame locate the packet's first frame at the sender's sample rate. The channel
// count and bit depth are agreed out of band (flows control); the packet carries neither.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace bemlo_lib::audio::dante {

inline constexpr std::size_t header_bytes = 9;

// Stored in one byte; the code is also the bytes-per-sample offset (bytes per sample = code + 2).
enum class DanteBitDepth : std::uint8_t { b16 = 0, b24 = 1, b32 = 2 };

// 2, 3 or 4. A code outside the enumeration is treated as 16 bits, here and by the codec.
[[nodiscard]] constexpr std::size_t bytes_per_sample(DanteBitDepth depth) noexcept {
    switch (depth) {
    case DanteBitDepth::b24: return 3;
    case DanteBitDepth::b32: return 4;
    default: return 2;
    }
}

// Debug form for logs: "B16", "B24", "B32".
[[nodiscard]] const char* to_string(DanteBitDepth depth) noexcept;

struct DanteReceiveError {
    enum class Kind {
        invalid_header,  // 8 bytes or fewer: no header to read
        partial_frame,   // `payload_len` is not a multiple of `bytes_per_frame`
    };
    Kind kind = Kind::invalid_header;
    std::size_t payload_len = 0;
    std::size_t bytes_per_frame = 0;

    friend bool operator==(const DanteReceiveError&, const DanteReceiveError&) = default;
};

// Debug form for logs: "InvalidHeader", "PartialFrame { payload_len: 7, bytes_per_frame: 2 }".
[[nodiscard]] std::string to_string(const DanteReceiveError& error);

// A checked view of one received datagram; `payload` points into it.
struct DantePacket {
    std::uint32_t seconds = 0;
    std::uint32_t frame_in_second = 0;
    std::span<const std::uint8_t> payload;
    std::size_t frames = 0;

    // Absolute position of the first frame at the receiver's own rate; cannot overflow 64 bits.
    [[nodiscard]] std::uint64_t position(std::uint32_t sample_rate) const noexcept {
        return std::uint64_t{seconds} * sample_rate + frame_in_second;
    }
};

// Real-time: reads the header and checks that the payload holds whole frames of `channels` (at least
// 1) samples. A 9-byte datagram is a packet of 0 frames.
[[nodiscard]] std::expected<DantePacket, DanteReceiveError> parse_dante_packet(
    std::span<const std::uint8_t> datagram, std::uint16_t channels, DanteBitDepth depth) noexcept;

// Appends the samples to `out` (which is not cleared): each clamped to [-1, 1] (NaN passes), scaled by
// 32767, 8388607 or 2^31, rounded to nearest with ties away from zero, saturated (NaN gives 0) and
// written big-endian. So -1.0 is -32767 in 16 bits, and +1.0 is 0x7FFFFFFF in 32 bits.
// Real-time once `out` has the capacity.
void encode_dante_pcm(std::span<const float> samples, DanteBitDepth depth, std::vector<std::uint8_t>& out);

// Replaces `out` with one value per whole sample of `payload` (trailing bytes that fill no sample are
// ignored), each the big-endian integer placed at the top of 32 bits times 2^-31: 16-bit samples are
// divided by 32768, 24-bit by 8388608. No frame check: receivers run `parse_dante_packet` first.
// Real-time once `out` has the capacity.
void decode_dante_pcm_into(std::span<const std::uint8_t> payload, DanteBitDepth depth,
                           std::vector<float>& out);

// Writes the datagrams of one stream. A plain value owned by one sender thread.
struct DantePacketizer {
    std::uint64_t frame_counter = 0;    // position of the next packet's first frame; set by the owner
    std::uint32_t sample_rate = 48000;  // must not be 0
    std::uint16_t channels = 1;         // 0 is treated as 1
    DanteBitDepth bit_depth = DanteBitDepth::b24;

    // Real-time once `out` has the capacity: replaces `out` with one datagram of
    // min(samples / channels, max_frames) whole frames (a trailing partial frame is ignored) and
    // advances `frame_counter` by that many frames.
    void build_packet_into(std::span<const float> samples, std::size_t max_frames,
                           std::vector<std::uint8_t>& out);
};

}  // namespace bemlo_lib::audio::dante
