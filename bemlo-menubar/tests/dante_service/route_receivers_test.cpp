#include "dante_service/route_receivers.hpp"

#include "bemlo_lib/audio/rtp.hpp"
#include "bemlo_lib/device/flows_control.hpp"
#include "eventually.hpp"
#include "../audio_transport/stalled_receiver.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace bemlo_menubar::dante_service;
using bemlo_lib::audio::shm::ShmArena;
using bemlo_menubar::audio_transport::router_layout;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

class RouteTest : public testing::Test {
protected:
    void SetUp() override {
        name_ = "/bemlo-route-test-" + std::to_string(getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name();
        auto router = DanteRxRouter::open(name_);
        ASSERT_TRUE(router);
        router_ = *router;
        auto reader = ShmArena::open_or_create(name_, router_layout);
        ASSERT_TRUE(reader);
        reader_.emplace(std::move(*reader));
    }
    void TearDown() override { shm_unlink(name_.c_str()); }

    PlayoutState playout(std::uint32_t rate, std::size_t fpp, std::uint32_t latency_ms,
                         std::optional<std::int64_t> rate_ppb = std::nullopt) {
        auto p = PlayoutState::create(rate, 1, fpp, latency_ms, 1, PlayoutRateSource{std::nullopt, rate_ppb},
                                      router_, counters_);
        EXPECT_TRUE(p);
        return std::move(*p);
    }

    std::vector<float> drain_left(std::size_t max_frames = 4096) {
        std::vector<float> out(2 * max_frames);
        const auto queued = reader_->device(0)->input_diagnostics().queued_frames;
        const auto n = reader_->device_mut(0)->read_hal_input(out, std::min<std::size_t>(queued, max_frames));
        std::vector<float> left(n);
        for (std::size_t i = 0; i < n; ++i) left[i] = out[2 * i];
        return left;
    }

    std::string name_;
    std::shared_ptr<DanteRxRouter> router_;
    std::optional<ShmArena> reader_;
    SharedCounters counters_ = std::make_shared<RouteCounters>();
    Instant t0_ = std::chrono::steady_clock::now();
};

TEST(ExtendRtpTimestamp, FollowsWrapsBothWays) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> previous;
        std::uint32_t ts;
        std::uint64_t want;
    };
    const Case cases[] = {
        {"First", std::nullopt, 4294967280u, 4294967280u},
        {"Forward", 100, 148, 148},
        {"WrapForward", 4294967280u, 16, (1ull << 32) + 16},
        {"ReorderedAcrossWrap", (1ull << 32) + 16, 4294967280u, 4294967280u},
        {"ReorderedBeforeFirstEpoch", 16, 4294967280u, 0},
        {"NextEpoch", (5ull << 32) + 10, 20, (5ull << 32) + 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extend_rtp_timestamp(c.previous, c.ts), c.want);
    }
}

TEST_F(RouteTest, PlayoutCatchesUpAfterStallsAtMost32PacketsACall) {
    auto p = playout(48000, 48, 5);
    std::vector<float> packet(48, 0.25f);
    for (std::uint64_t k = 0; k < 90; ++k) p.jitter.push(1000 + 48 * k, packet, 48);
    ASSERT_TRUE(p.jitter.playing());
    const auto played = [&] { return counters_->packets_played.load(); };

    poll_route_playout(p, t0_, nullptr);
    EXPECT_EQ(played(), 1u);
    poll_route_playout(p, t0_ + milliseconds(10), nullptr);  // a 10 ms stall: deadlines 1..10 ms
    EXPECT_EQ(played(), 11u);
    drain_left();  // the plug-in reads on through the stall: the ring has room for the catch-up
    poll_route_playout(p, t0_ + milliseconds(110), nullptr);  // 100 due
    EXPECT_EQ(played(), 43u);
    poll_route_playout(p, t0_ + milliseconds(110), nullptr);
    EXPECT_EQ(played(), 75u);
    EXPECT_DOUBLE_EQ(p.resampler.current_ratio(), 1.0);  // no clock: no steering
}

