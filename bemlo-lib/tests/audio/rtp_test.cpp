/*
 * Exercises the RTP audio helpers from both sides: RtpHeader and encode_pcm build packets,
 * decode_pcm_into and RtpDepacketizer take them apart, and sdp describes a stream. Table-driven
 * cases built with the packet helper cover header flags, payload types, partial frames and
 * sequence gaps. Seeded random inputs check sample precision, and check that malformed packets
 * never yield more audio than they hold. The last test runs ffmpeg as a child process on an SDP
 * file written by sdp, sends it a multicast tone over UDP and measures what it decoded, pacing the
 * sender by the receive queue read from /proc/net/udp.
 */
#include "bemlo_lib/audio/rtp.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <numbers>
#include <random>
#include <sstream>

namespace {

using namespace bemlo_lib::audio::rtp;
using Bytes = std::vector<std::uint8_t>;

// Builds a packet from a first header byte (version in the top two bits, then the padding,
// extension and CSRC-count fields), a second byte holding marker and payload type, and a
// big-endian sequence number. The timestamp is always 0x00001020 and the SSRC bytes are fixed; the
// depacketizer tests check both read back.
Bytes packet(std::uint8_t first, std::uint8_t pt, std::uint16_t seq, Bytes rest = {}) {
    Bytes p{first,
            pt,
            static_cast<std::uint8_t>(seq >> 8),
            static_cast<std::uint8_t>(seq),
            0,
            0,
            0x10,
            0x20,
            0xCA,
            0xFE,
            0xBA,
            0xBE};
    // `rest` lands straight after the 12 fixed bytes, so callers spell out CSRC words, extension
    // and padding themselves, in wire order.
    p.insert(p.end(), rest.begin(), rest.end());
    return p;
}

// write appends to the buffer instead of replacing it, so the leading 0xEE must survive. The
// expected bytes show version 2 with no flags in the first byte and marker plus payload type in
// the second. Sequence, timestamp and SSRC follow, each big-endian.
TEST(RtpHeader, WritesFixedHeaderAfterExistingBytes) {
    Bytes out{0xEE};
    RtpHeader{
        .timestamp = 0x01020304, .ssrc = 0x0A0B0C0D, .sequence = 0x1234, .payload_type = 0xE1, .marker = true}
        .write(out);
    EXPECT_EQ(out, (Bytes{0xEE, 0x80, 0xE1, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B, 0x0C, 0x0D}));
}

// Each sample is scaled by full scale (32767 for L16, 8388607 for L24), rounded to nearest and
// clamped to plus or minus full scale, so -1 gives 0x8001 rather than the most negative code. For
// 1.6/32767, L16 gives 1.6, which rounds to 2. L24 gives about 409.61, which rounds to 410, or
// 0x00019A; its negation is 0xFFFE66.
TEST(RtpCodec, EncodesScaledRoundedAndClamped) {
    struct Case {
        const char* name;
        float sample;
        Bytes l16;
        Bytes l24;
    };
    // NaN must come out as silence, not as either clamp value.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"Zero", 0.0f, {0, 0}, {0, 0, 0}},
        {"PlusOne", 1.0f, {0x7F, 0xFF}, {0x7F, 0xFF, 0xFF}},
        {"MinusOneIsSymmetric", -1.0f, {0x80, 0x01}, {0x80, 0x00, 0x01}},
        {"AboveRangeClamps", 2.5f, {0x7F, 0xFF}, {0x7F, 0xFF, 0xFF}},
        {"BelowRangeClamps", -7.0f, {0x80, 0x01}, {0x80, 0x00, 0x01}},
        {"NanIsSilence", nan, {0, 0}, {0, 0, 0}},
        {"RoundsToNearest", 1.6f / 32767.0f, {0x00, 0x02}, {0x00, 0x01, 0x9A}},
        {"NegativeRoundsToNearest", -1.6f / 32767.0f, {0xFF, 0xFE}, {0xFF, 0xFE, 0x66}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes l16, l24;
        // One sample per call, once for each width; the bool selects L24.
        encode_pcm(std::span(&c.sample, 1), false, l16);
        encode_pcm(std::span(&c.sample, 1), true, l24);
        EXPECT_EQ(l16, c.l16);
        EXPECT_EQ(l24, c.l24);
    }
}

// Decoding divides by the same full-scale value and does not clamp, so the most negative code
// decodes to slightly below -1.
TEST(RtpCodec, DecodesBigEndianTwosComplement) {
    // The 9.0 already in the vector must be gone afterwards: decode_pcm_into replaces the contents
    // rather than appending to them.
    std::vector<float> out{9.0f};
    decode_pcm_into(Bytes{0x7F, 0xFF, 0x80, 0x00, 0x00, 0x01, 0xAA}, false, out);
    ASSERT_EQ(out.size(), 3u);  // the odd trailing byte is no sample
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], -32768.0f / 32767.0f);
    EXPECT_EQ(out[2], 1.0f / 32767.0f);

    // Ten bytes hold three 24-bit samples; the tenth byte is dropped, just as the odd byte was
    // above.
    decode_pcm_into(Bytes{0x80, 0x00, 0x00, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, true, out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], -8388608.0f / 8388607.0f);
    EXPECT_LT(out[0], -1.0f);
    EXPECT_EQ(out[1], 1.0f);
    EXPECT_EQ(out[2], -1.0f / 8388607.0f);
}

