#pragma once
// Writes property values into the audio server's buffer in the machine's byte order.

#include <cstddef>
#include <expected>
#include <span>

#include "kelvat_aspl/lib.hpp"
#include "kelvat_aspl/property.hpp"

namespace kelvat_aspl::raw::marshal {

// Bytes written. bad_property_size, writing nothing, when the buffer is shorter than the value;
// unspecified for a Text (texts travel as CFStrings, which the entry creates).
[[nodiscard]] std::expected<std::size_t, Status> write_property_value(const property::PropertyValue& value,
                                                                      std::span<std::byte> buffer) noexcept;

}  // namespace kelvat_aspl::raw::marshal
