#pragma once
// Flows-control packets: a receiving device asks a transmitter for a unicast audio flow with a
// request-flow packet; replies carry the transaction id, opcode and a status. All fields big-endian,
// texts NUL-terminated and located by 16-bit offsets from the start of the packet.
//
// Request-flow packet, M channel slots, P = 48 + 2M:
//   0  11 02 | length | transaction id | 01 00 | 00 00
//  10  pointer to receiver name (P) | sample rate u32 | bit depth u32 | 0x0001 | M | pointer A
//  26  M slots (transmit channel from 1, 0 = empty) | 2M + 28 | 0A 00 00 02 | fpp | pointer to flow name
//  36+2M  12 zero bytes
//  P   receiver name NUL flow name NUL, zero padding to a multiple of 8
//  A   08 02 | reply UDP port | reply IPv4 address           (the packet ends at A + 8)
//
// Stop-flow packet:    0  11 02 | length | transaction id | 01 01 | 00 00 | 10 flow handle (6 bytes)
// Update-flow packet:  0  11 02 | length | transaction id | 01 02 | 00 00 | 10 flow handle (6 bytes)
//                     16  n | n slots (transmit channel from 1, 0 = empty)
// Reply:               0  11 02 | length | transaction id | opcode | status | 10 body; a request flow
//                         answered 0x0001 carries its flow handle (6 bytes) as the body.

#include <asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bemlo_lib::device::flows_control {

inline constexpr std::uint8_t marker[2] = {0x11, 0x02};
inline constexpr std::uint16_t opcode_request_flow = 0x0100;
inline constexpr std::uint16_t opcode_stop_flow = 0x0101;
inline constexpr std::uint16_t opcode_update_flow = 0x0102;
inline constexpr std::uint16_t status_done = 0x0001;  // the reply status of a request that was carried out

// The 6 bytes that name a transmit flow (the same type as device::state::FlowHandle).
using FlowHandle = std::array<std::uint8_t, 6>;

// The fields of the 10-byte header that every flows-control packet starts with (after 11 02).
struct Header {
    std::uint16_t length = 0;  // the length field as sent, not compared with the datagram's
    std::uint16_t transaction_id = 0;
    std::uint16_t opcode = 0;
    std::uint16_t status = 0;  // 0 in a request
    friend bool operator==(const Header&, const Header&) = default;
};

struct RequestFlow {
    std::string receiver;                                // the receiving device
    std::string rx_flow;                                 // the receiver's name for the flow
    std::vector<std::optional<std::uint16_t>> channels;  // local transmit channel from 0 per slot; none = empty
    asio::ip::udp::endpoint destination;                 // where the audio goes (IPv4)
    std::uint32_t sample_rate = 0;
    std::uint32_t bit_depth = 0;
    std::uint16_t fpp = 0;  // frames per packet
    friend bool operator==(const RequestFlow&, const RequestFlow&) = default;
};

struct StopFlow {
    FlowHandle handle{};
    friend bool operator==(const StopFlow&, const StopFlow&) = default;
};

struct UpdateFlow {
    FlowHandle handle{};
    std::vector<std::optional<std::uint16_t>> channels;  // local transmit channel from 0 per slot; none = empty
    friend bool operator==(const UpdateFlow&, const UpdateFlow&) = default;
};

// A reply as the requesting side reads it.
struct Reply {
    std::uint16_t transaction_id = 0;
    std::uint16_t opcode = 0;
    std::uint16_t status = 0;
    std::optional<FlowHandle> handle;  // a request flow answered `status_done` that carries its handle
    friend bool operator==(const Reply&, const Reply&) = default;
};

// Why a packet was refused, in the order the checks run.
enum class FlowControlParseError {
    InvalidHeader,            // shorter than the header, or not 11 02
    UnsupportedOpcode,        // not the packet the parser reads, or a nonzero status
    PayloadTooShort,          // shorter than its body or slot count needs, or a name pointer with no text
    InvalidChannelMap,        // request flow: every slot empty; update flow: no slots at all
    MissingRemoteDescriptor,  // the reply-address block lies past the end
};
[[nodiscard]] const char* to_string(FlowControlParseError error);

// The request-flow packet. Empty when `reply_to` is not IPv4, or when the names are so long that an
// offset in the packet would not fit its 16 bits: a packet that cannot say what was asked is not sent.
[[nodiscard]] std::vector<std::uint8_t> build_request_flow(std::uint16_t transaction_id, std::string_view receiver,
                                                           std::string_view rx_flow, std::uint32_t sample_rate,
                                                           std::uint32_t bit_depth, std::uint16_t fpp,
                                                           const asio::ip::udp::endpoint& reply_to,
                                                           std::span<const std::uint16_t> slots);

// The header of any flows-control packet; fails only with `InvalidHeader`.
[[nodiscard]] std::expected<Header, FlowControlParseError> parse_header(std::span<const std::uint8_t> packet);

[[nodiscard]] std::expected<RequestFlow, FlowControlParseError> parse_request_flow(
    std::span<const std::uint8_t> packet);

// Stop flow: at least 16 bytes.
[[nodiscard]] std::expected<StopFlow, FlowControlParseError> parse_stop_flow(std::span<const std::uint8_t> packet);

// Update flow: more than 17 bytes, n >= 1 slots, and all of them inside the packet ((length - 10) >= 2n + 8).
// Every slot empty is a valid update (it ends the flow).
[[nodiscard]] std::expected<UpdateFlow, FlowControlParseError> parse_update_flow(
    std::span<const std::uint8_t> packet);

// Any opcode and any status (a request's status 0 included) are read as they are; fails only with
// `InvalidHeader`.
[[nodiscard]] std::expected<Reply, FlowControlParseError> parse_reply(std::span<const std::uint8_t> packet);

// Header (11 02, 10 + body length, transaction id, opcode, status) and body. Empty when the body is
// too long for the 16-bit length field.
[[nodiscard]] std::vector<std::uint8_t> flow_control_response(std::uint16_t transaction_id, std::uint16_t opcode,
                                                              std::uint16_t status,
                                                              std::span<const std::uint8_t> body);

// The text from `offset` up to the next NUL, invalid UTF-8 replaced, untrimmed, possibly empty.
// None when the offset is outside the packet or no NUL follows it.
[[nodiscard]] std::optional<std::string> read_nul_string(std::span<const std::uint8_t> packet, std::size_t offset);

}  // namespace bemlo_lib::device::flows_control
