#include "bemlo_lib/runtime.hpp"

#include "bemlo_lib/sync.hpp"

#include "audio/test_support.hpp"
#include "eventually.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/ip.h>

#include <map>
#include <set>

namespace {

using bemlo_test::eventually;

using namespace bemlo_lib::runtime;
using namespace std::chrono_literals;
using asio::ip::make_address_v4;
using asio::ip::udp;
using bemlo_lib::audio::dante::DanteBitDepth;
using bemlo_lib::audio::rtp::RtpHeader;
using bemlo_lib::audio::rtp::RtpReceivedPacket;
using Bytes = std::vector<std::uint8_t>;

// The hang guard of every wait below: long enough for any load, and it only ever bounds a failure.
constexpr auto hang_guard = 60s;

// Drops `runtime` on a helper thread; false when that did not finish within the hang guard. A thread
// that never stops is leaked with its helper, so the test fails instead of hanging.
bool drop_finishes(bemlo_lib::worker::Worker runtime) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread dropper([runtime = std::move(runtime), done]() mutable {
        runtime = {};
        done->store(true);
    });
    if (!eventually([&] { return done->load(); }, hang_guard)) {
        dropper.detach();
        return false;
    }
    dropper.join();
    return true;
}

struct DantePacketSeen {
    std::vector<float> samples;
    std::size_t frames;
    std::uint64_t position;
};

// A loopback socket on a free port, ready for a receive loop, and a peer that sends to it.
struct LoopbackPair {
    UdpSocket socket;
    std::uint16_t port;
    bemlo_test::UdpPeer peer;

    static LoopbackPair make(std::chrono::microseconds timeout) {
        auto s = UdpSocket::bind(udp::endpoint(make_address_v4("127.0.0.1"), 0));
        EXPECT_TRUE(s.has_value());
        EXPECT_TRUE(s->set_receive_timeout(timeout).has_value());
        const auto port = s->local_endpoint()->port();
        return LoopbackPair{std::move(*s), port, {}};
    }
    void send(const Bytes& bytes) { peer.send_to(bytes, "127.0.0.1", port); }
};

TEST(DanteReceiver, DecodesGoodPacketsAndCountsBadOnes) {
    auto pair = LoopbackPair::make(100ms);
    auto errors = std::make_shared<std::atomic<std::uint64_t>>(0);
    bemlo_lib::sync::Mutex<std::vector<DantePacketSeen>> seen("seen");
    auto runtime = start_dante_receiver(
        std::move(pair.socket),
        {.sample_rate = 48000, .channels = 2, .frames_per_packet = 48, .bit_depth = DanteBitDepth::b24},
        errors, [&](std::span<const float> samples, std::size_t frames, std::uint64_t position) {
            seen.lock()->push_back({{samples.begin(), samples.end()}, frames, position});
        });
    ASSERT_TRUE(runtime.has_value()) << runtime.error().to_string();

    pair.send(Bytes(8, 0x02));                        // no whole header
    pair.send(Bytes{0x02, 0, 0, 0, 3, 0, 0, 0, 10});  // 9 bytes: a packet of 0 frames
    Bytes partial{0x02, 0, 0, 0, 1, 0, 0, 0, 0};
    partial.resize(9 + 286);  // 286 is no multiple of 2 x 3 bytes
    pair.send(partial);
    pair.send(Bytes{0x02, 0, 0, 0, 2, 0, 0, 0, 5, 0x40, 0, 0, 0xC0, 0, 0});  // one frame at 2 s + 5
    Bytes oversized{0x02, 0, 0, 0, 1, 0, 0, 0, 0};
    oversized.resize(9 + 6 * 400);  // whole frames, but past 2048 bytes
    pair.send(oversized);
    pair.send(Bytes{0x02, 0, 0, 0, 9});  // the last one: an error again

    // The socket keeps the order: once the last datagram counted, every one before it was handled.
    ASSERT_TRUE(eventually([&] { return errors->load() == 4; }, hang_guard)) << errors->load();
    const auto got = seen.copy();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].frames, 0u);
    EXPECT_EQ(got[0].position, 3u * 48000 + 10);
    EXPECT_EQ(got[1].frames, 1u);
    EXPECT_EQ(got[1].position, 2u * 48000 + 5);
    EXPECT_EQ(got[1].samples, (std::vector<float>{0.5f, -0.5f}));
}