TEST_F(RouteTest, PlayoutRestartsItsClockAfterRunningDry) {
    auto p = playout(48000, 48, 1);
    std::vector<float> packet(48, 0.5f);
    p.jitter.push(0, packet, 48);
    poll_route_playout(p, t0_, nullptr);
    EXPECT_EQ(counters_->packets_played.load(), 1u);
    // The buffer collects again after the dry spell; playout must not try to catch up on it.
    for (std::uint64_t k = 0; k < 60; ++k) {
        poll_route_playout(p, t0_ + milliseconds(1 + k), nullptr);
    }
    const auto before = counters_->packets_played.load();
    p.jitter.push(100000, packet, 48);
    poll_route_playout(p, t0_ + milliseconds(500), nullptr);
    EXPECT_LE(counters_->packets_played.load() - before, 1u);
}

// Six simulated hours with the transmitter's clock 50 ppm off ours either way: jitter buffer, resampler,
// router and input ring, with a consumer that reads the ring on the local clock as the plug-in does.
// The sample rate is lowered so the run stays short under the sanitizers; the ppm are what matter.
TEST_F(RouteTest, PlayoutHoldsFillsSteadyOverSixHoursAt50PpmEitherWay) {
    for (const std::int64_t ppm : {50, -50}) {
        SCOPED_TRACE(ppm);
        drain_left();
        constexpr std::uint32_t rate = 24;
        constexpr std::size_t fpp = 4, chunk = 4;
        auto p = playout(rate, fpp, 1000, ppm * 1000);  // 24 frames collected before playing
        const double leader_per_local = 1.0 + static_cast<double>(ppm) * 1e-6;
        const double send_period_ns = fpp * 1e9 / rate / leader_per_local;
        const double read_period_ns = chunk * 1e9 / rate;
        const std::int64_t end_ns = 6ll * 3600 * 1'000'000'000;
        std::vector<float> packet(fpp, 0.1f), sink(2 * chunk);
        std::uint64_t sent_frames = 0;
        double next_send = 0, next_read = -1;
        std::optional<bemlo_lib::audio::shm::RingDiagnostics> base;
        std::vector<std::pair<std::int64_t, std::int64_t>> fills;  // jitter fill, ring fill, once an hour
        std::int64_t next_sample = 600'000'000'000;                // after ten minutes of settling
        while (true) {
            const double t = next_read >= 0 ? std::min(next_send, next_read) : next_send;
            if (t > end_ns) break;
            const Instant now = t0_ + nanoseconds(static_cast<std::int64_t>(t));
            if (t == next_send) {
                p.jitter.push(sent_frames, packet, fpp);
                sent_frames += fpp;
                next_send += send_period_ns;
            } else {
                reader_->device_mut(0)->read_hal_input(sink, chunk);
                next_read += read_period_ns;
            }
            poll_route_playout(p, now, nullptr);
            const auto diag = router_->input_diagnostics(0);
            if (next_read < 0 && diag->queued_frames >= 16) next_read = t, base = diag;  // the plug-in starts
            if (t >= next_sample) {
                fills.emplace_back(static_cast<std::int64_t>(sent_frames - *p.jitter.read_cursor()),
                                   static_cast<std::int64_t>(diag->queued_frames));
                next_sample += 3'600'000'000'000;
            }
        }
        const auto diag = router_->input_diagnostics(0);
        ASSERT_TRUE(base);
        EXPECT_EQ(diag->underrun_frames, base->underrun_frames);
        EXPECT_EQ(diag->overrun_frames, base->overrun_frames);
        ASSERT_GE(fills.size(), 5u);
        for (const auto& [jitter_fill, ring_fill] : fills) {
            EXPECT_NEAR(jitter_fill, fills.front().first, 2 * fpp);
            EXPECT_NEAR(ring_fill, fills.front().second, 2 * chunk);
        }
        EXPECT_NEAR(p.resampler.current_ratio(), 1.0 / leader_per_local, 1e-9);
    }
}

