/*
 * Runs a real BridgeWorker against a shared-memory arena made for each test and against loopback
 * UDP sockets. The fixture maps the same arena a second time and plays the plug-in's part: it
 * writes stereo frames to device 0's output ring and drains device 0's input ring. Tests send RTP
 * or Dante datagrams and check what lands in the input ring, listen on loopback for what the
 * bridge sends, and read its stats and summary. Test samples encode their frame and channel, so
 * reordering, gaps and audio from before the start show up as wrong values. Failed starts are
 * checked to leave no extra thread and no bound port.
 */
#include "bridge_worker/worker.hpp"

#include "audio_transport/driver_ipc.hpp"
#include "audio_transport/router.hpp"
#include "eventually.hpp"

#include "bemlo_lib/audio/dante.hpp"
#include "bemlo_lib/audio/rtp.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace bemlo_menubar::bridge_worker;
using asio::ip::make_address;
using bemlo_lib::audio::shm::ShmArena;
using bemlo_lib::runtime::UdpSocket;
using bemlo_menubar::audio_transport::BemloDriverIpc;
using bemlo_test::eventually;
namespace rtp = bemlo_lib::audio::rtp;
namespace dante = bemlo_lib::audio::dante;
using Bytes = std::vector<std::uint8_t>;

Endpoint endpoint(const char* address, unsigned short port) {
    return {make_address(address), port};
}

// Counts the process's threads as the entries of /proc/self/task, one per thread on Linux. This
// shows a failed start stops every thread it created.
std::size_t thread_count() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// True when `at` can be bound again: nothing the bridge started still holds it.
bool port_free(const Endpoint& at) {
    // The probe socket lives only inside this expression, so the check itself never keeps the port
    // bound.
    return UdpSocket::bind(at).has_value();
}

void send_to(const Endpoint& to, const Bytes& datagram) {
    // A throwaway socket of the destination's family on loopback port 0 (any free port), so IPv6
    // destinations are sent from an IPv6 socket. The ASSERTs return early from this void helper
    // when they fail.
    auto socket = UdpSocket::bind(endpoint(to.address().is_v6() ? "::1" : "127.0.0.1", 0));
    ASSERT_TRUE(socket);
    ASSERT_EQ(::sendto(socket->native_handle(), datagram.data(), datagram.size(), 0, to.data(), to.size()),
              static_cast<ssize_t>(datagram.size()));
}

// The next datagram on `socket`, or none within `timeout_ms`.
std::optional<Bytes> receive(const UdpSocket& socket, int timeout_ms = 5000) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    // Returns nullopt on timeout or poll error. The 65536-byte buffer holds any UDP datagram, and
    // it is then cut to the received length.
    if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
    Bytes datagram(65536);
    const auto n = ::recv(socket.native_handle(), datagram.data(), datagram.size(), 0);
    if (n < 0) return std::nullopt;
    datagram.resize(static_cast<std::size_t>(n));
    return datagram;
}

// Frame f, channel c holds (f % 900 + 1) / 1000 + c / 100: every sample tells where it came from (up to
// multiples of 900 frames) and stays inside [-1, 1].
float sample_at(std::size_t frame, std::size_t channel) {
    // Worked values: frame 0, channel 0 gives 0.001. Frame 899, channel 1 gives 0.9 + 0.01 = 0.91.
    // Frame 900 wraps back to 0.001. With 8 channels the largest value is 0.9 + 0.07 = 0.97.
    return static_cast<float>(frame % 900 + 1) / 1000.0f + static_cast<float>(channel) / 100.0f;
}

// The frame (modulo 900) whose first channel is `sample`.
std::size_t frame_of(float sample) {
    // Only meaningful for channel 0 samples. lround absorbs float and 16-bit quantisation error,
    // so 0.001 maps back to frame 0.
    return static_cast<std::size_t>(std::lround(sample * 1000.0f)) - 1;
}

