#include "bemlo_lib/audio/jitter.hpp"

#include "bemlo_lib/audio/rtp.hpp"
#include "test_support.hpp"
#include "two_hosts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>

namespace {

using bemlo_lib::audio::jitter::TimestampedJitterBuffer;
using Counters = TimestampedJitterBuffer::Counters;

// Channel c of frame t holds (t + 1) * (c ? -1 : 1), so every frame says where it came from.
std::vector<float> frames_from(std::uint64_t timestamp, std::size_t frames, std::size_t channels = 2) {
    std::vector<float> samples;
    for (std::size_t i = 0; i < frames; ++i)
        for (std::size_t c = 0; c < channels; ++c)
            samples.push_back(static_cast<float>(timestamp + i + 1) * (c % 2 ? -1.0f : 1.0f));
    return samples;
}

void push(TimestampedJitterBuffer& buffer, std::uint64_t timestamp, std::size_t frames) {
    const auto samples = frames_from(timestamp, frames, buffer.channels());
    buffer.push(timestamp, samples, frames);
}

TEST(JitterBuffer, SizesFollowRateAndLatency) {
    struct Case {
        std::uint32_t rate, latency_ms;
        std::size_t target, capacity;
    };
    for (const auto& c : {Case{48000, 5, 240, 4800}, Case{48000, 100, 4800, 5312}, Case{44100, 0, 0, 4410},
                          Case{8000, 1, 8, 800}, Case{1000, 10, 10, 522}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz " << c.latency_ms << " ms");
        TimestampedJitterBuffer buffer(c.rate, 0, c.latency_ms);
        EXPECT_EQ(buffer.channels(), 1u);
        EXPECT_EQ(buffer.target_frames(), c.target);
        EXPECT_EQ(buffer.capacity_frames(), c.capacity);
    }
}

TEST(JitterBuffer, StartsOnceStoredSpanReachesTarget) {
    struct Case {
        const char* name;
        std::uint32_t rate, latency_ms;
        std::vector<std::uint64_t> packets;  // 48-frame packets, in arrival order
        std::vector<bool> playing_after;
        std::optional<std::uint64_t> cursor;
    };
    const Case cases[] = {
        {"TargetZeroStartsOnFirstPush", 48000, 0, {500}, {true}, 500},
        {"TargetOneStartsOnFirstPush", 1000, 1, {500}, {true}, 500},
        {"Target240NeedsFivePackets",
         48000,
         5,
         {1000, 1048, 1096, 1144, 1192},
         {false, false, false, false, true},
         1000},
        {"OlderPacketStoredButStartStaysAtFirst",
         48000,
         5,
         {1048, 1000, 1096, 1144, 1192, 1240},
         {false, false, false, false, false, true},
         1048},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TimestampedJitterBuffer buffer(c.rate, 2, c.latency_ms);
        for (std::size_t i = 0; i < c.packets.size(); ++i) {
            push(buffer, c.packets[i], 48);
            EXPECT_EQ(buffer.playing(), c.playing_after[i]) << "after packet " << i;
        }
        EXPECT_EQ(buffer.read_cursor(), c.cursor);
    }
    TimestampedJitterBuffer buffer(48000, 2, 5);
    push(buffer, 1048, 48);
    push(buffer, 1000, 48);
    EXPECT_EQ(buffer.counters().reordered, 48u);
}

TEST(JitterBuffer, DropsLateAndDuplicateFrames) {
    TimestampedJitterBuffer buffer(48000, 2, 0);
    push(buffer, 9000, 48);
    std::vector<float> out(2 * 1000);
    buffer.pop_into(out, 1000);  // cursor 10000
    ASSERT_EQ(buffer.read_cursor(), 10000u);
    push(buffer, 9990, 20);
    EXPECT_EQ(buffer.counters().late, 10u);
    EXPECT_EQ(buffer.counters().pushed, 48u + 10u);
    push(buffer, 10000, 48);
    EXPECT_EQ(buffer.counters().duplicates, 10u);  // 10000..10009 were already there
    EXPECT_EQ(buffer.counters().pushed, 48u + 48u);

    ASSERT_EQ(buffer.pop_into(out, 48), 48u);
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 96), frames_from(10000, 48));
}