// A tone through playout into the ring, read by a plug-in that takes 512 frames every 512 frame times
// on the local clock, whatever the ring holds. Whole-machine stalls hold the route's thread (no packet
// stored, no poll) while the plug-in keeps reading and runs the ring dry; then the thread finds the
// stall's packets and catches up. Each stall may cost the listener one glitch (the silence the plug-in
// already played), never further gaps or jumps from a ring overfilled by cushion and backlog together.
TEST_F(RouteTest, StallCostsOneGlitchAndNeverOverfillsTheRing) {
    const auto tone = [](std::uint64_t frame) {  // never near 0, so a gap of silence is a step
        return static_cast<float>(0.5 + 0.25 * std::sin(2 * std::numbers::pi * 997.0 * frame / 48000.0));
    };
    for (const auto& c : bemlo_test::stall_cases) {
        SCOPED_TRACE(c.name);
        drain_left();
        const auto base = *router_->input_diagnostics(0);
        auto p = playout(48000, 48, 5);
        std::vector<float> heard, packet(48);
        std::uint64_t stored = 0;  // packets the route has taken from its socket
        bemlo_test::play_with_stalls(
            *reader_->device_mut(0), c,
            [&](std::uint64_t ms) {
                for (; stored <= ms; ++stored) {
                    for (std::uint64_t i = 0; i < 48; ++i) packet[i] = tone(48 * stored + i);
                    p.jitter.push(48 * stored, packet, 48);
                }
                for (int call = 0; call < 4; ++call) poll_route_playout(p, t0_ + milliseconds(ms), nullptr);
            },
            [&](std::uint64_t, std::span<const float> read) {
                for (std::size_t i = 0; i < read.size() / 2; ++i) heard.push_back(read[2 * i]);
            });
        EXPECT_EQ(router_->input_diagnostics(0)->overrun_frames, base.overrun_frames);
        // A glitch: silence, and steps further than the tone's steepest.
        const double step = 0.25 * 2 * std::numbers::pi * 997.0 / 48000.0 * 1.1;
        const auto first = static_cast<std::size_t>(
            std::ranges::find_if(heard, [](float v) { return v != 0.0f; }) - heard.begin());
        const auto clean = [&](std::size_t i) {
            return heard[i] != 0.0f && std::abs(heard[i + 1] - heard[i]) <= step;
        };
        EXPECT_EQ(bemlo_test::count_glitches(heard, first + 500, clean), c.stalls.size());
    }
}

// A fake transmitter on loopback: a UDP socket whose receives give up after 10 s (a hang guard).
struct UdpPeer {
    int fd = -1;
    explicit UdpPeer(const char* ip) {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = inet_addr(ip);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~UdpPeer() { ::close(fd); }
    std::uint16_t port() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    void send_to(const asio::ip::udp::endpoint& to, const std::vector<std::uint8_t>& bytes) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(to.port());
        a.sin_addr.s_addr = htonl(to.address().to_v4().to_uint());
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    std::vector<std::uint8_t> receive() const {
        std::vector<std::uint8_t> b(2048);
        const auto n = ::recv(fd, b.data(), b.size(), 0);
        b.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return b;
    }
};

std::vector<std::uint8_t> flow_reply(std::uint16_t status) {
    return bemlo_lib::device::flows_control::flow_control_response(1, 0x0100, status, {});
}

// A 16-bit native packet of `samples` at position `position` (48 kHz).
std::vector<std::uint8_t> audio_packet(std::uint64_t position, const std::vector<float>& samples) {
    std::vector<std::uint8_t> p{0x02};
    const auto seconds = static_cast<std::uint32_t>(position / 48000),
               frame = static_cast<std::uint32_t>(position % 48000);
    for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<std::uint8_t>(seconds >> s));
    for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<std::uint8_t>(frame >> s));
    for (const float value : samples) {
        const auto v = static_cast<std::int16_t>(std::lround(value * 32767));
        p.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8));
        p.push_back(static_cast<std::uint8_t>(v & 0xFF));
    }
    return p;
}

// `frames` frames of `value`.
std::vector<std::uint8_t> audio_packet(std::uint64_t position, std::size_t frames, float value) {
    return audio_packet(position, std::vector<float>(frames, value));
}