// Frame-major layout: all channels of frame f come before frame f + 1.
std::vector<float> interleaved(std::size_t first_frame, std::size_t frames, std::size_t channels) {
    std::vector<float> samples(frames * channels);
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t c = 0; c < channels; ++c) samples[f * channels + c] = sample_at(first_frame + f, c);
    return samples;
}

Bytes rtp_packet(std::uint16_t sequence, std::uint8_t payload_type, const std::vector<float>& samples) {
    Bytes packet;
    // The timestamp advances by 48 per sequence number, which matches the 48-frame packets most
    // callers build. The SSRC is fixed and the marker is off.
    rtp::RtpHeader{static_cast<std::uint32_t>(sequence) * 48, 0x1234, sequence, payload_type, false}.write(
        packet);
    rtp::encode_pcm(samples, true, packet);
    return packet;
}

// The bridge on an arena of its own, and a second mapping that plays the plug-in's part.
class BridgeTest : public testing::Test {
protected:
    void SetUp() override {
        // The name includes the pid and the test name, so concurrent runs and separate tests never
        // share an arena. SAP goes to loopback port 9875, where
        // AnnouncesWhatItSendsOnlyForMulticast listens.
        environment_.arena_name = "/bemlo-bridge-test-" + std::to_string(getpid()) + "-" +
                                  testing::UnitTest::GetInstance()->current_test_info()->name();
        environment_.sap_destination = endpoint("127.0.0.1", 9875);
        auto arena =
            ShmArena::open_or_create(environment_.arena_name, bemlo_menubar::audio_transport::router_layout);
        ASSERT_TRUE(arena);
        plugin_.emplace(std::move(*arena));
    }
    // Removes the shared-memory name so the next test creates a fresh arena.
    void TearDown() override { shm_unlink(environment_.arena_name.c_str()); }

    // The outer expected carries a start error. The inner optional is empty when the config gives
    // the bridge nothing to run (see NothingToRunWithoutEndpoints).
    BridgeWorker start(const BridgeWorkerConfig& config) {
        auto started = BridgeWorker::start(config, environment_);
        EXPECT_TRUE(started) << started.error();
        EXPECT_TRUE(started && *started);
        return std::move(**started);
    }

    // Every stereo frame queued in device 0's input ring, flattened.
    std::vector<float> drain_input() {
        std::vector<float> out(2 * 4096);
        // Reads exactly the frames queued now, into a buffer of up to 4096 stereo frames. The
        // result is then cut to twice the number of frames actually read.
        const auto queued = plugin_->device(0)->input_diagnostics().queued_frames;
        out.resize(2 * plugin_->device_mut(0)->read_hal_input(out, queued));
        return out;
    }

    void play(const std::vector<float>& stereo) {
        // The frame count is half the sample count, because the data is interleaved stereo.
        plugin_->device_mut(0)->write_hal_output(stereo, stereo.size() / 2);
    }

    BridgeEnvironment environment_;
    std::optional<ShmArena> plugin_;
};

TEST_F(BridgeTest, NothingToRunWithoutEndpoints) {
    const auto started = BridgeWorker::start(BridgeWorkerConfig{}, environment_);
    ASSERT_TRUE(started);
    EXPECT_FALSE(started->has_value());
}

