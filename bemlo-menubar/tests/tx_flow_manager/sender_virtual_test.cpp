// The transmit sender on virtual time: a driver that writes the output ring in IO cycles (some of them
// late), a leader clock that is a fixed offset from local time (or steps, or vanishes), and a port that
// records what the sender sends. Every test runs in milliseconds of real time whatever the load.
#include "tx_flow_manager/sender.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace bemlo_menubar::tx_flow_manager;
using namespace std::chrono_literals;
namespace shm = bemlo_lib::audio::shm;
using bemlo_lib::ptp::PtpTime;

// Left sample of pattern frame n; never 0, exact through 24-bit coding.
float pattern(std::uint64_t n) {
    return static_cast<float>(n % 1'000'000 + 1) / 8388607.0f;
}

struct Sent {
    Instant at;
    std::uint64_t position = 0;
    std::vector<std::int32_t> samples;  // 24-bit values, interleaved
};

// Local time, waits and the socket, all virtual. Moving time forward runs the driver's IO cycles due
// meanwhile. The sender is stopped once `stop_after` packets went out.
class VirtualPort final : public SenderPort {
public:
    Instant t = Instant(std::chrono::seconds(100));
    std::vector<Sent> sent;
    std::size_t stop_after = 2000;
    std::optional<Instant> keepalives_until = Instant::max();
    std::function<void(Instant)> driver;  // called for every IO cycle instant passed

    Instant now() noexcept override { return t; }
    bool wait_until(Instant deadline) noexcept override {
        if (sent.size() >= stop_after) return false;
        advance_to(std::max(t, deadline));
        return true;
    }
    int send(std::span<const std::uint8_t> packet) noexcept override {
        Sent s{t, 0, {}};
        const auto u32 = [&](std::size_t at) {
            return std::uint32_t{packet[at]} << 24 | std::uint32_t{packet[at + 1]} << 16 |
                   std::uint32_t{packet[at + 2]} << 8 | packet[at + 3];
        };
        s.position = std::uint64_t{u32(1)} * 48000 + u32(5);
        for (std::size_t i = 9; i + 3 <= packet.size(); i += 3) {
            std::int32_t v = packet[i] << 16 | packet[i + 1] << 8 | packet[i + 2];
            s.samples.push_back(v >= 0x800000 ? v - 0x1000000 : v);
        }
        sent.push_back(std::move(s));
        advance_to(t + 2us);  // a send takes a little time
        return 0;
    }
    bool take_keepalives() noexcept override { return keepalives_until && t < *keepalives_until; }

    void advance_to(Instant target) {
        while (driver && next_cycle_ <= target) {
            t = std::max(t, next_cycle_);
            driver(next_cycle_);
            next_cycle_ += cycle_;
        }
        t = target;
    }
    void set_cycle(std::chrono::nanoseconds cycle) { cycle_ = cycle, next_cycle_ = t; }

private:
    std::chrono::nanoseconds cycle_ = 1ms;
    Instant next_cycle_ = Instant::max();
};

// Leader time = local time + offset; `lost_after` takes the time away.
class OffsetClock final : public PacingClock {
public:
    explicit OffsetClock(VirtualPort& port) : port_(port) {}
    std::chrono::nanoseconds offset = std::chrono::seconds(1000) - std::chrono::seconds(100);
    bool is_locked = true;
    std::optional<Instant> lost_after;

    bool locked() const noexcept override { return is_locked; }
    std::optional<PtpTime> now() const noexcept override { return to_leader(port_.t); }
    std::optional<Instant> to_local(PtpTime leader) const noexcept override {
        if (lost_after && port_.t >= *lost_after) return std::nullopt;
        return Instant(std::chrono::nanoseconds(static_cast<std::int64_t>(leader.to_ns())) - offset);
    }

private:
    std::optional<PtpTime> to_leader(Instant local) const noexcept {
        if (lost_after && local >= *lost_after) return std::nullopt;
        return PtpTime::from_ns((local.time_since_epoch() + offset).count());
    }
    VirtualPort& port_;
};

// One sender's world: an arena of its own in /dev/shm, the virtual port and clock, the driver.
struct Rig {
    explicit Rig(const std::string& tag) : name("/bemlo-txv-" + std::to_string(getpid()) + "-" + tag) {
        auto opened = shm::ShmArena::open_or_create(name);
        EXPECT_TRUE(opened) << opened.error().to_string();
        if (opened) arena.emplace(std::move(*opened));
    }
    ~Rig() { shm_unlink(name.c_str()); }