constexpr std::uint32_t transmitter = 0x7F000001;  // 127.0.0.1
constexpr std::uint32_t impostor = 0x7F000009;

// One native route driven on virtual time: datagrams in, ticks, keep-alives out.
class NativeRouteLogic : public RouteTest {
protected:
    NativeRoute make_route(std::uint32_t latency_ms = 5) {
        return NativeRoute(transmitter, bemlo_lib::audio::dante::DanteBitDepth::b16,
                           playout(48000, 48, latency_ms), counters_, t0_);
    }
    // Feeds `count` packets, one a millisecond from `from`, ticking the route after each.
    void stream(NativeRoute& route, std::uint64_t first, std::size_t count, float value, std::uint32_t from,
                Instant start) {
        for (std::uint64_t k = 0; k < count; ++k) {
            const auto now = start + milliseconds(k);
            route.on_datagram(audio_packet(first + 48 * k, 48, value), from, 9000, now);
            route.on_tick(now);
        }
    }
};

TEST_F(NativeRouteLogic, PlaysOnlyTheTransmittersAudioAndKeepsItAlive) {
    auto route = make_route();
    route.on_datagram(flow_reply(0x0103), impostor, 4455, t0_);  // a spoofed refusal must not end it
    EXPECT_FALSE(route.take_keep_alive(t0_));                    // nothing to keep alive yet
    route.on_datagram(flow_reply(0x0001), transmitter, 4455, t0_);
    EXPECT_EQ(counters_->health.load(), RouteHealth::running);
    for (std::uint64_t k = 0; k < 60; ++k) {
        const auto now = t0_ + milliseconds(k);
        route.on_datagram(audio_packet(48 * k, 48, -0.9f), impostor, 9000, now);
        route.on_datagram(audio_packet(48 * k, 48, 0.5f), transmitter, 9000, now);
        route.on_tick(now);
        const auto keep_alive = route.take_keep_alive(now);
        EXPECT_EQ(keep_alive,
                  k == 0 ? std::optional<std::uint16_t>(9000) : std::nullopt);  // then 250 ms later
    }
    EXPECT_EQ(route.take_keep_alive(t0_ + milliseconds(250)), std::optional<std::uint16_t>(9000));
    EXPECT_EQ(counters_->packets_received.load(), 60u);
    const auto left = drain_left();
    ASSERT_GT(left.size(), 48u * 50);
    std::size_t tone = 0;
    for (const float s : left) {
        EXPECT_GT(s, -0.1f);  // sinc ringing at the onset, never the impostor's -0.9
        tone += std::abs(s - 0.5f) < 1e-3f;
    }
    EXPECT_GT(tone, 48u * 50);
}

TEST_F(NativeRouteLogic, ReplyAndSilenceDecideTheHealth) {
    struct Case {
        const char* name;
        std::vector<std::uint16_t> replies;
        bool audio;
        milliseconds tick;
        RouteHealth want;
    };
    const std::vector<Case> cases = {
        {"Accepted", {0x0001}, false, milliseconds(3000), RouteHealth::running},
        {"RefusedThenAcceptedStaysRefused", {0x0103, 0x0001}, false, milliseconds(10), RouteHealth::refused},
        {"RefusedStaysRefusedWithStrayAudio", {0x0103}, true, milliseconds(10), RouteHealth::refused},
        {"UnansweredJustBeforeTwoSeconds", {}, false, milliseconds(1999), RouteHealth::requested},
        {"UnansweredAfterTwoSeconds", {}, false, milliseconds(2000), RouteHealth::no_reply},
        {"AudioWithoutReply", {}, true, milliseconds(3000), RouteHealth::running},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        counters_ = std::make_shared<RouteCounters>();
        auto route = make_route();
        for (const auto status : c.replies) route.on_datagram(flow_reply(status), transmitter, 4455, t0_);
        if (c.audio) route.on_datagram(audio_packet(0, 48, 0.5f), transmitter, 9000, t0_);
        route.on_tick(t0_ + c.tick);
        EXPECT_EQ(counters_->health.load(), c.want);
    }
}

