#pragma once
// Private to the library: the few Unicode rules that names and numbers from devices and mDNS need.
// "White space" is Unicode's White_Space property; UTF-8 validity is the strict one (no overlongs,
// no surrogates, nothing above U+10FFFF).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace bemlo_lib::unicode_text {

// Bytes of the white-space character that starts `text`, 0 when it starts with something else.
inline std::size_t white_space_at_start(std::string_view text) {
    static constexpr std::string_view multi_byte[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
        "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
        "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
        "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    if (text.empty()) return 0;
    const char c = text.front();
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    for (auto seq : multi_byte)
        if (text.starts_with(seq)) return seq.size();
    return 0;
}

// Bytes of the white-space character that ends `text`, 0 when it ends with something else.
inline std::size_t white_space_at_end(std::string_view text) {
    for (std::size_t width = 1; width <= 3 && width <= text.size(); ++width)
        if (white_space_at_start(text.substr(text.size() - width)) == width) return width;
    return 0;
}

inline std::string_view trim(std::string_view text) {
    while (const auto n = white_space_at_start(text)) text.remove_prefix(n);
    while (const auto n = white_space_at_end(text)) text.remove_suffix(n);
    return text;
}

// Length of the valid UTF-8 sequence that starts `bytes` (not empty). For an invalid start, returns 0
// and sets `invalid` to the length of its maximal invalid subpart, which a lossy decoder replaces by
// one U+FFFD.
inline std::size_t utf8_sequence(std::span<const std::uint8_t> bytes, std::size_t& invalid) {
    const std::uint8_t lead = bytes[0];
    std::size_t extra = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // range of the second byte
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        invalid = 1;
        return 0;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
        const std::uint8_t min = k == 1 ? low : 0x80, max = k == 1 ? high : 0xBF;
        if (k >= bytes.size() || bytes[k] < min || bytes[k] > max) {
            invalid = k;
            return 0;
        }
    }
    return extra + 1;
}

inline bool is_utf8(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        std::size_t invalid = 0;
        const auto n = utf8_sequence(bytes, invalid);
        if (n == 0) return false;
        bytes = bytes.subspan(n);
    }
    return true;
}

}  // namespace bemlo_lib::unicode_text
