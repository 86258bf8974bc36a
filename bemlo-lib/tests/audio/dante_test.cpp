/*
 * Tests the Dante PCM codec and packetizer. Float samples become big-endian signed 16-, 24- or
 * 32-bit integers and back, and each packet starts with a 9-byte header holding the second and the
 * frame within that second, both taken from a running frame counter. Table tests fix the rounding,
 * saturation, NaN and unknown-depth behaviour of encode and decode. Packetizer tests check the
 * header bytes, how far the counter advances, the frame limit and buffer reuse. A python peer
 * independently rebuilds 300 random packets for comparison. Parse tests check the length rules, a
 * round trip with the packetizer, and bounds under random datagrams.
 */
#include "bemlo_lib/audio/dante.hpp"

#include "child_process.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace bemlo_lib::audio::dante;
using Bytes = std::vector<std::uint8_t>;

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_f = std::numeric_limits<float>::infinity();

struct EncodeCase {
    std::string_view name;
    DanteBitDepth depth;
    std::vector<float> samples;
    Bytes want;
};

// The scales follow from the tables. At 16 bits, 1.0 gives 0x7FFF (32767) and -1.0 gives 0x8001
// (-32767), so the scale is symmetric. At 32 bits, 0.5 gives 0x40000000, so the scale is 2^31 with
// 1.0 clamped to 0x7FFFFFFF. Ties round away from zero: 2^-32 times 2^31 is 0.5, which becomes 1,
// and its negative becomes 0xFFFFFFFF. NaN becomes 0.
TEST(DanteEncode, MatchesTable) {
    const EncodeCase cases[] = {
        {"B16FullScale", DanteBitDepth::b16, {1.0f, -1.0f}, {0x7F, 0xFF, 0x80, 0x01}},
        {"B16TiesAwayFromZero", DanteBitDepth::b16, {0.5f, -0.5f}, {0x40, 0x00, 0xC0, 0x00}},
        {"B16Saturates",
         DanteBitDepth::b16,
         {2.0f, -2.0f, inf_f, -inf_f},
         {0x7F, 0xFF, 0x80, 0x01, 0x7F, 0xFF, 0x80, 0x01}},
        {"B16NanAndZero", DanteBitDepth::b16, {nan_f, 0.0f, -0.0f}, {0, 0, 0, 0, 0, 0}},
        {"B24FullScale", DanteBitDepth::b24, {1.0f, -1.0f}, {0x7F, 0xFF, 0xFF, 0x80, 0x00, 0x01}},
        {"B24TiesAwayFromZero", DanteBitDepth::b24, {0.5f, -0.5f}, {0x40, 0x00, 0x00, 0xC0, 0x00, 0x00}},
        // -1/8388608 scales to -0.99999988 and rounds to -1: all 24 bits set, sign kept in 3 bytes.
        {"B24SmallNegative", DanteBitDepth::b24, {-0x1p-23f}, {0xFF, 0xFF, 0xFF}},
        {"B24Saturates", DanteBitDepth::b24, {3.0f, nan_f}, {0x7F, 0xFF, 0xFF, 0, 0, 0}},
        {"B32FullScale", DanteBitDepth::b32, {1.0f, -1.0f}, {0x7F, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00}},
        {"B32Saturates", DanteBitDepth::b32, {2.0f, -2.0f}, {0x7F, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00}},
        {"B32TiesAwayFromZero",
         DanteBitDepth::b32,
         {0x1p-32f, -0x1p-32f},
         {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"B32NanAndHalf", DanteBitDepth::b32, {nan_f, 0.5f}, {0, 0, 0, 0, 0x40, 0, 0, 0}},
        // A code outside the enumeration is written as 16 bits.
        {"UnknownCodeIs16Bit", static_cast<DanteBitDepth>(7), {1.0f}, {0x7F, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 0xAA byte must survive at the front, which shows that encoding adds after whatever
        // the buffer already holds.
        Bytes out{0xAA};  // encoding appends
        encode_dante_pcm(c.samples, c.depth, out);
        Bytes want{0xAA};
        want.insert(want.end(), c.want.begin(), c.want.end());
        EXPECT_EQ(out, want);
    }
}

struct DecodeCase {
    std::string_view name;
    DanteBitDepth depth;
    Bytes payload;
    std::vector<float> want;
};

TEST(DanteDecode, MatchesTable) {
    const DecodeCase cases[] = {
        {"B16", DanteBitDepth::b16, {0x80, 0x00, 0x7F, 0xFF, 0x40, 0x00}, {-1.0f, 32767.0f / 32768.0f, 0.5f}},
        {"B16TrailingByteIgnored",
         DanteBitDepth::b16,
         {0, 1, 0, 2, 0, 3, 0xFF},
         {1.0f / 32768, 2.0f / 32768, 3.0f / 32768}},
        {"B24Sign",
         DanteBitDepth::b24,
         {0x80, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF},
         {-1.0f, -1.0f / 8388608, 8388607.0f / 8388608}},
        {"B24SevenBytes", DanteBitDepth::b24, {0, 0, 1, 0, 0, 2, 9}, {1.0f / 8388608, 2.0f / 8388608}},
        {"B32", DanteBitDepth::b32, {0x80, 0, 0, 0, 0, 0, 0, 1, 0xC0, 0, 0, 0}, {-1.0f, 0x1p-31f, -0.5f}},
        {"Empty", DanteBitDepth::b24, {}, {}},
        {"UnknownCodeIs16Bit", static_cast<DanteBitDepth>(3), {0x80, 0x00}, {-1.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The five 9.0 sentinels must be gone afterwards, even when nothing decodes, so the output
        // is resized to the decoded count rather than added to.
        std::vector<float> out{9.0f, 9.0f, 9.0f, 9.0f, 9.0f};  // decoding replaces
        decode_dante_pcm_into(c.payload, c.depth, out);
        EXPECT_EQ(out, c.want);
    }
}

// 96001 at 48000 Hz is 2 seconds plus frame 1, so after the leading 0x02 the header holds 2 and
// then 1, each as a 32-bit big-endian number. 48 mono 16-bit frames add 96 payload bytes, and the
// counter advances by the 48 frames written, to 96049.
TEST(DantePacketizer, WritesHeaderAndAdvancesCounter) {
    DantePacketizer p{
        .frame_counter = 96'001, .sample_rate = 48'000, .channels = 1, .bit_depth = DanteBitDepth::b16};
    const std::vector<float> samples(48, 0.0f);
    Bytes out;
    p.build_packet_into(samples, 48, out);
    ASSERT_EQ(out.size(), 9u + 48 * 2);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 9), (Bytes{0x02, 0, 0, 0, 2, 0, 0, 0, 1}));
    EXPECT_EQ(p.frame_counter, 96'049u);

    // Seconds are truncated to 32 bits; the frame within the second is not affected.
    p.frame_counter = ((std::uint64_t{1} << 32) + 7) * 48'000 + 3;
    // max_frames is 1, so one frame is written even though 48 samples are available.
    p.build_packet_into(samples, 1, out);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 9), (Bytes{0x02, 0, 0, 0, 7, 0, 0, 0, 3}));
}

TEST(DantePacketizer, GoldenPacket) {
    DantePacketizer p{.frame_counter = 3 * 44'100 + 5,
                      .sample_rate = 44'100,
                      .channels = 2,
                      .bit_depth = DanteBitDepth::b24};
    const std::vector<float> samples{0.5f, -0.5f, 1.0f, -1.0f};
    Bytes out{1, 2, 3};  // replaced, not appended to
    p.build_packet_into(samples, 16, out);
    EXPECT_EQ(out, (Bytes{0x02, 0,    0,    0,    3,    0,    0, 0, 5,  //
                          0x40, 0x00, 0x00, 0xC0, 0x00, 0x00,           // frame 0: L, R
                          0x7F, 0xFF, 0xFF, 0x80, 0x00, 0x01}));        // frame 1: L, R
    EXPECT_EQ(p.frame_counter, 3u * 44'100 + 7);
}

struct FramesCase {
    std::string_view name;
    std::size_t samples;
    std::uint16_t channels;
    std::size_t max_frames;
    std::size_t want_frames;
};

// The number of frames written is the smaller of max_frames and samples / max(channels, 1). So 11
// samples on 2 channels give 5 frames, 1 sample on 2 channels gives 0 frames, and 0 channels
// counts as 1.
TEST(DantePacketizer, HoldsWholeFramesUpToTheLimit) {
    const FramesCase cases[] = {
        {"LimitedByMaxFrames", 10, 2, 4, 4},
        {"LimitedBySamples", 10, 2, 10, 5},
        {"TrailingPartialFrameIgnored", 11, 2, 10, 5},
        {"ZeroChannelsIsOne", 3, 0, 10, 3},
        {"NoFrames", 1, 2, 10, 0},
    };
    for (const auto depth : {DanteBitDepth::b16, DanteBitDepth::b24, DanteBitDepth::b32}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << " " << to_string(depth));
            // Distinct values, so an extra encoded sample would show in the bytes.
            std::vector<float> samples(c.samples);
            // Multiples of 1/16 are exact in float, so the expected bytes do not depend on
            // rounding.
            for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i + 1) / 16;
            DantePacketizer p{
                .frame_counter = 10, .sample_rate = 48'000, .channels = c.channels, .bit_depth = depth};
            Bytes out;
            p.build_packet_into(samples, c.max_frames, out);
            const std::size_t values = c.want_frames * std::max<std::uint16_t>(c.channels, 1);
            ASSERT_EQ(out.size(), 9 + values * bytes_per_sample(depth));
            EXPECT_EQ(p.frame_counter, 10 + c.want_frames);
            // The expected packet reuses the packet's own header and adds encode_dante_pcm of the
            // first values samples. The payload must therefore match the codec exactly, with no
            // extra or missing sample.
            Bytes want(out.begin(), out.begin() + 9);
            encode_dante_pcm(std::span(samples).first(values), depth, want);
            EXPECT_EQ(out, want);
        }
    }
}

// The first packet holds 9 + 48 * 8 * 4 bytes. Each later, smaller packet must fit in that
// allocation, so out keeps the same data pointer and capacity and is never reallocated.
TEST(DantePacketizer, ReusesItsBufferAfterTheFirstPacket) {
    DantePacketizer p{
        .frame_counter = 0, .sample_rate = 48'000, .channels = 8, .bit_depth = DanteBitDepth::b32};
    const std::vector<float> samples(48 * 8, 0.25f);
    Bytes out;
    p.build_packet_into(samples, 48, out);
    const auto* data = out.data();
    const auto capacity = out.capacity();
    for (int i = 0; i < 10; ++i) p.build_packet_into(samples, 48 - i, out);
    EXPECT_EQ(out.data(), data);
    EXPECT_EQ(out.capacity(), capacity);
}

std::string hex(const Bytes& bytes) {
    std::string out;
    for (const auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// Samples that probe every rule: random values past full scale, values at and beside rounding ties,
// the edges of the clamp, NaN, infinities, zeros and subnormals.
std::vector<float> probe_samples(std::mt19937& rng, DanteBitDepth depth, std::size_t count) {
    // These are the same full-scale factors the encode table shows for each depth, so the tie
    // values below land on that depth's rounding points.
    const double scale = depth == DanteBitDepth::b16   ? 32767.0
                         : depth == DanteBitDepth::b24 ? 8388607.0
                                                       : 0x1p31;
    // The specials include the smallest subnormals, both neighbours of +1 and -1, and ±2^-32,
    // which are ties at 32 bits as in the table. 0x1.8p-31 scales to exactly 1.5 at 32 bits.
    const float specials[] = {std::nanf(""),
                              inf_f,
                              -inf_f,
                              0.0f,
                              -0.0f,
                              0x1p-149f,
                              -0x1p-149f,
                              std::nextafter(1.0f, 2.0f),
                              std::nextafter(1.0f, 0.0f),
                              std::nextafter(-1.0f, -2.0f),
                              std::nextafter(-1.0f, 0.0f),
                              0x1p-32f,
                              -0x1p-32f,
                              0x1.8p-31f};
    std::uniform_real_distribution<float> wide(-1.25f, 1.25f);
    std::uniform_int_distribution<int> tie_step(-70000, 70000);
    std::vector<float> samples(count);
    for (auto& v : samples) {
        // About a quarter of the values are specials, a quarter are uniform in ±1.25 past full
        // scale, and half sit near rounding ties.
        switch (rng() % 4) {
        case 0: v = specials[rng() % std::size(specials)]; break;
        case 1: v = wide(rng); break;
        default: {
            // (k + 0.5) / scale as an f32, and its neighbours: whichever side of the tie they land.
            const float near_tie = static_cast<float>((tie_step(rng) + 0.5) / scale);
            v = rng() % 3 == 0 ? near_tie : std::nextafter(near_tie, rng() % 2 ? 2.0f : -2.0f);
        }
        }
    }
    return samples;
}

// Writes 300 random packetizer inputs as text lines: depth code, channels, counter, rate and max
// frames, then each sample's f32 bits as 8 hex digits. The bits keep NaN and -0 intact. The python
// peer prints one hex packet per line, and each line must equal the packet built here.
TEST(DantePacketizer, AgreesWithIndependentPeerFromTheByteTable) {
    std::mt19937 rng(20260101);
    std::string requests;
    std::vector<std::string> ours;
    for (int i = 0; i < 300; ++i) {
        // Cycles through depth codes 0, 1 and 2.
        const auto depth = static_cast<DanteBitDepth>(i % 3);
        // A rate of 1 makes frame_in_second always 0 and the seconds equal to the whole counter,
        // which then gets truncated to 32 bits.
        const std::uint32_t rates[] = {44'100, 48'000, 96'000, 1};
        // The last counter sits near the top of u64; adding at most 63 frames still does not wrap.
        const std::uint64_t counters[] = {0, rng(), std::uint64_t{rng()} << 20 | rng(),
                                          ~std::uint64_t{0} - 100};
        DantePacketizer p{.frame_counter = counters[rng() % 4],
                          .sample_rate = rates[rng() % 4],
                          .channels = static_cast<std::uint16_t>(rng() % 9),
                          .bit_depth = depth};
        const std::size_t max_frames = rng() % 64;
        const auto samples = probe_samples(rng, depth, rng() % 200);
        requests += fmt::format("{} {} {} {} {}", static_cast<int>(depth), p.channels, p.frame_counter,
                                p.sample_rate, max_frames);
        for (const float v : samples) requests += fmt::format(" {:08x}", std::bit_cast<std::uint32_t>(v));
        requests += '\n';
        Bytes out;
        p.build_packet_into(samples, max_frames, out);
        ours.push_back(hex(out));
    }

    // mkstemp creates the file and replaces the X's in place. The descriptor is closed, the file
    // is rewritten through ofstream, and it is removed once the peer's output has been read.
    char input_path[] = "/tmp/dante_peer_XXXXXX";
    const int fd = mkstemp(input_path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(input_path) << requests;
    const std::string command = fmt::format("/usr/bin/python3 {}/bemlo-lib/tests/audio/dante_peer.py < {}",
                                            BEMLO_SOURCE_ROOT, input_path);
    // capture gives back the command's standard output and its exit status; the peer's input comes
    // through shell redirection.
    const auto [text, status] = bemlo_test::capture(command);
    EXPECT_EQ(status, 0);
    std::vector<std::string> theirs;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) theirs.push_back(line);
    std::remove(input_path);
    // The line counts must match first, so the per-line comparison cannot index past the peer's
    // output.
    ASSERT_EQ(theirs.size(), ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << "packet " << i;
}

struct ParseCase {
    std::string_view name;
    std::size_t length;
    std::uint16_t channels;
    DanteBitDepth depth;
    std::expected<std::size_t, DanteReceiveError> want_frames;
};

TEST(DanteParse, MatchesTable) {
    using Kind = DanteReceiveError::Kind;
    // A datagram shorter than the 9-byte header gives the default error, which prints as
    // InvalidHeader. A header with no payload is zero frames. A payload that is not a whole number
    // of frames gives partial_frame with the payload length and bytes per frame; at 2 channels of
    // 24 bits that is 6. With 0 channels read as 1, 8 bytes of 32-bit samples make 2 frames.
    const ParseCase cases[] = {
        {"Empty", 0, 1, DanteBitDepth::b16, std::unexpected(DanteReceiveError{})},
        {"EightBytes", 8, 1, DanteBitDepth::b16, std::unexpected(DanteReceiveError{})},
        {"HeaderOnlyIsZeroFrames", 9, 2, DanteBitDepth::b24, 0},
        {"OneChannelB16", 9 + 96, 1, DanteBitDepth::b16, 48},
        {"PartialSample", 9 + 7, 1, DanteBitDepth::b16,
         std::unexpected(DanteReceiveError{Kind::partial_frame, 7, 2})},
        {"PartialFrame", 9 + 9, 2, DanteBitDepth::b24,
         std::unexpected(DanteReceiveError{Kind::partial_frame, 9, 6})},
        {"WholeFrames", 9 + 12, 2, DanteBitDepth::b24, 2},
        {"ZeroChannelsIsOne", 9 + 8, 0, DanteBitDepth::b32, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The datagrams are all zeros and still parse, so only their length decides the outcome
        // here.
        Bytes datagram(c.length, 0);
        const auto got = parse_dante_packet(datagram, c.channels, c.depth);
        ASSERT_EQ(got.has_value(), c.want_frames.has_value());
        if (got) {
            EXPECT_EQ(got->frames, *c.want_frames);
            // The payload view starts right after the header and runs to the end of the datagram.
            EXPECT_EQ(got->payload.size(), c.length - 9);
        } else {
            EXPECT_EQ(got.error(), c.want_frames.error());
        }
    }
}

// position(rate) is seconds * rate + frame_in_second, worked out at the rate the caller passes. So
// the same packet reads as 5 * 96000 + 17 at 96 kHz.
TEST(DanteParse, ReadsPositionAndRoundTripsThePacketizer) {
    DantePacketizer p{.frame_counter = 5 * 48'000 + 17,
                      .sample_rate = 48'000,
                      .channels = 2,
                      .bit_depth = DanteBitDepth::b24};
    std::vector<float> samples(2 * 6);
    // The values run from -0.7 to 0.675, inside full scale, so nothing is clamped.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) / 8 - 0.7f;
    Bytes datagram;
    p.build_packet_into(samples, 6, datagram);
    const auto packet = parse_dante_packet(datagram, 2, DanteBitDepth::b24);
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(packet->seconds, 5u);
    EXPECT_EQ(packet->frame_in_second, 17u);
    EXPECT_EQ(packet->position(48'000), 5u * 48'000 + 17);
    EXPECT_EQ(packet->position(96'000), 5u * 96'000 + 17);  // the receiver's own rate
    EXPECT_EQ(packet->frames, 6u);
    std::vector<float> decoded;
    decode_dante_pcm_into(packet->payload, DanteBitDepth::b24, decoded);
    ASSERT_EQ(decoded.size(), samples.size());
    // Encoding scales by 8388607 but decoding divides by 8388608, so the round trip is not exact.
    // The tolerance of 2/8388608 covers that mismatch plus the rounding.
    for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_NEAR(decoded[i], samples[i], 2.0 / 8388608) << i;
}

TEST(DanteParse, RandomAndTruncatedDatagramsStayInBounds) {
    std::mt19937 rng(1234);
    Bytes datagram;
    std::vector<float> decoded;
    for (int i = 0; i < 2000; ++i) {
        // Exact-size heap copies, so the sanitizer sees any read past the end.
        datagram.resize(rng() % 64);
        for (auto& b : datagram) b = static_cast<std::uint8_t>(rng());
        const Bytes exact(datagram);
        const auto depth = static_cast<DanteBitDepth>(rng() % 3);
        const auto channels = static_cast<std::uint16_t>(rng() % 5);
        const auto packet = parse_dante_packet(exact, channels, depth);
        if (!packet) continue;
        decode_dante_pcm_into(packet->payload, depth, decoded);
        // Every datagram that parses must decode to frames times max(channels, 1) samples, with no
        // partial sample.
        EXPECT_EQ(decoded.size(), packet->frames * std::max<std::uint16_t>(channels, 1));
        // The largest code divided by 2^(n-1) stays below 1, and the smallest gives exactly -1, so
        // every decoded value lies in [-1, 1).
        for (const float v : decoded) EXPECT_TRUE(v >= -1.0f && v < 1.0f);
    }
}

TEST(DanteDebugForms, NameVariantsAndFields) {
    EXPECT_STREQ(to_string(DanteBitDepth::b16), "B16");
    EXPECT_STREQ(to_string(DanteBitDepth::b24), "B24");
    EXPECT_STREQ(to_string(DanteBitDepth::b32), "B32");
    // A default-built DanteReceiveError is the header error that the parse table expects for
    // datagrams that are too short.
    EXPECT_EQ(to_string(DanteReceiveError{}), "InvalidHeader");
    EXPECT_EQ(to_string(DanteReceiveError{DanteReceiveError::Kind::partial_frame, 7, 2}),
              "PartialFrame { payload_len: 7, bytes_per_frame: 2 }");
}

}  // namespace