TEST(DanteReceiver, BoundFormHoldsItsPortUntilDropped) {
    const udp::endpoint local(make_address_v4("127.0.0.1"), 39901);
    auto runtime = start_dante_receiver(local, {}, nullptr, nullptr);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().to_string();
    EXPECT_FALSE(UdpSocket::bind(local).has_value()) << "the port is taken while it runs";
    ASSERT_TRUE(drop_finishes(std::move(*runtime)));
    EXPECT_TRUE(UdpSocket::bind(local).has_value()) << "the socket was closed with the thread";
}

TEST(DanteReceiver, ReceivesOnAnIpv6Address) {
    auto socket = UdpSocket::bind(udp::endpoint(asio::ip::make_address_v6("::1"), 0));
    ASSERT_TRUE(socket.has_value()) << socket.error().to_string();
    const auto local = socket->local_endpoint();
    ASSERT_TRUE(local.has_value());
    ASSERT_TRUE(local->address().is_v6());
    ASSERT_NE(local->port(), 0);
    std::atomic<std::size_t> frames{0};
    auto runtime = start_dante_receiver(
        std::move(*socket),
        {.sample_rate = 48000, .channels = 2, .frames_per_packet = 48, .bit_depth = DanteBitDepth::b24},
        nullptr, [&](std::span<const float>, std::size_t n, std::uint64_t) { frames += n; });
    ASSERT_TRUE(runtime.has_value()) << runtime.error().to_string();
    asio::io_context io;
    udp::socket peer(io, udp::endpoint(udp::v6(), 0));
    const Bytes packet{0x02, 0, 0, 0, 2, 0, 0, 0, 5, 0x40, 0, 0, 0xC0, 0, 0};
    peer.send_to(asio::buffer(packet), *local);
    EXPECT_TRUE(eventually([&] { return frames.load() == 1; }, hang_guard));
}

// With a receive time-out of an hour, only the stop request itself can end the wait before the hang
// guard does, and the AES67 loop's idle callback shows that no time-out came first.
TEST(ReceiveLoops, StopWakesALoopWaitingOnASilentSocket) {
    {
        SCOPED_TRACE("Dante");
        auto pair = LoopbackPair::make(1h);
        auto runtime = start_dante_receiver(std::move(pair.socket), {}, nullptr, nullptr);
        ASSERT_TRUE(runtime.has_value());
        ASSERT_TRUE(drop_finishes(std::move(*runtime)));
    }
    SCOPED_TRACE("AES67");
    auto pair = LoopbackPair::make(1h);
    auto idles = std::make_shared<std::atomic<int>>(0);
    auto runtime = start_aes67_receiver(std::move(pair.socket), {}, nullptr,
                                        Aes67Handler{{}, [idles](Instant) { *idles += 1; }});
    ASSERT_TRUE(runtime.has_value());
    ASSERT_TRUE(drop_finishes(std::move(*runtime)));
    EXPECT_EQ(idles->load(), 0);
}

// What the shared loop hands its owner, wake by wake. It stops the loop once `wanted` datagrams came,
// or at a time-out: nothing more is on its way then.
class RecordingHandler final : public DatagramHandler {
public:
    RecordingHandler(std::stop_source& stop, std::size_t wanted) : stop_(stop), wanted_(wanted) {}
    Instant next_wakeup(Instant now) noexcept override { return now + 100ms; }
    void on_datagram(std::span<const std::uint8_t> datagram, const udp::endpoint& from,
                     Instant) noexcept override {
        datagrams.emplace_back(datagram.begin(), datagram.end());
        sources.insert(from.address().to_string());
        ++this_wake_;
    }
    void on_wake(Instant, bool timed_out) noexcept override {
        wakes.push_back({this_wake_, timed_out});
        this_wake_ = 0;
        if (timed_out || datagrams.size() >= wanted_) stop_.request_stop();
    }

    std::vector<Bytes> datagrams;
    std::set<std::string> sources;
    std::vector<std::pair<std::size_t, bool>> wakes;  // datagrams handed, timed out

private:
    std::stop_source& stop_;
    std::size_t wanted_;
    std::size_t this_wake_ = 0;
};

