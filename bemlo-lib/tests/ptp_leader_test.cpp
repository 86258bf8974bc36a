// The follower against a real PTPv1 leader (tests/ptp/leader.py) in a peer network namespace joined
// by a veth pair. Each test first moves itself into a fresh namespace of its own, so parallel runs
// never hear each other's multicast, and deletes the peer namespace when it ends.
#include "bemlo_lib/ptp.hpp"
#include "eventually.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using bemlo_test::eventually;

using namespace std::chrono_literals;
using bemlo_lib::ptp::PtpClock;
using bemlo_lib::ptp::PtpLockState;
using bemlo_lib::ptp::PtpPorts;

constexpr const char* follower_addr = "169.254.31.1";
constexpr const char* leader_addr = "169.254.31.2";
constexpr std::int64_t leader_origin_ns = 1'700'000'000'000'000'000;  // an epoch of today's size

std::int64_t realtime_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// A program run from an argument vector, its output in files; stopped and reaped when dropped.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::string& name) {
        out_path_ = "/tmp/bemlo-ptp-" + std::to_string(getpid()) + "-" + name + ".out";
        err_path_ = out_path_ + ".err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGTERM);
            if (!wait_exit(3s)) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        std::remove(out_path_.c_str());
        std::remove(err_path_.c_str());
    }
    bool started() const { return pid_ > 0; }
    // The wait status once the child has ended within `limit`.
    std::optional<int> wait_status(std::chrono::milliseconds limit) {
        int status = 0;
        if (!eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return std::nullopt;
        exited_ = true;
        return status;
    }
    bool wait_exit(std::chrono::milliseconds limit) { return wait_status(limit).has_value(); }
    std::string out() const { return read_file(out_path_); }
    std::string err() const { return read_file(err_path_); }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    std::string out_path_;
    std::string err_path_;
};

int run(const std::vector<std::string>& argv) {
    Child child(argv, "cmd");
    if (!child.started()) return -1;
    const auto status = child.wait_status(10s);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// The leader's script, and the leader time it implies at a real-time instant (as leader.py has it).
struct Script {
    std::int64_t t0_ns = realtime_ns();
    double rate_ppm = 0;
    std::vector<std::pair<double, double>> jumps;  // (at, seconds)

    __int128 leader_ns(std::int64_t real_ns) const {
        const std::int64_t elapsed = real_ns - t0_ns;
        __int128 ns = leader_origin_ns + elapsed + static_cast<__int128>(elapsed * rate_ppm / 1e6);
        for (const auto& [at, seconds] : jumps)
            if (elapsed >= at * 1e9) ns += static_cast<__int128>(seconds * 1e9);
        return ns;
    }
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
        children_.clear();  // leaders go before their namespace
        if (ns_made_) (void)run({"/usr/sbin/ip", "netns", "del", ns_});
    }

    Child& start_leader(const Script& script, const std::vector<std::string>& options,
                        const std::string& name) {
        std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", ns_, "/usr/bin/python3",
                                         std::string(BEMLO_SOURCE_ROOT) + "/bemlo-lib/tests/ptp/leader.py",
                                         "--addr", leader_addr, "--t0-ns", std::to_string(script.t0_ns),
                                         "--leader-origin-ns", std::to_string(leader_origin_ns),
                                         "--rate-ppm", std::to_string(script.rate_ppm)};
        for (const auto& [at, seconds] : script.jumps)
            argv.push_back("--jump=" + std::to_string(at) + ":" + std::to_string(seconds));
        argv.insert(argv.end(), options.begin(), options.end());
        children_.push_back(std::make_unique<Child>(argv, name));
        return *children_.back();
    }

    static PtpClock start_follower() {
        auto clock = PtpClock::start(*bemlo_lib::ptp::parse_ipv4(follower_addr), PtpPorts{});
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

    std::string ns_;
    bool ns_made_ = false;
    std::vector<std::unique_ptr<Child>> children_;
};

TEST_F(PtpLeaderTest, FollowsTwoStepLeaderRateAndMeasuresPathDelay) {
    Script script;
    script.rate_ppm = 50;
    // The leader outlives the slowest run of this test on a loaded machine; it is ended with the test.
    Child& leader = start_leader(script, {"--two-step", "--interval", "0.0625", "--stop", "20"}, "leader");
    const PtpClock clock = start_follower();

    // 40 rate updates leave (7/8)^40 of the initial 50 ppm: 0.2 ppm.
    ASSERT_TRUE(eventually([&] { return clock.snapshot().samples >= 40; }, 15s)) << leader.err();
    ASSERT_TRUE(eventually([&] { return clock.snapshot().path_delay_ns != 0; }, 3s)) << leader.err();
    // Software stamps on veth jitter by a few hundred ns, which moves single readings by about a ppm:
    // the median of five readings over half a second is what the clock reports.
    std::vector<std::int64_t> rates;
    for (int i = 0; i < 5; ++i, std::this_thread::sleep_for(100ms))
        rates.push_back(clock.snapshot().rate_ppb);
    std::sort(rates.begin(), rates.end());
    EXPECT_NEAR(rates[2], 50'000, 2'000);
    const auto s = clock.snapshot();
    EXPECT_EQ(s.state, PtpLockState::locked);
    EXPECT_GT(s.path_delay_ns, 0);
    EXPECT_LE(s.path_delay_ns, 10'000'000);
    EXPECT_EQ(s.leader, (bemlo_lib::ptp::Uuid{0x00, 0x1d, 0xc1, 0x00, 0x00, 0x01}));
    const auto error = error_ms(clock, script);
    ASSERT_TRUE(error);
    EXPECT_NEAR(*error, 0.0, 2.0);

    // The leader heard our Delay_Req: 124 bytes from our own uuid.
    const auto uuid = bemlo_lib::ptp::own_uuid(static_cast<std::uint32_t>(getpid()));
    char hex[13];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x%02x%02x", uuid[0], uuid[1], uuid[2], uuid[3], uuid[4],
                  uuid[5]);
    EXPECT_NE(leader.out().find(std::string("\"length\": 124, \"uuid\": \"") + hex), std::string::npos)
        << leader.out();
}

