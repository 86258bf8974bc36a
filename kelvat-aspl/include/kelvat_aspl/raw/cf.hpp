#pragma once
// Texts across the plug-in interface travel as CFStrings.

#include <optional>
#include <string>
#include <string_view>

#include "bemlo_platform/cf_string.h"

namespace kelvat_aspl::raw::cf {

// UTF-8 text of `string`: none for null, a failed conversion or invalid UTF-8; empty for length 0.
std::optional<std::string> copy_string(CFStringRef string);
// A new CFString the caller owns, or null when it cannot be created.
CFStringRef create_string(std::string_view utf8) noexcept;

}  // namespace kelvat_aspl::raw::cf
