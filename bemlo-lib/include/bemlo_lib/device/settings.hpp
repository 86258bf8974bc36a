#pragma once
// The device settings port (UDP 8700, datagrams marked "Audinate"). A controller's side: the restart
// request, sent without waiting for an answer. A device's side: the answers to the two settings
// queries the Mac's device knows.

#include "bemlo_lib/device/state.hpp"
#include "bemlo_lib/devices.hpp"
#include "bemlo_lib/io.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

namespace bemlo_lib::device::settings {

inline constexpr std::uint16_t default_settings_port = 8700;

// The 36-byte restart datagram carrying the host's link-layer address.
[[nodiscard]] std::vector<std::uint8_t> restart_packet(const std::array<std::uint8_t, 6>& host_mac);

// Sends the restart datagram to (address, port) three times, 100 ms apart, from a fresh socket on
// port 0; blocks for about 200 ms. A bind or send failure is returned at once. The console passes port
// 8700 and the host's link-layer address, six zero bytes when none is known.
[[nodiscard]] std::expected<void, io::Error> restart_device(const devices::IpAddress& address,
                                                            std::uint16_t port,
                                                            const std::array<std::uint8_t, 6>& host_mac);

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