// Each row makes a different start step fail. The test checks the error's prefix, that the thread
// count is back where it was, and that both receive ports can be bound again.
TEST_F(BridgeTest, FailedStartLeavesNoThreadOrPortBehind) {
    const auto aes67_in = endpoint("127.0.0.1", 5004), dante_in = endpoint("127.0.0.1", 14342);
    struct Case {
        const char* name;
        std::optional<Endpoint> occupied;  // bound by the test before the start
        bool bad_arena = false;
        bool bad_sap = false;
        std::string want;
        bool device_taken = false;  // both of device 0's writers held by others
    };
    const Case cases[] = {
        {"ArenaCannotOpen", std::nullopt, true, false, "driver IPC open failed: "},
        {"DeviceHasNoFreeWriter", std::nullopt, false, false,
         "driver IPC open failed: driver device 0 already has 2 writers", true},
        {"Aes67PortTaken", aes67_in, false, false,
         "AES67 receiver start failed: Address already in use (os error 98)"},
        {"DantePortTaken", dante_in, false, false,
         "Dante receiver start failed: Address already in use (os error 98)"},
        {"SapRefused", std::nullopt, false, true, "SAP announcer start failed: sap destination is not IPv4"},
    };
    // ThreadSanitizer starts a helper thread of its own with the process's second thread: have it now.
    std::thread([] {}).join();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeWorkerConfig config;
        // Every path is configured, so each row reaches the step it breaks: the multicast AES67
        // output also gives the SAP announcer something to announce.
        config.aes67_in = aes67_in, config.dante_in = dante_in;
        config.aes67_out = endpoint("239.69.83.67", 5004), config.dante_out = endpoint("127.0.0.1", 14341);
        auto environment = environment_;
        // A name with further slashes cannot be opened as shared memory. Only the prefix is
        // compared because an OS message follows it.
        if (c.bad_arena) environment.arena_name = "/no/such/dir";
        if (c.bad_sap) environment.sap_destination = endpoint("::1", 9875);
        std::optional<UdpSocket> blocker;
        // The test binds the receive port first, so the bridge's bind fails with "Address already
        // in use".
        if (c.occupied) blocker.emplace(std::move(*UdpSocket::bind(*c.occupied)));
        std::vector<BemloDriverIpc> holders;
        // Two other IPC handles take both of device 0's writer slots before the bridge asks for
        // one.
        for (int k = 0; c.device_taken && k < 2; ++k) {
            auto holder = BemloDriverIpc::create(0, environment.arena_name);
            ASSERT_TRUE(holder) << holder.error().to_string();
            holders.push_back(std::move(*holder));
        }
        // Counted after the blocker and holders are set up, so only threads the bridge starts can
        // change the number.
        const auto threads = thread_count();
        const auto started = BridgeWorker::start(config, environment);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().substr(0, c.want.size()), c.want);
        EXPECT_EQ(thread_count(), threads);
        // The blocker is released first; after that, only a socket the bridge left open could
        // still hold either port.
        blocker.reset();
        EXPECT_TRUE(port_free(aes67_in));
        EXPECT_TRUE(port_free(dante_in));
    }
}

