/*
 * Talks to a device over UDP, one datagram out and one matching datagram back per exchange.
 * request binds a fresh wildcard socket for each call, sends the packet once, and skips any
 * datagram that is not from the device's IP or does not carry the expected sequence number at
 * offset 4, until the deadline passes. The queries parse replies through the protocol functions.
 * Commands go through command, which also checks the reply's status word. Names and channel
 * numbers are checked before anything is sent, and each kind of failure maps to its own ArcError
 * kind.
 */
#include "bemlo_lib/arc/client.hpp"

#include "bemlo_lib/network.hpp"
#include "bemlo_lib/text.hpp"
#include "bemlo_lib/wire.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace bemlo_lib::arc::client {

namespace {

using wire::u16_at;

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// A datagram longer than this is cut to this size by recvfrom on a datagram socket, and the excess
// bytes are lost.
constexpr std::size_t receive_buffer_bytes = 2048;

// Reads errno straight away, so call it right after the failing system call, before anything else
// can overwrite errno.
std::unexpected<ArcError> io_failure() {
    return std::unexpected(ArcError::from_io(io::Error::from_errno(errno)));
}

// Same family and same IP; the port does not matter (devices may answer from another socket).
bool from_device(const sockaddr_storage& source, const IpAddress& device) {
    // Compares the raw address bytes: 4 for IPv4 and 16 for IPv6. A source of a different family
    // never matches.
    if (device.is_v4()) {
        if (source.ss_family != AF_INET) return false;
        const auto bytes = device.to_v4().to_bytes();
        return std::memcmp(&reinterpret_cast<const sockaddr_in&>(source).sin_addr, bytes.data(),
                           bytes.size()) == 0;
    }
    if (source.ss_family != AF_INET6) return false;
    const auto bytes = device.to_v6().to_bytes();
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(source).sin6_addr, bytes.data(),
                       bytes.size()) == 0;
}

// Port 0 lets the kernel choose an ephemeral port. The family follows the device address so that
// sendto to it is accepted.
Result<io::Fd> bind_any_port(const IpAddress& family_of) {
    const int family = family_of.is_v4() ? AF_INET : AF_INET6;
    io::Fd socket(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return io_failure();
    // socket_address receives length by reference and fills in the size of the address it builds,
    // which bind then uses.
    socklen_t length = 0;
    const auto any = network::socket_address(
        family_of.is_v4() ? IpAddress(asio::ip::address_v4::any()) : IpAddress(asio::ip::address_v6::any()),
        0, length);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&any), length) != 0) return io_failure();
    return socket;
}

// SO_RCVTIMEO takes the remaining time as seconds plus microseconds. For example, 1.5 s left gives
// 1500000 µs, so tv is {1, 500000}. A remainder below 1 µs rounds down to 0 and is raised to 1.
Result<void> set_receive_timeout(int fd, Clock::duration remaining) {
    const auto micros = std::max<std::int64_t>(
        1,
        std::chrono::duration_cast<std::chrono::microseconds>(remaining).count());  // 0 would mean "forever"
    timeval tv{static_cast<time_t>(micros / 1'000'000), static_cast<suseconds_t>(micros % 1'000'000)};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return io_failure();
    return {};
}

// A command's reply: status 0x0001 at offset 8 is success.
Result<void> command(const IpAddress& address, std::uint16_t port, const Bytes& packet,
                     std::uint16_t sequence, Timeout timeout) {
    // request only returns a datagram whose sequence matches. Commands pass their opcode as the
    // sequence, the same value the builders put in the packet.
    const auto reply = request(address, port, packet, sequence, timeout);
    if (!reply) return std::unexpected(reply.error());
    // A reply too short to hold the header cannot carry the status at offset 8.
    if (reply->size() < protocol::reply_header_bytes)
        return std::unexpected(ArcError::Kind::malformed_response);
    const auto status = u16_at(*reply, 8);
    // The device's own status code goes back to the caller, so debug_string can print it.
    if (status != protocol::status_success) return std::unexpected(ArcError::rejected_with(status));
    return {};
}

// Accepts 1 to 31 characters: ASCII letters, digits and the characters in extra_allowed. Any byte
// above 0x7F is refused, so non-ASCII UTF-8 fails. For example, "Stage Left" passes with " -_"
// allowed, but "Stage/Left" does not.
bool valid_name(std::string_view name, std::string_view extra_allowed) {
    if (name.empty() || name.size() > 31) return false;
    return std::all_of(name.begin(), name.end(), [&](char c) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        return alnum || extra_allowed.find(c) != std::string_view::npos;
    });
}

