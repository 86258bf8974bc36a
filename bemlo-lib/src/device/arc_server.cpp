/*
 * Builds the byte replies of an emulated device to ARC requests. arc_response checks the two
 * marker bytes, reads the sequence at 4 and the opcode at 6, and hands off to one builder per
 * opcode; unknown opcodes and malformed requests get no reply. Each builder uses Reply, which
 * writes a 10-byte header (marker, length, sequence, opcode, status), then a fixed body, then
 * NUL-terminated strings. Their offsets are patched back into the body as 16-bit pointers, and
 * finish stores the total length at 2. Page replies read a copy of the shared subscription table,
 * while add and remove change it under its lock.
 */
#include "bemlo_lib/device/arc_server.hpp"

#include "bemlo_lib/arc/protocol.hpp"
#include "bemlo_lib/log.hpp"
#include "bemlo_lib/wire.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace bemlo_lib::device::arc_server {

namespace {

using wire::u16_at;
using wire::u32_at;

namespace protocol = arc::protocol;
using state::DeviceConfig;
using state::DeviceMeta;
using state::DeviceState;

constexpr std::uint16_t opcode_device_name = 0x1002;
constexpr std::uint16_t opcode_device_info = 0x1003;
constexpr std::uint16_t opcode_device_settings = 0x1100;
constexpr std::uint16_t opcode_property_directory = 0x1102;

// Sent row by row by arc_property_directory_response after the count 31, which must match the
// number of rows here.
constexpr std::uint16_t property_directory[31][2] = {
    {0x8020, 0x0001}, {0x8021, 0x0003}, {0x0022, 0x0003}, {0x0023, 0x0003}, {0x0024, 0x0001}, {0x8060, 0x0003},
    {0x0062, 0x0003}, {0x0063, 0x0001}, {0x0201, 0x0003}, {0x8204, 0x0003}, {0x8205, 0x0003}, {0x020A, 0x0001},
    {0x020B, 0x0001}, {0x0210, 0x0003}, {0x0211, 0x0003}, {0x0212, 0x0003}, {0x0213, 0x0001}, {0x0214, 0x0001},
    {0x0222, 0x0003}, {0x8301, 0x0003}, {0x8306, 0x0001}, {0x8302, 0x0001}, {0x8321, 0x0001}, {0x0310, 0x0001},
    {0x0311, 0x0001}, {0x0312, 0x0001}, {0x0303, 0x0003}, {0x83F0, 0x0001}, {0x0601, 0x0001}, {0x0309, 0x0001},
    {0x0209, 0x0001},
};

// A reply under construction: the header now, the length when it is finished.
class Reply {
public:
    Reply(std::uint16_t sequence, std::uint16_t opcode, std::uint16_t status) {
        // The two zero bytes at 2 hold the length until finish(); the body begins at offset 10.
        bytes_ = {protocol::marker[0], protocol::marker[1], 0, 0};
        put_u16(sequence);
        put_u16(opcode);
        put_u16(status);
    }
    void put_u16(std::uint16_t value) { wire::put_u16(bytes_, value); }
    void put_u32(std::uint32_t value) { wire::put_u32(bytes_, value); }
    void put_span(std::span<const std::uint8_t> bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
    void put_zeros(std::size_t count) { bytes_.resize(bytes_.size() + count, 0); }
    void put_bytes(std::initializer_list<std::uint8_t> bytes) { bytes_.insert(bytes_.end(), bytes); }
    // Appends `text` and a NUL; returns where it starts. Offsets past 16 bits are caught by finish().
    std::size_t put_name(std::string_view text) {
        const std::size_t at = bytes_.size();
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        bytes_.push_back(0);
        return at;
    }
    void set_pointer(std::size_t offset, std::size_t target) {
        // Truncates to 16 bits; finish() drops any reply long enough for that to lose bits.
        wire::set_u16(bytes_, offset, static_cast<std::uint16_t>(target));
    }
    std::size_t size() const { return bytes_.size(); }

    // Every offset written lies below the total length, so a length that fits 16 bits means every
    // pointer does too.
    std::optional<Bytes> finish() && {
        // Oversized replies are logged and dropped; the builders that dereference the result have
        // fixed sizes far below this limit.
        if (bytes_.size() > 0xFFFF) {
            log::logger("bemlo_lib::device::arc_server")
                ->warn("ARC reply of {} bytes does not fit 16-bit offsets: not sent", bytes_.size());
            return std::nullopt;
        }
        // The length counts the whole reply, header included.
        wire::set_u16(bytes_, 2, static_cast<std::uint16_t>(bytes_.size()));
        return std::move(bytes_);
    }

private:
    Bytes bytes_;
};

// First channel of a page request: the u16 at offset 12 when the request carries it and it is not 0.
std::uint16_t first_channel_of(std::span<const std::uint8_t> request) {
    // Short requests and a first channel of 0 both start the page at channel 1.
    if (request.size() >= 14) {
        if (const auto first = u16_at(request, 12); first != 0) return first;
    }
    return 1;
}

// Channels first .. min(first + page - 1, count); empty when first is past the count.
std::vector<std::uint16_t> page_channels(std::uint16_t first, std::uint32_t per_page, std::uint16_t count) {
    std::vector<std::uint16_t> channels;
    // Computed in 32 bits so first + per_page cannot wrap: first 17 with 16 per page and 20
    // channels gives 17 to 20, and first 21 gives an empty list. The counter is 32-bit too, so a
    // last channel of 65535 still ends the loop.
    const std::uint32_t last = std::min<std::uint32_t>(first + per_page - 1, count);
    for (std::uint32_t n = first; n <= last; ++n) channels.push_back(static_cast<std::uint16_t>(n));
    return channels;
}

}  // namespace

std::string device_identifier(const DeviceMeta& meta) {
    std::string id;
    for (const char c : meta.model)
        id.push_back(c == ' ' ? '-' : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    id.push_back('-');
    for (const std::uint8_t b : meta.mac) id += fmt::format("{:02x}", b);
    return id;
}

Bytes arc_success_response(std::uint16_t sequence, std::uint16_t opcode, std::span<const std::uint8_t> body) {
    Reply reply(sequence, opcode, status_success);
    reply.put_span(body);
    // A body that pushes the reply past 16 bits yields an empty byte vector instead of a reply.
    return std::move(reply).finish().value_or(Bytes{});
}

Bytes arc_error_response(std::uint16_t sequence) {
    // Always carries the add-subscription opcode, a rejected status and no body.
    return *Reply(sequence, protocol::opcode_add_subscription, status_rejected).finish();
}

Bytes arc_channel_count_response(std::uint16_t sequence, const DeviceConfig& config) {
    Reply reply(sequence, protocol::opcode_channel_count, status_success);
    // 36 bytes in all: header, 2 zeros, TX count at 12, RX count at 14, then 20 zeros.
    reply.put_zeros(2);
    reply.put_u16(config.tx_channels);
    reply.put_u16(config.rx_channels);
    reply.put_zeros(20);  // reads as "access lock off"
    return *std::move(reply).finish();
}

std::optional<Bytes> arc_device_name_response(std::uint16_t sequence, const DeviceMeta& meta) {
    Reply reply(sequence, opcode_device_name, status_success);
    // The name's length is not checked here, so a very long name makes finish() return none.
    reply.put_name(meta.name);
    return std::move(reply).finish();
}

std::optional<Bytes> arc_device_info_response(std::uint16_t sequence, const DeviceMeta& meta) {
    Reply reply(sequence, opcode_device_info, status_success);
    // Fixed body from 10: six zeros, model pointer at 16, version pointer at 18, two bytes at 20,
    // name, identifier and name pointers at 22, 24 and 26, then twelve zeros and four bytes ending
    // at 43, so the model string starts at 44 as its pointer says.
    reply.put_zeros(6);
    reply.put_u16(44);  // the model
    reply.put_zeros(2);  // the version, set below
    reply.put_bytes({0x05, 0x00});
    reply.put_zeros(6);  // device name, identifier, device name again
    reply.put_zeros(12);
    reply.put_bytes({0x27, 0x29, 0x00, 0x00});
    reply.put_name(meta.model);
    reply.set_pointer(18, reply.put_name("1.0.0"));
    // One copy of the name serves both pointers, at 22 and at 26.
    const std::size_t name_at = reply.put_name(meta.name);
    reply.set_pointer(22, name_at);
    reply.set_pointer(24, reply.put_name(device_identifier(meta)));
    reply.set_pointer(26, name_at);
    return std::move(reply).finish();
}

Bytes arc_device_settings_response(std::uint16_t sequence, const DeviceMeta& meta) {
    Reply reply(sequence, opcode_device_settings, status_success);
    // Two entries of (property id, value pointer): 0x8020 at 20 and 0x8204 at 24.
    reply.put_bytes({0x02, 0x02, 0x80, 0x20, 0x00, 0x14, 0x82, 0x04, 0x00, 0x18});
    // The header and the ten bytes above end at 19, so the two u32 values land at 20 and 24 as the
    // pointers say.
    reply.put_u32(meta.sample_rate);
    reply.put_u32(meta.latency_ns);
    return *std::move(reply).finish();
}

Bytes arc_property_directory_response(std::uint16_t sequence) {
    Reply reply(sequence, opcode_property_directory, status_success);
    // 136 bytes in all: the count at 10, then 31 four-byte pairs from 12.
    reply.put_u16(31);
    for (const auto& [id, flags] : property_directory) {
        reply.put_u16(id);
        reply.put_u16(flags);
    }
    return *std::move(reply).finish();
}

std::optional<Bytes> arc_tx_channels_response(std::uint16_t sequence, std::uint16_t first_channel,
                                              const DeviceConfig& config) {
    const auto channels = page_channels(first_channel, protocol::tx_channels_per_page, config.tx_channels);
    Reply reply(sequence, protocol::opcode_tx_channels, status_success);
    // Records start at 12 and are 8 bytes each: channel at +0, zeros, 0x0001 at +4, name pointer
    // at +6. Record k's pointer is therefore at 12 + 8k + 6, e.g. 26 for the second.
    reply.put_zeros(2);
    for (const auto n : channels) {
        reply.put_u16(n);
        reply.put_zeros(2);
        reply.put_u16(0x0001);
        reply.put_zeros(2);  // the name pointer, set below
    }
    for (std::size_t k = 0; k < channels.size(); ++k)
        reply.set_pointer(12 + 8 * k + 6, reply.put_name(config.tx_channel_name(channels[k])));
    return std::move(reply).finish();
}

std::optional<Bytes> arc_tx_friendly_names_response(std::uint16_t sequence, std::uint16_t first_channel,
                                                    const DeviceConfig& config) {
    const auto channels = page_channels(first_channel, protocol::tx_channels_per_page, config.tx_channels);
    Reply reply(sequence, protocol::opcode_tx_friendly_names, status_success);
    // Four zero bytes, then 6-byte records from 14 whose last two bytes only separate records: the
    // names start right after the last record's pointer, at 12 + 6 x count. A page with no channels
    // has two zero bytes only (12 bytes in all).
    reply.put_zeros(channels.empty() ? 2 : 4);
    // For example, two channels put records at 14 and 20, pointers at 16 and 22, and the names
    // from 24, which is 12 + 6 x 2.
    for (std::size_t k = 0; k < channels.size(); ++k) {
        reply.put_u16(channels[k]);
        reply.put_zeros(2);
        if (k + 1 < channels.size()) reply.put_zeros(2);
    }
    for (std::size_t k = 0; k < channels.size(); ++k)
        reply.set_pointer(14 + 6 * k + 2, reply.put_name(config.tx_channel_name(channels[k])));
    return std::move(reply).finish();
}

std::optional<Bytes> arc_rx_channels_response(std::uint16_t sequence, std::uint16_t first_channel,
                                              const DeviceState& state) {
    const auto channels = page_channels(first_channel, protocol::rx_channels_per_page, state.config.rx_channels);
    // Working from the copy means a concurrent add or remove cannot change the table while
    // pointers are patched; the reply shows the table as it was at this moment.
    const auto subscriptions = state.subscriptions->copy();  // the lock is not held while building
    Reply reply(sequence, protocol::opcode_rx_channels, status_success);
    reply.put_zeros(2);
    for (const auto n : channels) {
        reply.put_u16(n);
        // Records start at 12 and are 20 bytes each: channel at +0, zeros, pointers at +6 (TX
        // channel), +8 (TX device) and +10 (RX name), two u16 values at +12 and +14 that are
        // nonzero only for subscribed channels, then four zeros.
        reply.put_zeros(10);  // zeros, then three pointers set below
        const bool subscribed = subscriptions.contains(n);
        reply.put_u16(subscribed ? 0x0101 : 0);
        reply.put_u16(subscribed ? 0x0009 : 0);
        reply.put_zeros(4);
    }
    for (std::size_t k = 0; k < channels.size(); ++k) {
        const std::size_t record = 12 + 20 * k;
        reply.set_pointer(record + 10, reply.put_name(state.config.rx_channel_name(channels[k])));
        // Unsubscribed channels keep zero in the TX channel and TX device pointers.
        if (const auto it = subscriptions.find(channels[k]); it != subscriptions.end()) {
            reply.set_pointer(record + 6, reply.put_name(it->second.tx_channel));
            reply.set_pointer(record + 8, reply.put_name(it->second.tx_device));
        }
    }
    return std::move(reply).finish();
}

std::optional<Bytes> arc_add_subscription_response(std::span<const std::uint8_t> request, const DeviceState& state) {
    // A request too short to name a channel gets no reply at all, not a rejection.
    if (request.size() < 14) return std::nullopt;
    const std::uint16_t sequence = u16_at(request, 4);
    // The RX channel is the single byte at 13, so it ranges from 0 to 255; 0 or a channel above
    // rx_channels gets a rejection.
    const std::uint16_t rx_channel = request[13];
    if (rx_channel == 0 || rx_channel > state.config.rx_channels) return arc_error_response(sequence);
    // The range check comes before the pointer fields are required, so a 14-byte request for a bad
    // channel still gets a rejection.
    if (request.size() < 18) return std::nullopt;
    // The u16 values at 14 and 16 are offsets into the request; if either string cannot be read,
    // nothing is stored and no reply is sent.
    auto tx_channel = protocol::string_at_pointer(request, u16_at(request, 14));
    auto tx_device = protocol::string_at_pointer(request, u16_at(request, 16));
    if (!tx_channel || !tx_device) return std::nullopt;
    log::logger("bemlo_lib::device::arc_server")
        ->info("ARC RX subscription added rx_channel={} tx_device=\"{}\" tx_channel=\"{}\"", rx_channel, *tx_device,
               *tx_channel);
    // insert_or_assign replaces any earlier subscription on the same RX channel.
    state.subscriptions->lock()->insert_or_assign(rx_channel,
                                                  state::Subscription{std::move(*tx_channel), std::move(*tx_device)});
    return *Reply(sequence, protocol::opcode_add_subscription, status_success).finish();
}

std::optional<Bytes> arc_remove_subscription_response(std::span<const std::uint8_t> request, const DeviceState& state) {
    if (request.size() < 12) return std::nullopt;
    const std::uint16_t sequence = u16_at(request, 4);
    // A count of zero is rejected; otherwise the entries are u32 values from 12, four bytes each.
    const std::uint32_t count = u32_at(request, 8);
    if (count == 0) return *Reply(sequence, protocol::opcode_remove_subscriptions, status_rejected).finish();
    std::vector<std::uint16_t> removed;
    {
        // The lock is held for the whole loop and released before logging.
        auto table = state.subscriptions->lock();
        for (std::uint64_t i = 0; i < count; ++i) {
            // A count beyond the entries present: what was removed stays removed, and nobody is told.
            if (request.size() < 16 + 4 * i) return std::nullopt;
            const std::uint32_t entry = u32_at(request, 12 + 4 * i);
            // Entries with any high 16 bits set are skipped and channels without a subscription
            // are ignored, both still ending in success: 0x00010003 is skipped, while 0x00000003
            // removes channel 3.
            if (entry >> 16 != 0) continue;
            const auto channel = static_cast<std::uint16_t>(entry);
            if (table->erase(channel) != 0) removed.push_back(channel);
        }
    }
    if (!removed.empty())
        log::logger("bemlo_lib::device::arc_server")
            ->info("ARC RX subscriptions removed rx_channels=[{}]", fmt::join(removed, ", "));
    return *Reply(sequence, protocol::opcode_remove_subscriptions, status_success).finish();
}

std::optional<Bytes> arc_response(std::span<const std::uint8_t> request, const DeviceState& state) {
    if (request.size() < 8 || request[0] != protocol::marker[0] || request[1] != protocol::marker[1])
        return std::nullopt;
    // Only the first 8 bytes are checked here; each builder checks the further fields it reads.
    const std::uint16_t sequence = u16_at(request, 4);
    switch (u16_at(request, 6)) {
        case protocol::opcode_channel_count: return arc_channel_count_response(sequence, state.config);
        case opcode_device_name: return arc_device_name_response(sequence, state.meta);
        case opcode_device_info: return arc_device_info_response(sequence, state.meta);
        case opcode_device_settings: return arc_device_settings_response(sequence, state.meta);
        case opcode_property_directory: return arc_property_directory_response(sequence);
        case protocol::opcode_tx_channels:
            return arc_tx_channels_response(sequence, first_channel_of(request), state.config);
        case protocol::opcode_tx_friendly_names:
            return arc_tx_friendly_names_response(sequence, first_channel_of(request), state.config);
        case protocol::opcode_rx_channels: return arc_rx_channels_response(sequence, first_channel_of(request), state);
        case protocol::opcode_add_subscription: return arc_add_subscription_response(request, state);
        case protocol::opcode_remove_subscriptions: return arc_remove_subscription_response(request, state);
        // Unknown opcodes get no reply.
        default: return std::nullopt;
    }
}

}  // namespace bemlo_lib::device::arc_server
