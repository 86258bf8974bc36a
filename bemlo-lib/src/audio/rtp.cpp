/*
 * Packs and unpacks linear PCM audio (L16 or L24) in RTP packets and writes an SDP description for
 * such a stream. On the send side, RtpHeader::write emits the fixed 12-byte header and encode_pcm
 * appends big-endian samples to the same byte vector. On the receive side,
 * RtpDepacketizer::receive_packet_into checks the version, payload type, header layout and frame
 * alignment, and then decodes the payload into a caller-owned float vector. Across packets the
 * depacketizer keeps only whether it has started and which sequence number it expects next, and it
 * uses these to report gaps.
 */
#include "bemlo_lib/audio/rtp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace bemlo_lib::audio::rtp {

namespace {

constexpr std::size_t fixed_header_bytes = 12;
constexpr float l16_scale = 32767.0f;
constexpr float l24_scale = 8388607.0f;

// Builds a value from `width` bytes, most significant first, and does no bounds check, so the
// caller must know the bytes exist; for example, 0x01 0x02 with width 2 gives 258.
std::uint32_t read_be(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = value << 8 | bytes[offset + i];
    return value;
}

// Emits the low `width` bytes most significant first, so a negative 24-bit sample cast to uint32
// keeps its two's-complement low three bytes (-1 becomes FF FF FF).
void append_be(std::vector<std::uint8_t>& out, std::uint32_t value, std::size_t width) {
    for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// NaN becomes silence, and clamping to [-1, 1] before scaling keeps lround well inside int32; for
// example, 0.5 at L16 gives lround(16383.5) = 16384.
std::int32_t to_pcm(float sample, float scale, std::int32_t low, std::int32_t high) {
    if (std::isnan(sample)) return 0;
    const float scaled = std::clamp(sample, -1.0f, 1.0f) * scale;
    return std::clamp(static_cast<std::int32_t>(std::lround(scaled)), low, high);
}

// Where the audio lies inside a packet of at least 12 bytes: after the 4-byte CSRC words and the
// header extension, before the padding whose length the last byte gives (RFC 3550 5.1, 5.3.1).
struct PayloadBounds {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Reads packet[0] and packet.back() unchecked, so the caller must already have ensured at least 12
// bytes. For example, a first byte of 0x92 has the extension bit and a CSRC count of 2, so begin
// is 20, and an extension length of 1 word moves it to 28.
std::optional<PayloadBounds> payload_bounds(std::span<const std::uint8_t> packet) {
    const std::uint8_t first = packet[0];
    std::size_t begin = fixed_header_bytes + 4 * std::size_t{first & 0x0Fu};
    if ((first & 0x10u) != 0) {
        if (packet.size() < begin + 4) return std::nullopt;
        begin += 4 + 4 * std::size_t{read_be(packet, begin + 2, 2)};
    }
    // Also covers packets with no extension whose CSRC list alone runs past the end.
    if (packet.size() < begin) return std::nullopt;
    std::size_t end = packet.size();
    if ((first & 0x20u) != 0) {
        // The padding count includes its own byte, so zero is malformed, and it may not reach back
        // into the header; padding that equals the whole payload leaves an empty payload.
        const std::size_t padding = packet.back();
        if (padding == 0 || padding > end - begin) return std::nullopt;
        end -= padding;
    }
    return PayloadBounds{begin, end};
}

}  // namespace

void RtpHeader::write(std::vector<std::uint8_t>& out) const {
    // 0x80 means version 2 with no padding, extension or CSRCs, so the header written is exactly
    // the 12 fixed bytes.
    out.push_back(0x80);
    out.push_back(static_cast<std::uint8_t>((marker ? 0x80u : 0u) | (payload_type & 0x7Fu)));
    append_be(out, sequence, 2);
    append_be(out, timestamp, 4);
    append_be(out, ssrc, 4);
}

// Appends to `out` rather than replacing it, so the payload can follow a header already written
// into the same buffer.
void encode_pcm(std::span<const float> samples, bool l24, std::vector<std::uint8_t>& out) {
    out.reserve(out.size() + samples.size() * (l24 ? 3 : 2));
    for (const float sample : samples) {
        if (l24) {
            append_be(out, static_cast<std::uint32_t>(to_pcm(sample, l24_scale, -8388608, 8388607)), 3);
        } else {
            append_be(out, static_cast<std::uint32_t>(to_pcm(sample, l16_scale, -32768, 32767)), 2);
        }
    }
}

// Trailing bytes that do not form a whole sample are dropped, and any previous contents of `out`
// are discarded.
void decode_pcm_into(std::span<const std::uint8_t> payload, bool l24, std::vector<float>& out) noexcept {
    const std::size_t width = l24 ? 3 : 2;
    const std::size_t count = payload.size() / width;
    out.clear();
    out.reserve(count);
    out.resize(count);  // within the capacity: no allocation
    const std::uint8_t* in = payload.data();
    float* samples = out.data();
    if (l24) {
        for (std::size_t i = 0; i < count; ++i, in += 3) {
            // Placed in the top three bytes, the arithmetic shift sign-extends bit 23.
            const auto raw = static_cast<std::int32_t>(
                std::uint32_t{in[0]} << 24 | std::uint32_t{in[1]} << 16 | std::uint32_t{in[2]} << 8);
            samples[i] = static_cast<float>(raw >> 8) / l24_scale;
        }
    } else {
        for (std::size_t i = 0; i < count; ++i, in += 2) {
            // The cast to int16 supplies the sign of the 16-bit sample.
            const auto raw = static_cast<std::int16_t>(std::uint16_t{in[0]} << 8 | in[1]);
            samples[i] = static_cast<float>(raw) / l16_scale;
        }
    }
}

std::string to_string(const RtpReceiveError& error) {
    switch (error.kind) {
        case RtpReceiveError::Kind::invalid_header:
            return "InvalidHeader";
        case RtpReceiveError::Kind::unexpected_payload_type:
            return fmt::format("UnexpectedPayloadType {{ expected: {}, actual: {} }}", error.expected,
                               error.actual);
        case RtpReceiveError::Kind::partial_frame:
            return fmt::format("PartialFrame {{ payload_len: {}, bytes_per_frame: {} }}", error.payload_len,
                               error.bytes_per_frame);
    }
    // Reached only for a kind value outside the enumerators.
    return "InvalidHeader";
}

RtpDepacketizer::RtpDepacketizer(std::uint8_t payload_type, std::uint16_t channels, bool l24) noexcept
    : payload_type_(payload_type), channels_(std::max<std::uint16_t>(channels, 1)), l24_(l24) {}

std::expected<RtpReceivedPacket, RtpReceiveError> RtpDepacketizer::receive_packet_into(
    std::span<const std::uint8_t> packet, std::vector<float>& out) noexcept {
    // The top two bits of the first byte hold the RTP version, and any version other than 2 is
    // reported as an invalid header.
    if (packet.size() < fixed_header_bytes || (packet[0] >> 6) != 2)
        return std::unexpected(RtpReceiveError{});
    const auto payload_type = static_cast<std::uint8_t>(packet[1] & 0x7Fu);
    if (payload_type != payload_type_) {
        return std::unexpected(RtpReceiveError{.kind = RtpReceiveError::Kind::unexpected_payload_type,
                                               .expected = payload_type_,
                                               .actual = payload_type});
    }
    const auto bounds = payload_bounds(packet);
    if (!bounds) return std::unexpected(RtpReceiveError{});
    const std::size_t bytes_per_frame = (l24_ ? 3 : 2) * std::size_t{channels_};
    const std::size_t payload_len = bounds->end - bounds->begin;
    if (payload_len % bytes_per_frame != 0) {
        return std::unexpected(RtpReceiveError{.kind = RtpReceiveError::Kind::partial_frame,
                                               .payload_len = payload_len,
                                               .bytes_per_frame = bytes_per_frame});
    }

    RtpReceivedPacket received;
    received.sequence = static_cast<std::uint16_t>(read_be(packet, 2, 2));
    // A reordered or repeated packet also counts as a gap, and the cast to 16 bits lets 65535 be
    // followed by 0. Because the expectation always resyncs to the packet just received, one loss
    // produces one gap report.
    if (started_ && received.sequence != next_sequence_)
        received.gap = SequenceGap{next_sequence_, received.sequence};
    started_ = true;
    next_sequence_ = static_cast<std::uint16_t>(received.sequence + 1);

    // Decoding starts only after every check has passed, so a rejected packet leaves `out`
    // untouched.
    decode_pcm_into(packet.subspan(bounds->begin, payload_len), l24_, out);
    received.samples = out;
    received.frames = payload_len / bytes_per_frame;
    received.timestamp = read_be(packet, 4, 4);
    received.ssrc = read_be(packet, 8, 4);
    received.payload_type = payload_type;
    received.marker = (packet[1] & 0x80u) != 0;
    return received;
}

std::string sdp(const SdpStreamFormat& stream, std::string_view session_name, std::string_view origin_address,
                std::string_view destination_address, std::uint16_t destination_port, std::uint8_t ttl) {
    std::string name(session_name);
    // CR and LF become spaces so the name cannot end the s= line and inject further SDP fields.
    std::replace_if(
        name.begin(), name.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    // For example, 48 frames at 48000 Hz give 1.000 ms.
    const float ptime_ms =
        static_cast<float>(stream.frames_per_packet) * 1000.0f / static_cast<float>(stream.sample_rate);
    std::string text;
    text += "v=0\r\n";
    text += fmt::format("o=- {} 0 IN IP4 {}\r\n", stream.session_id, origin_address);
    text += fmt::format("s={}\r\n", name);
    text += fmt::format("c=IN IP4 {}/{}\r\n", destination_address, ttl);
    text += "t=0 0\r\n";
    text += fmt::format("m=audio {} RTP/AVP {}\r\n", destination_port, stream.payload_type);
    text += fmt::format("a=rtpmap:{} {}/{}/{}\r\n", stream.payload_type, stream.l24 ? "L24" : "L16",
                        stream.sample_rate, stream.channels);
    text += fmt::format("a=ptime:{:.3f}\r\n", ptime_ms);
    text += "a=mediaclk:direct=0\r\n";
    text += "a=ts-refclk:ptp=IEEE1588-2008:traceable\r\n";
    text += "a=sendonly\r\n";
    return text;
}

}  // namespace bemlo_lib::audio::rtp
