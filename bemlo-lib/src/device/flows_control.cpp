/*
 * Encodes and decodes flow-control packets that share a 10-byte header: a two-byte marker, then
 * 16-bit length, transaction id, opcode and status at offsets 2, 4, 6 and 8. build_request_flow
 * writes a flow request whose internal offsets parse_request_flow reads back. The request parsers
 * go through parse_request_header, which turns away replies and other opcodes, while parse_reply
 * takes any opcode and status. flow_control_response puts an arbitrary body behind the same
 * header. Strings inside a packet are NUL-terminated, found by 16-bit offsets from the packet
 * start, and read with read_nul_string.
 */
#include "bemlo_lib/device/flows_control.hpp"

#include "bemlo_lib/text.hpp"
#include "bemlo_lib/wire.hpp"

#include <algorithm>

namespace bemlo_lib::device::flows_control {

namespace {

using wire::u16_at;
using wire::u32_at;
using wire::put_u16;
using wire::put_u32;
using wire::set_u16;

using Bytes = std::vector<std::uint8_t>;

// The header of a request with `opcode`: a status other than 0 is a reply, not a request.
std::expected<Header, FlowControlParseError> parse_request_header(std::span<const std::uint8_t> packet,
                                                                  std::uint16_t opcode) {
    // A header that fails to parse passes its InvalidHeader through unchanged; only a well-formed
    // header with the wrong opcode or a nonzero status becomes UnsupportedOpcode.
    auto header = parse_header(packet);
    if (header && (header->opcode != opcode || header->status != 0))
        return std::unexpected(FlowControlParseError::UnsupportedOpcode);
    return header;
}

// The 6-byte flow handle at `offset`; the caller has checked that it lies inside the packet.
FlowHandle handle_at(std::span<const std::uint8_t> packet, std::size_t offset) {
    FlowHandle handle{};
    std::ranges::copy(packet.subspan(offset, handle.size()), handle.begin());
    return handle;
}

}  // namespace

const char* to_string(FlowControlParseError error) {
    switch (error) {
        case FlowControlParseError::InvalidHeader: return "InvalidHeader";
        case FlowControlParseError::UnsupportedOpcode: return "UnsupportedOpcode";
        case FlowControlParseError::PayloadTooShort: return "PayloadTooShort";
        case FlowControlParseError::InvalidChannelMap: return "InvalidChannelMap";
        case FlowControlParseError::MissingRemoteDescriptor: return "MissingRemoteDescriptor";
    }
    // Reached only for a value outside the enumerators, which falls back to the first name.
    return "InvalidHeader";
}

Bytes build_request_flow(std::uint16_t transaction_id, std::string_view receiver, std::string_view rx_flow,
                         std::uint32_t sample_rate, std::uint32_t bit_depth, std::uint16_t fpp,
                         const asio::ip::udp::endpoint& reply_to, std::span<const std::uint16_t> slots) {
    // Only an IPv4 reply address fits the 8-byte endpoint descriptor at the end; any other gives
    // an empty vector, as does a packet that would be too long.
    if (!reply_to.address().is_v4()) return {};
    static constexpr std::uint16_t empty_slot[] = {0};
    // An empty map is sent as one slot of 0, so m is at least 1; slots are written as given, and
    // the parsers read 0 as unmapped and n as channel n - 1.
    if (slots.empty()) slots = empty_slot;
    const std::size_t m = slots.size();
    // p is where the strings start: 26 fixed bytes, 2 per slot, then 22 more bytes before the
    // receiver name.
    const std::size_t p = 48 + 2 * m;
    std::size_t text_bytes = receiver.size() + 1 + rx_flow.size() + 1;
    // Padding makes a, the descriptor offset, a multiple of 8. Example: m = 2 gives p = 52;
    // receiver "abc" and rx_flow "in" take 4 + 3 = 7 bytes, 59 % 8 = 3, so 5 zero bytes are added,
    // a = 64 and the packet is 72 bytes.
    text_bytes += (8 - (p + text_bytes) % 8) % 8;
    const std::size_t a = p + text_bytes;
    if (a + 8 > 0xFFFF) return {};  // an offset or the length would wrap

    Bytes out;
    out.reserve(a + 8);
    // The two zero bytes are the length field, set at the end once the size is known.
    out.insert(out.end(), {marker[0], marker[1], 0, 0});
    put_u16(out, transaction_id);
    put_u16(out, opcode_request_flow);
    put_u16(out, 0);
    // Offset of the receiver string, which parse_request_flow reads from offset 10.
    put_u16(out, static_cast<std::uint16_t>(p));
    put_u32(out, sample_rate);
    put_u32(out, bit_depth);
    put_u16(out, 0x0001);
    put_u16(out, static_cast<std::uint16_t>(m));
    // Offset of the reply-to descriptor, read back from offset 24.
    put_u16(out, static_cast<std::uint16_t>(a));
    for (const std::uint16_t slot : slots) put_u16(out, slot);
    // Points at the four bytes written next: the slots end at 26 + 2m and this field takes 2 more,
    // giving 28 + 2m.
    put_u16(out, static_cast<std::uint16_t>(2 * m + 28));
    out.insert(out.end(), {0x0A, 0x00, 0x00, 0x02});
    put_u16(out, fpp);
    // Offset of rx_flow, just past the receiver's NUL; the parser finds this field at 34 + 2m.
    put_u16(out, static_cast<std::uint16_t>(p + receiver.size() + 1));
    // Twelve zero bytes bring the size to exactly p, so the receiver lands at the offset written
    // at 10.
    out.resize(out.size() + 12, 0);
    out.insert(out.end(), receiver.begin(), receiver.end());
    out.push_back(0);
    out.insert(out.end(), rx_flow.begin(), rx_flow.end());
    out.push_back(0);
    // Zero-fills up to a; text_bytes was sized so that this never shrinks the vector.
    out.resize(a, 0);
    out.insert(out.end(), {0x08, 0x02});
    put_u16(out, reply_to.port());
    const auto octets = reply_to.address().to_v4().to_bytes();
    out.insert(out.end(), octets.begin(), octets.end());
    // a + 8 <= 0xFFFF was checked above, so the total fits the 16-bit length field.
    set_u16(out, 2, static_cast<std::uint16_t>(out.size()));
    return out;
}

std::expected<Header, FlowControlParseError> parse_header(std::span<const std::uint8_t> packet) {
    // Ten bytes are the whole header; nothing after it is looked at here.
    if (packet.size() < 10 || packet[0] != marker[0] || packet[1] != marker[1])
        return std::unexpected(FlowControlParseError::InvalidHeader);
    return Header{.length = u16_at(packet, 2),
                  .transaction_id = u16_at(packet, 4),
                  .opcode = u16_at(packet, 6),
                  .status = u16_at(packet, 8)};
}

std::expected<RequestFlow, FlowControlParseError> parse_request_flow(std::span<const std::uint8_t> packet) {
    using enum FlowControlParseError;
    if (const auto header = parse_request_header(packet, opcode_request_flow); !header)
        return std::unexpected(header.error());
    // 27 bytes cover the slot count at 22 and the descriptor offset at 24.
    if (packet.size() < 27) return std::unexpected(PayloadTooShort);
    const std::size_t m = u16_at(packet, 22);
    // Slots start at 26; 36 + 2m also covers the fpp at 32 + 2m and the rx_flow offset at 34 + 2m.
    if (packet.size() < 36 + 2 * m) return std::unexpected(PayloadTooShort);
    const std::size_t a = u16_at(packet, 24);
    // The descriptor's two leading bytes at a are skipped; the port is read at a + 2 and the IPv4
    // octets at a + 4 to a + 7.
    if (packet.size() < a + 8) return std::unexpected(MissingRemoteDescriptor);
    auto receiver = read_nul_string(packet, u16_at(packet, 10));
    auto rx_flow = read_nul_string(packet, u16_at(packet, 34 + 2 * m));
    // A string offset past the end, or one with no NUL after it, is reported as PayloadTooShort.
    if (!receiver || !rx_flow) return std::unexpected(PayloadTooShort);

    RequestFlow request;
    request.channels.reserve(m);
    for (std::size_t i = 0; i < m; ++i) {
        const std::uint16_t slot = u16_at(packet, 26 + 2 * i);
        request.channels.push_back(slot == 0 ? std::nullopt : std::optional<std::uint16_t>(slot - 1));
    }
    // A map whose every slot is 0, such as the one-slot map built from an empty slot list, routes
    // nothing and is rejected.
    if (std::ranges::none_of(request.channels, [](const auto& c) { return c.has_value(); }))
        return std::unexpected(InvalidChannelMap);
    request.receiver = std::move(*receiver);
    request.rx_flow = std::move(*rx_flow);
    const asio::ip::address_v4::bytes_type octets{packet[a + 4], packet[a + 5], packet[a + 6], packet[a + 7]};
    request.destination = asio::ip::udp::endpoint(asio::ip::address_v4(octets), u16_at(packet, a + 2));
    request.sample_rate = u32_at(packet, 12);
    request.bit_depth = u32_at(packet, 16);
    request.fpp = u16_at(packet, 32 + 2 * m);
    return request;
}

std::expected<StopFlow, FlowControlParseError> parse_stop_flow(std::span<const std::uint8_t> packet) {
    if (const auto header = parse_request_header(packet, opcode_stop_flow); !header)
        return std::unexpected(header.error());
    // The 6-byte handle at 10 needs 16 bytes; anything after it is ignored.
    if (packet.size() < 16) return std::unexpected(FlowControlParseError::PayloadTooShort);
    return StopFlow{.handle = handle_at(packet, 10)};
}

std::expected<UpdateFlow, FlowControlParseError> parse_update_flow(std::span<const std::uint8_t> packet) {
    using enum FlowControlParseError;
    if (const auto header = parse_request_header(packet, opcode_update_flow); !header)
        return std::unexpected(header.error());
    if (packet.size() < 18) return std::unexpected(PayloadTooShort);
    const std::size_t n = u16_at(packet, 16);
    // An update may leave every slot unmapped; only a zero slot count is rejected.
    if (n == 0) return std::unexpected(InvalidChannelMap);
    if (packet.size() - 10 < 2 * n + 8) return std::unexpected(PayloadTooShort);  // the slots end at 18 + 2n

    UpdateFlow update{.handle = handle_at(packet, 10), .channels = {}};
    update.channels.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t slot = u16_at(packet, 18 + 2 * i);
        update.channels.push_back(slot == 0 ? std::nullopt : std::optional<std::uint16_t>(slot - 1));
    }
    return update;
}