// With a fixed seed the 4096 samples are the same on every run. A round trip may move a sample by
// at most half a quantisation step, and 0.51 leaves room for float rounding in the scaling.
TEST(RtpCodec, RoundTripKeepsEverySampleWithinHalfAStep) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> samples(4096);
    for (auto& s : samples) s = value(random);
    for (const bool l24 : {false, true}) {
        Bytes bytes;
        std::vector<float> back;
        encode_pcm(samples, l24, bytes);
        decode_pcm_into(bytes, l24, back);
        ASSERT_EQ(back.size(), samples.size());
        const float step = l24 ? 1.0f / 8388607.0f : 1.0f / 32767.0f;
        for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_NEAR(back[i], samples[i], step * 0.51f) << i;
    }
}

// The depacketizer expects payload type 96, two channels and L16, so one frame is four bytes; a
// default RtpReceiveError is the invalid-header case. The cases need version 2 and at least 12
// bytes, and the payload type is compared with the marker bit masked off. CSRC words (low nibble
// of the first byte), a header extension (a 4-byte header whose second half counts 32-bit words)
// and padding (the last byte counts the padding bytes, itself included) are all skipped. Only what
// remains must be whole frames. Any section reaching past the packet, or a padding count of zero
// or of more than the payload, is an invalid header.
TEST(RtpDepacketizer, ChecksHeaderTypeAndFrames) {
    using Kind = RtpReceiveError::Kind;
    struct Case {
        const char* name;
        Bytes packet;
        std::optional<RtpReceiveError> error;
        std::vector<float> samples;
    };
    // 0x7FFF and 0x4000 decode to these two values.
    const float one = 1.0f, half = 16384.0f / 32767.0f;
    const Case cases[] = {
        {"Short", Bytes(11, 0x80), RtpReceiveError{}, {}},
        {"VersionOne", packet(0x40, 96, 1), RtpReceiveError{}, {}},
        {"VersionThree", packet(0xC0, 96, 1), RtpReceiveError{}, {}},
        {"HeaderOnlyIsZeroFrames", packet(0x80, 96, 1), std::nullopt, {}},
        {"MarkerIgnoredForType",
         packet(0x80, 0x80 | 96, 1, {0x7F, 0xFF, 0x40, 0x00}),
         std::nullopt,
         {one, half}},
        {"WrongType",
         packet(0x80, 97, 1),
         RtpReceiveError{.kind = Kind::unexpected_payload_type, .expected = 96, .actual = 97},
         {}},
        {"PartialFrame",
         packet(0x80, 96, 1, {1, 2, 3, 4, 5, 6}),
         RtpReceiveError{.kind = Kind::partial_frame, .payload_len = 6, .bytes_per_frame = 4},
         {}},
        {"CsrcWordsAreNotAudio",
         packet(0x82, 96, 1, {9, 9, 9, 9, 8, 8, 8, 8, 0x7F, 0xFF, 0x40, 0x00}),
         std::nullopt,
         {one, half}},
        {"ExtensionIsNotAudio",
         packet(0x90, 96, 1, {0xBE, 0xDE, 0, 1, 7, 7, 7, 7, 0x7F, 0xFF, 0x40, 0x00}),
         std::nullopt,
         {one, half}},
        {"PaddingIsNotAudio",
         packet(0xA0, 96, 1, {0x7F, 0xFF, 0x40, 0x00, 0, 0, 3}),
         std::nullopt,
         {one, half}},
        {"AllThreeTogether",
         packet(0xB1, 96, 1, {5, 5, 5, 5, 0, 0, 0, 0, 0x7F, 0xFF, 0x40, 0x00, 0, 2}),
         std::nullopt,
         {one, half}},
        {"CsrcPastTheEnd", packet(0x8F, 96, 1, {0x7F, 0xFF, 0x40, 0x00}), RtpReceiveError{}, {}},
        {"ExtensionPastTheEnd", packet(0x90, 96, 1, {0xBE, 0xDE, 0, 9, 0x7F, 0xFF}), RtpReceiveError{}, {}},
        {"ExtensionHeaderCut", packet(0x90, 96, 1, {0xBE, 0xDE}), RtpReceiveError{}, {}},
        {"PaddingLongerThanPayload", packet(0xA0, 96, 1, {0x7F, 0xFF, 0x40, 9}), RtpReceiveError{}, {}},
        {"PaddingCountZero", packet(0xA0, 96, 1, {0x7F, 0xFF, 0x40, 0}), RtpReceiveError{}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh depacketizer per case, so no case sees sequence state left by another.
        RtpDepacketizer depacketizer(96, 2, false);
        std::vector<float> out;
        const auto r = depacketizer.receive_packet_into(c.packet, out);
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), *c.error) << to_string(r.error());
            continue;
        }
        ASSERT_TRUE(r.has_value()) << to_string(r.error());
        // samples is a view, copied into a vector for comparison; frames counts stereo frames, so
        // it is half the sample count.
        EXPECT_EQ(std::vector<float>(r->samples.begin(), r->samples.end()), c.samples);
        EXPECT_EQ(r->frames, c.samples.size() / 2);
        EXPECT_EQ(r->timestamp, 0x1020u);
        EXPECT_EQ(r->ssrc, 0xCAFEBABEu);
        EXPECT_EQ(r->payload_type, 96);
    }
}