TEST(JitterBuffer, ResetsOnlyWhenTimelineMovesAWholeCapacity) {
    struct Case {
        const char* name;
        std::int64_t offset;  // of the new packet from the cursor
        bool resets;
    };
    const Case cases[] = {
        {"OneCapacityAhead", 4800, true},
        {"JustInsideAhead", 4799, false},
        // A sender that restarts lower would otherwise be late forever and never heard again.
        {"OneCapacityBehind", -4800, true},
        {"JustInsideBehindIsLate", -4799, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TimestampedJitterBuffer buffer(48000, 2, 5);  // target 240, capacity 4800
        for (std::uint64_t t = 100000; t < 100240; t += 48) push(buffer, t, 48);
        ASSERT_TRUE(buffer.playing());
        const auto at = static_cast<std::uint64_t>(100000 + c.offset);
        push(buffer, at, 48);
        if (c.resets) {
            EXPECT_FALSE(buffer.playing());
            for (std::uint64_t t = at + 48; t < at + 240; t += 48) push(buffer, t, 48);
            EXPECT_EQ(buffer.read_cursor(), at);
            std::vector<float> out(2 * 48);
            EXPECT_EQ(buffer.pop_into(out, 48), 48u);
            EXPECT_EQ(out, frames_from(at, 48));
        } else {
            EXPECT_EQ(buffer.read_cursor(), 100000u);
        }
    }
}

TEST(JitterBuffer, PopFillsWholeFramesOnly) {
    TimestampedJitterBuffer buffer(48000, 2, 5);
    std::vector<float> out(7, 5.0f);
    EXPECT_EQ(buffer.pop_into(out, 10), 0u);  // collecting: zeros, 3 whole frames of the 7 values
    EXPECT_EQ(out, (std::vector<float>{0, 0, 0, 0, 0, 0, 5.0f}));

    push(buffer, 0, 48);
    push(buffer, 96, 200);  // 48..95 missing
    ASSERT_TRUE(buffer.playing());
    std::vector<float> block(2 * 100, 5.0f);
    EXPECT_EQ(buffer.pop_into(block, 100), 100u);
    auto want = frames_from(0, 48);
    want.resize(2 * 96, 0.0f);
    const auto tail = frames_from(96, 4);
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(block, want);
    EXPECT_EQ(buffer.counters().underruns, 48u);
}

TEST(JitterBuffer, PushTakesOnlyWholeFramesPresent) {
    TimestampedJitterBuffer buffer(48000, 2, 0);
    const std::vector<float> samples{1, -1, 2, -2, 3};
    buffer.push(0, samples, 10);
    EXPECT_EQ(buffer.counters().pushed, 2u);
    std::vector<float> out(6, 9.0f);
    EXPECT_EQ(buffer.pop_into(out, 3), 3u);
    EXPECT_EQ(out, (std::vector<float>{1, -1, 2, -2, 0, 0}));
}

// A randomized check against what any correct buffer must do with a stream delayed, reordered,
// duplicated and dropped packet by packet: frames come out in timestamp order and exactly as sent,
// a frame that arrived before its turn is never played as silence, and every frame is accounted for.
TEST(JitterBuffer, RandomNetworkKeepsOrderAndAccounts) {
    for (std::uint32_t seed = 1; seed <= 24; ++seed) {
        const std::size_t channels = seed % 2 + 1;  // mono frames take a path of their own
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        const std::size_t fpp = 1 + random() % 64;
        const std::uint32_t latency_ms = random() % 12;
        TimestampedJitterBuffer buffer(48000, channels, latency_ms);
        const std::uint64_t base = random() % (1u << 23);  // frames stay exact in a float

        // Arrival tick of each packet: its send tick plus a random delay; some packets twice, some never.
        std::multimap<std::uint64_t, std::uint64_t> arrivals;  // tick -> first timestamp
        std::uint64_t offered = 0;
        for (std::uint64_t n = 0; n < 600; ++n) {
            const auto copies = random() % 20 == 0 ? 0u : random() % 15 == 0 ? 2u : 1u;
            for (unsigned k = 0; k < copies; ++k) {
                arrivals.emplace(n + random() % 8, base + n * fpp);
                offered += fpp;
            }
        }
        std::map<std::uint64_t, std::uint64_t> stored_at;  // frame -> tick it first reached the buffer
        std::uint64_t audio = 0, popped = 0, last_played = 0;
        std::vector<float> out(channels * fpp);
        auto next = arrivals.begin();
        for (std::uint64_t tick = 0; tick < 620; ++tick) {
            for (; next != arrivals.end() && next->first == tick; ++next) {
                push(buffer, next->second, fpp);
                for (std::uint64_t t = next->second; t < next->second + fpp; ++t) stored_at.emplace(t, tick);
            }
            const auto cursor = buffer.read_cursor();
            const std::size_t n = buffer.pop_into(out, fpp);
            popped += n;
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint64_t t = *cursor + i;
                const auto it = stored_at.find(t);
                const float* frame = out.data() + channels * i;
                if (frame[0] == 0) {
                    ASSERT_TRUE(it == stored_at.end() || it->second > tick)
                        << "frame " << t << " arrived at tick " << it->second << " but played silent at "
                        << tick;
                    continue;
                }
                ASSERT_EQ(frame[0], static_cast<float>(t + 1));
                if (channels == 2) {
                    ASSERT_EQ(frame[1], -static_cast<float>(t + 1));
                }
                ASSERT_TRUE(last_played == 0 || t > last_played);
                last_played = t;
                ++audio;
            }
        }
        const auto& k = buffer.counters();
        EXPECT_EQ(k.pushed + k.duplicates + k.late, offered);
        EXPECT_EQ(audio + k.underruns, popped);
        EXPECT_LE(audio, k.pushed);
    }
}

