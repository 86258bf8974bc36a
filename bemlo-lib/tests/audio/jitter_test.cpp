#include "bemlo_lib/audio/jitter.hpp"

#include "bemlo_lib/audio/rtp.hpp"
#include "test_support.hpp"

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
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        const std::size_t fpp = 1 + random() % 64;
        const std::uint32_t latency_ms = random() % 12;
        TimestampedJitterBuffer buffer(48000, 2, latency_ms);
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
        std::vector<float> out(2 * fpp);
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
                if (out[2 * i] == 0) {
                    ASSERT_TRUE(it == stored_at.end() || it->second > tick)
                        << "frame " << t << " arrived at tick " << it->second << " but played silent at "
                        << tick;
                    continue;
                }
                ASSERT_EQ(out[2 * i], static_cast<float>(t + 1));
                ASSERT_EQ(out[2 * i + 1], -static_cast<float>(t + 1));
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
// in a network namespace of the test's own.
class JitterOverNetem : public testing::Test {
protected:
    void SetUp() override {
        const std::string id = std::to_string(::getpid() % 100000);
        near_ = "bmj" + id + "a";
        holder_ = std::make_unique<bemlo_test::Child>(
            std::vector<std::string>{"unshare", "--net", "sleep", "30"}, "/dev/null");
        // The child has its own namespace only once unshare has run in it.
        const auto own_ns = std::filesystem::read_symlink("/proc/self/ns/net");
        for (int i = 0; i < 300 && peer_pid_.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const std::string pid = find_holder_pid();
            std::error_code ec;
            const auto ns = std::filesystem::read_symlink("/proc/" + pid + "/ns/net", ec);
            if (!pid.empty() && !ec && ns != own_ns) peer_pid_ = pid;
        }
        ASSERT_FALSE(peer_pid_.empty());
        ns_ = "--net=/proc/" + peer_pid_ + "/ns/net";
        ASSERT_EQ(sh("ip link add " + near_ + " type veth peer name far0 netns " + peer_pid_), 0);
        ASSERT_EQ(sh("ip addr add 10.213.0.1/30 dev " + near_ + " && ip link set " + near_ + " up"), 0);
        ASSERT_EQ(sh("nsenter " + ns_ +
                     " sh -c 'ip link set lo up; ip link set far0 up; "
                     "ip addr add 10.213.0.2/30 dev far0'"),
                  0);
        // Kernels built without netem (no sch_netem) leave the impairment to the sender.
        netem_ = sh("nsenter " + ns_ +
                    " tc qdisc add dev far0 root netem "
                    "delay 3ms 2ms reorder 20% 50% duplicate 5% loss 3% 2>/dev/null") == 0;
    }
    void TearDown() override {
        if (!near_.empty()) sh("ip link del " + near_ + " 2>/dev/null");
    }
    static int sh(const std::string& command) { return std::system(command.c_str()); }
    std::string find_holder_pid() const {
        // The holder is `unshare` itself after exec into sleep: the direct child of this process.
        const std::string children =
            bemlo_test::read_file("/proc/self/task/" + std::to_string(::getpid()) + "/children");
        std::string pid;
        for (const char ch : children) {
            if (ch == ' ') break;
            pid += ch;
        }
        return pid;
    }
    std::string near_, peer_pid_, ns_;
    bool netem_ = false;
    std::unique_ptr<bemlo_test::Child> holder_;
};

TEST_F(JitterOverNetem, ReordersDropsDuplicatesAndFillsLossWithSilence) {
    bemlo_test::UdpPeer receiver;
    ASSERT_TRUE(receiver.bind("10.213.0.1", 0));
    const std::uint32_t packets = 1500, fpp = 48;
    bemlo_test::Child sender(
        {"nsenter", ns_, "/usr/bin/python3", BEMLO_SOURCE_ROOT "/bemlo-lib/tests/audio/rtp_sender.py",
         "10.213.0.1", std::to_string(receiver.local_port()), std::to_string(packets), std::to_string(fpp),
         "2", "96", "65000", "1000", "1000", "10.213.0.2", netem_ ? "" : "17"},
        "/dev/null");

    bemlo_lib::audio::rtp::RtpDepacketizer depacketizer(96, 2, true);
    TimestampedJitterBuffer buffer(48000, 2, 20);
    std::vector<float> decoded, out(2 * fpp);
    std::uint64_t audio = 0, gaps = 0, last = 0;
    bool in_order = true, exact = true;
    auto tick = std::chrono::steady_clock::now();
    const auto give_up = tick + std::chrono::seconds(15);
    std::uint64_t quiet_ticks = 0;  // since the latest packet, once the first one came
    bool heard = false;
    while (std::chrono::steady_clock::now() < give_up && quiet_ticks < 200) {
        if (auto datagram = receiver.receive(std::chrono::milliseconds(1))) {
            heard = true;
            quiet_ticks = 0;
            const auto packet = depacketizer.receive_packet_into(*datagram, decoded);
            if (!packet) continue;
            gaps += packet->gap.has_value();
            buffer.push(packet->timestamp, packet->samples, packet->frames);
        }
        for (; std::chrono::steady_clock::now() >= tick; tick += std::chrono::milliseconds(1)) {
            const auto cursor = buffer.read_cursor();
            const std::size_t n = buffer.pop_into(out, fpp);
            quiet_ticks += heard;
            for (std::size_t i = 0; i < n; ++i) {
                if (out[2 * i] == 0) continue;
                const auto t = static_cast<std::uint64_t>(std::lround(out[2 * i] * 8388607.0f)) - 1 + 1000;
                exact = exact && t == *cursor + i && out[2 * i + 1] == -out[2 * i];
                in_order = in_order && t > last;
                last = t;
                ++audio;
            }
        }
    }
    ASSERT_EQ(sender.wait(std::chrono::seconds(5)), 0);
    const auto& k = buffer.counters();
    EXPECT_TRUE(exact);
    EXPECT_TRUE(in_order);
    EXPECT_GT(gaps, 0u);
    EXPECT_GT(k.reordered, 0u);
    EXPECT_GT(k.duplicates, 0u);
    EXPECT_GT(k.underruns, 0u);                               // the lost packets
    EXPECT_GT(audio, std::uint64_t{packets} * fpp * 8 / 10);  // everything else was heard
}

}  // namespace
