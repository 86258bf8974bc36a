/*
 * Unit tests for the status-datagram readers of bemlo_lib::clock: the message-type lookup, the
 * clock, interface and AES67 readers, and read_ipv4. Each test builds datagrams with message(),
 * which writes the start bytes, the marker and a big-endian type. It then adds fields with put16,
 * put_bytes and put_record at fixed offsets and compares the parsed result, or nullopt, with the
 * expected value. Truncated buffers are made either by choosing a small size up front or by
 * copying a prefix. The last test feeds prefixes and seeded random buffers to every reader, only
 * to check that none of them fails on odd input.
 */
#include "bemlo_lib/clock.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace bemlo_lib::clock {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A status datagram of `size` zero bytes with the start, the marker at `marker_at` and the type.
Bytes message(std::uint16_t type, std::size_t size, std::size_t marker_at = 4) {
    // The shortest valid frame is marker_at + 12 bytes, the end of the type, so at the default
    // offset 4 it is 16 bytes; a smaller size would write out of range.
    Bytes out(size, 0);
    out[0] = out[1] = 0xFF;
    std::memcpy(out.data() + marker_at, "Audinate", 8);
    out[marker_at + 10] = static_cast<std::uint8_t>(type >> 8);
    out[marker_at + 11] = static_cast<std::uint8_t>(type);
    return out;
}

// Big-endian, like the type field in message().
void put16(Bytes& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value >> 8);
    bytes[at + 1] = static_cast<std::uint8_t>(value);
}

// Writes what fits; the rest of `values` falls off the end, as in a cut datagram.
void put_bytes(Bytes& bytes, std::size_t at, std::initializer_list<std::uint8_t> values) {
    for (auto v : values)
        if (at < bytes.size()) bytes[at++] = v;
}

// An interface record at `at`: mode, MAC 02:00:00:00:00:0n, 10.0.0.n/255.255.255.0, then 10.0.0.1 and
// 10.0.0.2 in the two optional fields where they fit.
void put_record(Bytes& bytes, std::size_t at, std::uint16_t mode, std::uint8_t n) {
    // Record layout from `at`: mode 0..1, MAC 2..7, address 8..11, netmask 12..15, then the
    // optional fields 16..19 and 20..23.
    put_bytes(bytes, at, {static_cast<std::uint8_t>(mode >> 8), static_cast<std::uint8_t>(mode)});
    put_bytes(bytes, at + 2, {0x02, 0, 0, 0, 0xAB, n});
    put_bytes(bytes, at + 8, {10, 0, 0, n, 255, 255, 255, 0});
    if (at + 20 <= bytes.size()) put_bytes(bytes, at + 16, {10, 0, 0, 1});
    if (at + 24 <= bytes.size()) put_bytes(bytes, at + 20, {10, 0, 0, 2});
}

TEST(StatusMessageType, NeedsStartMarkerAndRoomForType) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<std::uint16_t> want;
    };
    auto bad_start = message(0x0020, 40);
    bad_start[1] = 0xFE;
    Bytes marker_too_early(40, 0);
    marker_too_early[0] = marker_too_early[1] = 0xFF;
    std::memcpy(marker_too_early.data() + 2, "Audinate", 8);
    auto second_marker_counts_first = message(0x0011, 60, 20);
    // The marker search takes this copy at 6 rather than the framed one at 20.
    std::memcpy(second_marker_counts_first.data() + 6, "Audinate", 8);  // type then at 16..17 = 0
    auto one_short = message(0x0011, 16);
    // 15 bytes: the marker fits but the type's second byte does not.
    one_short.pop_back();
    const Case cases[] = {
        {"Plain", message(0x0020, 40), 0x0020},
        {"MarkerLater", message(0x1007, 40, 9), 0x1007},
        {"ExactlyMarkerPlusTwelve", message(0x0011, 16), 0x0011},
        {"OneShortOfTheType", one_short, std::nullopt},
        {"BadStart", bad_start, std::nullopt},
        {"MarkerBeforeOffsetFour", marker_too_early, std::nullopt},
        {"FirstMarkerWins", second_marker_counts_first, 0x0000},
        {"Empty", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status_message_type(c.bytes), c.want);
    }
}