// The native route's needs of the loop: its transmitter's datagrams only, and playout between bursts.
TEST(ReceiveDatagrams, ReadsAtMostALimitPerWakeAndOnlyFromItsSource) {
    auto socket = UdpSocket::bind(udp::endpoint(make_address_v4("127.0.0.1"), 0));
    ASSERT_TRUE(socket.has_value());
    const auto port = socket->local_endpoint()->port();
    bemlo_test::UdpPeer source, stranger;
    ASSERT_TRUE(source.bind("127.0.0.2", 0));
    ASSERT_TRUE(stranger.bind("127.0.0.1", 0));
    // All queued before the loop runs, so its first wake-up finds them together.
    stranger.send_to(Bytes{0x11, 0x02}, "127.0.0.1", port);
    stranger.send_to(Bytes(3000, 0), "127.0.0.1", port);  // not counted: nobody we listen to
    source.send_to(Bytes(3000, 0), "127.0.0.1", port);    // counted, never handed on in part
    constexpr std::size_t sent = 80;
    for (std::size_t i = 0; i < sent; ++i)
        source.send_to(Bytes{static_cast<std::uint8_t>(i)}, "127.0.0.1", port);

    auto wakeup = bemlo_lib::worker::StopWakeup::create();
    ASSERT_TRUE(wakeup.has_value());
    std::stop_source stop;
    wakeup->watch(stop.get_token());
    auto oversized = std::make_shared<std::atomic<std::uint64_t>>(0);
    RecordingHandler handler(stop, sent);
    const auto ended = receive_datagrams(*socket, *wakeup, handler, oversized, make_address_v4("127.0.0.2"));

    ASSERT_TRUE(ended.has_value()) << ended.error().to_string();
    // The first wake-up reads 64 datagrams, three of them skipped; the rest wait for the next one.
    EXPECT_EQ(handler.wakes, (std::vector<std::pair<std::size_t, bool>>{{61, false}, {19, false}}));
    ASSERT_EQ(handler.datagrams.size(), sent);
    for (std::size_t i = 0; i < sent; ++i)
        EXPECT_EQ(handler.datagrams[i], Bytes{static_cast<std::uint8_t>(i)});
    EXPECT_EQ(handler.sources, std::set<std::string>{"127.0.0.2"});
    EXPECT_EQ(oversized->load(), 1u);
}

TEST(DanteReceiver, SocketFailureEndsLoopOnceAndDropReturnsAtOnce) {
    // A short time-out: a loop already waiting on the socket when it is replaced below keeps waiting on
    // the old file, and only looks at the new one after its wait ends.
    auto pair = LoopbackPair::make(10ms);
    const int fd = pair.socket.native_handle();
    auto errors = std::make_shared<std::atomic<std::uint64_t>>(0);
    // The loop drops its handler when it ends: the handle tells that it left, not only that it failed.
    auto handler_alive = std::make_shared<int>(0);
    const std::weak_ptr<int> handler_watch = handler_alive;
    auto runtime = start_dante_receiver(std::move(pair.socket), {}, errors,
                                        [alive = std::move(handler_alive)](auto, auto, auto) {});
    ASSERT_TRUE(runtime.has_value());
    // Put a file where the socket was: the next receive fails with "not a socket".
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(::dup2(null, fd), 0);
    ::close(null);
    ASSERT_TRUE(eventually([&] { return handler_watch.expired(); }, hang_guard));
    EXPECT_EQ(errors->load(), 1u) << "the loop left instead of failing again and again";
    EXPECT_TRUE(runtime->joinable());
    ASSERT_TRUE(drop_finishes(std::move(*runtime)));
}

TEST(Aes67Receiver, IdleOnTimeoutsAndWrongTypeCountedAndSkipped) {
    auto pair = LoopbackPair::make(250us);
    auto errors = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::atomic<int> idles{0}, packets{0};
    auto runtime = start_aes67_receiver(
        std::move(pair.socket),
        {.sample_rate = 48000, .frames_per_packet = 48, .payload_type = 96, .channels = 1, .l24 = false},
        errors,
        Aes67Handler{[&](const RtpReceivedPacket& p, Instant) {
                         packets += 1;
                         EXPECT_EQ(p.frames, 2u);
                     },
                     [&](Instant) { idles += 1; }});
    ASSERT_TRUE(runtime.has_value());
    ASSERT_TRUE(eventually([&] { return idles.load() > 20; }, hang_guard));
    Bytes wrong, right;
    RtpHeader{.payload_type = 97}.write(wrong);
    RtpHeader{.payload_type = 96}.write(right);
    right.insert(right.end(), {0x40, 0, 0xC0, 0});
    pair.send(wrong);
    pair.send(right);
    ASSERT_TRUE(eventually([&] { return packets.load() == 1; }, hang_guard));
    EXPECT_EQ(errors->load(), 1u);
}

