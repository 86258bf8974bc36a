/*
 * Checks the ARC packet builders byte for byte, string_at_pointer's decoding, the reply parsers,
 * and all the readers over random and truncated input. The helpers hex, ascii and cat assemble
 * expected packets from readable pieces. rx_page builds well-formed receive pages that both the
 * table test and the random test start from.
 */
#include "bemlo_lib/arc/protocol.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace bemlo_lib::arc::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads whitespace-separated hex tokens such as "27 ff"; a token that is not hex makes stoul
// throw, and values above 0xFF are cut to their low byte.
Bytes hex(std::string_view text) {
    Bytes out;
    std::istringstream in{std::string(text)};
    std::string byte;
    while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

Bytes ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The layout shown by the cases: 27 ff, a big-endian 16-bit total length, the sequence, the
// opcode, then the body. For example, ControlPacket is 8 header bytes plus 3 body bytes = 0x0b. In
// the channel-name packets the 16-bit field after the channel number points at the name's offset
// (0x18 = 24 for transmit, 0x14 = 20 for receive). A reset leaves the name and its NUL out and
// shrinks the length by that much.
TEST(ArcRequests, ByteExact) {
    struct Case {
        std::string_view name;
        Bytes got, want;
    };
    const Case cases[] = {
        {"ControlPacket", build_control_packet(0xABCD, hex("01 02 03"), 0x1234),
         hex("27 ff 00 0b 12 34 ab cd 01 02 03")},
        {"ChannelCount", build_channel_count_request(), hex("27 ff 00 0a 00 01 10 00 00 00")},
        {"DeviceName", build_device_name("Box"), hex("27 ff 00 0e 10 01 10 01 00 00 42 6f 78 00")},
        {"ResetDeviceName", build_device_name(std::nullopt), hex("27 ff 00 0a 10 01 10 01 00 00")},
        {"TxPage1", build_tx_channels_page(1), hex("27 ff 00 10 20 01 20 00 00 00 00 01 00 21 00 00")},
        {"FriendlyPage0", build_tx_friendly_names_page(0),
         hex("27 ff 00 10 20 10 20 10 00 00 00 01 00 01 00 00")},
        {"RxPage2", build_rx_channels_page(2), hex("27 ff 00 10 30 02 30 00 00 00 00 01 00 21 00 00")},
        {"TxChannelName", build_channel_name(true, 7, "Mix", 0x2013),
         cat({hex("27 ff 00 1c 20 13 20 13 00 00 02 01 00 00 00 07 00 18 00 00 00 00 00 00"),
              ascii("Mix"),
              {0}})},
        {"RxChannelName", build_channel_name(false, 200, "In:1", 0x3001),
         cat({hex("27 ff 00 19 30 01 30 01 00 00 02 01 00 c8 00 14 00 00 00 00"), ascii("In:1"), {0}})},
        {"ResetTxChannelName", build_channel_name(true, 2, std::nullopt, 0x2013),
         hex("27 ff 00 18 20 13 20 13 00 00 02 01 00 00 00 02 00 18 00 00 00 00 00 00")},
        {"ResetRxChannelName", build_channel_name(false, 2, std::nullopt, 0x3001),
         hex("27 ff 00 14 30 01 30 01 00 00 02 01 00 02 00 14 00 00 00 00")},
        {"AddSubscription", build_add_subscription(3, "Out01", "Box"),
         cat({hex("27 ff 00 3e 30 10 30 10 00 00 02 01 00 03 00 34 00 3a"),
              Bytes(34, 0),
              ascii("Out01"),
              {0},
              ascii("Box"),
              {0}})},
        {"RemoveSubscription", build_remove_subscriptions(9),
         hex("27 ff 00 10 30 14 30 14 00 00 00 01 00 00 00 09")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(StringAtPointer, Table) {
    // Offsets: 4..11 hold "  Name \t" with its NUL at 12, "x" sits at 13, the byte 0x20 at 17, the
    // byte run at 19, the one before B at 26, and "tail" at 33..36 with no NUL; the size is 37.
    const Bytes packet = cat(
        {hex("00 00 00 00"), ascii("  Name \t"), {0}, ascii("x"), {0xC3, 0x28, 0}, {0x20, 0},
         {0xE0, 0x80, 0x41, 0xF0, 0x9F, 0x98, 0}, {0xE3, 0x80, 0x80, 0x42, 0xC2, 0xA0, 0}, ascii("tail")});
    struct Case {
        std::string_view name;
        std::uint16_t pointer;
        std::optional<std::string> want;
    };
    // Pointer 0 and any result that trims to empty both mean absent. Each invalid byte, or cut
    // sequence, becomes one U+FFFD, and a name with no NUL runs to the end of the packet.
    const Case cases[] = {
        {"Absent", 0, std::nullopt},
        {"Trimmed", 4, "Name"},
        {"FromTheMiddle", 6, "Name"},
        {"InvalidUtf8Replaced", 13, "x\xEF\xBF\xBD("},
        {"OnlyWhiteSpace", 17, std::nullopt},
        {"AtNul", 12, std::nullopt},
        {"OverlongAndCutSequence", 19, "\xEF\xBF\xBD\xEF\xBF\xBD" "A\xEF\xBF\xBD"},
        {"UnicodeSpaceTrimmed", 26, "B"},
        {"UnterminatedAtEnd", 33, "tail"},
        {"AtLength", static_cast<std::uint16_t>(packet.size()), std::nullopt},
        {"PastEnd", 0xFFFF, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(string_at_pointer(packet, c.pointer), c.want);
    }
}

// Counts come from bytes 13 and 15 only, so the 0xEE high bytes are ignored. Sixteen bytes are the
// minimum for a result, and byte 34 gives the lock flag only when all 36 bytes are present; 35
// leave it unknown.
TEST(ArcReplies, ChannelCount) {
    Bytes reply(36, 0);
    reply[12] = 0xEE;  // the high bytes of the counts are not read
    reply[13] = 8;
    reply[14] = 0xEE;
    reply[15] = 2;
    EXPECT_EQ(parse_channel_count_reply(std::span(reply).first(15)), std::nullopt);
    EXPECT_EQ(parse_channel_count_reply(std::span(reply).first(16)), (ChannelCounts{8, 2, std::nullopt}));
    EXPECT_EQ(parse_channel_count_reply(std::span(reply).first(35)), (ChannelCounts{8, 2, std::nullopt}));
    EXPECT_EQ(parse_channel_count_reply(reply), (ChannelCounts{8, 2, false}));
    reply[34] = 1;
    EXPECT_EQ(parse_channel_count_reply(reply), (ChannelCounts{8, 2, true}));
}

// A receive page with `channels` records and their names after them.
Bytes rx_page(std::vector<std::uint16_t> channels) {
    Bytes reply = hex("27 ff 00 00 30 00 30 00 00 01 00 00");
    const std::size_t names_at = reply.size() + channels.size() * 20;
    Bytes names;
    for (auto n : channels) {
        const auto pointer = static_cast<std::uint16_t>(names_at + names.size());
        const auto name = "In" + std::to_string(n);
        names.insert(names.end(), name.begin(), name.end());
        names.push_back(0);
        const Bytes record = {static_cast<std::uint8_t>(n >> 8),
                              static_cast<std::uint8_t>(n),
                              0xAA,
                              0xAA,
                              0xAA,
                              0xAA,
                              0,
                              0,
                              0,
                              0,
                              static_cast<std::uint8_t>(pointer >> 8),
                              static_cast<std::uint8_t>(pointer),
                              0x01,
                              0x02,
                              0x00,
                              static_cast<std::uint8_t>(n),
                              0xBB,
                              0xBB,
                              0xBB,
                              0xBB};
        reply.insert(reply.end(), record.begin(), record.end());
    }
    reply.insert(reply.end(), names.begin(), names.end());
    return reply;
}

// Parsing keeps records only while they number first, first + 1, and so on. A gap, a wrong first
// channel, channel 0, a record cut short (12 + 20 + 19 bytes leaves the second record one byte
// short) or a 17th record each end the page, keeping only the records before it.
TEST(ArcReplies, RxPageEndsAtFirstBadRecord) {
    struct Case {
        std::string_view name;
        Bytes reply;
        std::uint16_t first;
        std::size_t want;
    };
    const Case cases[] = {
        {"Consecutive", rx_page({17, 18, 19}), 17, 3},
        {"Gap", rx_page({1, 2, 4}), 1, 2},
        {"WrongFirst", rx_page({2, 3}), 1, 0},
        {"ZeroChannel", rx_page({1, 0}), 1, 1},
        {"CutRecord",
         [] {
             auto r = rx_page({1, 2});
             r.resize(12 + 20 + 19);
             return r;
         }(),
         1, 1},
        {"SixteenAtMost", rx_page({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}), 1, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_rx_channels_page(c.reply, c.first).size(), c.want);
    }
    const auto records = parse_rx_channels_page(rx_page({1}), 1);
    ASSERT_EQ(records.size(), 1u);
    // The last two fields come from record bytes 12-13 (0x0102) and 14-15 (0x0001).
    EXPECT_EQ(records[0], (RxChannel{1, "In1", std::nullopt, std::nullopt, 0x0102, 1}));
}

// Every reader over random bytes and over every cut of well-formed replies: no read past the end
// (ASan), and what comes back keeps the readers' promises.
TEST(ArcReplies, RandomAndTruncatedInputs) {
    // A fixed seed makes any failure repeat on every run.
    std::mt19937 rng(20261212);
    std::vector<Bytes> inputs = {rx_page({1, 2, 3, 4}), rx_page({17, 18})};
    for (int i = 0; i < 3000; ++i) {
        Bytes bytes(rng() % 300);
        for (auto& b : bytes)
            b = static_cast<std::uint8_t>(i % 3 == 0 ? rng() % 4 : rng());  // small values hit pointers
        inputs.push_back(std::move(bytes));
    }
    for (const auto& input : inputs) {
        // Inputs under 64 bytes are cut at every length, longer ones every 7 bytes, keeping the
        // run short.
        for (std::size_t cut = 0; cut <= input.size(); cut += input.size() < 64 ? 1 : 7) {
            const std::span<const std::uint8_t> bytes(input.data(), cut);
            // A third of the time the expected first channel is 1, so well-formed pages also go
            // down the path that accepts records.
            const auto first = static_cast<std::uint16_t>(rng() % 3 == 0 ? 1 : rng());
            const auto counts = parse_channel_count_reply(bytes);
            // Counts parse exactly when at least 16 bytes are present, whatever they hold.
            EXPECT_EQ(counts.has_value(), cut >= 16);
            const auto rx = parse_rx_channels_page(bytes, first);
            ASSERT_LE(rx.size(), 16u);
            for (std::size_t k = 0; k < rx.size(); ++k) EXPECT_EQ(rx[k].channel, first + k);
            ASSERT_LE(parse_tx_friendly_names_page(bytes).size(), 32u);
            const auto tx = parse_tx_channels_page(bytes, first);
            ASSERT_LE(tx.size(), 32u);
            for (std::size_t k = 0; k < tx.size(); ++k) EXPECT_EQ(tx[k].channel, first + k);
            (void)string_at_pointer(bytes, static_cast<std::uint16_t>(rng() % (cut + 2)));
        }
    }
}

}  // namespace
}  // namespace bemlo_lib::arc::protocol