// Channel 0 and anything above 255 are refused. The packet builders narrow the channel to one
// byte.
bool valid_channel(std::uint16_t channel) { return channel >= 1 && channel <= 255; }

// The device reads each name up to its first NUL, and the second name's pointer and the packet's
// length are 16-bit fields: a name that cannot travel whole would subscribe to some other channel.
bool subscription_names_fit(std::string_view tx_channel_name, std::string_view tx_device_name) {
    // The sum bounds the whole packet. For example, names of 3 and 10 bytes give 67, well within
    // range. Both the 16-bit length written by build_control_packet and the second name's pointer,
    // which is always smaller, then stay within 16 bits.
    constexpr std::size_t fixed_bytes = 54;  // header, body fields and the two NULs
    const auto nul_free = [](std::string_view name) { return name.find('\0') == std::string_view::npos; };
    return nul_free(tx_channel_name) && nul_free(tx_device_name) &&
           fixed_bytes + tx_channel_name.size() + tx_device_name.size() <= 0xFFFF;
}

}  // namespace

// Builds an io-kind error that carries the underlying io::Error for debug_string.
ArcError ArcError::from_io(io::Error error) {
    ArcError e(Kind::io);
    e.io_error = std::move(error);
    return e;
}

// Builds a rejected-kind error that carries the status word the device returned.
ArcError ArcError::rejected_with(std::uint16_t status) {
    ArcError e(Kind::rejected);
    e.status = status;
    return e;
}

// The return after the switch covers values outside the listed enumerators, such as an integer
// cast into Kind.
std::string_view to_string(ArcError::Kind kind) {
    switch (kind) {
        case ArcError::Kind::io: return "Io";
        case ArcError::Kind::timeout: return "Timeout";
        case ArcError::Kind::malformed_response: return "MalformedResponse";
        case ArcError::Kind::invalid_subscription: return "InvalidSubscription";
        case ArcError::Kind::invalid_channel_name: return "InvalidChannelName";
        case ArcError::Kind::invalid_device_name: return "InvalidDeviceName";
        case ArcError::Kind::rejected: return "Rejected";
    }
    return "Io";
}

// Gives the kind's name, with ": message" added only when the error has text.
std::string debug_string(const io::Error& error) {
    const auto text = error.to_string();
    std::string out = io::to_string(error.kind);
    if (!text.empty()) out += ": " + text;
    return out;
}

// Only io and rejected errors carry a payload, and it goes in parentheses. For example, a
// rejection with status 0x0002 prints as "Rejected(2)", because std::to_string writes decimal.
std::string debug_string(const ArcError& error) {
    std::string out(to_string(error.kind));
    if (error.kind != ArcError::Kind::io && error.kind != ArcError::Kind::rejected) return out;
    out += '(';
    out += error.kind == ArcError::Kind::io ? debug_string(error.io_error) : std::to_string(error.status);
    out += ')';
    return out;
}

// The packet is sent once and never resent. Each call uses its own socket, so a reply to an
// earlier call on another port cannot be taken for this one.
Result<Bytes> request(const IpAddress& address, std::uint16_t port, std::span<const std::uint8_t> packet,
                      std::uint16_t sequence, Timeout timeout) {
    auto socket = bind_any_port(address);
    if (!socket) return std::unexpected(socket.error());
    socklen_t length = 0;
    const auto destination = network::socket_address(address, port, length);
    if (::sendto(socket->get(), packet.data(), packet.size(), 0,
                 reinterpret_cast<const sockaddr*>(&destination), length) < 0)
        return io_failure();

    // The deadline is fixed once. Each pass through the loop re-arms the socket timeout with only
    // what remains, so ignored datagrams never stretch the total wait.
    const auto deadline = Clock::now() + timeout;
    std::uint8_t buffer[receive_buffer_bytes];
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) return std::unexpected(ArcError::Kind::timeout);
        if (auto set = set_receive_timeout(socket->get(), deadline - now); !set)
            return std::unexpected(set.error());
        sockaddr_storage source{};
        socklen_t source_length = sizeof source;
        const auto received = ::recvfrom(socket->get(), buffer, sizeof buffer, 0,
                                         reinterpret_cast<sockaddr*>(&source), &source_length);
        if (received < 0) {
            // With SO_RCVTIMEO set, EAGAIN or EWOULDBLOCK means the remaining time ran out with no
            // datagram.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(ArcError::Kind::timeout);
            if (errno == EINTR) continue;  // a signal is not the device's answer; the deadline still holds
            return io_failure();
        }
        const std::span<const std::uint8_t> datagram(buffer, static_cast<std::size_t>(received));
        // At least 6 bytes are needed before the 16-bit sequence at offset 4 can be read.
        // Datagrams from other hosts or with another sequence are dropped, and the wait goes on.
        if (!from_device(source, address) || datagram.size() < 6 || u16_at(datagram, 4) != sequence) continue;
        // Copies only the received bytes out of the stack buffer.
        return Bytes(datagram.begin(), datagram.end());
    }
}