// With L24 mono, one frame is three bytes. The first accepted packet only sets the expectation.
// Any later packet whose sequence is not the last accepted one plus one (with 16-bit wrap) reports
// a gap holding expected and actual. The expectation then follows the packet received, not the one
// expected.
TEST(RtpDepacketizer, ReportsEveryUnexpectedSequenceAndKeepsStateOnErrors) {
    RtpDepacketizer depacketizer(96, 0, true);  // channels 0 counts as 1
    std::vector<float> out;
    // Every packet sent through this lambda must be accepted; a header-only packet counts as zero
    // frames and still moves the expectation.
    const auto gap_of = [&](Bytes p) {
        auto r = depacketizer.receive_packet_into(p, out);
        EXPECT_TRUE(r.has_value());
        return r ? r->gap : std::nullopt;
    };
    EXPECT_EQ(gap_of(packet(0x80, 96, 65534, {0, 0, 1})), std::nullopt);  // first packet: never a gap
    EXPECT_EQ(gap_of(packet(0x80, 96, 65535)), std::nullopt);
    EXPECT_EQ(gap_of(packet(0x80, 96, 0)), std::nullopt);  // wraps
    // Rejected packets do not move the expectation.
    EXPECT_FALSE(depacketizer.receive_packet_into(packet(0x80, 97, 40), out).has_value());
    // One byte is a partial three-byte frame, so this packet is refused after its header parsed,
    // and it still leaves the expectation at 1.
    EXPECT_FALSE(depacketizer.receive_packet_into(packet(0x80, 96, 41, {1}), out).has_value());
    EXPECT_EQ(gap_of(packet(0x80, 96, 1)), std::nullopt);
    // Expecting 2 after 1 and receiving 5, the gap reports 2 and 5, and 6 is expected next.
    EXPECT_EQ(gap_of(packet(0x80, 96, 5)), (SequenceGap{2, 5}));
    EXPECT_EQ(gap_of(packet(0x80, 96, 5)), (SequenceGap{6, 5}));  // a repeat counts
    EXPECT_EQ(gap_of(packet(0x80, 96, 4)), (SequenceGap{6, 4}));  // so does reordering
}

