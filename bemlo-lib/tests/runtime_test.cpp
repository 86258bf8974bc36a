#include "bemlo_lib/runtime.hpp"

#include "audio/test_support.hpp"

#include <gtest/gtest.h>

#include <netinet/ip.h>

namespace {

using namespace bemlo_lib::runtime;
using namespace std::chrono_literals;
using asio::ip::make_address_v4;
using asio::ip::udp;

SapAnnouncerConfig sap_config(std::uint16_t sap_port, std::chrono::nanoseconds interval, std::uint32_t ttl) {
    return SapAnnouncerConfig{
        .session_name = "Bemlo AES67",
        .interval = interval,
        .destination = udp::endpoint(make_address_v4("239.69.1.10"), 5004),
        .stream = {.sample_rate = 48000, .session_id = 1, .channels = 2, .frames_per_packet = 48,
                   .payload_type = 96, .l24 = true},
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
    EXPECT_TRUE(sdp.starts_with("v=0\r\no=- 1 0 IN IP4 192.0.2.7\r\ns=Bemlo AES67\r\nc=IN IP4 239.69.1.10/255\r\n"))
        << sdp;
    EXPECT_NE(sdp.find("m=audio 5004 RTP/AVP 96\r\n"), std::string::npos);
}

// The TTL the announcements really carry, read from the received packet.
struct Received {
    std::vector<std::uint8_t> bytes;
    int ttl = -1;
};

std::optional<Received> receive_with_ttl(const bemlo_test::UdpPeer& peer, std::chrono::milliseconds limit) {
    pollfd p{peer.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    Received r;
    r.bytes.resize(2048);
    iovec iov{r.bytes.data(), r.bytes.size()};
    alignas(cmsghdr) char control[64];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const auto n = ::recvmsg(peer.fd(), &msg, 0);
    if (n < 0) return std::nullopt;
    r.bytes.resize(static_cast<std::size_t>(n));
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) std::memcpy(&r.ttl, CMSG_DATA(c), sizeof r.ttl);
    return r;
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
        const int on = 1;
        ::setsockopt(listener.fd(), IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
        auto announcer = start_aes67_sap_announcer(sap_config(port, 1s, c.ttl));
        ASSERT_TRUE(announcer.has_value()) << announcer.error().to_string();
        const auto got = receive_with_ttl(listener, 2s);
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
    {
        auto announcer = start_aes67_sap_announcer(sap_config(39881, 0ns, 1));
        ASSERT_TRUE(announcer.has_value());
        ASSERT_TRUE(listener.receive(1s).has_value());
        const auto first = std::chrono::steady_clock::now();
        ASSERT_TRUE(listener.receive(3s).has_value());
        const auto gap = std::chrono::steady_clock::now() - first;
        EXPECT_GT(gap, 500ms);  // not a busy loop; the exact period is the thread's business
    }
    auto announcer = start_aes67_sap_announcer(sap_config(39881, std::chrono::hours(1), 1));
    ASSERT_TRUE(announcer.has_value());
    ASSERT_TRUE(listener.receive(1s).has_value());
    const auto before = std::chrono::steady_clock::now();
    announcer->shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);  // would be an hour if the wait ignored the flag
    EXPECT_FALSE(listener.receive(100ms).has_value());
}

// tshark, a decoder nobody here wrote, reads our announcement as SAP carrying our SDP.
TEST(SapAnnouncer, TsharkDecodesSapAndSdp) {
    const bemlo_test::ScratchDir dir("tshark");
    const std::uint16_t port = 39891;
    bemlo_test::Child tshark({"timeout", "10", "tshark", "-l", "-n", "-i", "lo", "-c", "1", "-f",
                              "udp dst port " + std::to_string(port), "-d", "udp.port==" + std::to_string(port) + ",sap",
                              "-O", "sap,sdp"},
                             dir / "tshark.log");
    // tshark says it is capturing only once its filter is in place.
    for (int i = 0; i < 500 && bemlo_test::read_file(dir / "tshark.log").find("Capturing on") == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    auto announcer = start_aes67_sap_announcer(sap_config(port, 100ms, 32));
    ASSERT_TRUE(announcer.has_value());
    ASSERT_EQ(tshark.wait(9s), 0) << bemlo_test::read_file(dir / "tshark.log");
    const std::string decoded = bemlo_test::read_file(dir / "tshark.log");
    for (const char* want : {"Session Announcement Protocol", "Originating Source: 127.0.0.1",
                             "Payload type: application/sdp", "Session Name (s): Bemlo AES67",
                             "Connection Address: 239.69.1.10", "Connection TTL: 32", "Media Port: 5004",
                             "MIME Type: L24", "Sample Rate: 48000", "Media Attribute Value: 1.000"}) {
        EXPECT_NE(decoded.find(want), std::string::npos) << want << "\n" << decoded;
    }
}

}  // namespace