Result<ChannelCounts> query_channel_count(const IpAddress& address, std::uint16_t port, Timeout timeout) {
    // Sequence 0x0001 matches the fixed sequence that build_channel_count_request writes into its
    // packet.
    const auto reply = request(address, port, protocol::build_channel_count_request(), 0x0001, timeout);
    if (!reply) return std::unexpected(reply.error());
    const auto counts = protocol::parse_channel_count_reply(*reply);
    if (!counts) return std::unexpected(ArcError::Kind::malformed_response);
    return *counts;
}

Result<std::vector<RxChannel>> query_rx_channels(const IpAddress& address, std::uint16_t port,
                                                 std::uint16_t rx_count, Timeout timeout) {
    std::vector<RxChannel> channels;
    // Rounds up, in 32 bits so that rx_count + per_page - 1 cannot overflow 16 bits. An rx_count
    // of 0 gives zero pages, so nothing is sent and the list comes back empty.
    const std::uint32_t pages =
        (std::uint32_t{rx_count} + protocol::rx_channels_per_page - 1) / protocol::rx_channels_per_page;
    for (std::uint16_t page = 0; page < pages; ++page) {
        // Each page is a separate request with the full timeout, so the whole query can take up to
        // pages × timeout.
        const auto reply = request(address, port, protocol::build_rx_channels_page(page),
                                   protocol::rx_channels_sequence(page), timeout);
        if (!reply) return std::unexpected(reply.error());
        auto records = protocol::parse_rx_channels_page(*reply, protocol::rx_page_first_channel(page));
        const bool full = records.size() == protocol::rx_channels_per_page;
        channels.insert(channels.end(), std::make_move_iterator(records.begin()),
                        std::make_move_iterator(records.end()));
        // A page with fewer records than a full page is taken as the last one, even if rx_count
        // promised more.
        if (!full) break;
    }
    return channels;
}

Result<std::vector<TxChannel>> query_tx_channels(const IpAddress& address, std::uint16_t port,
                                                 std::uint16_t tx_count, Timeout timeout) {
    std::vector<TxChannel> channels;
    const std::uint32_t pages =
        (std::uint32_t{tx_count} + protocol::tx_channels_per_page - 1) / protocol::tx_channels_per_page;

    // Friendly names are a nicety: a device that does not answer them still lists its channels.
    std::vector<protocol::FriendlyName> friendly;
    // Any failure here, including a timeout, just ends this pass. Names gathered so far are kept,
    // and the channel listing below still runs.
    for (std::uint16_t page = 0; page < pages; ++page) {
        const auto reply = request(address, port, protocol::build_tx_friendly_names_page(page),
                                   protocol::tx_friendly_names_sequence(page), timeout);
        if (!reply) break;
        auto names = protocol::parse_tx_friendly_names_page(*reply);
        const bool full = names.size() == protocol::tx_channels_per_page;
        friendly.insert(friendly.end(), std::make_move_iterator(names.begin()),
                        std::make_move_iterator(names.end()));
        if (!full) break;
    }

    // Unlike the friendly-name pass, a failure here fails the whole query.
    for (std::uint16_t page = 0; page < pages; ++page) {
        const auto reply = request(address, port, protocol::build_tx_channels_page(page),
                                   protocol::tx_channels_sequence(page), timeout);
        if (!reply) return std::unexpected(reply.error());
        auto records = protocol::parse_tx_channels_page(*reply, protocol::tx_page_first_channel(page));
        const bool full = records.size() == protocol::tx_channels_per_page;
        channels.insert(channels.end(), std::make_move_iterator(records.begin()),
                        std::make_move_iterator(records.end()));
        if (!full) break;
    }

    // Matches by channel number with a linear search. If a number appears twice among the friendly
    // names, the first one wins. Channels with no match keep whatever friendly_name the parser
    // set.
    for (auto& channel : channels) {
        const auto match = std::find_if(friendly.begin(), friendly.end(),
                                        [&](const auto& f) { return f.channel == channel.channel; });
        if (match != friendly.end()) channel.friendly_name = match->name;
    }
    return channels;
}