// Even rounds cut the template packet at every possible length. Odd rounds send up to 63 random
// bytes with the payload-type byte set to 96, so most of them get past the type check into CSRC,
// extension and padding parsing. Whatever is accepted must fit its samples, at three bytes each,
// in the packet after the 12 fixed bytes, and must hold whole stereo frames only.
TEST(RtpDepacketizer, SurvivesRandomAndTruncatedPackets) {
    std::mt19937 random(11);
    std::vector<float> out;
    RtpDepacketizer depacketizer(96, 2, true);
    Bytes good = packet(0xB1, 96, 1, {5, 5, 5, 5, 0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 0, 2});
    for (int round = 0; round < 20000; ++round) {
        Bytes p = good;
        if (round % 2 == 0) {
            p.resize(random() % (good.size() + 1));
        } else {
            p.resize(random() % 64);
            for (auto& b : p) b = static_cast<std::uint8_t>(random());
            if (p.size() > 1) p[1] = 96;
        }
        const auto r = depacketizer.receive_packet_into(p, out);
        if (r) {
            ASSERT_LE(r->samples.size() * 3 + 12, p.size());
            ASSERT_EQ(r->samples.size(), r->frames * 2);
        }
    }
}

// to_string names the error kind and, for kinds with fields, lists the fields in braces; the
// default kind prints its name alone.
TEST(RtpErrorText, NamesVariantAndFields) {
    using Kind = RtpReceiveError::Kind;
    EXPECT_EQ(to_string(RtpReceiveError{}), "InvalidHeader");
    EXPECT_EQ(to_string({.kind = Kind::unexpected_payload_type, .expected = 96, .actual = 97}),
              "UnexpectedPayloadType { expected: 96, actual: 97 }");
    EXPECT_EQ(to_string({.kind = Kind::partial_frame, .payload_len = 5, .bytes_per_frame = 6}),
              "PartialFrame { payload_len: 5, bytes_per_frame: 6 }");
}