    // The driver writes `frames` of the pattern every cycle; a cycle listed in `missed` comes late, with
    // the next one that is not.
    void drive(std::size_t frames, std::set<std::size_t> missed = {}) {
        port.set_cycle(std::chrono::nanoseconds(frames * 1'000'000'000ull / 48000));
        port.driver = [this, frames, missed = std::move(missed)](Instant) {
            if (missed.contains(cycles++)) {
                owed += frames;
                return;
            }
            const std::size_t n = frames + owed;
            owed = 0;
            std::vector<float> block(2 * n);
            for (std::size_t i = 0; i < n; ++i)
                block[2 * i] = pattern(written + i), block[2 * i + 1] = -pattern(written + i);
            arena->device_mut(0)->write_hal_output(block, n);
            written += n;
        };
    }

    SenderEnd run() {
        SenderParams params;
        params.channels = {0};
        params.fpp = 48;
        FlowSender sender(params, *arena, clock, port, counters);
        return sender.run();
    }

    // Checks that positions run on without a gap; returns the samples from the first audible one on.
    std::vector<std::int32_t> audio_after_start() const {
        std::vector<std::int32_t> audio;
        bool started = false;
        for (std::size_t i = 0; i < port.sent.size(); ++i) {
            const auto& p = port.sent[i];
            if (i > 0) {
                const auto& before = port.sent[i - 1];
                EXPECT_EQ(p.position, before.position + before.samples.size()) << "gap before packet " << i;
            }
            for (const auto v : p.samples) {
                started |= v != 0;
                if (started) audio.push_back(v);
            }
        }
        return audio;
    }

    // Places where the audio sent does not go on with the pattern's next frame; silence is passed over.
    std::size_t jumps() const {
        std::size_t count = 0;
        std::int32_t previous = 0;
        for (const auto& p : port.sent)
            for (const auto v : p.samples) {
                if (v == 0) continue;
                if (previous != 0 && v != previous + 1) ++count;
                previous = v;
            }
        return count;
    }

    // Frames the driver has written past the newest one sent; none while the newest packet is silence.
    std::optional<std::uint64_t> behind() const {
        if (port.sent.empty() || port.sent.back().samples.back() == 0) return std::nullopt;
        return written - static_cast<std::uint64_t>(port.sent.back().samples.back());
    }

    std::string name;
    std::optional<shm::ShmArena> arena;
    VirtualPort port;
    OffsetClock clock{port};
    SenderCounters counters;
    std::size_t cycles = 0, owed = 0;
    std::uint64_t written = 0;
};

std::string test_name() {
    return testing::UnitTest::GetInstance()->current_test_info()->name();
}

TEST(FlowSender, StartsOnTheLeadersNextMillisecondOnItsPhaseOfThePacketGrid) {
    Rig rig(test_name());
    rig.clock.offset = std::chrono::nanoseconds(1000'999'500'000) - rig.port.t.time_since_epoch();
    rig.port.stop_after = 3;
    EXPECT_EQ(rig.run(), SenderEnd::stopped);
    ASSERT_EQ(rig.port.sent.size(), 3u);
    // 1000.9995 s + 1 ms is frame 48 048 024; phase slot 0 moves it onto the 48-frame grid.
    EXPECT_EQ(rig.port.sent[0].position, 1001u * 48000 + 48);
    for (const auto& p : rig.port.sent) {  // each leaves 1 ms before its presentation time
        const auto presentation = rig.clock.to_local(PtpTime::from_ns(p.position * 1'000'000'000ull / 48000));
        EXPECT_EQ(p.at, *presentation - 1ms);
    }
    EXPECT_FALSE(rig.counters.expired.load());
}

TEST(FlowSender, SendsEveryFrameOnceAndInOrderThroughLateDriverCycles) {
    // 512-frame cycles; some come one cycle late (10.7 ms), two in a row twice (21 ms, within the cushion
    // and the wait before silence together): no click.
    Rig rig(test_name());
    rig.drive(512, {20, 50, 90, 91, 150, 151});
    rig.port.stop_after = 3000;
    EXPECT_EQ(rig.run(), SenderEnd::stopped);
    const auto audio = rig.audio_after_start();
    ASSERT_GT(audio.size(), 48u * 2500);
    const std::uint64_t first = static_cast<std::uint64_t>(audio[0]) - 1;
    for (std::size_t i = 0; i < audio.size(); ++i)
        ASSERT_EQ(audio[i], static_cast<std::int32_t>((first + i) % 1'000'000 + 1)) << "frame " << i;
    EXPECT_LE(rig.counters.silence_packets_sent.load(), 11u);  // only while the first cushion filled
    EXPECT_GT(rig.counters.late_packets.load(), 0u);  // the 21 ms stalls did make packets late: counted
}

TEST(FlowSender, ADriverThatStopsIsFollowedBySilenceAndTheStreamGoesOn) {
    Rig rig(test_name());
    std::set<std::size_t> stalled;
    for (std::size_t c = 30; c < 40; ++c) stalled.insert(c);  // 107 ms without audio, then all of it
    rig.drive(512, stalled);
    rig.port.stop_after = 1500;
    EXPECT_EQ(rig.run(), SenderEnd::stopped);
    (void)rig.audio_after_start();  // positions run on through the silence
    EXPECT_GT(rig.counters.silence_packets_sent.load(), 50u);
    EXPECT_NE(rig.port.sent.back().samples.front(), 0);  // audio resumed with the driver
}

TEST(FlowSender, AudioThatCameLateAfterSilenceWentOutIsNotKeptQueuedBehindTheFlow) {
    // Five cycles (53 ms) without audio, then all of it at once, as a driver held up by its host
    // delivers: silence already went out for that time, so keeping the late audio would leave the flow
    // 2,560 frames behind the driver for good, and the ring, at 4,096, would overrun at the next late
    // cycle. The oldest goes in one jump, and the flow is back to a cycle or so behind the driver.
    Rig rig(test_name());
    std::set<std::size_t> stalled;
    for (std::size_t c = 30; c < 35; ++c) stalled.insert(c);
    rig.drive(512, stalled);
    rig.port.stop_after = 1500;
    std::uint64_t behind = 0;  // after each driver cycle
    auto driver = rig.port.driver;
    rig.port.driver = [&](Instant at) {
        driver(at);
        behind = rig.behind().value_or(behind);
    };
    EXPECT_EQ(rig.run(), SenderEnd::stopped);
    EXPECT_EQ(rig.counters.dropouts.load(), 1u);
    (void)rig.audio_after_start();  // positions run on through the silence
    EXPECT_EQ(rig.jumps(), 1u);
    EXPECT_LE(behind, 512u + 48u);  // the cycle just written and less than a packet of the one before
}

TEST(FlowSender, ABacklogNearlyAsLongAsTheRingGoesInOneJump) {
    // The leader's time steps back 80 ms, not far enough to count as a step: the sender waits while the
    // driver writes on, and 3,840 frames queue up behind the flow. Kept, they would leave the 4,096-frame
    // ring a cycle from overrunning for good, and every later late cycle would click. They go at once,
    // in one jump, down to a cushion.
    Rig rig(test_name());
    rig.drive(512);
    rig.port.stop_after = 1500;
    bool stepped = false;
    std::uint64_t behind = 0;  // after each driver cycle
    auto driver = rig.port.driver;
    rig.port.driver = [&](Instant at) {
        if (rig.port.sent.size() >= 300 && !stepped) rig.clock.offset -= 80ms, stepped = true;
        driver(at);
        behind = rig.behind().value_or(behind);
    };
    EXPECT_EQ(rig.run(), SenderEnd::stopped);
    EXPECT_EQ(rig.counters.leader_steps.load(), 0u);
    EXPECT_EQ(rig.counters.dropouts.load(), 0u);
    EXPECT_EQ(rig.jumps(), 1u);
    EXPECT_LE(behind, ring_cushion_frames + 512u);  // a cushion, and the cycle just written
}

TEST(FlowSender, EndsForItsReasonsOnTime) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> arrange;
        SenderEnd end;
        std::chrono::milliseconds after;  // from the start
    };
    const std::vector<Case> cases = {
        {"NoKeepalives", [](Rig& r) { r.port.keepalives_until = std::nullopt; }, SenderEnd::keepalives_lost,
         4000ms},
        {"KeepalivesStop", [](Rig& r) { r.port.keepalives_until = r.port.t + 1500ms; },
         SenderEnd::keepalives_lost,
         5490ms},  // 4 s after the last keepalive heard, within 10 ms before 1.5 s
        {"NeverLocked", [](Rig& r) { r.clock.is_locked = false; }, SenderEnd::no_lock, 3000ms},
        {"ClockLost", [](Rig& r) { r.clock.lost_after = r.port.t + 700ms; }, SenderEnd::clock_lost, 700ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(test_name() + c.name);
        rig.drive(48);
        rig.port.stop_after = 100'000;
        const auto start = rig.port.t;
        c.arrange(rig);
        EXPECT_EQ(rig.run(), c.end);
        EXPECT_TRUE(rig.counters.expired.load());
        EXPECT_GE(rig.port.t - start, c.after);
        EXPECT_LT(rig.port.t - start, c.after + 20ms);
    }
}

TEST(FlowSender, ALeaderStepRestartsTheFramePositionInsteadOfSleepingOrBursting) {
    for (const auto step : {std::chrono::nanoseconds(10s), std::chrono::nanoseconds(-10s)}) {
        SCOPED_TRACE(step.count());
        Rig rig(test_name());
        rig.drive(48);
        rig.port.stop_after = 200;
        bool stepped = false;
        auto driver = rig.port.driver;
        rig.port.driver = [&](Instant at) {  // the leader jumps once 100 packets went out
            if (rig.port.sent.size() == 100 && !stepped) rig.clock.offset += step, stepped = true;
            driver(at);
        };
        const auto start = rig.port.t;
        EXPECT_EQ(rig.run(), SenderEnd::stopped);
        EXPECT_EQ(rig.counters.leader_steps.load(), 1u);
        // About a packet a millisecond throughout: no ten-second sleep, no burst of ten thousand.
        EXPECT_LT(rig.port.t - start, 300ms);
        EXPECT_GT(rig.port.t - start, 150ms);
    }
}

}  // namespace