TEST(ClockStatusReader, RoleOnlyFromSeventyFourBytes) {
    auto short_leader = message(clock_status_type, 60);
    // Byte 38 is the preference flag; the role code at 56 lies outside the 72..73 range the reader
    // uses.
    short_leader[38] = 1;
    put16(short_leader, 56, 9);
    // At 60 bytes there is no room for the role at 72..73, so the role is nullopt even with code 9
    // written at 56.
    EXPECT_EQ(parse_clock_status(short_leader), (ClockStatus{true, std::nullopt}));

    auto follower = message(clock_status_type, 74);
    put16(follower, 72, 9);
    EXPECT_EQ(parse_clock_status(follower), (ClockStatus{false, "Follower"}));
    put16(follower, 72, 6);
    follower[38] = 2;  // only 1 means preferred
    EXPECT_EQ(parse_clock_status(follower), (ClockStatus{false, "Leader"}));
    put16(follower, 72, 7);
    EXPECT_EQ(parse_clock_status(follower), (ClockStatus{false, std::nullopt}));

    // Byte 38 is the last byte the reader requires: 39 bytes parse and 38 do not.
    EXPECT_TRUE(parse_clock_status(message(clock_status_type, 39)));
    EXPECT_FALSE(parse_clock_status(message(clock_status_type, 38)));
    EXPECT_FALSE(parse_clock_status(message(aes67_status_type, 74)));
}

TEST(InterfaceStatusReader, RecordsByMode) {
    auto bytes = message(interface_status_type, 84);
    // The record count sits at 32..33, and records start at 40.
    put16(bytes, 32, 2);
    put_record(bytes, 40, 1, 5);  // 24 bytes
    put_record(bytes, 64, 2, 6);  // 20 bytes
    const auto parsed = parse_interface_status(bytes);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->interfaces.size(), 2u);
    EXPECT_EQ(parsed->interfaces[0], (NetworkInterfaceStatus{"dynamic", "10.0.0.5", "255.255.255.0",
                                                             "02:00:00:00:AB:05", "10.0.0.1", "10.0.0.2"}));
    // Mode 2 gets the unknown(0x....) name and a 20-byte record with no optional fields, so it
    // ends at 84.
    EXPECT_EQ(parsed->interfaces[1],
              (NetworkInterfaceStatus{"unknown(0x0002)", "10.0.0.6", "255.255.255.0", "02:00:00:00:AB:06",
                                      std::nullopt, std::nullopt}));
    // Bytes 72..73 fall inside the second record here (its address): 10.0 reads as pending code 0x0A00.
    EXPECT_TRUE(parsed->reboot_required);
    EXPECT_FALSE(parsed->pending);

    auto fixed = message(interface_status_type, 64);
    put16(fixed, 32, 1);
    // Mode 3 with both optional fields: the one at +16 is read as dns and the one at +20 as
    // gateway.
    put_record(fixed, 40, 3, 7);
    const auto static_record = parse_interface_status(fixed);
    ASSERT_TRUE(static_record);
    EXPECT_EQ(static_record->interfaces[0].dns, "10.0.0.1");
    EXPECT_EQ(static_record->interfaces[0].gateway, "10.0.0.2");
    EXPECT_FALSE(static_record->reboot_required);

    auto cut = message(interface_status_type, 60);  // ends between the two optional fields
    put16(cut, 32, 1);
    put_record(cut, 40, 1, 8);
    const auto cut_record = parse_interface_status(cut);
    ASSERT_TRUE(cut_record);
    EXPECT_EQ(cut_record->interfaces[0].gateway, "10.0.0.1");
    EXPECT_EQ(cut_record->interfaces[0].dns, std::nullopt);
}

TEST(InterfaceStatusReader, DropsIncompleteMessages) {
    auto three_claimed = message(interface_status_type, 84);
    // A count of 3 with room for only two records rejects the whole message.
    put16(three_claimed, 32, 3);
    put_record(three_claimed, 40, 1, 5);
    put_record(three_claimed, 64, 2, 6);
    EXPECT_FALSE(parse_interface_status(three_claimed));

    // The count is left at zero, and that alone gives nullopt.
    auto none = message(interface_status_type, 64);
    EXPECT_FALSE(parse_interface_status(none));

    // The mode-2 record needs its netmask at 52..55, so 55 bytes is one short.
    auto netmask_cut = message(interface_status_type, 55);
    put16(netmask_cut, 32, 1);
    put_record(netmask_cut, 40, 2, 5);
    EXPECT_FALSE(parse_interface_status(netmask_cut));
    // 33 bytes cannot hold the two-byte count at 32.
    EXPECT_FALSE(parse_interface_status(message(interface_status_type, 33)));
}