// ptime is frames_per_packet divided by sample_rate, in milliseconds with three decimals: 48/48000
// gives 1.000, 6/48000 gives 0.125 and 48/44100 gives 1.088. The connection line appends the TTL
// to the group address, and every line ends in CRLF.
TEST(Sdp, DescribesStreamLineByLine) {
    const SdpStreamFormat stream{.sample_rate = 48000,
                                 .session_id = 77,
                                 .channels = 2,
                                 .frames_per_packet = 48,
                                 .payload_type = 97,
                                 .l24 = true};
    EXPECT_EQ(sdp(stream, "Bemlo Out", "192.0.2.1", "239.69.0.1", 5004, 32),
              "v=0\r\no=- 77 0 IN IP4 192.0.2.1\r\ns=Bemlo Out\r\nc=IN IP4 239.69.0.1/32\r\nt=0 0\r\n"
              "m=audio 5004 RTP/AVP 97\r\na=rtpmap:97 L24/48000/2\r\na=ptime:1.000\r\na=mediaclk:direct=0\r\n"
              "a=ts-refclk:ptp=IEEE1588-2008:traceable\r\na=sendonly\r\n");

    struct Case {
        std::uint16_t frames;
        std::uint32_t rate;
        bool l24;
        const char* ptime;
        const char* rtpmap;
    };
    // These formats leave payload_type at its default, which the rtpmap lines show is 96.
    for (const auto& c : {Case{6, 48000, false, "a=ptime:0.125\r\n", "a=rtpmap:96 L16/48000/1\r\n"},
                          Case{48, 44100, true, "a=ptime:1.088\r\n", "a=rtpmap:96 L24/44100/1\r\n"},
                          Case{12, 96000, true, "a=ptime:0.125\r\n", "a=rtpmap:96 L24/96000/1\r\n"}}) {
        SCOPED_TRACE(c.ptime);
        const auto text =
            sdp({.sample_rate = c.rate, .channels = 1, .frames_per_packet = c.frames, .l24 = c.l24}, "x",
                "10.0.0.1", "10.0.0.2", 5004, 1);
        EXPECT_NE(text.find(c.ptime), std::string::npos) << text;
        EXPECT_NE(text.find(c.rtpmap), std::string::npos) << text;
    }
}

// Each CR or LF in the session name becomes a space, so "\r\n" turns into two spaces. The text
// after it stays on the s= line instead of starting an attribute line.
TEST(Sdp, SessionNameCannotAddLines) {
    const auto text = sdp({}, "Evil\r\na=recvonly\nx", "10.0.0.1", "239.1.1.1", 5004, 1);
    EXPECT_NE(text.find("s=Evil  a=recvonly x\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("\r\na=recvonly"), std::string::npos);
}

// Bytes waiting on the UDP sockets bound to `port` in this network namespace (rx_queue in
// /proc/net/udp); none while no socket is bound there.
std::optional<std::size_t> udp_receive_queue(std::uint16_t port) {
    char wanted[8];
    // /proc/net/udp writes each local address as hex address, colon, then four uppercase hex port
    // digits, so matching this suffix finds the port; the buffer holds ":FFFF" and its terminator.
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);  // the heading
    // Stays empty until a line matches, which tells an unbound port apart from an empty queue.
    std::optional<std::size_t> queued;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;  // queues: "tx_queue:rx_queue" in hex
        const auto colon = queues.find(':');
        if (!local.ends_with(wanted) || colon == std::string::npos) continue;
        // The rx_queue values of every matching socket are summed after parsing them as hex; only
        // the IPv4 table is read.
        queued = queued.value_or(0) + std::stoul(queues.substr(colon + 1), nullptr, 16);
    }
    return queued;
}

