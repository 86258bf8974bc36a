/*
 * Handles bytes that should be UTF-8 text. It decodes them lossily, turning each maximal invalid
 * subpart into U+FFFD, and validates them strictly. It also quotes text with escapes, lower-cases
 * ASCII, trims Unicode white space and masks credentials in URLs. utf8_sequence is the single
 * validity check: utf8_lossy, utf8_char_length, is_valid_utf8 and quoted all step through text
 * with it, so they agree on what is valid.
 */
#include "bemlo_lib/text.hpp"

#include <algorithm>

namespace bemlo_lib::text {

namespace {

// Length of the valid UTF-8 sequence at the start of `bytes` (not empty), or 0 with `bad` set to the
// number of bytes that form one maximal invalid subpart (each becomes one U+FFFD).
std::size_t utf8_sequence(std::span<const std::uint8_t> bytes, std::size_t& bad) {
    // Precondition: bytes is not empty, because bytes[0] is read unchecked.
    const std::uint8_t lead = bytes[0];
    std::size_t extra = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // range of the second byte
    if (lead < 0x80) return 1;
    // C0 and C1 are left out of the two-byte range because they could only start overlong forms.
    // Like F5 and above and any stray continuation byte, they fall to the else branch as one bad
    // byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        bad = 1;
        return 0;
    }
    // E2 82 AC is accepted with length 3. E2 82 41 fails at k = 2, so E2 82 becomes one U+FFFD and
    // 41 is read next. E0 80 fails at k = 1 because 80 is below A0.
    for (std::size_t k = 1; k <= extra; ++k) {
        const bool in_range =
            k < bytes.size() && bytes[k] >= (k == 1 ? low : 0x80) && bytes[k] <= (k == 1 ? high : 0xBF);
        if (!in_range) {
            bad = k;
            return 0;
        }
    }
    return extra + 1;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Bytes of the white-space character that starts `text`, 0 when it starts with something else.
std::size_t white_space_at_start(std::string_view text) {
    // Each entry is one complete UTF-8 sequence, so a match is always a whole character.
    static constexpr std::string_view multi_byte[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
        "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
        "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
        "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    if (text.empty()) return 0;
    const char c = text.front();
    // This is the ASCII space plus the run from tab through carriage return.
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    for (const auto sequence : multi_byte)
        if (text.starts_with(sequence)) return sequence.size();
    return 0;
}

// Bytes of the white-space character that ends `text`, 0 when it ends with something else.
std::size_t white_space_at_end(std::string_view text) {
    // Tries the last 1, 2 and 3 bytes. The match must be exactly width bytes long, so a suffix
    // that only begins with a shorter white-space character is not taken.
    for (std::size_t width = 1; width <= 3 && width <= text.size(); ++width)
        if (white_space_at_start(text.substr(text.size() - width)) == width) return width;
    return 0;
}

// The code point that `sequence`, one valid UTF-8 character, encodes.
char32_t decode(std::string_view sequence) {
    // Precondition: sequence is one valid character, as utf8_char_length reported.
    const auto lead = static_cast<unsigned char>(sequence[0]);
    if (sequence.size() == 1) return lead;
    // The lead byte's mask depends on the length: 0x7F >> 2 = 0x1F, >> 3 = 0x0F, >> 4 = 0x07. For
    // C3 A9, (C3 & 1F) = 3, then 3 << 6 | 29 = 0xE9.
    char32_t value = lead & (0x7F >> sequence.size());
    for (const char c : sequence.substr(1)) value = value << 6 | (static_cast<unsigned char>(c) & 0x3F);
    return value;
}

std::string hex_escape(char kind, std::uint32_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (; value != 0 || hex.empty(); value >>= 4) hex.insert(hex.begin(), digits[value & 0xF]);
    return std::string("\\") + kind + "{" + hex + "}";
}

std::string escaped(char32_t c) {
    switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\0': return "\\0";
    case '\t': return "\\t";
    case '\r': return "\\r";
    case '\n': return "\\n";
    default: break;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return hex_escape('u', c);
    return {};
}

}  // namespace

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Only a starting size: each invalid subpart adds the three bytes of U+FFFD, so the output can
    // be longer than the input.
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t bad = 0;
        if (const auto n = utf8_sequence(bytes, bad)) {
            out.append(reinterpret_cast<const char*>(bytes.data()), n);
            bytes = bytes.subspan(n);
        } else {
            // bad is at least 1, so the loop always advances.
            out += "\xEF\xBF\xBD";
            bytes = bytes.subspan(bad);
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        const auto n = utf8_char_length(text);
        if (n == 0) return false;
        text.remove_prefix(n);
    }
    return true;
}

std::size_t utf8_char_length(std::string_view text) {
    // Empty text gives 0, the same as an invalid start, because utf8_sequence needs at least one
    // byte.
    if (text.empty()) return 0;
    std::size_t bad = 0;
    return utf8_sequence(bytes_of(text), bad);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // Bytes 0x80 and above are left alone, so multi-byte UTF-8 passes through intact.
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        const auto n = utf8_char_length(text);
        if (n == 0) {
            // Each byte of an invalid stretch is escaped on its own, so 0xFF gives \x{ff}.
            out += hex_escape('x', static_cast<unsigned char>(text.front()));
            text.remove_prefix(1);
            continue;
        }
        const auto escape = escaped(decode(text.substr(0, n)));
        // Valid characters without an escape are copied byte for byte, which keeps non-ASCII text
        // readable.
        out += escape.empty() ? text.substr(0, n) : std::string_view(escape);
        text.remove_prefix(n);
    }
    return out + "\"";
}

// Strips all leading white space, then all trailing; text that is only white space becomes empty.
std::string_view trim(std::string_view text) {
    while (const auto n = white_space_at_start(text)) text.remove_prefix(n);
    while (const auto n = white_space_at_end(text)) text.remove_suffix(n);
    return text;
}

std::string without_credentials(std::string_view url) {
    const auto scheme_end = url.find("://");
    // Without "://", the authority is taken to start at the beginning of the text.
    const auto authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    // The authority ends at the first '/', '?' or '#' after its start, or at the end of the text
    // when none follows.
    const auto authority_end = std::min(url.find_first_of("/?#", authority), url.size());
    // The last '@' ends the user-info: a password may hold an '@' of its own.
    const auto at = url.substr(authority, authority_end - authority).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, authority)) + "***" + std::string(url.substr(authority + at));
}

}  // namespace bemlo_lib::text