TEST(InterfaceStatusReader, PendingConfiguration) {
    // One unknown-mode record (40..60) leaves 72.. free for the pending fields.
    auto base = [](std::size_t size, std::uint16_t code) {
        auto bytes = message(interface_status_type, size);
        put16(bytes, 32, 1);
        put_record(bytes, 40, 5, 9);
        put16(bytes, 72, code);
        return bytes;
    };
    // Code 4 sets reboot_required and gives a dynamic pending entry with an empty address.
    const auto dynamic = parse_interface_status(base(74, 4));
    ASSERT_TRUE(dynamic);
    EXPECT_TRUE(dynamic->reboot_required);
    EXPECT_EQ(dynamic->pending, (PendingConfiguration{"dynamic", ""}));

    // Code 6 reads the address at 76..79 and the netmask at 80..83, which needs 84 bytes.
    auto with_address = base(84, 6);
    put_bytes(with_address, 76, {192, 168, 7, 9, 255, 255, 0, 0});
    const auto fixed = parse_interface_status(with_address);
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->pending, (PendingConfiguration{"static", "192.168.7.9"}));

    EXPECT_FALSE(parse_interface_status(base(80, 6))) << "code 6 needs the netmask at 80";
    // Code 5 still sets reboot_required but gives no pending entry.
    const auto odd = parse_interface_status(base(74, 5));
    ASSERT_TRUE(odd);
    EXPECT_TRUE(odd->reboot_required);
    EXPECT_FALSE(odd->pending);
}

TEST(Aes67StatusReader, TwoBits) {
    struct Case {
        std::uint8_t byte;
        std::optional<Aes67Status> want;
    };
    for (const auto& c :
         {Case{0, Aes67Status{false, false}}, Case{1, Aes67Status{true, false}},
          Case{2, Aes67Status{false, true}}, Case{3, Aes67Status{true, true}}, Case{4, std::nullopt}}) {
        SCOPED_TRACE(c.byte);
        auto bytes = message(aes67_status_type, 34);
        bytes[33] = c.byte;
        EXPECT_EQ(parse_aes67_status(bytes), c.want);
    }
    // The flag byte at 33 needs 34 bytes.
    EXPECT_FALSE(parse_aes67_status(message(aes67_status_type, 33)));
}

TEST(ReadIpv4, OnlyWhenItFits) {
    const Bytes bytes = {1, 2, 3, 4, 5};
    EXPECT_EQ(read_ipv4(bytes, 0), "1.2.3.4");
    EXPECT_EQ(read_ipv4(bytes, 1), "2.3.4.5");
    // Offset 2 leaves only 3 bytes; 99 lies past the end and must give nullopt, not read out of
    // range.
    EXPECT_EQ(read_ipv4(bytes, 2), std::nullopt);
    EXPECT_EQ(read_ipv4(bytes, 99), std::nullopt);
}

TEST(StatusReaders, SurviveRandomAndTruncatedInput) {
    // A fixed seed keeps the random inputs the same on every run.
    std::mt19937 random(7);
    auto full = message(interface_status_type, 200);
    put16(full, 32, 6);
    // Records at 40, 64, …, 160 give six 24-byte records ending at 184, which matches the count of
    // 6.
    for (std::size_t at = 40; at + 24 <= 200; at += 24) put_record(full, at, 1, 3);
    // Every prefix from 0 to 200 bytes, so the reader meets each possible cut point inside the
    // count and the records.
    for (std::size_t size = 0; size <= full.size(); ++size) {
        const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(size));
        (void)parse_interface_status(cut);
    }
    for (int i = 0; i < 5000; ++i) {
        Bytes bytes(random() % 120);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        if (bytes.size() >= 16 && random() % 2) {
            const std::uint16_t types[] = {clock_status_type, interface_status_type, aes67_status_type};
            // The highest offset is size − 12, which leaves the marker and type exactly room to
            // fit.
            const auto at = 4 + random() % (bytes.size() - 15);
            auto framed = message(types[random() % 3], bytes.size(), at);
            // Only the bytes after the type are replaced with random data, so the frame still
            // passes the type lookup and reaches the field parsing.
            for (std::size_t k = at + 12; k < bytes.size(); ++k) framed[k] = bytes[k];
            bytes = framed;
        }
        (void)parse_clock_status(bytes);
        (void)parse_interface_status(bytes);
        (void)parse_aes67_status(bytes);
    }
}

}  // namespace
}  // namespace bemlo_lib::clock