// With a receive time-out of an hour no idle call can be a time-out: one would come from the skipped
// packet. The good packet after it shows the skipped one was fully handled.
TEST(Aes67Receiver, RejectedPacketIsNoTimeout) {
    auto pair = LoopbackPair::make(1h);
    auto errors = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::atomic<int> idles{0}, packets{0};
    auto runtime = start_aes67_receiver(
        std::move(pair.socket), {.payload_type = 96, .channels = 1, .l24 = false}, errors,
        Aes67Handler{[&](const RtpReceivedPacket&, Instant) { packets += 1; }, [&](Instant) { idles += 1; }});
    ASSERT_TRUE(runtime.has_value());
    Bytes wrong, right;
    RtpHeader{.payload_type = 3}.write(wrong);
    RtpHeader{.payload_type = 96}.write(right);
    pair.send(wrong);
    pair.send(right);
    ASSERT_TRUE(eventually([&] { return packets.load() == 1; }, hang_guard));
    EXPECT_EQ(errors->load(), 1u);
    EXPECT_EQ(idles.load(), 0);
}

TEST(Aes67Receiver, FailedJoinLeavesNothingBehind) {
    const udp::endpoint local(asio::ip::address_v4::any(), 39911);
    auto runtime = start_aes67_receiver_polled(local, make_address_v4("10.1.2.3"),
                                               asio::ip::address_v4::any(), {}, 1ms, nullptr, {});
    ASSERT_FALSE(runtime.has_value());
    EXPECT_TRUE(UdpSocket::bind(local).has_value());  // the socket was closed, not left bound
}

// Two streams on AES67's usual port 5004, in different groups: both sockets bind, and each hears
// only its own group.
TEST(Aes67Receiver, StreamsSharingPort5004StayApart) {
    struct Seen {
        std::map<std::uint32_t, int> by_ssrc;
    };
    bemlo_lib::sync::Mutex<Seen> a("a"), b("b");
    const auto start = [](const char* group, bemlo_lib::sync::Mutex<Seen>& seen) {
        return start_aes67_receiver(
            udp::endpoint(asio::ip::address_v4::any(), 5004), make_address_v4(group),
            asio::ip::address_v4::any(), {.payload_type = 96, .channels = 1, .l24 = true}, nullptr,
            [&seen](const RtpReceivedPacket& p, Instant) { seen.lock()->by_ssrc[p.ssrc] += 1; });
    };
    auto first = start("239.255.50.4", a);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    auto second = start("239.255.50.5", b);
    ASSERT_TRUE(second.has_value()) << second.error().to_string();

    bemlo_test::UdpPeer sender;
    const auto send = [&](std::uint32_t ssrc, int sequence, const char* group) {
        Bytes packet;
        RtpHeader{.ssrc = ssrc, .sequence = static_cast<std::uint16_t>(sequence), .payload_type = 96}.write(
            packet);
        sender.send_to(packet, group, 5004);
    };
    for (int i = 0; i < 10; ++i) {
        send(0xA, i, "239.255.50.4");
        send(0xB, i, "239.255.50.5");
    }
    // A last packet to each group: once each socket heard its own, it has handled all sent before.
    send(0xAA, 10, "239.255.50.4");
    send(0xBB, 10, "239.255.50.5");
    ASSERT_TRUE(eventually([&] { return a.copy().by_ssrc.contains(0xAA) && b.copy().by_ssrc.contains(0xBB); },
                           hang_guard));
    EXPECT_EQ(a.copy().by_ssrc, (std::map<std::uint32_t, int>{{0xA, 10}, {0xAA, 1}}));
    EXPECT_EQ(b.copy().by_ssrc, (std::map<std::uint32_t, int>{{0xB, 10}, {0xBB, 1}}));
}

