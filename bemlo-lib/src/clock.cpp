/*
 * Parses multicast status datagrams into clock, interface and AES67 status records, and opens the
 * nonblocking UDP socket they arrive on. status_message_type checks the 0xFF 0xFF prefix, finds
 * the marker text after offset 4 and reads the big-endian type just after it; each parser starts
 * by checking that type and a minimum length through is_message. Addresses and MACs come out as
 * strings built from big-endian byte fields. bind_clock_status_socket binds the port on all local
 * addresses and joins the group on each selected IPv4 interface, or on any interface when none is
 * given. StatusSocket::receive then reads one datagram at a time together with its source address.
 */
#include "bemlo_lib/clock.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>
#include <utility>

namespace bemlo_lib::clock {

namespace {

// Status messages carry this text somewhere at or after their fifth byte; the message type is the
// big-endian u16 ten bytes past its start.
constexpr std::string_view marker = "Audinate";

// Big-endian. Offset is tested against the size before subtracting, so the subtraction cannot
// wrap: with size 5, offset 4 leaves 1 byte and gives none, and offset 9 gives none without
// computing 5 - 9.
std::optional<std::uint16_t> read_u16(std::span<const std::uint8_t> bytes, std::size_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < 2) return std::nullopt;
    return static_cast<std::uint16_t>(bytes[offset] << 8 | bytes[offset + 1]);
}

// Six bytes as uppercase hex pairs joined by colons, e.g. 02 00 00 0A 0B 0C gives
// "02:00:00:0A:0B:0C"; the bounds check works as in read_u16.
std::optional<std::string> read_mac(std::span<const std::uint8_t> bytes, std::size_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < 6) return std::nullopt;
    const auto b = bytes.subspan(offset, 6);
    return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", b[0], b[1], b[2], b[3], b[4], b[5]);
}

// Modes 1 and 3 have names; any other value stays visible in hex, e.g. 2 gives "unknown(0x0002)".
std::string mode_text(std::uint16_t mode) {
    if (mode == 1) return "dynamic";
    if (mode == 3) return "static";
    return fmt::format("unknown(0x{:04X})", mode);
}

// The type when the datagram is a status message of `type` and at least `min_size` bytes long.
bool is_message(std::span<const std::uint8_t> datagram, std::uint16_t type, std::size_t min_size) {
    // An empty optional from status_message_type compares unequal to every type, so datagrams that
    // are not status messages fail here as well.
    return datagram.size() >= min_size && status_message_type(datagram) == type;
}

// One record at `offset`, and the offset of the next; none when a field it needs is missing.
std::optional<std::pair<NetworkInterfaceStatus, std::size_t>> read_interface_record(
    std::span<const std::uint8_t> datagram, std::size_t offset) {
    // Record layout: mode u16 at +0, MAC at +2, address at +8, netmask at +12, and for modes 1 and
    // 3 two more IPv4 addresses at +16 and +20.
    const auto mode = read_u16(datagram, offset);
    auto ip = read_ipv4(datagram, offset + 8);
    auto netmask = read_ipv4(datagram, offset + 12);
    if (!mode || !ip || !netmask) return std::nullopt;
    // read_mac is dereferenced unchecked: a netmask present at +12 means bytes through +15 exist,
    // which covers the MAC at +2 to +7.
    NetworkInterfaceStatus record{mode_text(*mode),    std::move(*ip),
                                  std::move(*netmask), *read_mac(datagram, offset + 2),
                                  std::nullopt,        std::nullopt};
    // Other modes end the record after the netmask: from offset 40, mode 2 puts the next record at
    // 60 and leaves gateway and DNS empty.
    if (*mode != 1 && *mode != 3) return std::pair{std::move(record), offset + 20};
    // Either address may be absent and leaves its field empty; the record still counts as 24
    // bytes, so mode 1 at 40 puts the next record at 64.
    auto first = read_ipv4(datagram, offset + 16);
    auto second = read_ipv4(datagram, offset + 20);
    // Dynamic interfaces list the gateway first, static ones the DNS server.
    if (*mode == 1) {
        record.gateway = std::move(first);
        record.dns = std::move(second);
    } else {
        record.dns = std::move(first);
        record.gateway = std::move(second);
    }
    return std::pair{std::move(record), offset + 24};
}

}  // namespace

// Viewing the bytes as text lets find search binary data. The marker must be followed by its own 8
// bytes, 2 more, and the 2-byte type: a marker at 4 needs at least 16 bytes and reads the type
// from 14 and 15, which the size check guarantees.
std::optional<std::uint16_t> status_message_type(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < 2 || datagram[0] != 0xFF || datagram[1] != 0xFF) return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(datagram.data()), datagram.size());
    const auto m = text.find(marker, 4);
    if (m == std::string_view::npos || datagram.size() < m + 12) return std::nullopt;
    return read_u16(datagram, m + 10);
}

std::optional<ClockStatus> parse_clock_status(std::span<const std::uint8_t> datagram) {
    if (!is_message(datagram, clock_status_type, 39)) return std::nullopt;
    // The first field is true only when byte 38 is exactly 1; any other value, including 2, makes
    // it false.
    ClockStatus status{datagram[38] == 1, std::nullopt};
    // The role u16 at 72 is read only when the datagram reaches 74 bytes, which also makes the
    // dereference sound; values other than 6 and 9 leave the role empty.
    if (datagram.size() >= 74) {
        const auto role = *read_u16(datagram, 72);
        if (role == 6) status.ptp_v1_role = "Leader";
        if (role == 9) status.ptp_v1_role = "Follower";
    }
    return status;
}

