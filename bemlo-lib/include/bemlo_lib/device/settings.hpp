#pragma once
// The device settings port (UDP 8700, datagrams marked "Audinate"), a device's side: the answers to
// the two settings queries the Mac's device knows. A controller's side, the restart request, is in
// settings_restart.hpp.

#include "bemlo_lib/device/state.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bemlo_lib::device::settings {

// The reply to a settings query: kind 0x61 gets a 0x60 reply with a 200-byte block, kind 0xC1 a 0xC0
// reply with a 336-byte block; everything else (the restart request included) gets none.
// `device_ipv4` is the address as held in memory in network order (like `in_addr::s_addr`).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> settings_response(std::span<const std::uint8_t> request,
                                                                         const state::DeviceMeta& meta,
                                                                         std::uint32_t device_ipv4,
                                                                         std::uint16_t sequence);

// FF FF, length (32 + block), sequence, four zero bytes, the address, two zero bytes, "Audinate",
// 07 2A, 00, the reply kind, four zero bytes, then the block.
[[nodiscard]] std::vector<std::uint8_t> build_settings_info(std::uint16_t sequence, std::uint32_t device_ipv4,
                                                            std::uint8_t kind, std::span<const std::uint8_t> block);

}  // namespace bemlo_lib::device::settings
