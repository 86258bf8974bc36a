// The follower against a real PTPv1 leader (tests/ptp/leader.py) in a peer network namespace joined
// by a veth pair. Each test first moves itself into a fresh namespace of its own, so parallel runs
// never hear each other's multicast, and deletes the peer namespace when it ends.
//
// These tests judge clock behaviour in real time, so they run with no other test beside them (SERIAL
// in CMakeLists.txt) and are built to hold on a loaded two-core machine: the leaders' script starts
// only once every leader is up and the follower listens (a slow python start costs nothing), every
// wait for progress is a hang guard of many seconds, and each reading taken at a script time has at
// least half a second before the next scripted change. The follower's rules themselves are checked
// on explicit times in ptp_model_test.cpp.
#include "bemlo_lib/ptp.hpp"
#include "child_process.hpp"
#include "eventually.hpp"
#include "files.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using bemlo_test::ChildOptions;
using bemlo_test::ChildProcess;
using bemlo_test::eventually;

using namespace std::chrono_literals;
using bemlo_lib::ptp::PtpClock;
using bemlo_lib::ptp::PtpLockState;
using bemlo_lib::ptp::PtpPorts;

constexpr const char* follower_addr = "169.254.31.1";
constexpr bemlo_lib::ptp::Ipv4Address follower_ip{169, 254, 31, 1};
constexpr const char* leader_addr = "169.254.31.2";
constexpr std::int64_t leader_origin_ns = 1'700'000'000'000'000'000;  // an epoch of today's size

std::int64_t realtime_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Runs a command to its end (a hang guard of 30 s); its exit status, -1 when it never ended.
int run(const std::vector<std::string>& argv) {
    ChildProcess child(argv, ChildOptions().no_stdin().stdout_to("/dev/null"));
    return child.wait(30s).value_or(-1);
}

// The leaders' script, and the leader time it implies at a real-time instant (as leader.py has it).
// Its origin t0 is set when the leaders are told to start.
struct Script {
    std::int64_t t0_ns = 0;
    double rate_ppm = 0;
    std::vector<std::pair<double, double>> jumps;  // (at, seconds)

    __int128 leader_ns(std::int64_t real_ns) const {
        const std::int64_t elapsed = real_ns - t0_ns;
        __int128 ns = leader_origin_ns + elapsed + static_cast<__int128>(elapsed * rate_ppm / 1e6);
        for (const auto& [at, seconds] : jumps)
            if (elapsed >= at * 1e9) ns += static_cast<__int128>(seconds * 1e9);
        return ns;
    }
    double seconds_now() const { return static_cast<double>(realtime_ns() - t0_ns) / 1e9; }
    void sleep_until(double seconds) const {
        const std::int64_t wait_ns = t0_ns + static_cast<std::int64_t>(seconds * 1e9) - realtime_ns();
        if (wait_ns > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait_ns));
    }
};

class PtpLeaderTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "a network namespace of our own needs root";
        static int count = 0;
        ns_ = "bemlo-ptp-" + std::to_string(getpid()) + "-" + std::to_string(count++);
        const std::vector<std::vector<std::string>> setup = {
            {"/usr/sbin/ip", "link", "set", "lo", "up"},
            {"/usr/sbin/ip", "netns", "add", ns_},
            {"/usr/sbin/ip", "link", "add", "ptpf", "type", "veth", "peer", "name", "ptpl", "netns", ns_},
            {"/usr/sbin/ip", "addr", "add", std::string(follower_addr) + "/30", "dev", "ptpf"},
            {"/usr/sbin/ip", "link", "set", "ptpf", "up"},
            {"/usr/sbin/ip", "-n", ns_, "addr", "add", std::string(leader_addr) + "/30", "dev", "ptpl"},
            {"/usr/sbin/ip", "-n", ns_, "link", "set", "ptpl", "up"},
            {"/usr/sbin/ip", "-n", ns_, "link", "set", "lo", "up"},
        };
        for (const auto& command : setup) ASSERT_EQ(run(command), 0) << command[1] << " " << command[2];
        ns_made_ = true;
    }

    void TearDown() override {
        leaders_.clear();  // leaders go before their namespace
        if (ns_made_) (void)run({"/usr/sbin/ip", "netns", "del", ns_});
    }

    // A leader that binds its sockets and waits for `start`; its standard output carries one JSON
    // line per Delay_Req it heard, its errors go to the test's output. It ends with the test.
    ChildProcess& add_leader(const Script& script, const std::vector<std::string>& options) {
        std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", ns_, "/usr/bin/python3",
                                         std::string(BEMLO_SOURCE_ROOT) + "/bemlo-lib/tests/ptp/leader.py",
                                         "--addr", leader_addr, "--start-from-stdin",
                                         "--leader-origin-ns", std::to_string(leader_origin_ns),
                                         "--rate-ppm", std::to_string(script.rate_ppm)};
        for (const auto& [at, seconds] : script.jumps)
            argv.push_back("--jump=" + std::to_string(at) + ":" + std::to_string(seconds));
        argv.insert(argv.end(), options.begin(), options.end());
        leaders_.push_back(std::make_unique<ChildProcess>(argv));
        return *leaders_.back();
    }

    // Waits (a hang guard: python starts slowly on a loaded machine) until every leader is ready, then
    // starts their script now.
    [[nodiscard]] testing::AssertionResult start(Script& script) {
        for (std::size_t i = 0; i < leaders_.size(); ++i) {
            const auto line = leaders_[i]->read_line(60s);
            if (line != "ready")
                return testing::AssertionFailure() << "leader " << i << " said '" << line << "'";
        }
        script.t0_ns = realtime_ns();
        for (auto& leader : leaders_) leader->write_line("start " + std::to_string(script.t0_ns));
        return testing::AssertionSuccess();
    }

    static PtpClock start_follower() {
        auto clock = PtpClock::start(follower_ip, PtpPorts{});
        EXPECT_TRUE(clock) << clock.error().to_string();
        return std::move(*clock);
    }

    // Follower time minus the script's leader time, in milliseconds; none when the clock gives none.
    // Retries when the thread was preempted between the two clock reads.
    static std::optional<double> error_ms(const PtpClock& clock, const Script& script) {
        for (int attempt = 0;; ++attempt) {
            const auto before = realtime_ns();
            const auto leader = clock.now();
            const auto after = realtime_ns();
            if (!leader) return std::nullopt;
            if (after - before < 200'000 || attempt == 20)
                return static_cast<double>(static_cast<__int128>(leader->to_ns()) -
                                           script.leader_ns(before + (after - before) / 2)) / 1e6;
        }
    }

    // The median of `count` readings of `read`, `spacing` apart: no single reading that a preemption
    // or an odd time stamp moved decides.
    template <class Read>
    static double median_of(int count, std::chrono::milliseconds spacing, Read read) {
        std::vector<double> values;
        for (int i = 0; i < count; ++i) {
            if (i > 0) std::this_thread::sleep_for(spacing);
            values.push_back(read());
        }
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    }

    std::string ns_;
    bool ns_made_ = false;
    std::vector<std::unique_ptr<ChildProcess>> leaders_;
};

