#pragma once
// ARC packet layouts: the header every request and reply carries, the requests a controller sends,
// and readers for the replies it gets back. Pure byte work; the client sends and receives.
//
// Header (big-endian): 0x27 0xFF, total length, sequence id, opcode, then in replies a status
// (0x0001 is success). Request bodies start at offset 8, reply bodies at 10. Strings are located by
// 16-bit pointers from the start of the packet to NUL-terminated text; pointer 0 means absent.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bemlo_lib::arc::protocol {

inline constexpr std::uint8_t marker[2] = {0x27, 0xFF};
inline constexpr std::size_t request_header_bytes = 8;
inline constexpr std::size_t reply_header_bytes = 10;
inline constexpr std::uint16_t status_success = 0x0001;

inline constexpr std::uint16_t opcode_channel_count = 0x1000;
inline constexpr std::uint16_t opcode_device_name = 0x1001;
inline constexpr std::uint16_t opcode_tx_channels = 0x2000;
inline constexpr std::uint16_t opcode_tx_friendly_names = 0x2010;
inline constexpr std::uint16_t opcode_tx_channel_name = 0x2013;
inline constexpr std::uint16_t opcode_rx_channels = 0x3000;
inline constexpr std::uint16_t opcode_rx_channel_name = 0x3001;
inline constexpr std::uint16_t opcode_add_subscription = 0x3010;
inline constexpr std::uint16_t opcode_remove_subscriptions = 0x3014;

inline constexpr std::uint16_t rx_channels_per_page = 16;
inline constexpr std::uint16_t tx_channels_per_page = 32;

// One receive channel as a device reports it.
struct RxChannel {
    std::uint16_t channel = 0;
    std::optional<std::string> name;
    std::optional<std::string> tx_channel_name;  // the transmit channel it is subscribed to
    std::optional<std::string> tx_device_name;   // and that channel's device
    std::uint16_t rx_status = 0;
    std::uint16_t subscription_status = 0;
    friend bool operator==(const RxChannel&, const RxChannel&) = default;
};

// One transmit channel; the inventory prefers `friendly_name` when present.
struct TxChannel {
    std::uint16_t channel = 0;
    std::optional<std::string> name;           // from the channel pages
    std::optional<std::string> friendly_name;  // from the friendly-name pages
    friend bool operator==(const TxChannel&, const TxChannel&) = default;
};

// What a full channel query of one device returns.
struct ChannelMetadata {
    std::vector<RxChannel> rx;
    std::vector<TxChannel> tx;
    std::uint16_t tx_count = 0;
    std::uint16_t rx_count = 0;
    std::optional<bool> access_locked;  // absent when the count reply was too short to say
    friend bool operator==(const ChannelMetadata&, const ChannelMetadata&) = default;
};

// Header + body; the length field is body + 8.
[[nodiscard]] std::vector<std::uint8_t> build_control_packet(std::uint16_t opcode,
                                                             std::span<const std::uint8_t> body,
                                                             std::uint16_t sequence);

// The text a pointer locates: up to the first NUL or the packet's end, invalid UTF-8 replaced by
// U+FFFD, white space trimmed. None for pointer 0, a pointer past the end, or an empty result.
[[nodiscard]] std::optional<std::string> string_at_pointer(std::span<const std::uint8_t> packet,
                                                           std::uint16_t pointer);

// Requests. Arguments are taken as given: the client validates names and channel ranges first.
// Channel numbers that travel as one byte are cut to their low byte.
[[nodiscard]] std::vector<std::uint8_t> build_channel_count_request();
[[nodiscard]] std::vector<std::uint8_t> build_device_name(std::optional<std::string_view> name);
[[nodiscard]] std::vector<std::uint8_t> build_tx_channels_page(std::uint16_t page);
[[nodiscard]] std::vector<std::uint8_t> build_tx_friendly_names_page(std::uint16_t page);
[[nodiscard]] std::vector<std::uint8_t> build_rx_channels_page(std::uint16_t page);
[[nodiscard]] std::vector<std::uint8_t> channel_name_payload(bool transmit, std::uint16_t channel,
                                                             std::optional<std::string_view> name);
[[nodiscard]] std::vector<std::uint8_t> build_channel_name(bool transmit, std::uint16_t channel,
                                                           std::optional<std::string_view> name,
                                                           std::uint16_t sequence);
[[nodiscard]] std::vector<std::uint8_t> build_add_subscription(std::uint16_t rx_channel,
                                                               std::string_view tx_channel_name,
                                                               std::string_view tx_device_name);
[[nodiscard]] std::vector<std::uint8_t> build_remove_subscriptions(std::uint16_t rx_channel);

// The sequence ids the requests above carry.
[[nodiscard]] constexpr std::uint16_t tx_channels_sequence(std::uint16_t page) {
    return static_cast<std::uint16_t>(opcode_tx_channels + page);
}
[[nodiscard]] constexpr std::uint16_t tx_friendly_names_sequence(std::uint16_t page) {
    return static_cast<std::uint16_t>(opcode_tx_friendly_names + page);
}
[[nodiscard]] constexpr std::uint16_t rx_channels_sequence(std::uint16_t page) {
    return static_cast<std::uint16_t>(opcode_rx_channels + page);
}

// Replies. None of these fail: a short or odd reply yields less.
struct ChannelCounts {
    std::uint16_t tx_count = 0;
    std::uint16_t rx_count = 0;
    std::optional<bool> access_locked;
    friend bool operator==(const ChannelCounts&, const ChannelCounts&) = default;
};
// None when the reply is shorter than 16 bytes (the status is not looked at).
[[nodiscard]] std::optional<ChannelCounts> parse_channel_count_reply(std::span<const std::uint8_t> reply);
// The consecutive records from `first_channel` on, at most 16.
[[nodiscard]] std::vector<RxChannel> parse_rx_channels_page(std::span<const std::uint8_t> reply,
                                                            std::uint16_t first_channel);
// (channel, name) pairs, at most 32; channel numbers need not be consecutive.
struct FriendlyName {
    std::uint16_t channel = 0;
    std::string name;
    friend bool operator==(const FriendlyName&, const FriendlyName&) = default;
};
[[nodiscard]] std::vector<FriendlyName> parse_tx_friendly_names_page(std::span<const std::uint8_t> reply);
// The consecutive records from `first_channel` on, at most 32, without friendly names.
[[nodiscard]] std::vector<TxChannel> parse_tx_channels_page(std::span<const std::uint8_t> reply,
                                                            std::uint16_t first_channel);

// The first channel of a page: page x 16 + 1 for receive pages, page x 32 + 1 for transmit pages.
[[nodiscard]] constexpr std::uint16_t rx_page_first_channel(std::uint16_t page) {
    return static_cast<std::uint16_t>(page * rx_channels_per_page + 1);
}
[[nodiscard]] constexpr std::uint16_t tx_page_first_channel(std::uint16_t page) {
    return static_cast<std::uint16_t>(page * tx_channels_per_page + 1);
}

}  // namespace bemlo_lib::arc::protocol
