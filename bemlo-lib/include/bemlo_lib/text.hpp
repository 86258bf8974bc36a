#pragma once
// Text from the wire: bytes that should be UTF-8 but may not be.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace bemlo_lib::text {

// The bytes as UTF-8, each maximal invalid subpart replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::span<const std::uint8_t> bytes);

[[nodiscard]] bool is_valid_utf8(std::string_view text);

}  // namespace bemlo_lib::text
