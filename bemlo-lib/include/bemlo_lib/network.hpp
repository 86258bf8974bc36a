#pragma once
// The host's own network interfaces: one entry per configured address, and the link-layer address of
// the interface that carries the route toward the Dante status multicast group.

#include "bemlo_lib/devices.hpp"

#include <asio/ip/udp.hpp>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bemlo_lib::network {

// The socket address of (address, port) for the socket calls; `length` receives its size. An IPv6
// address keeps its scope.
[[nodiscard]] sockaddr_storage socket_address(const devices::IpAddress& address, std::uint16_t port,
                                              socklen_t& length);

// The usual text of a socket address, for logs and status lines: "a.b.c.d:port" for IPv4,
// "[address]:port" for IPv6 (an IPv6 scope is written as "%scope" inside the brackets).
[[nodiscard]] std::string endpoint_text(const asio::ip::udp::endpoint& endpoint);

struct HostNetworkInterface {
    std::string name;  // the operating system's interface name, invalid UTF-8 replaced by U+FFFD
    devices::IpAddress address;

    // "{name} ({address})": how the console shows and stores a selection.
    [[nodiscard]] std::string label() const;
    friend bool operator==(const HostNetworkInterface&, const HostNetworkInterface&) = default;
};

// Every interface address except 127.0.0.0/8 and ::1, sorted by name (byte order), then by address
// (IPv4 before IPv6, each by value). Empty when the system cannot enumerate interfaces.
[[nodiscard]] std::vector<HostNetworkInterface> host_network_interfaces();

// The order `host_network_interfaces` returns, applied to any list (a stable sort).
void sort_interfaces(std::vector<HostNetworkInterface>& interfaces);

using MacAddress = std::array<std::uint8_t, 6>;

// The Ethernet address of the interface the system routes 224.0.0.231 through; none when that route,
// its IPv4 address or a non-zero 6-byte link-layer address cannot be found. Sends nothing.
[[nodiscard]] std::optional<MacAddress> discover_host_mac();

}  // namespace bemlo_lib::network
