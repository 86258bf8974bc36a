/*
 * Checks settings_response, which answers a settings query with a fixed-size reply built from the
 * device metadata, the address and a sequence number, or answers nothing. Queries are built by a
 * local helper, so each test varies just one byte or position. Kind 0x61 gets a 232-byte reply and
 * kind 0xC1 a 368-byte one. Text fields are cut or zero-padded to their width. Any request that
 * differs from the expected shape gets no reply.
 */
#include "bemlo_lib/device/settings.hpp"

#include "bemlo_lib/device/settings_restart.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <string_view>
#include <vector>

namespace bemlo_lib::device::settings {
namespace {

// Builds a request of marker_at + 14 bytes. The first two bytes are 0xFF, the marker text starts
// at marker_at, and it is followed by the version byte, 0x31, 0, the kind and two zeros. With the
// default marker_at of 16, the kind byte sits at 27 and the request is 30 bytes.
std::vector<std::uint8_t> query(std::uint8_t kind, std::size_t marker_at = 16, std::uint8_t version = 0x07) {
    std::vector<std::uint8_t> q(marker_at, 0);
    q[0] = q[1] = 0xFF;
    for (const char c : std::string_view("Audinate")) q.push_back(static_cast<std::uint8_t>(c));
    q.insert(q.end(), {version, 0x31, 0x00, kind, 0x00, 0x00});
    return q;
}

// Every name is longer than the reply fields, so the tests can see them being cut.
const state::DeviceMeta meta{"A Very Long Device Name", "Bemlo Stereo Zero Model", "bemlo audio works", 48000, 0, {}};
const std::uint32_t address = htonl(0xC0000201);  // 192.0.2.1 as held in memory

// Returns width raw bytes from offset as a string, keeping any zero bytes, so padding can be
// compared exactly.
std::string field(const std::vector<std::uint8_t>& reply, std::size_t offset, std::size_t width) {
    return std::string(reply.begin() + static_cast<long>(offset), reply.begin() + static_cast<long>(offset + width));
}

TEST(SettingsResponse, IdentityQueryGetsTheShortBlock) {
    const auto reply = settings_response(query(0x61), meta, address, 0x0102);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), 232u);
    // Bytes 4 and 5 hold the sequence number 0x0102 high byte first. Bytes 10 to 13 hold the
    // address in the order it was stored.
    const std::vector<std::uint8_t> head{0xFF, 0xFF, 0x00, 0xE8, 0x01, 0x02, 0, 0, 0, 0, 192, 0, 2, 1, 0, 0};
    EXPECT_EQ(std::vector<std::uint8_t>(reply->begin(), reply->begin() + 16), head);
    // The reply's marker is always at 16, whatever position it had in the request.
    EXPECT_EQ(field(*reply, 16, 8), "Audinate");
    EXPECT_EQ((*reply)[24], 0x07);
    EXPECT_EQ((*reply)[25], 0x2A);
    EXPECT_EQ((*reply)[27], 0x60);
    const std::size_t block = 32;
    EXPECT_EQ(field(*reply, block + 0, 8), std::string("\x04\x01\x00\x06\x04\x01\x00\x03", 8));
    EXPECT_EQ(field(*reply, block + 12, 8), "A Very L");  // cut to 8 bytes
    EXPECT_EQ(field(*reply, block + 20, 4), std::string("\x00\x00\x10\x00", 4));
    EXPECT_EQ((*reply)[block + 35], 0x02);
    EXPECT_EQ((*reply)[block + 39], 0x01);
    EXPECT_EQ(field(*reply, block + 40, 4), std::string("\x01\x00\x00\x00", 4));
    EXPECT_EQ(field(*reply, block + 56, 16), "A Very Long Devi");  // cut to 16 bytes
    EXPECT_EQ((*reply)[block + 187], 0x1F);
    // Everything not listed is zero.
    std::size_t nonzero = 0;
    for (std::size_t i = block; i < reply->size(); ++i) nonzero += (*reply)[i] != 0;
    // 35 nonzero bytes: 6 of the 8 leading block bytes, 8 name bytes (spaces count), one byte each
    // at 20, 35, 39 and 40, 16 name bytes, and the byte at 187.
    EXPECT_EQ(nonzero, 6u + 8 + 1 + 1 + 1 + 1 + 16 + 1);
}

TEST(SettingsResponse, MakerQueryGetsTheLongBlock) {
    const auto reply = settings_response(query(0xC1, 6), meta, address, 7);  // marker at 6: answered the same
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), 368u);
    EXPECT_EQ(field(*reply, 16, 8), "Audinate");
    EXPECT_EQ((*reply)[27], 0xC0);
    EXPECT_EQ(field(*reply, 32 + 0, 8), "bemlo au");
    EXPECT_EQ(field(*reply, 32 + 8, 8), "A Very L");
    // The sequence number 7 does not show up in the reply's header check here; only the block
    // fields are compared.
    EXPECT_EQ(field(*reply, 32 + 28, 4), std::string("\x00\x01\x00\x00", 4));
    EXPECT_EQ(field(*reply, 32 + 44, 16), "bemlo audio work");
    EXPECT_EQ(field(*reply, 32 + 172, 16), "Bemlo Stereo Zer");
    const state::DeviceMeta short_names{"Bemlo", "M", "b", 48000, 0, {}};
    const auto padded = settings_response(query(0xC1), short_names, address, 7);
    // A name shorter than its field is zero-filled to the full width.
    EXPECT_EQ(field(*padded, 32 + 8, 8), std::string("Bemlo\0\0\0", 8));
}

TEST(SettingsResponse, SilentOnEverythingElse) {
    auto cut = query(0x61);
    // Cutting the request to 27 bytes removes the byte at index 27, where query puts the kind.
    cut.resize(16 + 11);  // the kind byte is missing
    const struct {
        const char* name;
        std::vector<std::uint8_t> request;
    } cases[] = {
        {"RestartRequest", restart_packet({})},
        {"OtherVersionByte", query(0x61, 16, 0x08)},
        {"OtherKind", query(0x62)},
        {"KindMissing", cut},
        {"MarkerBeforeOffset4", query(0x61, 2)},
        {"NotFfFf", [] { auto q = query(0x61); q[1] = 0xFE; return q; }()},
        {"TooShort", {0xFF, 0xFF, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(settings_response(c.request, meta, address, 1));
    }
}

}  // namespace
}  // namespace bemlo_lib::device::settings
