#include "bemlo_lib/text.hpp"

namespace bemlo_lib::text {

namespace {

// Length of the valid UTF-8 sequence at the start of `bytes`, or 0 with `bad` set to the number of
// bytes that form one maximal invalid subpart (each becomes one U+FFFD).
std::size_t utf8_sequence(std::span<const std::uint8_t> bytes, std::size_t& bad) {
    const std::uint8_t lead = bytes[0];
    std::size_t extra = 0;
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2;
        if (lead == 0xE0) low = 0xA0;  // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        bad = 1;
        return 0;
    }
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

}  // namespace

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t bad = 0;
        if (const auto n = utf8_sequence(bytes, bad)) {
            out.append(reinterpret_cast<const char*>(bytes.data()), n);
            bytes = bytes.subspan(n);
        } else {
            out += "\xEF\xBF\xBD";
            bytes = bytes.subspan(bad);
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    while (!bytes.empty()) {
        std::size_t bad = 0;
        const auto n = utf8_sequence(bytes, bad);
        if (n == 0) return false;
        bytes = bytes.subspan(n);
    }
    return true;
}

}  // namespace bemlo_lib::text