TEST_F(PtpLeaderTest, FollowsTwoStepLeaderRateAndMeasuresPathDelay) {
    Script script;
    script.rate_ppm = 50;
    ChildProcess& leader = add_leader(script, {"--two-step", "--interval", "0.0625", "--stop", "600"});
    const PtpClock clock = start_follower();
    ASSERT_TRUE(start(script));

    // 40 rate updates leave (7/8)^40 of the initial 50 ppm: 0.2 ppm. They take 2.5 s; the limits are
    // hang guards.
    ASSERT_TRUE(eventually([&] { return clock.snapshot().samples >= 40; }, 60s));
    ASSERT_TRUE(eventually([&] { return clock.snapshot().path_delay_ns != 0; }, 20s));
    // The rate the clock reports wanders from reading to reading: each Sync's arrival is the kernel's
    // stamp on the real-time clock carried over to the monotonic one, off by a microsecond or so, and
    // over a 62.5 ms interval that is tens of ppm in one sample before the median of 16 and the gain
    // of 1/8. Single readings were seen up to 3.5 ppm off on two saturated cores, the median of nine
    // readings over two seconds up to 2 ppm. 5 ppm, a tenth of the leader's offset, leaves room for
    // that and still tells a follower of the rate from one that ignores it (50 ppm off).
    const double rate_ppb =
        median_of(9, 250ms, [&] { return static_cast<double>(clock.snapshot().rate_ppb); });
    EXPECT_NEAR(rate_ppb, 50'000, 5'000);
    const auto s = clock.snapshot();
    EXPECT_EQ(s.state, PtpLockState::locked);
    EXPECT_GT(s.path_delay_ns, 0);
    EXPECT_LE(s.path_delay_ns, 10'000'000);
    EXPECT_EQ(s.leader, (bemlo_lib::ptp::Uuid{0x00, 0x1d, 0xc1, 0x00, 0x00, 0x01}));
    // The follower's time is its last anchor moved on by the rate, plus the path delay: within 2 ms
    // of the leader's. veth's path takes tens of microseconds; a Delay_Req whose sending was
    // preempted makes it look longer (up to 0.15 ms was seen on two saturated cores), which the
    // path filter's gain of 1/8 and the median of five readings keep small.
    ASSERT_TRUE(clock.now());
    EXPECT_NEAR(median_of(5, 100ms, [&] { return error_ms(clock, script).value_or(1e9); }), 0.0, 2.0);

    // The leader heard our Delay_Req: 124 bytes from our own uuid.
    const auto uuid = bemlo_lib::ptp::own_uuid(static_cast<std::uint32_t>(getpid()));
    char hex[13];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x%02x%02x", uuid[0], uuid[1], uuid[2], uuid[3], uuid[4],
                  uuid[5]);
    const std::string heard = std::string(R"({"event": "delay_req", "length": 124, "uuid": ")") + hex;
    EXPECT_EQ(leader.read_until(heard, 60s).substr(0, heard.size()), heard);
}

TEST_F(PtpLeaderTest, TsharkDecodesDelayReqAsPtpV1) {
    const bemlo_test::ScratchDir dir("ptp-tshark");
    // Fields of the first Delay_Req on standard output; "Capturing on" on standard error once it
    // listens. It gives up after 60 s (a hang guard: the first Delay_Req goes a second after lock).
    ChildProcess tshark({"/usr/bin/tshark", "-i", "ptpf", "-l", "-c", "1", "-a", "duration:60", "-f",
                         std::string("udp dst port 319 and src host ") + follower_addr, "-T", "fields", "-E",
                         "separator=,", "-e", "ptp.versionptp", "-e", "ptp.controlfield", "-e",
                         "ptp.sequenceid", "-e", "ptp.sourceuuid", "-e", "udp.length"},
                        ChildOptions().no_stdin().stderr_to(dir / "tshark.err"));
    const auto listening = [&] {
        return bemlo_test::read_file(dir / "tshark.err").find("Capturing on") != std::string::npos;
    };
    ASSERT_TRUE(eventually(listening, 60s)) << bemlo_test::read_file(dir / "tshark.err");
    Script script;
    add_leader(script, {"--interval", "0.0625", "--stop", "600"});
    const PtpClock clock = start_follower();
    ASSERT_TRUE(start(script));
    const auto fields = tshark.read_line(70s);
    ASSERT_EQ(tshark.wait(30s), 0) << bemlo_test::read_file(dir / "tshark.err");

    const auto uuid = bemlo_lib::ptp::own_uuid(static_cast<std::uint32_t>(getpid()));
    char want[64];
    std::snprintf(want, sizeof want, "1,1,1,%02x:%02x:%02x:%02x:%02x:%02x,132", uuid[0], uuid[1], uuid[2],
                  uuid[3], uuid[4], uuid[5]);
    EXPECT_EQ(fields, want) << bemlo_test::read_file(dir / "tshark.err");
}

