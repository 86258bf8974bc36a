/*
 * Tests the flow-control codec: the request-flow builder and parser, the header, stop, update and
 * reply parsers, the response framer, and read_nul_string. Every packet starts with a 10-byte
 * header. It holds a two-byte marker, then big-endian length, transaction id, opcode and status.
 * Golden byte vectors pin exact layouts. Each refusal table breaks one field at a time, in the
 * parsers' check order: header, then opcode and status, then payload. So a packet broken in two
 * places reports the earlier check. Seeded loops feed random and truncated input, and only check
 * that the parsers return.
 */
#include "bemlo_lib/device/flows_control.hpp"

#include "bemlo_lib/device/state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <type_traits>

namespace {

using namespace bemlo_lib::device::flows_control;
using Bytes = std::vector<std::uint8_t>;
using asio::ip::make_address_v4;
using asio::ip::udp;

const udp::endpoint reply_to(make_address_v4("192.0.2.7"), 0x1234);

// One slot set to 3, which the parser reads back as zero-based channel 2. The other arguments are
// transaction 0x0102, 48000 Hz, 24 bits and 48 frames per packet.
Bytes golden_request() {
    const std::uint16_t slots[] = {3};
    return build_request_flow(0x0102, "abcde", "flow-01", 48000, 24, 48, reply_to, slots);
}

// A parse result against the table's: the same value, or the same refusal.
template <class T>
void expect_parsed(const std::expected<T, FlowControlParseError>& parsed,
                   const std::expected<T, FlowControlParseError>& want) {
    // Presence is compared first and with ASSERT, so the dereference below never touches an empty
    // result. Errors are compared through their to_string text.
    ASSERT_EQ(parsed.has_value(), want.has_value());
    if (parsed) {
        EXPECT_EQ(*parsed, *want);
    } else {
        EXPECT_STREQ(to_string(parsed.error()), to_string(want.error()));
    }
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

// The reply block holds only an IPv4 address, so an IPv6 endpoint gives an empty vector. An empty
// result is how the builder refuses.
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
    // Text starts at P = 50. 65468 characters plus two NULs end the text at 65520, already a
    // multiple of 8, so A = 65520 and the 8-byte block ends at 65528. One more character ends the
    // text at 65521, which pads to 65528, and the block would then end at 65536.
    EXPECT_EQ(build_request_flow(1, largest, "", 48000, 24, 48, reply_to, slots).size(), 65'528u);
    EXPECT_TRUE(build_request_flow(1, largest + "x", "", 48000, 24, 48, reply_to, slots).empty());
}

// Names are 0 to 39 printable characters. Each of 1 to 64 slots is empty about a third of the
// time. One slot is forced to 1 because a packet whose slots are all empty is refused (see
// OnlyEmptySlot).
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
        // Every built packet is padded to a multiple of 8, because the reply block is placed on
        // such a boundary.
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

// Each case changes the golden packet in one place. Setting M's high byte makes 257 slots. Raising
// A to 65 leaves only 7 bytes for the reply block. Pointing the flow name at 70 finds no NUL
// before the end. Clearing the only slot leaves no channel in use.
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
    // "ab", NUL, "c", NUL take bytes 50 to 54. Byte 55 is then the single padding byte before A =
    // 56.
    Bytes packet = build_request_flow(9, "ab", "c", 48000, 24, 48, reply_to, slots);  // one byte of padding at 55
    ASSERT_EQ(packet[55], 0);
    // Byte 37 holds the flow name pointer's low byte. Pointing it at the padding byte reads as an
    // empty name, not a failure.
    packet[37] = 55;
    const auto parsed = parse_request_flow(packet);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->rx_flow, "");
}

// Every prefix of the golden packet is fed, and then random buffers. Half of those get the golden
// header, so they pass the early checks and reach payload parsing.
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

// Header, then body, through the reply framing (which frames requests too: status 0).
Bytes packet(std::uint16_t opcode, std::uint16_t status, const Bytes& body, std::uint16_t transaction = 0x1234) {
    return flow_control_response(transaction, opcode, status, body);
}