// A multicast receive socket on `port` joined to `group`, whose buffer holds a whole test stream: a
// receiver thread that the machine's load holds back loses nothing.
UdpSocket roomy_multicast_socket(const char* group, std::uint16_t port) {
    auto socket = UdpSocket::bind(udp::endpoint(asio::ip::address_v4::any(), port), true);
    EXPECT_TRUE(socket.has_value());
    EXPECT_TRUE(socket->join_multicast(make_address_v4(group), asio::ip::address_v4::any()).has_value());
    EXPECT_TRUE(socket->set_receive_timeout(100ms).has_value());
    const int bytes = 4 << 20;
    if (::setsockopt(socket->native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    return std::move(*socket);
}

// GStreamer's RTP L24 payloader, a sender nobody here wrote, multicasts a live 1 kHz tone whose
// sequence numbers and timestamps wrap early in the stream; our receiver must hear it whole.
TEST(Aes67Receiver, HearsGstreamerToneAcrossSequenceAndTimestampWrap) {
    struct Heard {
        std::vector<float> left;
        std::uint64_t gaps = 0, packets = 0, timestamp_jumps = 0;
        std::optional<std::uint32_t> next_timestamp;
        std::set<std::uint16_t> sequences;
    };
    bemlo_lib::sync::Mutex<Heard> heard("heard");
    auto errors = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto runtime = start_aes67_receiver(
        roomy_multicast_socket("239.255.41.104", 41104),
        {.sample_rate = 48000, .frames_per_packet = 48, .payload_type = 96, .channels = 2, .l24 = true},
        errors, Aes67Handler{[&](const RtpReceivedPacket& p, Instant) {
            auto h = heard.lock();
            h->gaps += p.gap.has_value();
            h->packets += 1;
            h->sequences.insert(p.sequence);
            if (h->next_timestamp && *h->next_timestamp != p.timestamp) h->timestamp_jumps += 1;
            h->next_timestamp = p.timestamp + static_cast<std::uint32_t>(p.frames);
            for (std::size_t i = 0; i < p.frames; ++i) h->left.push_back(p.samples[2 * i]);
        }, {}});
    ASSERT_TRUE(runtime.has_value()) << runtime.error().to_string();

    const bemlo_test::ScratchDir dir("gst");
    const std::string caps = "audio/x-raw,format=S24BE,rate=48000,channels=2,layout=interleaved";
    bemlo_test::Child gst({"gst-launch-1.0",
                           "-q",
                           "audiotestsrc",
                           "is-live=true",
                           "wave=sine",
                           "freq=1000",
                           "volume=0.5",
                           "samplesperbuffer=48",
                           "num-buffers=800",
                           "!",
                           caps,
                           "!",
                           "rtpL24pay",
                           "pt=96",
                           "seqnum-offset=65200",
                           "timestamp-offset=4294900000",
                           "min-ptime=1000000",
                           "max-ptime=1000000",
                           "!",
                           "udpsink",
                           "host=239.255.41.104",
                           "port=41104",
                           "auto-multicast=true",
                           "ttl-mc=1",
                           "sync=true"},
                          dir / "gst.log");
    ASSERT_EQ(gst.wait(hang_guard), 0) << bemlo_test::read_file(dir / "gst.log");
    ASSERT_TRUE(eventually([&] { return heard.copy().packets >= 800; }, hang_guard)) << heard.copy().packets;

    const auto h = heard.copy();
    EXPECT_EQ(h.gaps, 0u);
    EXPECT_EQ(h.timestamp_jumps, 0u);
    EXPECT_EQ(errors->load(), 0u);
    EXPECT_TRUE(h.sequences.contains(65535) && h.sequences.contains(0));  // it did wrap
    const auto tone = bemlo_test::measure_tone(std::span(h.left).subspan(480), 48000);
    EXPECT_NEAR(tone.frequency_hz, 1000.0, 0.5);
    EXPECT_NEAR(tone.rms, 0.5 / std::sqrt(2.0), 0.01);
}

SapAnnouncerConfig sap_config(std::uint16_t sap_port, std::chrono::nanoseconds interval, std::uint32_t ttl) {
    return SapAnnouncerConfig{
        .session_name = "Bemlo AES67",
        .interval = interval,
        .destination = udp::endpoint(make_address_v4("239.69.1.10"), 5004),
        .stream = {.sample_rate = 48000,
                   .session_id = 1,
                   .channels = 2,
                   .frames_per_packet = 48,
                   .payload_type = 96,
                   .l24 = true},
        .origin = make_address_v4("127.0.0.1"),
        .ttl = ttl,
        .sap_destination = udp::endpoint(make_address_v4("239.255.98.75"), sap_port),
    };
}

TEST(SapAnnouncement, WrapsSdpInRfc2974Header) {
    auto config = sap_config(9875, 1s, 300);
    config.origin = make_address_v4("192.0.2.7");
    const auto datagram = sap_announcement(config);
    const std::string sdp(datagram.begin() + 24, datagram.end());
    ASSERT_GE(datagram.size(), 24u);
    EXPECT_EQ(datagram[0], 0x20);
    EXPECT_EQ(datagram[1], 0);
    EXPECT_EQ(datagram[2] << 8 | datagram[3], static_cast<int>(sdp.size() & 0xFFFF));
    EXPECT_EQ(std::vector<std::uint8_t>(datagram.begin() + 4, datagram.begin() + 8),
              (std::vector<std::uint8_t>{192, 0, 2, 7}));
    EXPECT_EQ(std::string(datagram.begin() + 8, datagram.begin() + 24), std::string("application/sdp\0", 16));
    EXPECT_TRUE(
        sdp.starts_with("v=0\r\no=- 1 0 IN IP4 192.0.2.7\r\ns=Bemlo AES67\r\nc=IN IP4 239.69.1.10/255\r\n"))
        << sdp;
    EXPECT_NE(sdp.find("m=audio 5004 RTP/AVP 96\r\n"), std::string::npos);
}

// An announcement as it arrived: the TTL it really carries and the kernel's arrival stamp, which the
// test thread's own delays do not move.
struct Received {
    std::vector<std::uint8_t> bytes;
    int ttl = -1;
    int type_of_service = -1;
    std::chrono::nanoseconds arrival{-1};
};

// Asks `peer`'s socket for the TTL and arrival stamp of every datagram.
void stamp_arrivals(const bemlo_test::UdpPeer& peer) {
    const int on = 1;
    ::setsockopt(peer.fd(), IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
    ::setsockopt(peer.fd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

void read_control(msghdr& msg, Received& r) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
            std::memcpy(&r.ttl, CMSG_DATA(c), sizeof r.ttl);
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS)
            r.type_of_service = *reinterpret_cast<const unsigned char*>(CMSG_DATA(c));
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            r.arrival = std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec);
        }
    }
}

