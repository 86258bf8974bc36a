#include "bemlo_lib/device/flows_control.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace bemlo_lib::device::flows_control;
using Bytes = std::vector<std::uint8_t>;
using asio::ip::make_address_v4;
using asio::ip::udp;

const udp::endpoint reply_to(make_address_v4("192.0.2.7"), 0x1234);

Bytes golden_request() {
    const std::uint16_t slots[] = {3};
    return build_request_flow(0x0102, "abcde", "flow-01", 48000, 24, 48, reply_to, slots);
}

TEST(RequestFlow, GoldenBytesForOneSlot) {
    // One slot: P = 50, text area 5 + 1 + 7 + 1 + 0 padding = 14 bytes, A = 64, 72 bytes in all.
    const Bytes want = {
        0x11, 0x02, 0x00, 0x48, 0x01, 0x02, 0x01, 0x00, 0x00, 0x00,  // header, length 72
        0x00, 0x32,                                                  // receiver name at P = 50
        0x00, 0x00, 0xBB, 0x80,                                      // 48000 Hz
        0x00, 0x00, 0x00, 0x18,                                      // 24 bits
        0x00, 0x01, 0x00, 0x01,                                      // 0x0001, M = 1
        0x00, 0x40,                                                  // A = 64
        0x00, 0x03,                                                  // slot: transmit channel 3
        0x00, 0x1E,                                                  // 2M + 28
        0x0A, 0x00, 0x00, 0x02,                                      //
        0x00, 0x30,                                                  // 48 frames per packet
        0x00, 0x38,                                                  // flow name at 56
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                          // zero
        'a', 'b', 'c', 'd', 'e', 0, 'f', 'l', 'o', 'w', '-', '0', '1', 0,
        0x08, 0x02, 0x12, 0x34, 192, 0, 2, 7,  // reply-address block
    };
    EXPECT_EQ(golden_request(), want);
}