std::expected<Reply, FlowControlParseError> parse_reply(std::span<const std::uint8_t> packet) {
    const auto header = parse_header(packet);
    if (!header) return std::unexpected(header.error());
    Reply reply{.transaction_id = header->transaction_id,
                .opcode = header->opcode,
                .status = header->status,
                .handle = std::nullopt};
    // Only a done reply to a flow request carries the handle; any other reply, or one under 16
    // bytes, leaves handle empty without an error.
    if (header->opcode == opcode_request_flow && header->status == status_done && packet.size() >= 16)
        reply.handle = handle_at(packet, 10);
    return reply;
}

Bytes flow_control_response(std::uint16_t transaction_id, std::uint16_t opcode, std::uint16_t status,
                            std::span<const std::uint8_t> body) {
    // The length field counts the 10-byte header, so the body may be at most 0xFFFF - 10 bytes; a
    // larger one gives an empty vector.
    if (body.size() > 0xFFFF - 10) return {};
    Bytes out;
    out.reserve(10 + body.size());
    out.insert(out.end(), {marker[0], marker[1]});
    put_u16(out, static_cast<std::uint16_t>(10 + body.size()));
    put_u16(out, transaction_id);
    put_u16(out, opcode);
    put_u16(out, status);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::optional<std::string> read_nul_string(std::span<const std::uint8_t> packet, std::size_t offset) {
    // Gives nullopt for an offset at or past the end, or when no NUL follows it; an offset that
    // points at a NUL gives an empty string.
    if (offset >= packet.size()) return std::nullopt;
    const auto rest = packet.subspan(offset);
    const auto nul = std::ranges::find(rest, std::uint8_t{0});
    if (nul == rest.end()) return std::nullopt;
    // Only the bytes before the NUL are converted, through text::utf8_lossy.
    return text::utf8_lossy(rest.first(static_cast<std::size_t>(nul - rest.begin())));
}

}  // namespace bemlo_lib::device::flows_control