std::optional<Received> receive_stamped(const bemlo_test::UdpPeer& peer, std::chrono::milliseconds limit) {
    pollfd p{peer.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    Received r;
    r.bytes.resize(2048);
    iovec iov{r.bytes.data(), r.bytes.size()};
    alignas(cmsghdr) char control[128];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const auto n = ::recvmsg(peer.fd(), &msg, 0);
    if (n < 0) return std::nullopt;
    r.bytes.resize(static_cast<std::size_t>(n));
    read_control(msg, r);
    return r;
}

// The type-of-service byte of what a socket sends, as the receiving socket reads it off the packet.
TEST(SetDscp, PutsTheCodePointOnTheWire) {
    bemlo_test::UdpPeer listener;
    ASSERT_TRUE(listener.bind("127.0.0.1", 0));
    const int on = 1;
    ASSERT_EQ(::setsockopt(listener.fd(), IPPROTO_IP, IP_RECVTOS, &on, sizeof on), 0);
    struct Case {
        std::uint8_t dscp;
        int on_wire;
    };
    for (const auto c : {Case{dscp_best_effort, 0}, Case{dscp_af41, 0x88}, Case{dscp_expedited, 0xB8},
                         Case{56, 0xE0}, Case{0xFF, 0xFC}}) {
        SCOPED_TRACE(int{c.dscp});
        auto sender = UdpSocket::bind(udp::endpoint(make_address_v4("127.0.0.1"), 0));
        ASSERT_TRUE(sender.has_value());
        ASSERT_TRUE(set_dscp(sender->native_handle(), c.dscp).has_value());
        const sockaddr_in to{AF_INET, htons(listener.local_port()), {htonl(INADDR_LOOPBACK)}, {}};
        const auto sent = ::sendto(sender->native_handle(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&to),
                                   sizeof to);
        ASSERT_EQ(sent, 1);
        const auto got = receive_stamped(listener, hang_guard);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->type_of_service, c.on_wire);
    }
}