// A zero count, or any record running past the end, rejects the whole message instead of returning
// a partial list.
std::optional<InterfaceStatusMessage> parse_interface_status(std::span<const std::uint8_t> datagram) {
    if (!is_message(datagram, interface_status_type, 34)) return std::nullopt;
    const auto count = *read_u16(datagram, 32);
    if (count == 0) return std::nullopt;
    InterfaceStatusMessage message;
    // Records start at 40 and vary in length, so each offset comes from the record read before it.
    std::size_t offset = 40;
    for (std::uint16_t i = 0; i < count; ++i) {
        auto record = read_interface_record(datagram, offset);
        if (!record) return std::nullopt;
        message.interfaces.push_back(std::move(record->first));
        offset = record->second;
    }
    // Short datagrams count as nothing pending. Any nonzero value sets reboot_required, including
    // values other than 4 and 6, which set no pending configuration.
    const std::uint16_t pending = datagram.size() >= 74 ? *read_u16(datagram, 72) : 0;
    message.reboot_required = pending != 0;
    if (pending == 4) message.pending = PendingConfiguration{"dynamic", ""};
    if (pending == 6) {
        auto ip = read_ipv4(datagram, 76);
        // Code 6 needs a second IPv4 address at 80 to be present, though only the one at 76 is
        // kept; if either is missing the message is rejected.
        if (!ip || !read_ipv4(datagram, 80)) return std::nullopt;
        message.pending = PendingConfiguration{"static", std::move(*ip)};
    }
    return message;
}

std::optional<Aes67Status> parse_aes67_status(std::span<const std::uint8_t> datagram) {
    if (!is_message(datagram, aes67_status_type, 34)) return std::nullopt;
    // Only bits 0 and 1 may be set: 2 gives {false, true}, and 4 rejects the message.
    const auto bits = datagram[33];
    if (bits > 3) return std::nullopt;
    return Aes67Status{(bits & 1) != 0, (bits & 2) != 0};
}

std::optional<std::string> read_ipv4(std::span<const std::uint8_t> buffer, std::size_t offset) {
    if (offset > buffer.size() || buffer.size() - offset < 4) return std::nullopt;
    return fmt::format("{}.{}.{}.{}", buffer[offset], buffer[offset + 1], buffer[offset + 2],
                       buffer[offset + 3]);
}

std::expected<StatusSocket::Datagram, io::Error> StatusSocket::receive(std::span<std::uint8_t> buffer) {
    sockaddr_storage from{};
    socklen_t from_size = sizeof from;
    ssize_t n;
    do {
        // Interrupted calls are retried. The socket is nonblocking, so an empty queue ends with
        // EWOULDBLOCK, which is reported as EAGAIN so callers test a single code.
        n = ::recvfrom(fd_.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(io::Error::from_errno(errno == EWOULDBLOCK ? EAGAIN : errno));
    Datagram datagram{static_cast<std::size_t>(n), {}};
    // sin_addr is in network order, hence ntohl before the host-order address_v4 constructor;
    // sources of any other family leave source empty.
    if (from.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(from);
        datagram.source = asio::ip::address_v4(ntohl(v4.sin_addr.s_addr));
    } else if (from.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(from);
        asio::ip::address_v6::bytes_type bytes;
        std::copy(std::begin(v6.sin6_addr.s6_addr), std::end(v6.sin6_addr.s6_addr), bytes.begin());
        datagram.source = asio::ip::address_v6(bytes);
    }
    return datagram;
}

std::expected<StatusSocket, io::Error> bind_clock_status_socket(
    std::span<const devices::IpAddress> interfaces, std::uint16_t port, asio::ip::address_v4 group) {
    // StatusSocket takes the descriptor straight away so every later failure closes it.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(io::Error::from_errno(errno));
    StatusSocket socket(fd);  // closes on every early return
    // errno is read when fail() runs, so it must be called right after the failing call, before
    // anything else can change errno.
    const auto fail = [] { return std::unexpected(io::Error::from_errno(errno)); };
    const int one = 1;
    // Both reuse options let other sockets on the host bind the same port.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail();
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) return fail();
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    // Bound to any address rather than to the group, so group datagrams arriving on every joined
    // interface reach this socket.
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return fail();

    std::vector<asio::ip::address_v4> memberships;
    // IPv6 addresses cannot join an IPv4 group and are skipped; with no IPv4 address left, one
    // membership on INADDR_ANY lets the kernel pick the interface.
    for (const auto& address : interfaces)
        if (address.is_v4()) memberships.push_back(address.to_v4());
    if (memberships.empty()) memberships.push_back(asio::ip::address_v4::any());
    for (const auto& interface : memberships) {
        ip_mreq request{};
        // to_uint gives host order, so both addresses go through htonl.
        request.imr_multiaddr.s_addr = htonl(group.to_uint());
        request.imr_interface.s_addr = htonl(interface.to_uint());
        if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) return fail();
    }

    const int flags = ::fcntl(fd, F_GETFL);
    // Nonblocking is set last, after all joins; receive relies on it to return EAGAIN instead of
    // waiting.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail();
    return socket;
}

}  // namespace bemlo_lib::clock