// Three 48-frame, 8-channel packets make 144 frames. Only channels 0 and 1 reach the stereo input
// ring, and they must arrive in order.
TEST_F(BridgeTest, ReceivesAes67IntoDeviceZeroInput) {
    struct Case {
        const char* name;
        Endpoint bind, send_to;
        std::optional<asio::ip::address_v4> group;
    };
    const Case cases[] = {
        {"Unicast", endpoint("127.0.0.1", 5004), endpoint("127.0.0.1", 5004), std::nullopt},
        {"UnicastIpv6", endpoint("::1", 5004), endpoint("::1", 5004), std::nullopt},
        {"Multicast", endpoint("0.0.0.0", 5004), endpoint("239.69.1.1", 5004),
         asio::ip::make_address_v4("239.69.1.1")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeWorkerConfig config;
        // The multicast row binds the wildcard address and joins the group the packets are sent
        // to.
        config.aes67_in = c.bind, config.aes67_in_group = c.group, config.channels = 8;
        const auto bridge = start(config);
        for (std::uint16_t seq = 0; seq < 3; ++seq)
            send_to(c.send_to, rtp_packet(seq, 96, interleaved(48 * seq, 48, 8)));
        ASSERT_TRUE(eventually([&] { return bridge.stats().packets_received.load() == 3; }));
        const auto got = drain_input();
        ASSERT_EQ(got.size(), 2u * 144);
        for (std::size_t f = 0; f < 144; ++f) {
            EXPECT_NEAR(got[2 * f], sample_at(f, 0), 1e-6) << f;
            EXPECT_NEAR(got[2 * f + 1], sample_at(f, 1), 1e-6) << f;
        }
        EXPECT_EQ(bridge.stats().rx_errors->load(), 0u);
    }
}

// The tolerance of 1e-4 covers 16-bit quantisation (one step is about 3e-5). A mono stream fills
// only the left channel, and the right stays silent.
TEST_F(BridgeTest, ReceivesDanteIntoDeviceZeroInput) {
    struct Case {
        const char* name;
        std::uint16_t channels;
        dante::DanteBitDepth depth;
    };
    const Case cases[] = {{"Stereo24", 2, dante::DanteBitDepth::b24},
                          {"Mono16", 1, dante::DanteBitDepth::b16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeWorkerConfig config;
        config.dante_in = endpoint("127.0.0.1", 14342), config.channels = c.channels,
        config.bit_depth = c.depth;
        const auto bridge = start(config);
        dante::DantePacketizer packetizer{0, 48000, c.channels, c.depth};
        Bytes packet;
        for (int i = 0; i < 2; ++i) {
            // Two 32-frame packets, sent in order, give 64 frames in the ring.
            packetizer.build_packet_into(interleaved(32 * i, 32, c.channels), 32, packet);
            send_to(*config.dante_in, packet);
        }
        ASSERT_TRUE(eventually([&] { return bridge.stats().packets_received.load() == 2; }));
        const auto got = drain_input();
        ASSERT_EQ(got.size(), 2u * 64);
        for (std::size_t f = 0; f < 64; ++f) {
            EXPECT_NEAR(got[2 * f], sample_at(f, 0), 1e-4) << f;
            EXPECT_NEAR(got[2 * f + 1], c.channels == 2 ? sample_at(f, 1) : 0.0f, 1e-4) << f;
        }
    }
}

// Each bad datagram must raise rx_errors by exactly one. Examples: an RTP packet of 12 header
// bytes and no samples, a stereo 24-bit frame (6 bytes) cut by one byte, payload type 97 when 96
// is expected, 11 bytes (below the RTP header size), and 400 frames, which is too large. The Dante
// rows use a 9-byte header followed by no payload, 7 bytes (not a whole 6-byte frame), or 4000
// bytes. After all of them, both receivers must still take good packets.
TEST_F(BridgeTest, CountsAndDropsUnusableDatagrams) {
    BridgeWorkerConfig config;
    config.aes67_in = endpoint("127.0.0.1", 5004), config.dante_in = endpoint("127.0.0.1", 14342);
    config.channels = 2;
    const auto bridge = start(config);
    const Bytes rtp_header_only = rtp_packet(0, 96, {});
    Bytes rtp_partial = rtp_packet(1, 96, interleaved(0, 1, 2));
    rtp_partial.pop_back();
    const Bytes dante_header_only{0x02, 0, 0, 0, 0, 0, 0, 0, 0};
    const struct {
        const char* name;
        Endpoint to;
        Bytes datagram;
    } bad[] = {
        {"RtpNoFrames", *config.aes67_in, rtp_header_only},
        {"RtpPartialFrame", *config.aes67_in, rtp_partial},
        {"RtpWrongPayloadType", *config.aes67_in, rtp_packet(2, 97, interleaved(0, 4, 2))},
        {"RtpShort", *config.aes67_in, Bytes(11, 0x80)},
        {"RtpOversized", *config.aes67_in, rtp_packet(3, 96, interleaved(0, 400, 2))},
        {"DanteNoFrames", *config.dante_in, dante_header_only},
        {"DanteShort", *config.dante_in, Bytes(8, 0x02)},
        {"DantePartialFrame", *config.dante_in, Bytes(9 + 7, 0x02)},
        {"DanteOversized", *config.dante_in, Bytes(4000, 0x02)},
    };
    std::uint64_t errors = 0;
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        send_to(b.to, b.datagram);
        // The expected count rises before the wait, so each eventually waits for this datagram's
        // error only.
        ++errors;
        EXPECT_TRUE(eventually([&] { return bridge.stats().rx_errors->load() == errors; }));
    }
    // Still running: good packets on both inputs arrive after all that.
    send_to(*config.aes67_in, rtp_packet(4, 96, interleaved(0, 48, 2)));
    dante::DantePacketizer packetizer{0, 48000, 2, dante::DanteBitDepth::b24};
    Bytes packet;
    packetizer.build_packet_into(interleaved(48, 48, 2), 48, packet);
    send_to(*config.dante_in, packet);
    // Only the two good packets count as received, after nine rejected ones; together they put 48
    // + 48 = 96 frames in the ring.
    ASSERT_TRUE(eventually([&] { return bridge.stats().packets_received.load() == 2; }));
    EXPECT_EQ(bridge.stats().rx_errors->load(), errors);
    EXPECT_EQ(drain_input().size(), 2u * 96);
}

// Audio played before the bridge started is never sent; the first packet after start is sequence 0.
TEST_F(BridgeTest, SendsDeviceOutputAsAes67Packets) {
    // Bound before the bridge starts, so no packet it sends is lost.
    auto listener = UdpSocket::bind(endpoint("127.0.0.1", 5006));
    ASSERT_TRUE(listener);
    // The pre-start audio is -0.5, a value sample_at never produces because all its values are
    // positive, so any of it in a packet would fail the comparisons below.
    play(std::vector<float>(2 * 480, -0.5f));
    BridgeWorkerConfig config;
    config.aes67_out = endpoint("127.0.0.1", 5006), config.frames_per_packet = 48, config.payload_type = 98;
    const auto bridge = start(config);
    std::vector<Bytes> packets;
    // Played on until ten packets came back: the thread takes its starting cursor when it gets to it.
    for (std::size_t block = 0; packets.size() < 10 && block < 1000; ++block) {
        play(interleaved(48 * block, 48, 2));
        if (auto got = receive(*listener, 20)) packets.push_back(std::move(*got));
    }
    ASSERT_EQ(packets.size(), 10u);
    rtp::RtpDepacketizer depacketizer(98, 2, true);
    std::vector<float> samples;
    std::optional<std::size_t> first_frame;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        // 12 header bytes plus 48 frames × 2 channels × 3 bytes = 300 bytes. 0x80 is RTP version 2
        // with no padding, no extension and no CSRC.
        ASSERT_EQ(packets[i].size(), 12u + 48 * 2 * 3);
        EXPECT_EQ(packets[i][0], 0x80);
        const auto packet = depacketizer.receive_packet_into(packets[i], samples);
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet->ssrc, 0x42454D4Cu);
        EXPECT_EQ(packet->sequence, i);
        // Sequence and timestamp start at 0 and step by 1 and by 48 per packet.
        EXPECT_EQ(packet->timestamp, 48 * i);
        EXPECT_FALSE(packet->marker);
        // Never the audio from before the start; afterwards one unbroken run of the played frames.
        if (!first_frame) first_frame = frame_of(samples[0]);
        for (std::size_t f = 0; f < 48; ++f) {
            EXPECT_NEAR(samples[2 * f], sample_at(*first_frame + 48 * i + f, 0), 1e-6);
            EXPECT_NEAR(samples[2 * f + 1], sample_at(*first_frame + 48 * i + f, 1), 1e-6);
        }
    }
    // The thread counts a packet after its send returns, so the last datagram can arrive first.
    EXPECT_TRUE(eventually([&] { return bridge.stats().packets_sent.load() >= 10u; }));
}