TEST(RequestFlow, BuildRefusesWhatCannotBeSaid) {
    const std::uint16_t slots[] = {1};
    EXPECT_TRUE(build_request_flow(1, "r", "f", 48000, 24, 48, udp::endpoint(asio::ip::make_address_v6("::1"), 9),
                                   slots)
                    .empty());
    // Offsets are 16 bits: a name that pushes the reply block past 65535 must not wrap silently.
    const std::string huge(65'500, 'x');
    EXPECT_TRUE(build_request_flow(1, huge, "f", 48000, 24, 48, reply_to, slots).empty());
    // The reply block sits on a multiple of 8, so the largest packet ends at 65528.
    const std::string largest(65'468, 'x');
    EXPECT_EQ(build_request_flow(1, largest, "", 48000, 24, 48, reply_to, slots).size(), 65'528u);
    EXPECT_TRUE(build_request_flow(1, largest + "x", "", 48000, 24, 48, reply_to, slots).empty());
}

TEST(RequestFlow, RoundTripsRandomNamesAndSlots) {
    std::mt19937 rng(7);
    for (int i = 0; i < 500; ++i) {
        SCOPED_TRACE(i);
        std::string receiver(rng() % 40, 'r'), flow(rng() % 40, 'f');
        for (auto& c : receiver) c = static_cast<char>(0x20 + rng() % 0x5f);
        for (auto& c : flow) c = static_cast<char>(0x20 + rng() % 0x5f);
        std::vector<std::uint16_t> slots(1 + rng() % 64);
        for (auto& s : slots) s = static_cast<std::uint16_t>(rng() % 3 == 0 ? 0 : 1 + rng() % 64);
        slots[rng() % slots.size()] = 1;  // at least one slot in use
        const udp::endpoint destination(asio::ip::address_v4(static_cast<std::uint32_t>(rng())),
                                        static_cast<std::uint16_t>(rng()));
        const auto packet = build_request_flow(static_cast<std::uint16_t>(i), receiver, flow, 44100 + i, 16, 32,
                                               destination, slots);
        ASSERT_EQ(packet.size() % 8, 0u);
        const auto parsed = parse_request_flow(packet);
        ASSERT_TRUE(parsed) << to_string(parsed.error());
        EXPECT_EQ(parsed->receiver, receiver);
        EXPECT_EQ(parsed->rx_flow, flow);
        EXPECT_EQ(parsed->destination, destination);
        EXPECT_EQ(parsed->sample_rate, 44100u + i);
        EXPECT_EQ(parsed->bit_depth, 16u);
        EXPECT_EQ(parsed->fpp, 32);
        ASSERT_EQ(parsed->channels.size(), slots.size());
        for (std::size_t k = 0; k < slots.size(); ++k)
            EXPECT_EQ(parsed->channels[k], slots[k] == 0 ? std::nullopt : std::optional<std::uint16_t>(slots[k] - 1));
    }
}

TEST(RequestFlow, ParseErrorsInCheckOrder) {
    const Bytes good = golden_request();
    auto with = [&](auto change) {
        Bytes b = good;
        change(b);
        return b;
    };
    using enum FlowControlParseError;
    const struct {
        const char* name;
        Bytes packet;
        FlowControlParseError want;
    } cases[] = {
        {"ShorterThanHeader", Bytes(good.begin(), good.begin() + 9), InvalidHeader},
        {"OtherMarker", with([](Bytes& b) { b[1] = 0x03; }), InvalidHeader},
        {"StopOpcode", with([](Bytes& b) { b[7] = 0x01; }), UnsupportedOpcode},
        {"NonzeroStatus", with([](Bytes& b) { b[9] = 0x01; }), UnsupportedOpcode},
        {"BadOpcodeBeatsShortPayload", Bytes{0x11, 0x02, 0, 10, 0, 1, 0x01, 0x03, 0, 0}, UnsupportedOpcode},
        {"HeaderOnly", Bytes(good.begin(), good.begin() + 26), PayloadTooShort},
        {"SlotCountPastEnd", with([](Bytes& b) { b[22] = 0x01; }), PayloadTooShort},
        {"ReplyBlockPastEnd", with([](Bytes& b) { b[25] = 0x41; }), MissingRemoteDescriptor},
        {"ReceiverPointerPastEnd", with([](Bytes& b) { b[11] = 0xF0; }), PayloadTooShort},
        {"FlowNameWithoutNul", with([](Bytes& b) { b[37] = 70; }), PayloadTooShort},
        {"OnlyEmptySlot", with([](Bytes& b) { b[27] = 0; }), InvalidChannelMap},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_request_flow(c.packet);
        ASSERT_FALSE(parsed);
        EXPECT_STREQ(to_string(parsed.error()), to_string(c.want));
    }
}

TEST(RequestFlow, NamePointerIntoPaddingReadsEmptyText) {
    const std::uint16_t slots[] = {1};
    Bytes packet = build_request_flow(9, "ab", "c", 48000, 24, 48, reply_to, slots);  // one byte of padding at 55
    ASSERT_EQ(packet[55], 0);
    packet[37] = 55;
    const auto parsed = parse_request_flow(packet);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->rx_flow, "");
}

TEST(RequestFlow, SurvivesRandomAndTruncatedInput) {
    std::mt19937 rng(11);
    const Bytes good = golden_request();
    for (std::size_t cut = 0; cut <= good.size(); ++cut)
        (void)parse_request_flow(std::span(good).first(cut));
    for (int i = 0; i < 20'000; ++i) {
        Bytes b(rng() % 96);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        if (b.size() >= 10 && i % 2 == 0) std::copy(good.begin(), good.begin() + 10, b.begin());
        (void)parse_request_flow(b);
    }
}

TEST(FlowControlResponse, FramesBody) {
    EXPECT_EQ(flow_control_response(0xABCD, 0x0100, 0x0001, {}),
              (Bytes{0x11, 0x02, 0x00, 0x0A, 0xAB, 0xCD, 0x01, 0x00, 0x00, 0x01}));
    const Bytes body{0, 0, 0, 0, 0, 1};
    EXPECT_EQ(flow_control_response(1, 0x0100, 0x0001, body).size(), 16u);
    EXPECT_EQ(flow_control_response(1, 0x0100, 0x0001, body)[3], 16);
}

TEST(ReadNulString, BoundsAndLossyText) {
    const Bytes packet{'a', 0, 0xFF, 'b', 0, 'c'};
    EXPECT_EQ(read_nul_string(packet, 0), "a");
    EXPECT_EQ(read_nul_string(packet, 1), "");
    EXPECT_EQ(read_nul_string(packet, 2), "\xEF\xBF\xBD" "b");
    EXPECT_EQ(read_nul_string(packet, 5), std::nullopt);  // no NUL follows
    EXPECT_EQ(read_nul_string(packet, 6), std::nullopt);  // outside
}

}  // namespace