// The transmit flow manager keys its table with the handles these parsers return.
static_assert(std::is_same_v<FlowHandle, bemlo_lib::device::state::FlowHandle>);

const FlowHandle handle_03{0, 0, 0, 3, 0xAB, 0xCD};

TEST(FlowControlHeader, ReadsFieldsAndChecksOnlyTheMarker) {
    const auto header = parse_header(golden_request());
    ASSERT_TRUE(header);
    // Length 72 matches the golden packet's size, and opcode 0x0100 is the request opcode.
    EXPECT_EQ(*header, (Header{.length = 72, .transaction_id = 0x0102, .opcode = 0x0100, .status = 0}));
    // The length field is reported, not checked; any opcode and status are read.
    const Bytes odd{0x11, 0x02, 0xFF, 0xFE, 0xAB, 0xCD, 0x7F, 0x01, 0x03, 0x15};
    // Neither the length nor the opcode nor the status is range-checked here; those checks belong
    // to the per-message parsers.
    EXPECT_EQ(parse_header(odd),
              (Header{.length = 0xFFFE, .transaction_id = 0xABCD, .opcode = 0x7F01, .status = 0x0315}));
    EXPECT_EQ(parse_header(std::span(odd).first(9)), std::unexpected(FlowControlParseError::InvalidHeader));
    EXPECT_EQ(parse_header(Bytes{}), std::unexpected(FlowControlParseError::InvalidHeader));
    // A full 10-byte packet with another marker is still refused, because only the marker is
    // validated.
    EXPECT_EQ(parse_header(Bytes{0x27, 0xFF, 0, 10, 0, 0, 1, 0, 0, 0}),
              std::unexpected(FlowControlParseError::InvalidHeader));
}

// 16 bytes: the shortest stop flow.
const Bytes golden_stop = {0x11, 0x02, 0x00, 0x10, 0x12, 0x34, 0x01, 0x01, 0x00, 0x00, 0, 0, 0, 3, 0xAB, 0xCD};