TEST_F(BridgeTest, SendsDeviceOutputAsDantePackets) {
    auto listener = UdpSocket::bind(endpoint("127.0.0.1", 14341));
    ASSERT_TRUE(listener);
    BridgeWorkerConfig config;
    config.dante_out = endpoint("127.0.0.1", 14341), config.bit_depth = dante::DanteBitDepth::b16;
    config.sample_rate = 1000;  // the header's seconds field turns over within the test
    const auto bridge = start(config);
    std::uint64_t position = 0;
    std::optional<std::size_t> first_frame;
    std::vector<float> samples;
    // Ends once 1500 frames have been sent, which is 1.5 s of header time at 1000 Hz, so the
    // seconds field must change at least once. At most 1000 blocks are played.
    for (std::size_t block = 0; position < 1500 && block < 1000; ++block) {
        // Blocks of 300 frames are larger than a packet, so the sender must split the waiting
        // audio into several packets.
        play(interleaved(300 * block, 300, 2));
        const auto got = receive(*listener, 20);
        if (!got) continue;
        const auto packet = dante::parse_dante_packet(*got, 2, dante::DanteBitDepth::b16);
        ASSERT_TRUE(packet);
        ASSERT_EQ((*got)[0], 0x02);
        EXPECT_EQ(packet->position(1000), position);  // frames sent before this packet, from 0
        EXPECT_LT(packet->frame_in_second, 1000u);
        EXPECT_GE(packet->frames, 1u);
        EXPECT_LE(packet->frames, 48u);  // cut to the configured frames per packet, however much was waiting
        dante::decode_dante_pcm_into(packet->payload, dante::DanteBitDepth::b16, samples);
        if (!first_frame) first_frame = frame_of(samples[0]);
        for (std::size_t f = 0; f < packet->frames; ++f)
            EXPECT_NEAR(samples[2 * f], sample_at(*first_frame + position + f, 0), 1e-4);
        position += packet->frames;
    }
    EXPECT_GE(position, 1500u);
}

