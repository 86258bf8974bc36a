#pragma once
// The device settings port (UDP 8700, datagrams marked "Audinate"), a controller's side: the restart
// request, sent without waiting for an answer. Apart from the device's side (settings.hpp) because
// every controller sends it and only the Mac's device answers settings queries.

#include "bemlo_lib/devices.hpp"
#include "bemlo_lib/io.hpp"

#include <array>
#include <cstdint>
#include <expected>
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

}  // namespace bemlo_lib::device::settings
