/*
 * Builds request packets and parses reply pages for the device's control protocol. Every request
 * goes through build_control_packet: marker, total length, sequence, opcode, then the body.
 * Replies refer to text by 16-bit offsets from the start of the packet, and string_at_pointer
 * resolves them. The page parsers stop at the first record that is truncated, zero or out of
 * order, so callers can spot a final, short page by its record count.
 */
#include "bemlo_lib/arc/protocol.hpp"

#include "bemlo_lib/text.hpp"
#include "bemlo_lib/wire.hpp"

#include <algorithm>

namespace bemlo_lib::arc::protocol {

namespace {

using wire::u16_at;
using wire::put_u16;
using wire::put_u32;

using Bytes = std::vector<std::uint8_t>;

// Appends the raw bytes with no terminator. Each caller pushes its own NUL afterwards.
void put_text(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// The page's first channel number goes at body offset 4, between fixed bytes.
Bytes page_body(std::uint16_t first_channel) {
    Bytes body = {0x00, 0x00, 0x00, 0x01};
    put_u16(body, first_channel);
    put_u16(body, 0);
    return body;
}

}  // namespace

// The length field counts header plus body and is narrowed to 16 bits, so callers must keep the
// total within 0xFFFF. For subscriptions, the client checks this with subscription_names_fit.
Bytes build_control_packet(std::uint16_t opcode, std::span<const std::uint8_t> body, std::uint16_t sequence) {
    Bytes packet{marker[0], marker[1]};
    packet.reserve(request_header_bytes + body.size());
    put_u16(packet, static_cast<std::uint16_t>(body.size() + request_header_bytes));
    put_u16(packet, sequence);
    put_u16(packet, opcode);
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

// A pointer of 0, or one at or past the end, means no string. The text runs to the first NUL or to
// the end of the packet, is decoded lossily as UTF-8, and is trimmed. An empty result also means
// no string. For example, pointer 40 with "Mic 1 \0" there gives "Mic 1".
std::optional<std::string> string_at_pointer(std::span<const std::uint8_t> packet, std::uint16_t pointer) {
    if (pointer == 0 || pointer >= packet.size()) return std::nullopt;
    auto text = packet.subspan(pointer);
    text = text.first(std::find(text.begin(), text.end(), 0) - text.begin());
    const std::string decoded = text::utf8_lossy(text);
    const auto trimmed = text::trim(decoded);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

Bytes build_channel_count_request() {
    const std::uint8_t body[] = {0x00, 0x00};
    // The fixed sequence 0x0001 is the one query_channel_count waits for.
    return build_control_packet(opcode_channel_count, body, 0x0001);
}

Bytes build_device_name(std::optional<std::string_view> name) {
    // Without a name, the body is just these two zero bytes, which the client uses to reset the
    // name.
    Bytes body = {0x00, 0x00};
    if (name) {
        put_text(body, *name);
        body.push_back(0x00);
    }
    return build_control_packet(opcode_device_name, body, opcode_device_name);
}

Bytes build_tx_channels_page(std::uint16_t page) {
    return build_control_packet(opcode_tx_channels, page_body(tx_page_first_channel(page)),
                                tx_channels_sequence(page));
}

Bytes build_tx_friendly_names_page(std::uint16_t page) {
    return build_control_packet(opcode_tx_friendly_names, page_body(tx_page_first_channel(page)),
                                tx_friendly_names_sequence(page));
}

Bytes build_rx_channels_page(std::uint16_t page) {
    return build_control_packet(opcode_rx_channels, page_body(rx_page_first_channel(page)),
                                rx_channels_sequence(page));
}

Bytes channel_name_payload(bool transmit, std::uint16_t channel, std::optional<std::string_view> name) {
    // The name sits right after the fixed part, where the pointer says; without a name the pointer
    // still points there, at the end of the packet.
    Bytes body =
        transmit ? Bytes{0x00, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00} : Bytes{0x00, 0x00, 0x02, 0x01, 0x00};
    // Narrowed to one byte; the client keeps channels in 1 to 255.
    body.push_back(static_cast<std::uint8_t>(channel));
    put_u16(body, transmit ? 0x0018 : 0x0014);
    body.insert(body.end(), transmit ? 6 : 4, 0x00);
    if (name) {
        put_text(body, *name);
        body.push_back(0x00);
    }
    return body;
}

Bytes build_channel_name(bool transmit, std::uint16_t channel, std::optional<std::string_view> name,
                         std::uint16_t sequence) {
    return build_control_packet(transmit ? opcode_tx_channel_name : opcode_rx_channel_name,
                                channel_name_payload(transmit, channel, name), sequence);
}

Bytes build_add_subscription(std::uint16_t rx_channel, std::string_view tx_channel_name,
                             std::string_view tx_device_name) {
    // The first name follows the fixed part. The second name's pointer skips the first name and
    // its NUL. For example, with tx_channel_name "Ch1" the pointer is 52 + 1 + 3 = 56.
    constexpr std::uint16_t first_string = 52;
    Bytes body = {0x00, 0x00, 0x02, 0x01, 0x00, static_cast<std::uint8_t>(rx_channel)};
    put_u16(body, first_string);
    put_u16(body, static_cast<std::uint16_t>(first_string + 1 + tx_channel_name.size()));
    body.insert(body.end(), 34, 0x00);
    put_text(body, tx_channel_name);
    body.push_back(0x00);
    put_text(body, tx_device_name);
    body.push_back(0x00);
    return build_control_packet(opcode_add_subscription, body, opcode_add_subscription);
}

Bytes build_remove_subscriptions(std::uint16_t rx_channel) {
    Bytes body;
    // Two 32-bit words: the value 1, then the receive channel.
    put_u32(body, 1);
    put_u32(body, rx_channel);
    return build_control_packet(opcode_remove_subscriptions, body, opcode_remove_subscriptions);
}

std::optional<ChannelCounts> parse_channel_count_reply(std::span<const std::uint8_t> reply) {
    // 16 bytes are needed to read the two counts at offsets 13 and 15. Only replies of 36 bytes or
    // more say whether access is locked. Shorter ones leave it unknown as nullopt.
    if (reply.size() < 16) return std::nullopt;
    ChannelCounts counts{reply[13], reply[15], std::nullopt};
    if (reply.size() >= 36) counts.access_locked = reply[34] != 0 || reply[35] != 0;
    return counts;
}

std::vector<RxChannel> parse_rx_channels_page(std::span<const std::uint8_t> reply,
                                              std::uint16_t first_channel) {
    // Records are 20 bytes each from offset 12. Offsets 6, 8 and 10 inside a record hold pointers
    // to the transmit channel name, the transmit device name and the channel's own name.
    constexpr std::size_t start = 12, width = 20;
    std::vector<RxChannel> records;
    for (std::size_t k = 0; k < rx_channels_per_page; ++k) {
        const std::size_t at = start + k * width;
        if (at + width > reply.size()) break;
        const auto channel = u16_at(reply, at);
        // Channel numbers must run on exactly from first_channel. A zero or a gap ends the page
        // there, and everything read so far is kept.
        if (channel == 0 || channel != static_cast<std::uint16_t>(first_channel + k)) break;
        records.push_back(RxChannel{
            .channel = channel,
            .name = string_at_pointer(reply, u16_at(reply, at + 10)),
            .tx_channel_name = string_at_pointer(reply, u16_at(reply, at + 6)),
            .tx_device_name = string_at_pointer(reply, u16_at(reply, at + 8)),
            .rx_status = u16_at(reply, at + 12),
            .subscription_status = u16_at(reply, at + 14),
        });
    }
    return records;
}

std::vector<FriendlyName> parse_tx_friendly_names_page(std::span<const std::uint8_t> reply) {
    // Records are 6 bytes each from offset 14: a channel number, then a pointer to the name. A
    // record with channel 0, or with a name that is missing or blank, ends the list. Channel order
    // is not checked, because the client matches names by number.
    constexpr std::size_t start = 14, width = 6;
    std::vector<FriendlyName> names;
    for (std::size_t k = 0; k < tx_channels_per_page; ++k) {
        const std::size_t at = start + k * width;
        if (at + 4 > reply.size()) break;  // the last two bytes of a record are not read
        const auto channel = u16_at(reply, at);
        auto name = string_at_pointer(reply, u16_at(reply, at + 2));
        if (channel == 0 || !name) break;
        names.push_back(FriendlyName{channel, std::move(*name)});
    }
    return names;
}

std::vector<TxChannel> parse_tx_channels_page(std::span<const std::uint8_t> reply,
                                              std::uint16_t first_channel) {
    constexpr std::size_t start = 12, width = 8;
    std::vector<TxChannel> records;
    // Fewer than 20 bytes cannot hold the first 8-byte record at offset 12. A first record that is
    // not for first_channel gives an empty page.
    if (reply.size() < 20 || u16_at(reply, start) != first_channel) return records;
    // The 16-bit value at offset 4 of the first record must repeat in every record that follows.
    // The first record that differs ends the page.
    const auto shared = u16_at(reply, start + 4);
    for (std::size_t k = 0; k < tx_channels_per_page; ++k) {
        const std::size_t at = start + k * width;
        if (at + width > reply.size()) break;
        const auto channel = u16_at(reply, at);
        if (channel == 0 || channel != static_cast<std::uint16_t>(first_channel + k)) break;
        if (u16_at(reply, at + 4) != shared) break;
        records.push_back(TxChannel{channel, string_at_pointer(reply, u16_at(reply, at + 6)), std::nullopt});
    }
    return records;
}

}  // namespace bemlo_lib::arc::protocol
