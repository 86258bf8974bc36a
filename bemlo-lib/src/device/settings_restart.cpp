/*
 * Asks a device to restart by sending it a fixed 36-byte UDP datagram that carries the host's MAC
 * address. restart_packet builds the datagram, and restart_device sends it three times from a new
 * socket, returning the first socket, bind or send error.
 */
#include "bemlo_lib/device/settings_restart.hpp"

#include "bemlo_lib/network.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace bemlo_lib::device::settings {

std::vector<std::uint8_t> restart_packet(const std::array<std::uint8_t, 6>& host_mac) {
    // Byte 3, 0x24 = 36, matches the total: 8 leading bytes, 6 MAC bytes, 2 zeros, the 8-byte
    // marker and 12 trailing bytes.
    std::vector<std::uint8_t> packet = {0xFF, 0xFF, 0x00, 0x24, 0x00, 0x00, 0x00, 0x00};
    packet.insert(packet.end(), host_mac.begin(), host_mac.end());
    packet.insert(packet.end(), {0x00, 0x00, 'A', 'u', 'd', 'i', 'n', 'a', 't', 'e'});
    packet.insert(packet.end(), {0x07, 0x3A, 0x00, 0x90, 0x00, 0x00, 0x00, 0x64, 0x00, 0x01, 0x00, 0x00});
    return packet;
}

std::expected<void, io::Error> restart_device(const devices::IpAddress& address, std::uint16_t port,
                                              const std::array<std::uint8_t, 6>& host_mac) {
    // The socket family follows the target address so that both the bound and the destination
    // address fit it.
    io::Fd socket(::socket(address.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return std::unexpected(io::Error::from_errno(errno));
    socklen_t length = 0;
    // Binding to the unspecified address with port 0 lets the system choose the source port;
    // length is set to the size of the returned address.
    const auto any = network::socket_address(address.is_v4() ? devices::IpAddress(asio::ip::address_v4::any())
                                                    : devices::IpAddress(asio::ip::address_v6::any()),
                                    0, length);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&any), length) != 0)
        return std::unexpected(io::Error::from_errno(errno));

    const auto packet = restart_packet(host_mac);
    // length is reused, and the destination has the same family as the bound address.
    const auto destination = network::socket_address(address, port, length);
    // Three sends 100 ms apart block the caller for about 200 ms; no reply is awaited, so success
    // means only that every send was accepted.
    for (int send = 0; send < 3; ++send) {
        if (send > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (::sendto(socket.get(), packet.data(), packet.size(), 0,
                     reinterpret_cast<const sockaddr*>(&destination), length) < 0)
            return std::unexpected(io::Error::from_errno(errno));
    }
    return {};
}

}  // namespace bemlo_lib::device::settings