// The network in front of the buffer is a real veth pair whose sending end netem makes reorder,
// duplicate and drop (or, on a kernel without netem, the sender itself). The sender is a python peer
// in the peer namespace.
//
// What the network does is real; the playout clock is not: every datagram is taken as it arrives, then
// the depacketizer and the buffer get them in arrival order on the sender's own timeline, one 48-frame
// block played for each packet period the newest packet says the sender has reached. A real-time
// playout would race the python sender, and on a loaded machine its late packets would come out as
// underruns whatever the buffer does; on the sender's timeline only the network's reordering counts.
class JitterOverNetem : public bemlo_test::TwoHosts {
protected:
    void SetUp() override {
        TwoHosts::SetUp();
        if (HasFatalFailure()) return;
        // Kernels built without netem (no sch_netem) leave the impairment to the sender.
        netem_ = bemlo_test::run(in_peer("tc qdisc add dev m1 root netem delay 3ms 2ms reorder 20% 50% "
                                         "duplicate 5% loss 3% 2>/dev/null")) == 0;
    }
    bool netem_ = false;
};

TEST_F(JitterOverNetem, ReordersDropsDuplicatesAndFillsLossWithSilence) {
    bemlo_test::UdpPeer receiver;
    ASSERT_TRUE(receiver.bind(local_address, 0));
    // Room for the whole stream, so a test that is not scheduled for a while loses nothing here.
    const int room = 8 << 20;
    ASSERT_EQ(::setsockopt(receiver.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room), 0);
    const std::uint32_t packets = 1500, fpp = 48;
    const std::uint64_t first_timestamp = 1000;
    const std::uint64_t end_timestamp = first_timestamp + std::uint64_t{packets} * fpp;
    bemlo_test::ChildProcess sender(
        {"ip", "netns", "exec", peer_, "/usr/bin/python3",
         BEMLO_SOURCE_ROOT "/bemlo-lib/tests/audio/rtp_sender.py", local_address,
         std::to_string(receiver.local_port()), std::to_string(packets), std::to_string(fpp), "2", "96",
         "65000", std::to_string(first_timestamp), "1000", peer_address, netem_ ? "" : "17"},
        "/dev/null");

    // Every datagram in arrival order, until the sender has ended and the link has been quiet for a
    // second (netem holds a packet 5 ms at most). The sender's 1.5 s may stretch under load; a minute
    // is the hang guard.
    std::vector<std::vector<std::uint8_t>> arrivals;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
        if (auto datagram = receiver.receive(std::chrono::milliseconds(1000))) {
            arrivals.push_back(std::move(*datagram));
        } else if (!sender.running()) {
            break;
        }
    }
    ASSERT_EQ(sender.wait(std::chrono::seconds(5)), 0);

    bemlo_lib::audio::rtp::RtpDepacketizer depacketizer(96, 2, true);
    TimestampedJitterBuffer buffer(48000, 2, 20);
    std::vector<float> decoded, out(2 * fpp);
    std::uint64_t received = 0, audio = 0, popped = 0, gaps = 0, last = 0, played_until = first_timestamp;
    bool in_order = true, exact = true;
    // One playout tick: the next block, checked frame by frame.
    const auto play = [&] {
        const auto cursor = buffer.read_cursor();
        const std::size_t n = buffer.pop_into(out, fpp);
        popped += n;
        played_until += fpp;
        for (std::size_t i = 0; i < n; ++i) {
            if (out[2 * i] == 0) continue;
            const auto frame = static_cast<std::uint64_t>(std::lround(out[2 * i] * 8388607.0f)) - 1;
            const auto t = first_timestamp + frame;
            exact = exact && t == *cursor + i && out[2 * i + 1] == -out[2 * i];
            in_order = in_order && t > last;
            last = t;
            ++audio;
        }
    };
    for (const auto& datagram : arrivals) {
        const auto packet = depacketizer.receive_packet_into(datagram, decoded);
        if (!packet) continue;
        gaps += packet->gap.has_value();
        received += packet->frames;
        // The sender sent this packet at its timestamp: the blocks due before then are played first.
        while (played_until < packet->timestamp) play();
        buffer.push(packet->timestamp, packet->samples, packet->frames);
    }
    // Then the rest of the stream, up to its last frame, as the clock goes on.
    for (int guard = 0; buffer.read_cursor().value_or(end_timestamp) < end_timestamp && guard < 1000; ++guard)
        play();

    const auto& k = buffer.counters();
    EXPECT_TRUE(exact);
    EXPECT_TRUE(in_order);
    EXPECT_GT(gaps, 0u);
    EXPECT_GT(k.reordered, 0u);
    EXPECT_GT(k.duplicates, 0u);
    EXPECT_GT(k.underruns, 0u);  // the lost packets
    // netem delays a packet by 1 to 5 ms (the fallback holds one back by at most 3 packets), far less
    // than the 20 ms of latency: no frame comes after its turn. Every frame is accounted for; only
    // frames older than the first one to arrive are stored and never played.
    EXPECT_EQ(k.late, 0u);
    EXPECT_EQ(k.pushed + k.duplicates + k.late, received);
    EXPECT_LE(audio, k.pushed);
    EXPECT_EQ(audio + k.underruns, popped);
    EXPECT_GT(audio, std::uint64_t{packets} * fpp * 8 / 10);  // everything but the lost packets was heard
}

}  // namespace
