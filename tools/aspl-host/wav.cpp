/*
 * Reads a RIFF WAVE file whole into memory, walks its chunks to find the format fields and the
 * sample bytes, then decodes each frame into interleaved stereo floats. Writing builds the whole
 * file in a string: a fixed 18-byte float fmt chunk, a fact chunk and the data, all little-endian
 * via put, then writes it out in one call.
 */
#include "wav.hpp"

#include <cstring>
#include <fstream>
#include <iterator>
#include <span>

namespace aspl_host::wav {

namespace {

constexpr std::uint16_t format_pcm = 1;
constexpr std::uint16_t format_float = 3;
constexpr std::uint16_t format_extensible = 0xFFFE;

// Assembles width bytes starting at at, lowest byte first; callers must keep at + width within
// bytes.
std::uint32_t le(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value |= std::uint32_t{bytes[at + i]} << (8 * i);
    return value;
}

float sample_at(std::span<const std::uint8_t> data, std::size_t at, std::uint16_t format,
                std::uint16_t bits) {
    const auto raw = le(data, at, bits / 8);
    if (format == format_float) {
        float f;
        std::memcpy(&f, &raw, sizeof f);
        return f;
    }
    // Sign-extend from the sample's width, then scale to -1 ... 1.
    const int shift = 32 - bits;
    // Shifting left puts the sample's sign bit at bit 31 so the arithmetic right shift extends it:
    // 16-bit 0xFFFF becomes 0xFFFF0000, then -1, giving -1/32768.
    const auto value = static_cast<std::int32_t>(raw << shift) >> shift;
    return static_cast<float>(value) / static_cast<float>(1u << (bits - 1));
}

void put(std::string& out, std::uint32_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

}  // namespace

std::expected<Audio, std::string> read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(path + ": cannot open");
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    const std::span<const std::uint8_t> all(bytes);
    if (all.size() < 12 || std::memcmp(all.data(), "RIFF", 4) != 0 ||
        std::memcmp(all.data() + 8, "WAVE", 4) != 0)
        return std::unexpected(path + ": not a RIFF WAVE file");
    std::uint16_t format = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    std::span<const std::uint8_t> data;
    // Each chunk has an 8-byte id-and-size header, so the walk stops once fewer than 8 bytes
    // remain.
    for (std::size_t at = 12; at + 8 <= all.size();) {
        const auto size = le(all, at + 4, 4);
        const auto body = at + 8;
        // Compared against the bytes left rather than body + size, so a huge size cannot overflow
        // the sum.
        if (size > all.size() - body) return std::unexpected(path + ": chunk runs past the end of the file");
        if (std::memcmp(all.data() + at, "fmt ", 4) == 0 && size >= 16) {
            format = static_cast<std::uint16_t>(le(all, body, 2));
            channels = static_cast<std::uint16_t>(le(all, body + 2, 2));
            rate = le(all, body + 4, 4);
            bits = static_cast<std::uint16_t>(le(all, body + 14, 2));
            // For the extensible format, the real format code is the first two bytes of the
            // subformat field at offset 24.
            if (format == format_extensible && size >= 26)
                format = static_cast<std::uint16_t>(le(all, body + 24, 2));
        } else if (std::memcmp(all.data() + at, "data", 4) == 0) {
            // A later data chunk replaces an earlier one; a missing one leaves data empty and
            // yields no frames.
            data = all.subspan(body, size);
        }
        // Odd-sized chunks carry one pad byte, so 5 advances by 6.
        at = body + size + (size & 1);
    }
    const bool supported = (format == format_pcm && (bits == 16 || bits == 24 || bits == 32)) ||
                           (format == format_float && bits == 32);
    if (!supported || channels == 0) return std::unexpected(path + ": only 16/24/32-bit PCM or 32-bit float");
    Audio audio{rate, {}};
    // Stereo 24-bit gives 6 bytes per frame; a trailing partial frame is skipped.
    const std::size_t frame_bytes = std::size_t{channels} * bits / 8;
    for (std::size_t at = 0; at + frame_bytes <= data.size(); at += frame_bytes) {
        const float left = sample_at(data, at, format, bits);
        audio.stereo.push_back(left);
        audio.stereo.push_back(channels > 1 ? sample_at(data, at + bits / 8, format, bits) : left);
    }
    return audio;
}

std::expected<void, std::string> write(const std::string& path, const Audio& audio) {
    const auto data_bytes = static_cast<std::uint32_t>(audio.stereo.size() * sizeof(float));
    std::string out = "RIFF";
    // Counts "WAVE" (4), the fmt chunk (8 + 18), the fact chunk (12) and the data header (8)
    // before the samples.
    put(out, 4 + 26 + 12 + 8 + data_bytes, 4);
    out += "WAVEfmt ";
    put(out, 18, 4);
    put(out, format_float, 2);
    put(out, 2, 2);
    put(out, audio.rate_hz, 4);
    // Bytes per second is rate × 2 channels × 4 bytes, matching the block align of 8.
    put(out, audio.rate_hz * 8, 4);
    put(out, 8, 2);
    put(out, 32, 2);
    put(out, 0, 2);
    out += "fact";
    put(out, 4, 4);
    // Frames, not samples: two floats per frame.
    put(out, static_cast<std::uint32_t>(audio.stereo.size() / 2), 4);
    out += "data";
    put(out, data_bytes, 4);
    for (const float f : audio.stereo) {
        std::uint32_t raw;
        std::memcpy(&raw, &f, sizeof raw);
        put(out, raw, 4);
    }
    // An open failure shows up as the write failing below.
    std::ofstream file(path, std::ios::binary);
    if (!file.write(out.data(), static_cast<std::streamsize>(out.size())))
        return std::unexpected(path + ": cannot write");
    return {};
}

}  // namespace aspl_host::wav
