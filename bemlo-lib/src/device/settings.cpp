#include "bemlo_lib/device/settings.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace bemlo_lib::device::settings {

namespace {

class UdpSocket {
public:
    explicit UdpSocket(int fd) : fd_(fd) {}
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    ~UdpSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

sockaddr_storage socket_address(const devices::IpAddress& address, std::uint16_t port, socklen_t& length) {
    sockaddr_storage storage{};
    if (address.is_v4()) {
        auto& in = reinterpret_cast<sockaddr_in&>(storage);
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        const auto bytes = address.to_v4().to_bytes();
        std::memcpy(&in.sin_addr, bytes.data(), bytes.size());
        length = sizeof in;
    } else {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        const auto bytes = address.to_v6().to_bytes();
        std::memcpy(&in6.sin6_addr, bytes.data(), bytes.size());
        in6.sin6_scope_id = address.to_v6().scope_id();
        length = sizeof in6;
    }
    return storage;
}

}  // namespace

std::vector<std::uint8_t> restart_packet(const std::array<std::uint8_t, 6>& host_mac) {
    std::vector<std::uint8_t> packet = {0xFF, 0xFF, 0x00, 0x24, 0x00, 0x00, 0x00, 0x00};
    packet.insert(packet.end(), host_mac.begin(), host_mac.end());
    packet.insert(packet.end(), {0x00, 0x00, 'A', 'u', 'd', 'i', 'n', 'a', 't', 'e'});
    packet.insert(packet.end(), {0x07, 0x3A, 0x00, 0x90, 0x00, 0x00, 0x00, 0x64, 0x00, 0x01, 0x00, 0x00});
    return packet;
}

std::expected<void, io::Error> restart_device(const devices::IpAddress& address, std::uint16_t port,
                                              const std::array<std::uint8_t, 6>& host_mac) {
    UdpSocket socket(::socket(address.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0) return std::unexpected(io::Error::from_errno(errno));
    socklen_t length = 0;
    const auto any = socket_address(address.is_v4() ? devices::IpAddress(asio::ip::address_v4::any())
                                                    : devices::IpAddress(asio::ip::address_v6::any()),
                                    0, length);
    if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&any), length) != 0)
        return std::unexpected(io::Error::from_errno(errno));

    const auto packet = restart_packet(host_mac);
    const auto destination = socket_address(address, port, length);
    for (int send = 0; send < 3; ++send) {
        if (send > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (::sendto(socket.fd(), packet.data(), packet.size(), 0,
                     reinterpret_cast<const sockaddr*>(&destination), length) < 0)
            return std::unexpected(io::Error::from_errno(errno));
    }
    return {};
}

}  // namespace bemlo_lib::device::settings
