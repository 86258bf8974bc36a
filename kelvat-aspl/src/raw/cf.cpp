/*
 * Copies strings between CFString and std::string. copy_string converts to UTF-8 and checks the
 * result with valid_utf8, and create_string builds a CFString from UTF-8 bytes.
 */
#include "kelvat_aspl/raw/cf.hpp"

#include <cstdint>
#include <vector>

namespace kelvat_aspl::raw::cf {

namespace {

// Strict UTF-8: no overlong forms, surrogates or code points above U+10FFFF.
bool valid_utf8(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The lead byte sets the length; a continuation byte or a byte of 0xF8 or above gives 0
        // and fails.
        std::size_t len = b < 0x80             ? 1
                          : (b & 0xE0) == 0xC0 ? 2
                          : (b & 0xF0) == 0xE0 ? 3
                          : (b & 0xF8) == 0xF0 ? 4
                                               : 0;
        if (len == 0 || s.size() - i < len) return false;
        // 0x7F >> len keeps the lead byte's payload bits: 5 for two bytes, 4 for three, 3 for
        // four.
        std::uint32_t cp = len == 1 ? b : b & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = cp << 6 | (c & 0x3F);
        }
        static constexpr std::uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
        // Overlong forms decode below their length's minimum, so C0 80 gives 0 and fails. ED A0 80
        // gives U+D800, a surrogate, and F4 90 80 80 is above U+10FFFF.
        if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

}  // namespace

std::optional<std::string> copy_string(CFStringRef string) {
    if (string == nullptr) return std::nullopt;
    const CFIndex length = CFStringGetLength(string);
    // A zero or negative length gives an empty string without any conversion.
    if (length <= 0) return std::string{};
    // Each UTF-16 unit takes at most 4 bytes of UTF-8 (a pair takes 4 for both), plus the NUL.
    std::vector<char> buffer(static_cast<std::size_t>(length) * 4 + 1, '\0');
    if (!CFStringGetCString(string, buffer.data(), static_cast<CFIndex>(buffer.size()),
                            kCFStringEncodingUTF8))
        return std::nullopt;
    // An embedded NUL cuts the text short at that point.
    std::string text(buffer.data());  // ends at the first NUL
    if (!valid_utf8(text)) return std::nullopt;
    return text;
}

CFStringRef create_string(std::string_view utf8) noexcept {
    // Returns null when the bytes are not valid UTF-8, as the CFString call does.
    return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const uint8_t*>(utf8.data()),
                                   static_cast<CFIndex>(utf8.size()), kCFStringEncodingUTF8, false);
}

}  // namespace kelvat_aspl::raw::cf
