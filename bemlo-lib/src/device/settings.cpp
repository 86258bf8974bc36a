/*
 * Answers settings queries whose packets start with 0xFF 0xFF and carry an 8-byte marker.
 * settings_response picks a reply block by the query byte, and build_settings_info puts that block
 * behind a 32-byte header. Both blocks are fixed-size zero-filled buffers into which the device's
 * name, manufacturer and model are copied as fixed-width text.
 */
#include "bemlo_lib/device/settings.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace bemlo_lib::device::settings {

namespace {

// Matched anywhere from offset 4 in a request and written at offset 16 of each reply.
constexpr std::string_view marker = "Audinate";

// Copies at most `limit` raw bytes of `text` to `block` at `offset` (a multi-byte character may be
// cut: the peer reads fixed-width fields); the rest of the field stays zero.
void put_text(std::vector<std::uint8_t>& block, std::size_t offset, std::string_view text, std::size_t limit) {
    const std::size_t n = std::min(text.size(), limit);
    std::memcpy(block.data() + offset, text.data(), n);
}

std::vector<std::uint8_t> identity_block(const state::DeviceMeta& meta) {
    // Every byte not set below stays zero; the name appears twice, cut to 8 bytes at 12 and to 16
    // bytes at 56.
    std::vector<std::uint8_t> block(200, 0);
    const std::uint8_t head[] = {0x04, 0x01, 0x00, 0x06, 0x04, 0x01, 0x00, 0x03};
    std::memcpy(block.data(), head, sizeof head);
    put_text(block, 12, meta.name, 8);
    block[22] = 0x10;  // 00 00 10 00 at 20
    block[35] = 0x02;
    block[39] = 0x01;
    block[40] = 0x01;  // 01 00 00 00 at 40
    put_text(block, 56, meta.name, 16);
    block[187] = 0x1F;
    return block;
}

std::vector<std::uint8_t> maker_block(const state::DeviceMeta& meta) {
    // Manufacturer goes at 0 (8 bytes) and 44 (16 bytes), name at 8 (8 bytes), model at 172 (16
    // bytes); the rest stays zero.
    std::vector<std::uint8_t> block(336, 0);
    put_text(block, 0, meta.manufacturer, 8);
    put_text(block, 8, meta.name, 8);
    block[29] = 0x01;  // 00 01 00 00 at 28
    put_text(block, 44, meta.manufacturer, 16);
    put_text(block, 172, meta.model, 16);
    return block;
}

}  // namespace

std::vector<std::uint8_t> build_settings_info(std::uint16_t sequence, std::uint32_t device_ipv4, std::uint8_t kind,
                                              std::span<const std::uint8_t> block) {
    const std::size_t length = 32 + block.size();
    std::vector<std::uint8_t> out(32, 0);
    out[0] = out[1] = 0xFF;
    // Length and sequence are written high byte first; the length includes the 32-byte header, so
    // a 200-byte block gives 232, or 0x00E8.
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    out[4] = static_cast<std::uint8_t>(sequence >> 8);
    out[5] = static_cast<std::uint8_t>(sequence);
    std::memcpy(out.data() + 10, &device_ipv4, 4);  // already in network order in memory
    // The marker fills 16 to 23, so the bytes a request carries at marker + 8 and marker + 11 sit
    // at 24 and 27 here.
    std::memcpy(out.data() + 16, marker.data(), marker.size());
    out[24] = 0x07;
    out[25] = 0x2A;
    out[27] = kind;
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

std::optional<std::vector<std::uint8_t>> settings_response(std::span<const std::uint8_t> request,
                                                           const state::DeviceMeta& meta, std::uint32_t device_ipv4,
                                                           std::uint16_t sequence) {
    if (request.size() < 12 || request[0] != 0xFF || request[1] != 0xFF) return std::nullopt;
    const std::string_view bytes(reinterpret_cast<const char*>(request.data()), request.size());
    // The first match from offset 4 onwards is used, so the marker need not sit at a fixed offset.
    const std::size_t m = bytes.find(marker, 4);
    if (m == std::string_view::npos) return std::nullopt;
    // m + 11 < size ensures the query byte exists; byte m + 9 may hold anything.
    if (m + 11 >= request.size() || request[m + 8] != 0x07 || request[m + 10] != 0x00) return std::nullopt;
    // The reply kind is the query byte minus one: 0x61 is answered with 0x60 and the identity
    // block, 0xC1 with 0xC0 and the maker block, and any other query gets no reply.
    switch (request[m + 11]) {
        case 0x61: return build_settings_info(sequence, device_ipv4, 0x60, identity_block(meta));
        case 0xC1: return build_settings_info(sequence, device_ipv4, 0xC0, maker_block(meta));
        default: return std::nullopt;
    }
}

}  // namespace bemlo_lib::device::settings
