/*
 * Converts float audio to and from big-endian Dante PCM and frames it into datagrams with a
 * header. Encoding clamps each float to [-1, 1], scales it to the bit depth and rounds to nearest.
 * Decoding left-justifies each sample in a 32-bit word, so one scale of 2^-31 serves every depth.
 * parse_dante_packet checks a received datagram and exposes its payload in place for
 * decode_dante_pcm_into. DantePacketizer::build_packet_into writes the header from its running
 * frame counter and appends the encoded samples.
 */
#include "bemlo_lib/audio/dante.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

namespace bemlo_lib::audio::dante {

namespace {

// The 32-bit scale is 2^31, so +1.0 lands one past the int32 maximum and is clamped back in
// to_sample. Unknown enum values use the 16-bit scale, as the encoder's default branch does.
double full_scale(DanteBitDepth depth) noexcept {
    switch (depth) {
    case DanteBitDepth::b24: return 8388607.0;
    case DanteBitDepth::b32: return 2147483648.0;
    default: return 32767.0;
    }
}

// The product is taken in double, where it is exact for every f32 and factor (at most 47 significant
// bits), so adding +-0.5 is exact too and truncation then rounds to nearest with ties away from zero,
// without the library call that std::round costs.
std::int32_t to_sample(float value, double scale) noexcept {
    // A NaN would pass std::clamp unchanged, and converting it to an integer is undefined, so it
    // becomes silence.
    if (std::isnan(value)) return 0;
    const double scaled = std::clamp(static_cast<double>(value), -1.0, 1.0) * scale;
    // At 16 bits, 0.5 gives 16383.5, and adding 0.5 then truncating gives 16384; -0.5 gives
    // -16384.
    const auto rounded = static_cast<std::int64_t>(scaled + std::copysign(0.5, scaled));
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        rounded, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::uint32_t read_be32(const std::uint8_t* p) noexcept {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

void write_be32(std::uint8_t* p, std::uint32_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

template <DanteBitDepth Depth>
void encode_samples(std::span<const float> samples, std::uint8_t* out) noexcept {
    constexpr std::size_t width = bytes_per_sample(Depth);
    const double scale = full_scale(Depth);
    for (const float value : samples) {
        const std::int32_t s = to_sample(value, scale);
        if constexpr (Depth == DanteBitDepth::b32) {
            write_be32(out, static_cast<std::uint32_t>(s));
        } else if constexpr (Depth == DanteBitDepth::b24) {
            // These are the low three bytes of the two's complement value: -1 is 0xFFFFFFFF and is
            // written FF FF FF.
            const auto u = static_cast<std::uint32_t>(std::clamp(s, -8388608, 8388607));
            out[0] = static_cast<std::uint8_t>(u >> 16);
            out[1] = static_cast<std::uint8_t>(u >> 8);
            out[2] = static_cast<std::uint8_t>(u);
        } else {
            const auto u = static_cast<std::uint16_t>(std::clamp(s, -32768, 32767));
            out[0] = static_cast<std::uint8_t>(u >> 8);
            out[1] = static_cast<std::uint8_t>(u);
        }
        out += width;
    }
}

template <DanteBitDepth Depth>
void decode_samples(const std::uint8_t* in, std::size_t count, float* out) noexcept {
    constexpr std::size_t width = bytes_per_sample(Depth);
    constexpr float scale = 1.0f / 2147483648.0f;
    for (std::size_t i = 0; i < count; ++i, in += width) {
        // Bytes fill the word from the top, so the sign bit lands at bit 31. A 16-bit 0x8000
        // becomes 0x80000000 and decodes to exactly -1.0; 0x7FFF decodes to about 0.99997.
        std::uint32_t word = std::uint32_t{in[0]} << 24 | std::uint32_t{in[1]} << 16;
        if constexpr (width >= 3) word |= std::uint32_t{in[2]} << 8;
        if constexpr (width == 4) word |= in[3];
        out[i] = static_cast<float>(static_cast<std::int32_t>(word)) * scale;
    }
}

}  // namespace

const char* to_string(DanteBitDepth depth) noexcept {
    switch (depth) {
    case DanteBitDepth::b16: return "B16";
    case DanteBitDepth::b24: return "B24";
    case DanteBitDepth::b32: return "B32";
    }
    // Reached only by a value outside the enumerators.
    return "B16";
}

std::string to_string(const DanteReceiveError& error) {
    if (error.kind == DanteReceiveError::Kind::invalid_header) return "InvalidHeader";
    return fmt::format("PartialFrame {{ payload_len: {}, bytes_per_frame: {} }}", error.payload_len,
                       error.bytes_per_frame);
}

std::expected<DantePacket, DanteReceiveError> parse_dante_packet(std::span<const std::uint8_t> datagram,
                                                                 std::uint16_t channels,
                                                                 DanteBitDepth depth) noexcept {
    if (datagram.size() < header_bytes) return std::unexpected(DanteReceiveError{});
    // Zero channels count as one, so the modulo below never divides by zero.
    const std::size_t bytes_per_frame = std::max<std::size_t>(channels, 1) * bytes_per_sample(depth);
    // The payload is a view into the datagram, so the returned packet is usable only while that
    // storage lives.
    const auto payload = datagram.subspan(header_bytes);
    if (payload.size() % bytes_per_frame != 0)
        return std::unexpected(
            DanteReceiveError{DanteReceiveError::Kind::partial_frame, payload.size(), bytes_per_frame});
    // Bytes 1-4 and 5-8 are the two big-endian words the packetizer writes: whole seconds, then
    // the frame within that second.
    return DantePacket{read_be32(datagram.data() + 1), read_be32(datagram.data() + 5), payload,
                       payload.size() / bytes_per_frame};
}

void encode_dante_pcm(std::span<const float> samples, DanteBitDepth depth, std::vector<std::uint8_t>& out) {
    // Appends after any existing contents, which lets the packetizer write its header first.
    const std::size_t start = out.size();
    out.resize(start + samples.size() * bytes_per_sample(depth));
    std::uint8_t* dst = out.data() + start;
    switch (depth) {
    case DanteBitDepth::b24: encode_samples<DanteBitDepth::b24>(samples, dst); break;
    case DanteBitDepth::b32: encode_samples<DanteBitDepth::b32>(samples, dst); break;
    default: encode_samples<DanteBitDepth::b16>(samples, dst); break;
    }
}

void decode_dante_pcm_into(std::span<const std::uint8_t> payload, DanteBitDepth depth,
                           std::vector<float>& out) {
    // Trailing bytes too few for a whole sample are ignored.
    const std::size_t count = payload.size() / bytes_per_sample(depth);
    out.clear();
    out.resize(count);
    switch (depth) {
    case DanteBitDepth::b24: decode_samples<DanteBitDepth::b24>(payload.data(), count, out.data()); break;
    case DanteBitDepth::b32: decode_samples<DanteBitDepth::b32>(payload.data(), count, out.data()); break;
    default: decode_samples<DanteBitDepth::b16>(payload.data(), count, out.data()); break;
    }
}

void DantePacketizer::build_packet_into(std::span<const float> samples, std::size_t max_frames,
                                        std::vector<std::uint8_t>& out) {
    assert(sample_rate != 0 && "a Dante packetizer needs its sample rate before the first packet");
    const std::size_t stride = std::max<std::uint16_t>(channels, 1);
    // Only whole frames are sent. A trailing partial frame, or anything past max_frames, is
    // dropped and not counted.
    const std::size_t frames = std::min(samples.size() / stride, max_frames);
    out.clear();
    // Reserving the full size stops the later append from reallocating. The resize zero-fills the
    // header bytes not set below.
    out.reserve(header_bytes + frames * stride * bytes_per_sample(bit_depth));
    out.resize(header_bytes);
    out[0] = 0x02;
    // At 48000 Hz with frame_counter 96010, the header carries 2 and 10.
    write_be32(out.data() + 1, static_cast<std::uint32_t>(frame_counter / sample_rate));
    write_be32(out.data() + 5, static_cast<std::uint32_t>(frame_counter % sample_rate));
    encode_dante_pcm(samples.first(frames * stride), bit_depth, out);
    // The counter advances only by the frames encoded, so the next packet's timestamp follows on
    // directly.
    frame_counter += frames;
}

}  // namespace bemlo_lib::audio::dante
