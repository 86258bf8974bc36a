#pragma once
// Big-endian fields of the wire formats. The readers do not check bounds: callers test the packet's
// length first, once, for every field they read.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace bemlo_lib::wire {

[[nodiscard]] inline std::uint16_t u16_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(bytes[offset] << 8 | bytes[offset + 1]);
}

[[nodiscard]] inline std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return std::uint32_t{u16_at(bytes, offset)} << 16 | u16_at(bytes, offset + 2);
}

inline void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    put_u16(out, static_cast<std::uint16_t>(value >> 16));
    put_u16(out, static_cast<std::uint16_t>(value));
}

inline void set_u16(std::span<std::uint8_t> bytes, std::size_t offset, std::uint16_t value) {
    bytes[offset] = static_cast<std::uint8_t>(value >> 8);
    bytes[offset + 1] = static_cast<std::uint8_t>(value);
}

inline void set_u32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value) {
    set_u16(bytes, offset, static_cast<std::uint16_t>(value >> 16));
    set_u16(bytes, offset + 2, static_cast<std::uint16_t>(value));
}

}  // namespace bemlo_lib::wire
