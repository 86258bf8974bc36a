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

#include <asio/ip/udp.hpp>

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

// Why a request-flow packet was refused, in the order the checks run.
enum class FlowControlParseError {
    InvalidHeader,            // shorter than the header, or not 11 02
    UnsupportedOpcode,        // not a request-flow packet, or a nonzero status
    PayloadTooShort,          // shorter than its slot count needs, or a name pointer with no text
    InvalidChannelMap,        // every slot empty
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

[[nodiscard]] std::expected<RequestFlow, FlowControlParseError> parse_request_flow(
    std::span<const std::uint8_t> packet);

// Header (11 02, 10 + body length, transaction id, opcode, status) and body. Empty when the body is
// too long for the 16-bit length field.
[[nodiscard]] std::vector<std::uint8_t> flow_control_response(std::uint16_t transaction_id, std::uint16_t opcode,
                                                              std::uint16_t status,
                                                              std::span<const std::uint8_t> body);

// The text from `offset` up to the next NUL, invalid UTF-8 replaced, untrimmed, possibly empty.
// None when the offset is outside the packet or no NUL follows it.
[[nodiscard]] std::optional<std::string> read_nul_string(std::span<const std::uint8_t> packet, std::size_t offset);

}  // namespace bemlo_lib::device::flows_control
