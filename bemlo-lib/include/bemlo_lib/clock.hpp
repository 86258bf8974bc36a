#pragma once
// The Dante status multicast: the socket that listens to it and the readers of its three message
// kinds (clock role, network interfaces, AES67 mode). Discovery writes what they say into the sending
// device's properties (discovery/status.hpp). Readers never look past the datagram and never fail:
// a datagram that is not the message they read gives none.

#include "bemlo_lib/devices.hpp"
#include "bemlo_lib/io.hpp"

#include <asio/ip/address_v4.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bemlo_lib::clock {

inline constexpr std::uint16_t default_status_port = 8702;
inline const asio::ip::address_v4 default_status_group = asio::ip::make_address_v4("224.0.0.231");

inline constexpr std::uint16_t clock_status_type = 0x0020;
inline constexpr std::uint16_t interface_status_type = 0x0011;
inline constexpr std::uint16_t aes67_status_type = 0x1007;

struct ClockStatus {
    bool preferred_leader = false;
    std::optional<std::string> ptp_v1_role;  // "Leader" or "Follower"
    friend bool operator==(const ClockStatus&, const ClockStatus&) = default;
};

struct Aes67Status {
    bool current = false;
    bool configured = false;
    friend bool operator==(const Aes67Status&, const Aes67Status&) = default;
};

// One interface record. Addresses in dotted decimal, `mac` as six upper-case hex pairs joined by ":".
struct NetworkInterfaceStatus {
    std::string mode;  // "dynamic", "static" or "unknown(0xNNNN)"
    std::string ip;
    std::string netmask;
    std::string mac;
    std::optional<std::string> gateway;
    std::optional<std::string> dns;
    friend bool operator==(const NetworkInterfaceStatus&, const NetworkInterfaceStatus&) = default;
};

// A configuration the device takes after its next reboot.
struct PendingConfiguration {
    std::string mode;  // "dynamic" or "static"
    std::string ip;    // empty for "dynamic"
    friend bool operator==(const PendingConfiguration&, const PendingConfiguration&) = default;
};

struct InterfaceStatusMessage {
    std::vector<NetworkInterfaceStatus> interfaces;  // in message order, never empty
    bool reboot_required = false;                    // any non-zero pending code
    std::optional<PendingConfiguration> pending;
    friend bool operator==(const InterfaceStatusMessage&, const InterfaceStatusMessage&) = default;
};

// The message type of a status datagram: it starts 0xFF 0xFF, carries "Audinate" at some offset m of
// 4 or more (the first such occurrence) and is at least m + 12 bytes long; the type is at m + 10.
[[nodiscard]] std::optional<std::uint16_t> status_message_type(std::span<const std::uint8_t> datagram);

// Clock status: type 0x0020, at least 39 bytes; the role only from 74 bytes on.
[[nodiscard]] std::optional<ClockStatus> parse_clock_status(std::span<const std::uint8_t> datagram);
// Interface status: type 0x0011, at least 34 bytes, at least one record and every field it needs
// present; otherwise none (the whole message is dropped).
[[nodiscard]] std::optional<InterfaceStatusMessage> parse_interface_status(
    std::span<const std::uint8_t> datagram);
// AES67 status: type 0x1007, at least 34 bytes, byte 33 at most 3.
[[nodiscard]] std::optional<Aes67Status> parse_aes67_status(std::span<const std::uint8_t> datagram);

// The four bytes at `offset` in dotted decimal; none when they do not fit.
[[nodiscard]] std::optional<std::string> read_ipv4(std::span<const std::uint8_t> buffer, std::size_t offset);

// A non-blocking IPv4 UDP socket joined to the status group. Move-only; closes on destruction.
class StatusSocket {
public:
    struct Datagram {
        std::size_t size = 0;  // bytes written into the buffer (a longer datagram is cut)
        devices::IpAddress source;
    };

    // One datagram without waiting; `would_block` when none is queued.
    [[nodiscard]] std::expected<Datagram, io::Error> receive(std::span<std::uint8_t> buffer);
    [[nodiscard]] int fd() const { return fd_.get(); }

private:
    friend std::expected<StatusSocket, io::Error> bind_clock_status_socket(
        std::span<const devices::IpAddress>, std::uint16_t, asio::ip::address_v4);
    explicit StatusSocket(int fd) : fd_(fd) {}
    io::Fd fd_;
};

// Binds 0.0.0.0:`port` with address and port reuse and joins `group` once per IPv4 address of
// `interfaces` (as the membership's interface, in order), or once on the default interface when it
// holds none; IPv6 addresses are skipped. Any failure closes the socket and returns the error.
[[nodiscard]] std::expected<StatusSocket, io::Error> bind_clock_status_socket(
    std::span<const devices::IpAddress> interfaces, std::uint16_t port = default_status_port,
    asio::ip::address_v4 group = default_status_group);

}  // namespace bemlo_lib::clock