// Both receivers and both senders at once, each thread on its own socket, all on device 0's rings.
TEST_F(BridgeTest, RunsAllFourPathsAtOnce) {
    auto aes67_listener = UdpSocket::bind(endpoint("127.0.0.1", 5006));
    auto dante_listener = UdpSocket::bind(endpoint("127.0.0.1", 14341));
    ASSERT_TRUE(aes67_listener && dante_listener);
    BridgeWorkerConfig config;
    config.aes67_in = endpoint("127.0.0.1", 5004), config.dante_in = endpoint("127.0.0.1", 14342);
    config.aes67_out = endpoint("127.0.0.1", 5006), config.dante_out = endpoint("127.0.0.1", 14341);
    config.channels = 2;
    const auto bridge = start(config);
    dante::DantePacketizer packetizer{0, 48000, 2, dante::DanteBitDepth::b24};
    Bytes dante_packet;
    std::size_t aes67_out = 0, dante_out = 0;
    // Stops when both outputs have delivered 20 packets, or after 1000 blocks.
    for (std::uint16_t i = 0; i < 1000 && (aes67_out < 20 || dante_out < 20); ++i) {
        play(interleaved(48 * i, 48, 2));
        // The same 48-frame block goes to both inputs, so each pass adds two received packets.
        send_to(*config.aes67_in, rtp_packet(i, 96, interleaved(48 * i, 48, 2)));
        packetizer.build_packet_into(interleaved(48 * i, 48, 2), 48, dante_packet);
        send_to(*config.dante_in, dante_packet);
        // The loop goes at the bridge's pace: both receivers took their packet, and each transmitter
        // sent the block (from the first one after it took its starting cursor).
        ASSERT_TRUE(eventually([&] { return bridge.stats().packets_received.load() >= 2u * (i + 1); }));
        for (auto [listener, sent] :
             {std::pair{&*aes67_listener, &aes67_out}, std::pair{&*dante_listener, &dante_out}})
            for (auto wait_ms = 100; receive(*listener, wait_ms); wait_ms = 0) ++*sent;
    }
    EXPECT_GE(aes67_out, 20u);
    EXPECT_GE(dante_out, 20u);
    // rx_errors and tx_errors must both stay at zero.
    EXPECT_EQ(bridge.stats().rx_errors->load() + bridge.stats().tx_errors->load(), 0u);
}