TEST_F(NativeRouteLogic, BadPacketsAreCountedNotPlayed) {
    auto route = make_route();
    auto odd = audio_packet(0, 48, 0.5f);
    odd.push_back(0);  // half a 16-bit sample: not whole frames
    route.on_datagram(odd, transmitter, 9000, t0_);
    EXPECT_EQ(counters_->malformed_packets.load(), 1u);
    EXPECT_EQ(counters_->packets_received.load(), 0u);
    route.on_datagram(audio_packet(0, 100, 0.5f), transmitter, 9000, t0_);  // 100 frames, 48 negotiated
    EXPECT_EQ(counters_->oversized_packets.load(), 1u);
    EXPECT_EQ(counters_->packets_received.load(), 1u);
    RouteReport report;  // the routing thread's housekeeping logs both and remembers it did
    report_route(1, "127.0.0.1:4455", *counters_, report, t0_);
    EXPECT_EQ(report.malformed_packets, 1u);
    EXPECT_EQ(report.oversized_packets, 1u);
}

// A 997 Hz tone at 0.5 through a native route with a 40 ms jitter buffer, a packet a millisecond,
// while the network holds 8 ms of packets back and delivers them in one burst, or the whole machine
// stalls 8 ms (no packet and no tick) and the route thread then finds the burst. The ring read on time
// must stay one continuous tone: no sample-to-sample step beyond the tone's own.
TEST_F(NativeRouteLogic, RidesThroughAnEightMillisecondStallWithoutAJump) {
    struct Case {
        const char* name;
        bool ticks_during_stall;
        std::optional<std::int64_t> rate_ppb;
    };
    const Case cases[] = {
        {"PacketsHeldBack", true, std::nullopt},
        {"MachineStalled", false, std::nullopt},
        {"MachineStalledLeaderFast", false, 20'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        drain_left();
        auto route = NativeRoute(transmitter, bemlo_lib::audio::dante::DanteBitDepth::b16,
                                 playout(48000, 48, 40, c.rate_ppb), counters_, t0_);
        const auto tone = [](std::uint64_t frame) {
            const double t = static_cast<double>(frame) / 48000.0;
            return static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 997.0 * t));
        };
        std::vector<float> out;
        std::vector<std::vector<std::uint8_t>> held;
        for (std::uint64_t k = 0; k < 800; ++k) {
            const auto now = t0_ + milliseconds(k);
            std::vector<float> samples(48);
            for (std::uint64_t i = 0; i < 48; ++i) samples[i] = tone(48 * k + i);
            held.push_back(audio_packet(100 * 48000 + 48 * k, samples));
            const bool stalled = k >= 400 && k < 408;
            if (!stalled) {
                for (const auto& d : held) route.on_datagram(d, transmitter, 9000, now);
                held.clear();
            }
            if (!stalled || c.ticks_during_stall) route.on_tick(now);
            const auto more = drain_left();
            out.insert(out.end(), more.begin(), more.end());
        }
        const auto first = std::ranges::find_if(out, [](float v) { return v != 0.0f; }) - out.begin();
        ASSERT_GT(out.size(), static_cast<std::size_t>(first) + 30000);
        const double step = 0.5 * 2 * std::numbers::pi * 997.0 / 48000.0 * 1.1;  // the tone's steepest, +10%
        float peak = 0.0f;
        for (auto i = static_cast<std::size_t>(first) + 500; i + 1 < out.size(); ++i) {
            peak = std::max(peak, std::abs(out[i]));
            ASSERT_LE(std::abs(out[i + 1] - out[i]), step) << "at frame " << i - first;
        }
        EXPECT_LE(peak, 0.51f);
    }
}

TEST_F(NativeRouteLogic, WakesForThePlayoutDeadlineAndHalfAPacketAtMost) {
    auto route = make_route(1);
    EXPECT_EQ(route.next_wakeup(t0_), t0_ + std::chrono::microseconds(500));
    stream(route, 0, 3, 0.5f, transmitter, t0_);  // 1 ms collected: playing
    const auto now = t0_ + milliseconds(2);
    ASSERT_TRUE(route.playout().deadline);
    EXPECT_LE(route.next_wakeup(now), std::max(now, *route.playout().deadline));
}

