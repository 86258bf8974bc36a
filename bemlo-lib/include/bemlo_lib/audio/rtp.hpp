#pragma once
// AES67 media on the wire: the RTP fixed header, the L16/L24 sample codec, the depacketizer that a
// receive thread feeds every datagram to, and the SDP text that describes one of our streams.
// Everything here is pure except `RtpDepacketizer`, which one receive thread owns.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bemlo_lib::audio::rtp {

struct RtpHeader {
    std::uint32_t timestamp = 0;  // media clock of the packet's first frame
    std::uint32_t ssrc = 0;
    std::uint16_t sequence = 0;
    std::uint8_t payload_type = 0;  // only the low 7 bits reach the wire
    bool marker = false;

    // Appends the 12-byte RFC 3550 fixed header (version 2, no padding, extension or CSRC) to `out`,
    // keeping what `out` already holds; the payload follows with `encode_pcm`.
    void write(std::vector<std::uint8_t>& out) const;
};

// Appends one big-endian sample per value: 3 bytes (L24) or 2 bytes (L16). Values are clamped to
// [-1, 1] and scaled by 8388607 or 32767, so -1.0 encodes as -8388607 / -32767; NaN encodes as 0.
void encode_pcm(std::span<const float> samples, bool l24, std::vector<std::uint8_t>& out);

// Real-time: clears `out` and appends one value per whole sample of `payload` (trailing bytes that
// do not fill a sample are ignored), scaled by the same factors as `encode_pcm`. Allocates only when
// `out` has less capacity than the payload needs.
void decode_pcm_into(std::span<const std::uint8_t> payload, bool l24, std::vector<float>& out) noexcept;

struct RtpReceiveError {
    enum class Kind {
        invalid_header,           // too short, not version 2, or CSRC/extension/padding past the end
        unexpected_payload_type,  // `expected`, `actual` (the packet's 7-bit type)
        partial_frame,            // `payload_len` is not a multiple of `bytes_per_frame`
    };
    Kind kind = Kind::invalid_header;
    std::uint8_t expected = 0;
    std::uint8_t actual = 0;
    std::size_t payload_len = 0;
    std::size_t bytes_per_frame = 0;

    friend bool operator==(const RtpReceiveError&, const RtpReceiveError&) = default;
};

// Debug form for logs: "InvalidHeader", "UnexpectedPayloadType { expected: 96, actual: 97 }",
// "PartialFrame { payload_len: 5, bytes_per_frame: 6 }".
[[nodiscard]] std::string to_string(const RtpReceiveError& error);

struct SequenceGap {
    std::uint16_t expected = 0;
    std::uint16_t received = 0;
    friend bool operator==(const SequenceGap&, const SequenceGap&) = default;
};

struct RtpReceivedPacket {
    std::span<const float> samples;  // interleaved; a view of the caller's output buffer
    std::size_t frames = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::uint16_t sequence = 0;
    std::uint8_t payload_type = 0;
    bool marker = false;
    // Any sequence other than the one after the previous accepted packet, repeats and reordering
    // included; never on the first packet.
    std::optional<SequenceGap> gap;
};

// Checks and decodes the RTP packets of one stream. Owned by one receive thread; a new stream gets a
// new depacketizer.
class RtpDepacketizer {
public:
    // `channels` 0 is taken as 1.
    RtpDepacketizer(std::uint8_t payload_type, std::uint16_t channels, bool l24) noexcept;

    // Real-time: decodes the payload into `out` (which must outlive the returned view). The payload
    // starts after the CSRC list and any header extension and ends before any padding, so mixers'
    // and extended packets decode as the audio they carry. An error leaves the state unchanged.
    [[nodiscard]] std::expected<RtpReceivedPacket, RtpReceiveError> receive_packet_into(
        std::span<const std::uint8_t> packet, std::vector<float>& out) noexcept;

private:
    std::uint8_t payload_type_;
    std::uint16_t channels_;
    bool l24_;
    bool started_ = false;
    std::uint16_t next_sequence_ = 0;  // meaningful once started_
};

struct SdpStreamFormat {
    std::uint32_t sample_rate = 48000;
    std::uint32_t session_id = 0;  // the o= line's session id
    std::uint16_t channels = 2;
    std::uint16_t frames_per_packet = 48;
    std::uint8_t payload_type = 96;
    bool l24 = true;
};

// The SDP text of one stream, every line ended by CR LF. CR and LF inside `session_name` become
// spaces, so a name cannot add lines of its own to the description.
[[nodiscard]] std::string sdp(const SdpStreamFormat& stream, std::string_view session_name,
                              std::string_view origin_address, std::string_view destination_address,
                              std::uint16_t destination_port, std::uint8_t ttl);

}  // namespace bemlo_lib::audio::rtp