// A stop flow is the header plus a 6-byte handle, 16 bytes in all. The length field is never
// compared with the real size, and bytes past the handle are ignored.
TEST(StopFlow, GoldenCases) {
    auto with = [](auto change) {
        Bytes b = golden_stop;
        change(b);
        return b;
    };
    using enum FlowControlParseError;
    const struct {
        const char* name;
        Bytes packet;
        std::expected<StopFlow, FlowControlParseError> want;
    } cases[] = {
        {"ExactlySixteenBytes", golden_stop, StopFlow{handle_03}},
        {"TrailingBytesIgnored", with([](Bytes& b) { b.insert(b.end(), {9, 9, 9}); }), StopFlow{handle_03}},
        {"LengthFieldNotChecked", with([](Bytes& b) { b[3] = 0x40; }), StopFlow{handle_03}},
        // Refusals, in check order.
        {"Empty", Bytes{}, std::unexpected(InvalidHeader)},
        {"ShorterThanHeader", Bytes(golden_stop.begin(), golden_stop.begin() + 9), std::unexpected(InvalidHeader)},
        {"OtherMarker", with([](Bytes& b) { b[0] = 0x27; }), std::unexpected(InvalidHeader)},
        {"RequestOpcode", with([](Bytes& b) { b[7] = 0x00; }), std::unexpected(UnsupportedOpcode)},
        {"UpdateOpcode", with([](Bytes& b) { b[7] = 0x02; }), std::unexpected(UnsupportedOpcode)},
        {"NonzeroStatus", with([](Bytes& b) { b[9] = 0x01; }), std::unexpected(UnsupportedOpcode)},
        {"BadOpcodeBeatsShortPayload", Bytes{0x11, 0x02, 0, 10, 0, 1, 0x01, 0x03, 0, 0},
         std::unexpected(UnsupportedOpcode)},
        {"HeaderOnly", Bytes(golden_stop.begin(), golden_stop.begin() + 10), std::unexpected(PayloadTooShort)},
        {"FifteenBytes", Bytes(golden_stop.begin(), golden_stop.begin() + 15), std::unexpected(PayloadTooShort)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_stop_flow(c.packet);
        expect_parsed(parsed, c.want);
    }
    // The device service logs this text for a short stop flow.
    EXPECT_STREQ(to_string(parse_stop_flow(std::span(golden_stop).first(15)).error()), "PayloadTooShort");
}

// Only the full 16-byte prefix parses. Whenever random input is accepted, the handle must be
// exactly packet bytes 10 through 15.
TEST(StopFlow, SurvivesRandomAndTruncatedInput) {
    std::mt19937 rng(13);
    for (std::size_t cut = 0; cut <= golden_stop.size(); ++cut)
        EXPECT_EQ(parse_stop_flow(std::span(golden_stop).first(cut)).has_value(), cut == golden_stop.size()) << cut;
    for (int i = 0; i < 20'000; ++i) {
        Bytes b(rng() % 32);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        if (b.size() >= 10 && i % 2 == 0) std::copy(golden_stop.begin(), golden_stop.begin() + 10, b.begin());
        const auto parsed = parse_stop_flow(b);
        if (parsed) {
            EXPECT_TRUE(std::ranges::equal(parsed->handle, std::span(b).subspan(10, 6)));
        }
    }
}

// n = 3 slots (channel 1, empty, channel 8), 24 bytes: exactly (length - 10) = 2n + 8.
const Bytes golden_update = {
    0x11, 0x02, 0x00, 0x18, 0x12, 0x34, 0x01, 0x02, 0x00, 0x00,  // header, length 24
    0, 0, 0, 3, 0xAB, 0xCD,                                      // flow handle
    0x00, 0x03,                                                  // n = 3
    0x00, 0x01, 0x00, 0x00, 0x00, 0x08,                          // slots
};

// The slot count sits in bytes 16–17, and 2-byte slots follow from byte 18. A slot of 0xFFFF reads
// as 0xFFFE. A zero count is refused as InvalidChannelMap even in 18 bytes, while a count of 1
// without its 2 bytes is PayloadTooShort. A count of 4 needs 26 bytes against 24.
TEST(UpdateFlow, GoldenCases) {
    auto with = [](auto change) {
        Bytes b = golden_update;
        change(b);
        return b;
    };
    const auto none = std::optional<std::uint16_t>();
    const auto ch = [](std::uint16_t c) { return std::optional<std::uint16_t>(c); };
    using enum FlowControlParseError;
    const struct {
        const char* name;
        Bytes packet;
        std::expected<UpdateFlow, FlowControlParseError> want;
    } cases[] = {
        {"SlotsEndAtTheLastByte", golden_update, UpdateFlow{handle_03, {ch(0), none, ch(7)}}},
        {"TrailingBytesIgnored", with([](Bytes& b) { b.insert(b.end(), {9, 9}); }),
         UpdateFlow{handle_03, {ch(0), none, ch(7)}}},
        {"EveryChannelEmpty", with([](Bytes& b) { b[19] = b[23] = 0; }), UpdateFlow{handle_03, {none, none, none}}},
        {"HighestSlot", with([](Bytes& b) { b[18] = b[19] = 0xFF; }),
         UpdateFlow{handle_03, {ch(0xFFFE), none, ch(7)}}},
        {"OneSlotInTwentyBytes", Bytes{0x11, 0x02, 0, 20, 0, 1, 0x01, 0x02, 0, 0, 0, 0, 0, 3, 0xAB, 0xCD, 0, 1, 0, 5},
         UpdateFlow{handle_03, {ch(4)}}},
        // Refusals, in check order.
        {"Empty", Bytes{}, std::unexpected(InvalidHeader)},
        {"ShorterThanHeader", Bytes(golden_update.begin(), golden_update.begin() + 9), std::unexpected(InvalidHeader)},
        {"OtherMarker", with([](Bytes& b) { b[1] = 0x03; }), std::unexpected(InvalidHeader)},
        {"StopOpcode", with([](Bytes& b) { b[7] = 0x01; }), std::unexpected(UnsupportedOpcode)},
        {"NonzeroStatus", with([](Bytes& b) { b[8] = 0x03; }), std::unexpected(UnsupportedOpcode)},
        {"BadOpcodeBeatsShortPayload", Bytes{0x11, 0x02, 0, 10, 0, 1, 0x01, 0x00, 0, 0},
         std::unexpected(UnsupportedOpcode)},
        {"HeaderOnly", Bytes(golden_update.begin(), golden_update.begin() + 10), std::unexpected(PayloadTooShort)},
        {"SeventeenBytes", Bytes(golden_update.begin(), golden_update.begin() + 17), std::unexpected(PayloadTooShort)},
        {"NoSlotsInEighteenBytes", Bytes{0x11, 0x02, 0, 18, 0, 1, 0x01, 0x02, 0, 0, 0, 0, 0, 3, 0xAB, 0xCD, 0, 0},
         std::unexpected(InvalidChannelMap)},
        {"NoSlotsInALongerPacket", with([](Bytes& b) { b[17] = 0; }), std::unexpected(InvalidChannelMap)},
        {"OneSlotInNineteenBytes", Bytes{0x11, 0x02, 0, 19, 0, 1, 0x01, 0x02, 0, 0, 0, 0, 0, 3, 0xAB, 0xCD, 0, 1, 0},
         std::unexpected(PayloadTooShort)},
        {"OneSlotInEighteenBytes", Bytes{0x11, 0x02, 0, 18, 0, 1, 0x01, 0x02, 0, 0, 0, 0, 0, 3, 0xAB, 0xCD, 0, 1},
         std::unexpected(PayloadTooShort)},
        {"LastSlotCut", Bytes(golden_update.begin(), golden_update.end() - 1), std::unexpected(PayloadTooShort)},
        {"CountOneTooMany", with([](Bytes& b) { b[17] = 4; }), std::unexpected(PayloadTooShort)},
        {"LargestCount", with([](Bytes& b) { b[16] = b[17] = 0xFF; }), std::unexpected(PayloadTooShort)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_update_flow(c.packet);
        expect_parsed(parsed, c.want);
    }
}

// A quarter of the buffers get a count under 30. Since i % 4 == 0 implies i % 2 == 0, they also
// carry the golden header, so some are accepted. Every accepted packet must have at least one slot
// and hold all of them.
TEST(UpdateFlow, SurvivesRandomAndTruncatedInput) {
    std::mt19937 rng(17);
    for (std::size_t cut = 0; cut <= golden_update.size(); ++cut)
        EXPECT_EQ(parse_update_flow(std::span(golden_update).first(cut)).has_value(), cut == golden_update.size())
            << cut;
    for (int i = 0; i < 20'000; ++i) {
        Bytes b(rng() % 64);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        if (b.size() >= 10 && i % 2 == 0) std::copy(golden_update.begin(), golden_update.begin() + 10, b.begin());
        if (b.size() >= 18 && i % 4 == 0) {  // small counts, so that some packets hold all their slots
            b[16] = 0;
            b[17] = static_cast<std::uint8_t>(rng() % 30);
        }
        const auto parsed = parse_update_flow(b);
        if (!parsed) continue;
        EXPECT_FALSE(parsed->channels.empty());
        EXPECT_GE(b.size(), 18 + 2 * parsed->channels.size());
    }
}

// A handle is returned only with request opcode 0x0100, status 0x0001 and a full 6-byte body. A
// refusal status, status 0, a stop or update reply, or a handle cut short all leave it empty. The
// status is reported as it arrives.
TEST(FlowControlReply, GoldenCases) {
    const Bytes handle_body(handle_03.begin(), handle_03.end());
    const Bytes accepted = {0x11, 0x02, 0x00, 0x10, 0xAB, 0xCD, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 3, 0xAB, 0xCD};
    using enum FlowControlParseError;
    const struct {
        const char* name;
        Bytes packet;
        std::expected<Reply, FlowControlParseError> want;
    } cases[] = {
        {"RequestFlowAccepted", accepted, Reply{0xABCD, 0x0100, 0x0001, handle_03}},
        {"AcceptedFromTheFraming", packet(0x0100, 0x0001, handle_body), Reply{0x1234, 0x0100, 0x0001, handle_03}},
        {"AcceptedWithoutHandle", packet(0x0100, 0x0001, {}), Reply{0x1234, 0x0100, 0x0001, std::nullopt}},
        {"AcceptedWithCutHandle", Bytes(accepted.begin(), accepted.end() - 1),
         Reply{0xABCD, 0x0100, 0x0001, std::nullopt}},
        {"RequestFlowRefused", packet(0x0100, 0x0103, {}), Reply{0x1234, 0x0100, 0x0103, std::nullopt}},
        {"TableFullBodyNotAHandle", packet(0x0100, 0x0315, handle_body), Reply{0x1234, 0x0100, 0x0315, std::nullopt}},
        {"StopDoneBodyNotAHandle", packet(0x0101, 0x0001, handle_body), Reply{0x1234, 0x0101, 0x0001, std::nullopt}},
        {"UpdateDone", packet(0x0102, 0x0001, {}), Reply{0x1234, 0x0102, 0x0001, std::nullopt}},
        {"StatusZeroReadAsIs", packet(0x0100, 0x0000, handle_body), Reply{0x1234, 0x0100, 0x0000, std::nullopt}},
        // Refusals.
        {"Empty", Bytes{}, std::unexpected(InvalidHeader)},
        {"ShorterThanHeader", Bytes(accepted.begin(), accepted.begin() + 9), std::unexpected(InvalidHeader)},
        {"OtherMarker", Bytes{0x11, 0x03, 0, 10, 0, 1, 0x01, 0x00, 0, 1}, std::unexpected(InvalidHeader)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_reply(c.packet);
        expect_parsed(parsed, c.want);
    }
}

// Every prefix of at least 10 bytes parses, and the handle appears only at full length.
TEST(FlowControlReply, SurvivesRandomAndTruncatedInput) {
    std::mt19937 rng(19);
    const Bytes accepted = packet(0x0100, 0x0001, Bytes(handle_03.begin(), handle_03.end()));
    for (std::size_t cut = 0; cut <= accepted.size(); ++cut) {
        const auto parsed = parse_reply(std::span(accepted).first(cut));
        EXPECT_EQ(parsed.has_value(), cut >= 10) << cut;
        if (parsed) {
            EXPECT_EQ(parsed->handle.has_value(), cut == accepted.size()) << cut;
        }
    }
    for (int i = 0; i < 20'000; ++i) {
        Bytes b(rng() % 32);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        if (b.size() >= 10 && i % 2 == 0) std::copy(accepted.begin(), accepted.begin() + 10, b.begin());
        (void)parse_reply(b);
    }
}

TEST(FlowControlResponse, FramesBody) {
    // An empty body frames to a bare 10-byte header whose length field reads 10.
    EXPECT_EQ(flow_control_response(0xABCD, 0x0100, 0x0001, {}),
              (Bytes{0x11, 0x02, 0x00, 0x0A, 0xAB, 0xCD, 0x01, 0x00, 0x00, 0x01}));
    const Bytes body{0, 0, 0, 0, 0, 1};
    EXPECT_EQ(flow_control_response(1, 0x0100, 0x0001, body).size(), 16u);
    // The length field covers the header as well: a 6-byte body gives 16.
    EXPECT_EQ(flow_control_response(1, 0x0100, 0x0001, body)[3], 16);
}

// Reads from the given offset up to the next NUL. An offset sitting on a NUL yields "". An invalid
// byte such as 0xFF becomes the UTF-8 replacement character EF BF BD. Text with no NUL after it,
// or an offset at or past the end, yields nullopt.
TEST(ReadNulString, BoundsAndLossyText) {
    const Bytes packet{'a', 0, 0xFF, 'b', 0, 'c'};
    EXPECT_EQ(read_nul_string(packet, 0), "a");
    EXPECT_EQ(read_nul_string(packet, 1), "");
    EXPECT_EQ(read_nul_string(packet, 2), "\xEF\xBF\xBD" "b");
    EXPECT_EQ(read_nul_string(packet, 5), std::nullopt);  // no NUL follows
    EXPECT_EQ(read_nul_string(packet, 6), std::nullopt);  // outside
}

}  // namespace
