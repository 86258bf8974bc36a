/*
 * Lists the host's non-loopback IP addresses under UTF-8-safe names, finds the MAC address of the
 * interface the system would route status-group traffic through, and converts asio addresses to
 * BSD socket addresses. Both lookups walk a getifaddrs list held by a unique_ptr, so the list is
 * freed on every return path. MAC discovery runs in three steps: the kernel names the route's
 * local IPv4 address, that address picks an interface entry, and that interface's AF_PACKET entry
 * supplies the hardware address.
 */
#include "bemlo_lib/network.hpp"

#include "bemlo_lib/text.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

namespace bemlo_lib::network {

namespace {

// Deleter for the unique_ptr, so freeifaddrs runs once however the caller leaves its loop.
struct IfaddrsFree {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};
using IfaddrsList = std::unique_ptr<ifaddrs, IfaddrsFree>;

IfaddrsList interface_addresses() {
    ifaddrs* list = nullptr;
    // On failure the pointer is null, so callers' loops over list.get() run zero times and yield
    // an empty or absent result.
    if (::getifaddrs(&list) != 0) return nullptr;
    return IfaddrsList(list);
}

// The IP address of an entry, without an IPv6 scope; none for other families.
std::optional<devices::IpAddress> ip_of(const sockaddr* address) {
    if (address == nullptr) return std::nullopt;
    // s_addr is in network order, while the asio constructor takes a host-order integer; ntohl
    // bridges them.
    if (address->sa_family == AF_INET)
        return asio::ip::address_v4(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
    if (address->sa_family == AF_INET6) {
        const auto& raw = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr;
        asio::ip::address_v6::bytes_type bytes;
        std::copy(std::begin(raw), std::end(raw), bytes.begin());
        return asio::ip::address_v6(bytes);
    }
    return std::nullopt;
}

// Linux takes any bytes but "/", ":" and white space in an interface name. The console shows the
// label and keeps it in its preset file, which takes only UTF-8; discovery selects interfaces by
// address, so a cleaned name loses nothing.
std::string display_name(std::string_view name) {
    // Valid names are kept byte for byte; only invalid ones go through the lossy conversion.
    if (text::is_valid_utf8(name)) return std::string(name);
    return text::utf8_lossy({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
}

bool is_loopback(const devices::IpAddress& address) {
    if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
    return address.to_v6() == asio::ip::address_v6::loopback();
}

// The local IPv4 address the system picks for traffic to the status group.
std::optional<asio::ip::address_v4> route_source_toward_status_group() {
    // Connecting a UDP socket sends nothing; it only makes the kernel choose a route, whose source
    // address getsockname then reports.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(1);
    group.sin_addr.s_addr = htonl(asio::ip::make_address_v4("224.0.0.231").to_uint());
    int connected;
    do {
        connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&group), sizeof group);
    } while (connected != 0 && errno == EINTR);
    sockaddr_storage local{};
    socklen_t local_size = sizeof local;
    const bool named =
        connected == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) == 0;
    ::close(fd);
    // A failed connect or getsockname, or a non-IPv4 local address, yields no result.
    if (!named || local.ss_family != AF_INET) return std::nullopt;
    return asio::ip::address_v4(ntohl(reinterpret_cast<const sockaddr_in&>(local).sin_addr.s_addr));
}

}  // namespace

std::string endpoint_text(const asio::ip::udp::endpoint& endpoint) {
    const auto address = endpoint.address().to_string();
    const auto port = std::to_string(endpoint.port());
    // Brackets keep an IPv6 address's colons apart from the port, as in "[::1]:5353".
    if (endpoint.address().is_v6()) return "[" + address + "]:" + port;
    return address + ":" + port;
}

std::string HostNetworkInterface::label() const { return name + " (" + address.to_string() + ")"; }

void sort_interfaces(std::vector<HostNetworkInterface>& interfaces) {
    std::stable_sort(interfaces.begin(), interfaces.end(), [](const auto& a, const auto& b) {
        // Equal name-and-address pairs keep their getifaddrs order because the sort is stable.
        if (a.name != b.name) return a.name < b.name;
        return a.address < b.address;  // IPv4 first; each family by value
    });
}

std::vector<HostNetworkInterface> host_network_interfaces() {
    std::vector<HostNetworkInterface> out;
    const auto list = interface_addresses();
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        const auto address = ip_of(entry->ifa_addr);
        // One interface can appear several times, once per address; entries with no address or a
        // non-IP family are dropped.
        if (address && !is_loopback(*address)) out.push_back({display_name(entry->ifa_name), *address});
    }
    sort_interfaces(out);
    return out;
}

std::optional<MacAddress> discover_host_mac() {
    const auto local = route_source_toward_status_group();
    if (!local) return std::nullopt;
    const auto list = interface_addresses();
    const ifaddrs* named = nullptr;
    // The loop stops at the first IPv4 entry holding the route source address.
    for (const ifaddrs* entry = list.get(); entry != nullptr && named == nullptr; entry = entry->ifa_next)
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET &&
            ip_of(entry->ifa_addr) == *local)
            named = entry;
    if (named == nullptr) return std::nullopt;
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
        // The packet entry is tied to the IPv4 entry only by interface name.
        if (std::string_view(entry->ifa_name) != named->ifa_name) continue;
        const auto& link = *reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        // Only 6-byte Ethernet hardware addresses qualify; an all-zero one is passed over and the
        // search continues.
        if (link.sll_halen != 6 || link.sll_hatype != ARPHRD_ETHER) continue;
        MacAddress mac;
        std::copy_n(link.sll_addr, 6, mac.begin());
        if (std::any_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b != 0; })) return mac;
    }
    return std::nullopt;
}

// Sets length to the size of the filled structure, for calls that take a sockaddr and its length;
// the IPv6 scope id is carried across so link-local addresses keep their interface.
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

}  // namespace bemlo_lib::network
