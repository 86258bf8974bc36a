#pragma once
// Text from the wire and the environment: bytes that should be UTF-8 but may not be, and names whose
// surrounding white space does not count. "White space" is Unicode's White_Space property; UTF-8
// validity is the strict one (no overlongs, no surrogates, nothing above U+10FFFF).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace bemlo_lib::text {

// The bytes as UTF-8, each maximal invalid subpart replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::span<const std::uint8_t> bytes);

[[nodiscard]] bool is_valid_utf8(std::string_view text);

// Bytes of the valid UTF-8 character that starts `text`; 0 when it is empty or starts invalid.
[[nodiscard]] std::size_t utf8_char_length(std::string_view text);

// ASCII letters lowered; every other byte kept.
[[nodiscard]] std::string ascii_lower(std::string_view text);
// Inline: route resolution and the matrix compare every name of the network with it, and most
// comparisons end at the sizes.
[[nodiscard]] inline bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// `text` without leading and trailing white space.
[[nodiscard]] std::string_view trim(std::string_view text);

// `text` between double quotes, safe to put in a log line or an error: `"` and `\` get a backslash,
// NUL, tab, CR and LF become \0 \t \r \n, other control characters (U+0000-U+001F, U+007F-U+009F)
// \u{hex}, and each byte of an invalid UTF-8 sequence \x{hex}. Everything else is kept as it is.
[[nodiscard]] std::string quoted(std::string_view text);

// A URL fit to show: user-info in its authority ("user:pass@" in "http://user:pass@host/x") becomes
// "***@", so a password typed into a URL never reaches a log line, a status text or an error text.
// Text without "://" is taken to start with its authority, as users type "user:pass@host:8080".
[[nodiscard]] std::string without_credentials(std::string_view url);

}  // namespace bemlo_lib::text