TEST(SapAnnouncer, SocketTtlMatchesTheTtlTheSdpClaims) {
    struct Case {
        std::uint32_t ttl;
        int on_wire;
        const char* c_line;
    };
    std::uint16_t port = 39871;
    for (const auto& c : {Case{300, 255, "/255\r\n"}, Case{7, 7, "/7\r\n"}}) {
        SCOPED_TRACE(c.ttl);
        bemlo_test::UdpPeer listener;
        ASSERT_TRUE(listener.bind("0.0.0.0", ++port));
        ASSERT_TRUE(listener.join("239.255.98.75"));
        stamp_arrivals(listener);
        auto announcer = start_aes67_sap_announcer(sap_config(port, 1s, c.ttl));
        ASSERT_TRUE(announcer.has_value()) << announcer.error().to_string();
        const auto got = receive_stamped(listener, hang_guard);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->ttl, c.on_wire);
        EXPECT_EQ(got->bytes, sap_announcement(sap_config(port, 1s, c.ttl)));
        EXPECT_NE(std::string(got->bytes.begin(), got->bytes.end()).find(c.c_line), std::string::npos);
    }
}

TEST(SapAnnouncer, ZeroIntervalRepeatsEverySecondAndStopEndsALongWait) {
    bemlo_test::UdpPeer listener;
    ASSERT_TRUE(listener.bind("0.0.0.0", 39881));
    ASSERT_TRUE(listener.join("239.255.98.75"));
    stamp_arrivals(listener);
    {
        auto announcer = start_aes67_sap_announcer(sap_config(39881, 0ns, 1));
        ASSERT_TRUE(announcer.has_value());
        std::vector<std::chrono::nanoseconds> arrivals;
        for (int i = 0; i < 3; ++i) {
            const auto got = receive_stamped(listener, hang_guard);
            ASSERT_TRUE(got.has_value());
            arrivals.push_back(got->arrival);
        }
        // Three sends on a one-second grid span two seconds however late the first one went out; a busy
        // loop or a short default would span far less than one.
        EXPECT_GT(arrivals[2] - arrivals[0], 1s);
        ASSERT_TRUE(drop_finishes(std::move(*announcer)));
        while (listener.receive(0ms)) {
        }
    }
    // The next announcement is an hour away: only the stop request can end the wait.
    auto announcer = start_aes67_sap_announcer(sap_config(39881, std::chrono::hours(1), 1));
    ASSERT_TRUE(announcer.has_value());
    ASSERT_TRUE(receive_stamped(listener, hang_guard).has_value());
    ASSERT_TRUE(drop_finishes(std::move(*announcer)));
    EXPECT_FALSE(listener.receive(0ms).has_value()) << "one announcement only";
}

// tshark, a decoder nobody here wrote, reads our announcement as SAP carrying our SDP.
TEST(SapAnnouncer, TsharkDecodesSapAndSdp) {
    const bemlo_test::ScratchDir dir("tshark");
    const std::uint16_t port = 39891;
    bemlo_test::Child tshark({"timeout", "60", "tshark", "-l", "-n", "-i", "lo", "-c", "1", "-f",
                              "udp dst port " + std::to_string(port), "-d",
                              "udp.port==" + std::to_string(port) + ",sap", "-O", "sap,sdp"},
                             dir / "tshark.log");
    // tshark says it is capturing only once its filter is in place.
    ASSERT_TRUE(eventually(
        [&] { return bemlo_test::read_file(dir / "tshark.log").find("Capturing on") != std::string::npos; },
        hang_guard));
    auto announcer = start_aes67_sap_announcer(sap_config(port, 100ms, 32));
    ASSERT_TRUE(announcer.has_value());
    ASSERT_EQ(tshark.wait(hang_guard), 0) << bemlo_test::read_file(dir / "tshark.log");
    const std::string decoded = bemlo_test::read_file(dir / "tshark.log");
    for (const char* want :
         {"Session Announcement Protocol", "Originating Source: 127.0.0.1", "Payload type: application/sdp",
          "Session Name (s): Bemlo AES67", "Connection Address: 239.69.1.10", "Connection TTL: 32",
          "Media Port: 5004", "MIME Type: L24", "Sample Rate: 48000", "Media Attribute Value: 1.000"}) {
        EXPECT_NE(decoded.find(want), std::string::npos) << want << "\n" << decoded;
    }
}

}  // namespace