Result<ChannelMetadata> query_channel_metadata(const IpAddress& address, std::uint16_t port,
                                               Timeout timeout) {
    // The counts must come first, because they size both page loops. The first failing stage
    // aborts the rest, and no partial metadata is returned.
    const auto counts = query_channel_count(address, port, timeout);
    if (!counts) return std::unexpected(counts.error());
    auto rx = query_rx_channels(address, port, counts->rx_count, timeout);
    if (!rx) return std::unexpected(rx.error());
    auto tx = query_tx_channels(address, port, counts->tx_count, timeout);
    if (!tx) return std::unexpected(tx.error());
    return ChannelMetadata{std::move(*rx), std::move(*tx), counts->tx_count, counts->rx_count,
                           counts->access_locked};
}

Result<void> set_device_name(const IpAddress& address, std::uint16_t port, std::string_view name,
                             Timeout timeout) {
    // Surrounding whitespace is dropped before checking, and the trimmed text is what gets sent.
    const auto trimmed = text::trim(name);
    if (!valid_name(trimmed, " -_")) return std::unexpected(ArcError::Kind::invalid_device_name);
    return command(address, port, protocol::build_device_name(trimmed), protocol::opcode_device_name,
                   timeout);
}

// A packet with no name in it, from build_device_name(std::nullopt), is how the device name is
// reset.
Result<void> reset_device_name(const IpAddress& address, std::uint16_t port, Timeout timeout) {
    return command(address, port, protocol::build_device_name(std::nullopt), protocol::opcode_device_name,
                   timeout);
}

Result<void> set_channel_name(const IpAddress& address, std::uint16_t port, bool transmit,
                              std::uint16_t channel, std::string_view name, Timeout timeout) {
    const auto trimmed = text::trim(name);
    // Channel names also allow ':', which device names do not. A bad channel number reports
    // invalid_channel_name too.
    if (!valid_channel(channel) || !valid_name(trimmed, " -:_"))
        return std::unexpected(ArcError::Kind::invalid_channel_name);
    // The same opcode value is used both as the packet's sequence and as the reply filter in
    // command.
    const auto sequence = transmit ? protocol::opcode_tx_channel_name : protocol::opcode_rx_channel_name;
    return command(address, port, protocol::build_channel_name(transmit, channel, trimmed, sequence),
                   sequence, timeout);
}

Result<void> reset_channel_name(const IpAddress& address, std::uint16_t port, bool transmit,
                                std::uint16_t channel, Timeout timeout) {
    // With no name to check, only the channel range is validated.
    if (!valid_channel(channel)) return std::unexpected(ArcError::Kind::invalid_channel_name);
    const auto sequence = transmit ? protocol::opcode_tx_channel_name : protocol::opcode_rx_channel_name;
    return command(address, port, protocol::build_channel_name(transmit, channel, std::nullopt, sequence),
                   sequence, timeout);
}

Result<void> add_subscription(const IpAddress& address, std::uint16_t port, std::uint16_t rx_channel,
                              std::string_view tx_channel_name, std::string_view tx_device_name,
                              Timeout timeout) {
    // Blank names are refused after trimming, but the names are sent exactly as passed, without
    // trimming.
    if (!valid_channel(rx_channel) || text::trim(tx_channel_name).empty() ||
        text::trim(tx_device_name).empty() || !subscription_names_fit(tx_channel_name, tx_device_name))
        return std::unexpected(ArcError::Kind::invalid_subscription);
    return command(address, port,
                   protocol::build_add_subscription(rx_channel, tx_channel_name, tx_device_name),
                   protocol::opcode_add_subscription, timeout);
}

Result<void> remove_subscription(const IpAddress& address, std::uint16_t port, std::uint16_t rx_channel,
                                 Timeout timeout) {
    // The channel number goes into the packet as a 32-bit field with no range check here, so the
    // device's status decides whether it is accepted.
    return command(address, port, protocol::build_remove_subscriptions(rx_channel),
                   protocol::opcode_remove_subscriptions, timeout);
}

}  // namespace bemlo_lib::arc::client
