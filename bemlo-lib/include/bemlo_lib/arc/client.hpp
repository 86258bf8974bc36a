#pragma once
// ARC control client: one Dante device queried and commanded over UDP request/reply. Every call is
// blocking, opens its own socket, shares nothing and takes no lock, so callers run it on a worker
// thread and must not hold any lock across it. Replies from other hosts or with another sequence id
// are dropped without extending the time-out.

#include "bemlo_lib/arc/protocol.hpp"
#include "bemlo_lib/devices.hpp"
#include "bemlo_lib/io.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace bemlo_lib::arc::client {

using devices::IpAddress;
using protocol::ChannelCounts;
using protocol::ChannelMetadata;
using protocol::RxChannel;
using protocol::TxChannel;
using Timeout = std::chrono::steady_clock::duration;

// Failure of an ARC exchange or command.
struct ArcError {
    enum class Kind {
        io,                    // binding, sending or receiving failed other than by time-out
        timeout,               // no matching reply before the deadline
        malformed_response,    // the matching reply is too short for the expected fields
        invalid_subscription,  // add_subscription arguments rejected; nothing was sent
        invalid_channel_name,  // set/reset_channel_name arguments rejected; nothing was sent
        invalid_device_name,   // set_device_name argument rejected; nothing was sent
        rejected,              // the device answered with a status other than 0x0001
    };

    Kind kind = Kind::timeout;
    io::Error io_error;        // for `io`
    std::uint16_t status = 0;  // for `rejected`

    ArcError() = default;
    ArcError(Kind k) : kind(k) {}  // NOLINT: implicit, so `return std::unexpected(Kind::timeout)` reads well
    [[nodiscard]] static ArcError from_io(io::Error error);
    [[nodiscard]] static ArcError rejected_with(std::uint16_t status);
    friend bool operator==(const ArcError&, const ArcError&) = default;
};

// The variant name ("Io", "Timeout", "MalformedResponse", "InvalidSubscription",
// "InvalidChannelName", "InvalidDeviceName", "Rejected").
[[nodiscard]] std::string_view to_string(ArcError::Kind kind);
// The variant name, followed for Io by the I/O error's debug text in parentheses and for Rejected by
// the status in decimal in parentheses: "Rejected(2)". Console status lines show it.
[[nodiscard]] std::string debug_string(const ArcError& error);
// The I/O error's debug text: its kind and its text, e.g. "connection refused: Connection refused
// (os error 111)".
[[nodiscard]] std::string debug_string(const io::Error& error);

template <class T>
using Result = std::expected<T, ArcError>;

// One exchange: sends `packet` once from a fresh socket on port 0 and returns the first reply from the
// device's IP (any source port) that is at least 6 bytes long and carries `sequence` at offset 4.
// Replies longer than 2048 bytes are cut to 2048.
[[nodiscard]] Result<std::vector<std::uint8_t>> request(const IpAddress& address, std::uint16_t port,
                                                        std::span<const std::uint8_t> packet,
                                                        std::uint16_t sequence, Timeout timeout);

// A reply shorter than 16 bytes is MalformedResponse; the access lock needs 36 bytes.
[[nodiscard]] Result<ChannelCounts> query_channel_count(const IpAddress& address, std::uint16_t port,
                                                        Timeout timeout);

// Pages of 16; a page with fewer than 16 records ends the list. Zero channels sends nothing.
[[nodiscard]] Result<std::vector<RxChannel>> query_rx_channels(const IpAddress& address, std::uint16_t port,
                                                               std::uint16_t rx_count, Timeout timeout);
// Friendly names first (a failure there only loses them), then the channel pages of 32.
[[nodiscard]] Result<std::vector<TxChannel>> query_tx_channels(const IpAddress& address, std::uint16_t port,
                                                               std::uint16_t tx_count, Timeout timeout);
// Counts, then receive channels, then transmit channels; the first error is returned.
[[nodiscard]] Result<ChannelMetadata> query_channel_metadata(const IpAddress& address, std::uint16_t port,
                                                             Timeout timeout);

// The trimmed name must be 1 to 31 bytes of ASCII letters, digits, space, "-" and "_".
[[nodiscard]] Result<void> set_device_name(const IpAddress& address, std::uint16_t port,
                                           std::string_view name, Timeout timeout);
[[nodiscard]] Result<void> reset_device_name(const IpAddress& address, std::uint16_t port, Timeout timeout);

// Channel 1 to 255; the trimmed name 1 to 31 bytes of ASCII letters, digits, space, "-", ":" and "_".
[[nodiscard]] Result<void> set_channel_name(const IpAddress& address, std::uint16_t port, bool transmit,
                                            std::uint16_t channel, std::string_view name, Timeout timeout);
[[nodiscard]] Result<void> reset_channel_name(const IpAddress& address, std::uint16_t port, bool transmit,
                                              std::uint16_t channel, Timeout timeout);

// Receive channel 1 to 255 and both names non-blank, free of NUL bytes and short enough for the
// packet's 16-bit fields (else InvalidSubscription); the names are sent as passed.
[[nodiscard]] Result<void> add_subscription(const IpAddress& address, std::uint16_t port,
                                            std::uint16_t rx_channel, std::string_view tx_channel_name,
                                            std::string_view tx_device_name, Timeout timeout);
[[nodiscard]] Result<void> remove_subscription(const IpAddress& address, std::uint16_t port,
                                               std::uint16_t rx_channel, Timeout timeout);

}  // namespace bemlo_lib::arc::client