// The route's own thread with real sockets on loopback: the request it sends, the keep-alive it
// returns, and a stop that ends it at once. Judged by what eventually happens, never by how fast.
class NativeRouteTest : public RouteTest {
protected:
    RouteContext context() {
        return RouteContext{router_,
                            std::nullopt,
                            "bemlo-test",
                            asio::ip::make_address_v4("127.0.0.1"),
                            asio::ip::address_v4::any(),
                            5,
                            48000};
    }
    bemlo_lib::routing::DanteTxChannelRoute route() {
        bemlo_lib::routing::DanteTxChannelRoute r;
        r.device_name = "Stage Box";
        r.channel_name = "01";
        r.address = asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), flows_.port());
        r.bit_depth = bemlo_lib::audio::dante::DanteBitDepth::b16;
        r.tx_channel_number = 3;
        return r;
    }
    UdpPeer flows_{"127.0.0.1"};
    UdpPeer audio_{"127.0.0.1"};
};

TEST_F(NativeRouteTest, RequestsTheFlowPlaysItsAudioAndSendsKeepAlives) {
    auto rt = start_native_dante_receiver_for_route(route(), 1, context());
    ASSERT_TRUE(rt) << rt.error();
    const auto bytes = flows_.receive();
    const auto request = bemlo_lib::device::flows_control::parse_request_flow(bytes);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->receiver, "bemlo-test");
    EXPECT_EQ(request->rx_flow, "Input 1");
    EXPECT_EQ(request->bit_depth, 16u);
    EXPECT_EQ(request->fpp, 48);
    ASSERT_EQ(request->channels.size(), 1u);
    EXPECT_EQ(request->channels[0], std::optional<std::uint16_t>(2));  // channel 3 counted from 0
    flows_.send_to(request->destination, flow_reply(0x0001));
    for (std::uint64_t k = 0; k < 20; ++k)
        audio_.send_to(request->destination, audio_packet(48 * k, 48, 0.5f));
    EXPECT_EQ(audio_.receive(), (std::vector<std::uint8_t>{0x13, 0x37}));
    EXPECT_TRUE(bemlo_test::eventually([&] { return (*rt)->health() == RouteHealth::running; },
                                       std::chrono::seconds(10)));
    rt->reset();  // a stop request wakes the thread in its wait; the join returns
}

TEST_F(NativeRouteTest, Aes67RoutePlaysTheStreamsFirstChannel) {
    const auto port = UdpPeer("127.0.0.1").port();  // free now; the route binds it next
    bemlo_lib::routing::Aes67Route r;
    r.device_name = "gst-tone";
    r.channel_name = "Tone";
    r.destination = asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    r.channels = 2;
    auto rt = start_aes67_receiver_for_route(r, 1, context());
    ASSERT_TRUE(rt) << rt.error();
    std::vector<float> frames;
    for (std::size_t i = 0; i < 48; ++i) frames.insert(frames.end(), {0.5f, -0.5f});
    for (std::uint32_t k = 0; k < 60; ++k) {
        std::vector<std::uint8_t> datagram;
        bemlo_lib::audio::rtp::RtpHeader{.timestamp = 4294967000u + 48 * k,
                                         .ssrc = 7,
                                         .sequence = static_cast<std::uint16_t>(k),
                                         .payload_type = 96}
            .write(datagram);
        bemlo_lib::audio::rtp::encode_pcm(frames, true, datagram);
        audio_.send_to(r.destination, datagram);
    }
    // However late the thread runs, it plays every packet that arrived, in order.
    std::vector<float> left;
    ASSERT_TRUE(bemlo_test::eventually(
        [&] {
            const auto more = drain_left();
            left.insert(left.end(), more.begin(), more.end());
            return (*rt)->packets_played() >= 55;
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(rt->get()->health(), RouteHealth::running);
    std::size_t tone = 0;
    for (const float s : left) tone += std::abs(s - 0.5f) < 1e-3f;
    EXPECT_GT(tone, 48u * 30);
}

}  // namespace