// ffmpeg reads our SDP from a file, joins the group and decodes what we send with RtpHeader and encode_pcm.
TEST(RtpPeer, FfmpegPlaysStreamDescribedByOurSdp) {
    const bemlo_test::ScratchDir dir("ffmpeg");
    const char* group = "239.255.41.7";
    const std::uint16_t port = 41007;
    // 48 frames at 48 kHz make one packet per millisecond, sent as stereo L24 on payload type 98,
    // as the SDP will announce.
    const SdpStreamFormat stream{.sample_rate = 48000,
                                 .session_id = 1,
                                 .channels = 2,
                                 .frames_per_packet = 48,
                                 .payload_type = 98,
                                 .l24 = true};
    bemlo_test::write_file(dir / "stream.sdp", sdp(stream, "bemlo test", "127.0.0.1", group, port, 1));
    // ffmpeg stops after half a second of output, 24,000 frames written as interleaved 32-bit
    // little-endian floats; its exit also ends the send loop below.
    bemlo_test::ChildProcess ffmpeg(
        {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-protocol_whitelist", "file,udp,rtp",
         "-i", dir / "stream.sdp", "-t", "0.5", "-ac", "2", "-f", "f32le", "-y", dir / "out.raw"},
        dir / "ffmpeg.log");

    bemlo_test::UdpPeer sender;
    const double left_hz = 1000, right_hz = 3000;
    // One packet's worth of interleaved stereo frames, reused for every packet.
    std::vector<float> frames(2 * 48);
    Bytes datagram;
    // ffmpeg joins the group only once started, which takes seconds on a loaded machine: the stream
    // begins when its socket is bound. Each packet then waits until ffmpeg has taken most of those
    // before, so that none is dropped however slowly either side runs; ffmpeg goes by the RTP
    // timestamps, not by when packets come. 30 s of audio, and a minute for any wait, are hang guards.
    const auto ffmpeg_keeps_up = [&] {
        const auto queued = udp_receive_queue(port);
        return !ffmpeg.running() || (queued && *queued < 64 * 1024);
    };
    ASSERT_TRUE(bemlo_test::eventually(ffmpeg_keeps_up, std::chrono::seconds(60)));
    for (std::uint32_t n = 0; n < 30'000 && ffmpeg.running(); ++n) {
        for (std::uint32_t i = 0; i < 48; ++i) {
            // Time comes from the absolute frame index, so each tone runs on without a phase jump
            // between packets.
            const double t = (n * 48.0 + i) / 48000.0;
            frames[2 * i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * left_hz * t));
            frames[2 * i + 1] = static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * right_hz * t));
        }
        datagram.clear();
        // The timestamp advances by 48 per packet from 0xFFFF0000 and wraps past 32 bits at packet
        // 1366. The sequence starts at 65000 and wraps at packet 536.
        RtpHeader{.timestamp = 0xFFFF0000u + n * 48,
                  .ssrc = 0x42454D4C,
                  .sequence = static_cast<std::uint16_t>(65000 + n),
                  .payload_type = 98}
            .write(datagram);
        // The samples follow the 12-byte header in the same datagram.
        encode_pcm(frames, true, datagram);
        ASSERT_TRUE(bemlo_test::eventually(ffmpeg_keeps_up, std::chrono::seconds(60)))
            << "ffmpeg stopped reading";
        sender.send_to(datagram, group, port);
    }
    // Requires a zero exit within five seconds; the log explains any other result.
    ASSERT_EQ(ffmpeg.wait(std::chrono::seconds(5)), 0) << bemlo_test::read_file(dir / "ffmpeg.log");

    const std::string raw = bemlo_test::read_file(dir / "out.raw");
    std::vector<float> left, right;
    // Each output frame is 8 bytes, left float then right float; a trailing partial frame is
    // ignored.
    for (std::size_t i = 0; i + 8 <= raw.size(); i += 8) {
        float l, r;
        std::memcpy(&l, raw.data() + i, 4);
        std::memcpy(&r, raw.data() + i + 4, 4);
        left.push_back(l);
        right.push_back(r);
    }
    // Most of the 24,000 frames must have arrived. The first 1000 are skipped before measuring,
    // which keeps the start of the stream out of the measurement.
    ASSERT_GE(left.size(), 20000u);
    const auto l = bemlo_test::measure_tone(std::span(left).subspan(1000), 48000);
    const auto r = bemlo_test::measure_tone(std::span(right).subspan(1000), 48000);
    EXPECT_NEAR(l.frequency_hz, left_hz, 1.0);
    EXPECT_NEAR(r.frequency_hz, right_hz, 3.0);
    // A sine of amplitude A has an RMS of A/√2: about 0.354 for the left channel and 0.177 for the
    // right.
    EXPECT_NEAR(l.rms, 0.5 / std::sqrt(2.0), 0.01);
    EXPECT_NEAR(r.rms, 0.25 / std::sqrt(2.0), 0.01);
}

}  // namespace