TEST_F(PtpLeaderTest, TsharkDecodesDelayReqAsPtpV1) {
    Child tshark({"/usr/bin/tshark", "-i", "ptpf", "-l", "-c", "1", "-a", "duration:8", "-f",
                  std::string("udp dst port 319 and src host ") + follower_addr, "-T", "fields", "-E",
                  "separator=,", "-e", "ptp.versionptp", "-e", "ptp.controlfield", "-e", "ptp.sequenceid",
                  "-e", "ptp.sourceuuid", "-e", "udp.length"},
                 "tshark");
    ASSERT_TRUE(eventually([&] { return tshark.err().find("Capturing on") != std::string::npos; }, 8s))
        << tshark.err();
    Script script;
    start_leader(script, {"--interval", "0.0625", "--stop", "8"}, "leader");
    const PtpClock clock = start_follower();
    ASSERT_TRUE(tshark.wait_exit(9s)) << tshark.err();

    const auto uuid = bemlo_lib::ptp::own_uuid(static_cast<std::uint32_t>(getpid()));
    char want[64];
    std::snprintf(want, sizeof want, "1,1,1,%02x:%02x:%02x:%02x:%02x:%02x,132\n", uuid[0], uuid[1], uuid[2],
                  uuid[3], uuid[4], uuid[5]);
    EXPECT_EQ(tshark.out(), want) << tshark.err();
}

TEST_F(PtpLeaderTest, StepsLargeLeaderJumpsAndSlewsSmallOnes) {
    Script script;
    script.jumps = {{1.0, 0.060}, {2.0, 0.040}};
    start_leader(script, {"--interval", "0.03125", "--stop", "3.5"}, "leader");
    const PtpClock clock = start_follower();

    script.sleep_until(0.9);
    ASSERT_EQ(clock.snapshot().state, PtpLockState::locked);
    EXPECT_NEAR(error_ms(clock, script).value_or(1e9), 0.0, 2.0);

    // 60 ms is past the slewing range: one Sync later the follower has stepped onto the leader.
    script.sleep_until(1.5);
    EXPECT_NEAR(error_ms(clock, script).value_or(1e9), 0.0, 2.0);

    // 40 ms is slewed at 50 us per Sync, so the follower still lags by most of it.
    script.sleep_until(2.3);
    const auto first = clock.snapshot().samples;
    const auto lag_first = error_ms(clock, script).value_or(1e9);
    script.sleep_until(2.9);
    const auto second = clock.snapshot().samples;
    const auto lag_second = error_ms(clock, script).value_or(1e9);
    EXPECT_LT(lag_first, -35.0);
    EXPECT_GT(lag_second, lag_first);
    EXPECT_NEAR(lag_second - lag_first, 0.05 * (second - first), 1.0);
}

TEST_F(PtpLeaderTest, SilenceFallsToHoldoverThenNoneAndAnotherLeaderTakesOver) {
    Script script;
    start_leader(script, {"--interval", "0.03125", "--stop", "1.0"}, "a");
    // B speaks briefly while A is live (ignored), then again once A has been silent for 2.5 s.
    start_leader(script, {"--uuid", "001dc1000002", "--interval", "0.03125", "--start", "0.3", "--silence",
                          "0.8:2.7", "--stop", "6"},
                 "b");
    const PtpClock clock = start_follower();
    const bemlo_lib::ptp::Uuid leader_a = {0x00, 0x1d, 0xc1, 0x00, 0x00, 0x01};
    const bemlo_lib::ptp::Uuid leader_b = {0x00, 0x1d, 0xc1, 0x00, 0x00, 0x02};

    script.sleep_until(0.9);
    auto s = clock.snapshot();
    EXPECT_EQ(s.leader, leader_a);
    EXPECT_EQ(s.state, PtpLockState::locked);

    script.sleep_until(2.5);
    s = clock.snapshot();
    EXPECT_EQ(s.state, PtpLockState::holdover);
    EXPECT_EQ(s.leader, leader_a);
    EXPECT_TRUE(clock.now());

    script.sleep_until(3.2);
    s = clock.snapshot();
    EXPECT_EQ(s.state, PtpLockState::none);
    EXPECT_FALSE(clock.now());
    EXPECT_FALSE(clock.to_local(bemlo_lib::ptp::PtpTime{1'700'000'003, 0}));

    ASSERT_TRUE(eventually([&] { return clock.snapshot().leader == leader_b; }, 3s));
    ASSERT_TRUE(eventually([&] { return clock.now().has_value(); }, 1s));
}

}  // namespace