// No address families are mixed here, yet every send to the IPv6 destination fails. Each failure
// counts one tx_error, and nothing counts as sent.
TEST_F(BridgeTest, CountsSendsThatCannotReachAnIpv6Destination) {
    BridgeWorkerConfig config;
    config.aes67_out = endpoint("::1", 5004);
    const auto bridge = start(config);
    ASSERT_TRUE(eventually([&] {
        // Plays a fresh 48-frame block on every poll, so the sender keeps getting audio to try to
        // send.
        play(interleaved(0, 48, 2));
        return bridge.stats().tx_errors->load() >= 3;  // one per packet: the thread goes on
    }));
    EXPECT_EQ(bridge.stats().packets_sent.load(), 0u);
}

// A unicast AES67 output must not announce; a multicast one must, and its SDP has to describe the
// stream that is actually sent.
TEST_F(BridgeTest, AnnouncesWhatItSendsOnlyForMulticast) {
    auto sap_listener = UdpSocket::bind(environment_.sap_destination);
    ASSERT_TRUE(sap_listener);
    BridgeWorkerConfig config;
    config.channels = 8, config.frames_per_packet = 6, config.session_name = "Studio";
    config.origin_ip = asio::ip::make_address_v4("192.0.2.1");

    config.aes67_out = endpoint("127.0.0.1", 5004);
    // The temporary worker is destroyed at the end of this statement, which frees its resources
    // before the second start.
    EXPECT_FALSE(start(config).announcing());

    config.aes67_out = endpoint("239.69.83.67", 5004);
    const auto bridge = start(config);
    EXPECT_TRUE(bridge.announcing());
    const auto announcement = receive(*sap_listener);
    ASSERT_TRUE(announcement);
    // The SDP text starts 24 bytes into the datagram, after the SAP header.
    const std::string sdp(announcement->begin() + 24, announcement->end());
    EXPECT_NE(sdp.find("s=Studio\r\n"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("c=IN IP4 239.69.83.67/32\r\n"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("a=rtpmap:96 L24/48000/2\r\n"), std::string::npos) << sdp;  // what is sent, not 8
    // 6 frames per packet at 48000 Hz is 6 / 48000 s = 0.125 ms per packet.
    EXPECT_NE(sdp.find("a=ptime:0.125\r\n"), std::string::npos) << sdp;
}

TEST_F(BridgeTest, SummarisesEndpointsAndCounters) {
    struct Case {
        const char* name;
        std::function<void(BridgeWorkerConfig&)> set;
        const char* want;
    };
    const Case cases[] = {
        {"DanteInOnly", [](auto& c) { c.dante_in = endpoint("0.0.0.0", 14342); },
         "Static bridge worker: out=off in=dante:0.0.0.0:14342 sap=off sent=0 recv=0 errors=0"},
        {"UnicastAes67OutHasNoSap", [](auto& c) { c.aes67_out = endpoint("127.0.0.1", 5004); },
         "Static bridge worker: out=aes67:127.0.0.1:5004 in=off sap=off sent=0 recv=0 errors=0"},
        {"Automatic", [](auto& c) { c = c.apply_auto_defaults(true); },
         "Static bridge worker: out=dante:239.69.83.67:14341 in=dante:0.0.0.0:14342 sap=off sent=0 recv=0 "
         "errors=0"},
        {"BothOutWithSap",
         [](auto& c) {
             c.dante_out = endpoint("239.69.83.67", 14341);
             c.aes67_out = endpoint("239.69.83.67", 5004);
         },
         "Static bridge worker: out=dante:239.69.83.67:14341 aes67:239.69.83.67:5004 in=off sap=on sent=0 "
         "recv=0 "
         "errors=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeWorkerConfig config;
        c.set(config);
        // The summary is read right after start, before any traffic, so every counter shows 0.
        EXPECT_EQ(start(config).summary(), c.want);
    }
}

}  // namespace