TEST_F(PtpLeaderTest, StepsLargeLeaderJumpsAndSlewsSmallOnes) {
    Script script;
    script.jumps = {{2.0, 0.060}, {4.0, 0.040}};
    add_leader(script, {"--interval", "0.03125", "--stop", "600"});
    const PtpClock clock = start_follower();
    ASSERT_TRUE(start(script));

    // Locked onto the leader well before the first jump (eight Syncs take a quarter of a second).
    script.sleep_until(1.5);
    EXPECT_EQ(clock.snapshot().state, PtpLockState::locked);
    EXPECT_NEAR(error_ms(clock, script).value_or(1e9), 0.0, 2.0);
    ASSERT_LT(script.seconds_now(), 1.9) << "the reading before the jump came too late to mean anything";

    // 60 ms is past the slewing range: one Sync later (32 come in the half second waited) the follower
    // has stepped onto the leader. Slewing it would take 1200 Syncs.
    script.sleep_until(2.5);
    EXPECT_NEAR(error_ms(clock, script).value_or(1e9), 0.0, 2.0);

    // 40 ms is slewed at 50 us per Sync, so the follower still lags by most of it, and the lag shrinks
    // by 50 us for each Sync counted between two readings, whenever they were taken.
    script.sleep_until(4.3);
    const auto first = clock.snapshot().samples;
    const auto lag_first = error_ms(clock, script).value_or(1e9);
    script.sleep_until(4.9);
    const auto second = clock.snapshot().samples;
    const auto lag_second = error_ms(clock, script).value_or(1e9);
    EXPECT_LT(lag_first, -35.0);  // 100 Syncs after the jump would be needed to pass this
    EXPECT_GT(lag_second, lag_first);
    EXPECT_NEAR(lag_second - lag_first, 0.05 * (second - first), 1.0);
}

TEST_F(PtpLeaderTest, SilenceFallsToHoldoverThenNoneAndAnotherLeaderTakesOver) {
    Script script;
    // A speaks until 2 s. B speaks from 1 s to 1.5 s while A is live (ignored), then again from 5.5 s,
    // once A has been silent long enough. Each reading below has half a second or more to spare on
    // both sides of the change it looks at.
    add_leader(script, {"--interval", "0.03125", "--stop", "2.0"});
    add_leader(script, {"--uuid", "001dc1000002", "--interval", "0.03125", "--start", "1.0", "--silence",
                        "1.5:4.0", "--stop", "600"});
    const PtpClock clock = start_follower();
    ASSERT_TRUE(start(script));
    const bemlo_lib::ptp::Uuid leader_a = {0x00, 0x1d, 0xc1, 0x00, 0x00, 0x01};
    const bemlo_lib::ptp::Uuid leader_b = {0x00, 0x1d, 0xc1, 0x00, 0x00, 0x02};

    script.sleep_until(1.7);  // locked until A's last Sync (2 s) is a second old
    auto s = clock.snapshot();
    EXPECT_EQ(s.leader, leader_a);
    EXPECT_EQ(s.state, PtpLockState::locked);
    ASSERT_LT(script.seconds_now(), 2.5) << "the reading came too late to mean anything";

    script.sleep_until(3.5);  // holdover from 1 s to 2 s after A's last Sync
    s = clock.snapshot();
    EXPECT_EQ(s.state, PtpLockState::holdover);
    EXPECT_EQ(s.leader, leader_a);
    EXPECT_TRUE(clock.now());
    ASSERT_LT(script.seconds_now(), 3.9) << "the reading came too late to mean anything";

    script.sleep_until(4.7);  // nothing from 2 s after A's last Sync until B speaks again at 5.5 s
    s = clock.snapshot();
    EXPECT_EQ(s.state, PtpLockState::none);
    EXPECT_FALSE(clock.now());
    EXPECT_FALSE(clock.to_local(bemlo_lib::ptp::PtpTime{1'700'000'003, 0}));
    ASSERT_LT(script.seconds_now(), 5.4) << "the reading came too late to mean anything";

    ASSERT_TRUE(eventually([&] { return clock.snapshot().leader == leader_b; }, 20s));
    ASSERT_TRUE(eventually([&] { return clock.now().has_value(); }, 60s));
}

}  // namespace
