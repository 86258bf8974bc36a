// Transmit flows end to end: a PTPv1 leader and a receiving device (python peers) on a peer host
// behind a veth pair; the flows-control task and the senders here, reading an output ring that holds
// a counting pattern.
#include "tx_flow_manager/manager.hpp"

#include "bemlo_lib/audio/shm.hpp"
#include "bemlo_lib/device/flows_control.hpp"
#include "child_process.hpp"
#include "eventually.hpp"
#include "files.hpp"
#include "log_gate.hpp"
#include "two_hosts.hpp"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/mman.h>

#include <algorithm>
#include <sstream>
#include <thread>

namespace {

using namespace bemlo_menubar::tx_flow_manager;
using namespace std::chrono_literals;
using asio::ip::make_address;
using asio::ip::udp;
using nlohmann::json;
namespace shm = bemlo_lib::audio::shm;
namespace state = bemlo_lib::device::state;

// Left sample of pattern frame n; the right one is its negative. Exact through 24-bit coding, where
// frame n reads n + 1.
float pattern(std::uint64_t n) {
    return static_cast<float>(n % 1'000'000 + 1) / 8388607.0f;
}

// One device whose output ring holds a whole burst of audio, and the burst: 20 s, so a listener that
// starts late on a loaded machine still hears the burst and not the silence after it.
constexpr shm::ShmLayout arena_layout{
    .devices = 1, .channels = 2, .ring_frames = 1u << 20, .sample_rate = 48000};
constexpr std::size_t burst_frames = 20 * 48000;
static_assert(burst_frames <= arena_layout.ring_frames);

std::int32_t be24(const std::string& hex, std::size_t sample) {
    const auto byte = [&](std::size_t i) {
        return std::stoi(hex.substr(2 * (3 * sample + i), 2), nullptr, 16);
    };
    std::int32_t v = byte(0) << 16 | byte(1) << 8 | byte(2);
    return v >= 0x800000 ? v - 0x1000000 : v;
}

class TxFlows : public bemlo_test::TwoHosts {
protected:
    void SetUp() override {
        TwoHosts::SetUp();
        if (HasFatalFailure()) return;
        leader_ = std::make_unique<bemlo_test::ChildProcess>(
            std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", peer_, "/usr/bin/python3",
                                     std::string(BEMLO_SOURCE_ROOT) + "/bemlo-lib/tests/ptp/leader.py",
                                     "--addr", peer_address, "--interval", "0.03", "--stop", "120"},
            bemlo_test::ChildOptions().no_stdin().stdout_to("/dev/null"));
        auto clock = bemlo_lib::ptp::PtpClock::start({192, 0, 2, 1});
        ASSERT_TRUE(clock) << clock.error().to_string();
        ASSERT_TRUE(bemlo_test::eventually(
            [&] { return clock->snapshot().state == bemlo_lib::ptp::PtpLockState::locked; }, 30s))
            << "no PTP lock";
        arena_name_ = "/bemlo-txs-" + std::to_string(getpid());
        auto arena = shm::ShmArena::open_or_create(arena_name_, arena_layout);
        ASSERT_TRUE(arena) << arena.error().to_string();
        arena_ = std::make_unique<shm::ShmArena>(std::move(*arena));
        // The plug-in's stand-in: each sender, once its cursor is set, finds a burst written for it.
        burst_.emplace("bemlo_menubar::tx_flow_manager", "TX flow sender thread started",
                       bemlo_test::LogGate::Mode::pass, [this] { write_burst(); });
        device_ = state::DeviceState::with_meta({{}, {}, 8, 8}, {});
        manager_ = std::make_shared<TxFlowManager>(48000, 8, device_, std::move(*clock),
                                                   ArenaSource{arena_name_, arena_layout});

        udp::socket socket(loop_, udp::endpoint(make_address(local_address), 4455));
        flows_control_.emplace(std::move(socket), manager_);
        flows_control_->start();
        loop_thread_ = std::jthread([this] { loop_.run(); });
    }

    void TearDown() override {
        if (flows_control_) asio::post(loop_, [this] { flows_control_->stop(); });
        if (loop_thread_.joinable()) loop_thread_.join();
        flows_control_.reset();
        manager_.reset();  // stops and joins every sender
        burst_.reset();
        arena_.reset();
        shm_unlink(arena_name_.c_str());
        leader_.reset();
        TwoHosts::TearDown();
    }

    // Device 0's output ring gets the pattern's next `burst_frames` at once, so a sender never waits
    // for audio: every frame written after it started must arrive, however busy the machine is.
    void write_burst() {
        auto device = arena_->device_mut(0);
        ASSERT_TRUE(device);
        std::vector<float> block(2 * 4096);
        for (std::size_t done = 0; done < burst_frames; done += 4096) {
            for (std::size_t i = 0; i < 4096; ++i) {
                block[2 * i] = pattern(written_ + i);
                block[2 * i + 1] = -pattern(written_ + i);
            }
            device->write_hal_output(block, 4096);
            written_ += 4096;
        }
    }

    std::vector<json> run_peer(const json& script) {
        const auto [out, status] = bemlo_test::capture(in_peer(
            std::string("/usr/bin/python3 ") + BEMLO_SOURCE_ROOT + "/bemlo-menubar/tests/flow_peer.py " +
            local_address + " 4455 " + peer_address + " '" + script.dump() + "'"));
        EXPECT_EQ(status, 0) << out;
        std::vector<json> steps;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) steps.push_back(json::parse(line, nullptr, false));
        EXPECT_EQ(steps.size(), script.size()) << out;
        steps.resize(script.size());
        return steps;
    }

    std::unique_ptr<bemlo_test::ChildProcess> leader_;
    std::string arena_name_;
    std::unique_ptr<shm::ShmArena> arena_;
    std::optional<bemlo_test::LogGate> burst_;
    std::uint64_t written_ = 0;  // frames of the pattern written so far; only the burst's gate touches it
    state::DeviceState device_;
    std::shared_ptr<TxFlowManager> manager_;
    asio::io_context loop_;
    std::optional<FlowsControl> flows_control_;
    std::jthread loop_thread_;
};

// Audio packets as the peer saw them: continuous frame positions, the flow's format, DSCP 46.
std::uint64_t position_of(const json& p) {
    return p[1].is_null() ? 0 : p[1].get<std::uint64_t>() * 48000 + p[2].get<std::uint64_t>();
}

// A sender thread that moves between CPUs may see two packets overtake each other on the veth pair:
// the order that counts is the packets' positions.
json by_position(json packets) {
    std::sort(packets.begin(), packets.end(),
              [](const json& a, const json& b) { return position_of(a) < position_of(b); });
    return packets;
}

void expect_continuous(const json& arrived, std::size_t channels, std::size_t bytes_per_sample) {
    ASSERT_GT(arrived.size(), 10u);
    const auto packets = by_position(arrived);
    std::uint64_t expected = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const auto& p = packets[i];
        ASSERT_FALSE(p[1].is_null()) << "not a native packet: " << p.dump();
        const std::uint64_t position = position_of(p);
        const std::size_t bytes = p[3];
        ASSERT_EQ(bytes % (channels * bytes_per_sample), 0u) << i;
        if (i > 0) {
            ASSERT_EQ(position, expected) << "packet " << i << " leaves a gap";
        }
        expected = position + bytes / (channels * bytes_per_sample);
        EXPECT_LT(p[2].get<std::uint64_t>(), 48000u);
        EXPECT_EQ(p[4], 184) << "type of service";
    }
}

TEST_F(TxFlows, StreamsTheRingInOrderUntilKeepalivesStop) {
    const auto steps = run_peer(json::array({
        {{"op", "request"}, {"slots", {1, 2}}, {"fpp", 48}, {"bits", 24}},
        {{"op", "listen"}, {"seconds", 4.6}, {"keepalive", true}, {"pcm", true}},
    }));
    EXPECT_EQ(steps[0]["reply"]["hex"],
              "11020010"
              "0101"
              "0100"
              "0001"
              "000000000001");
    const auto packets = by_position(steps[1]["packets"]);
    expect_continuous(packets, 2, 3);
    // Every frame written for the sender arrives once and in order from the first on, exact through
    // 24-bit coding: the ring held all of it before the sender began, so not even a stalled sender had
    // a reason to skip a frame or to send silence in its place.
    std::int32_t last = 0;
    std::size_t frames = 0;
    for (const auto& p : packets) {
        const std::string pcm = p[5];
        for (std::size_t f = 0; f < pcm.size() / 12; ++f) {
            const auto left = be24(pcm, 2 * f), right = be24(pcm, 2 * f + 1);
            ASSERT_EQ(right, -left) << "frame " << frames;
            ASSERT_EQ(left, last + 1) << "frame " << frames;
            last = left;
            ++frames;
        }
    }
    EXPECT_GT(frames, 48000u);  // kept alive by the keepalives, well past one second

    // Keepalives stopped: the flow gives up by itself and is reaped at the next request.
    ASSERT_TRUE(bemlo_test::eventually(
        [&] {
            manager_->reap_expired_flows();
            return manager_->active_flows() == 0;
        },
        20s));
    EXPECT_EQ(device_.tx_flows->lock()->size(), 0u);
}

TEST_F(TxFlows, UpdateAndStopByHandle) {
    const auto steps = run_peer(json::array({
        {{"op", "request"}, {"slots", {1}}, {"fpp", 16}, {"bits", 16}},
        {{"op", "listen"}, {"seconds", 0.6}, {"pcm", true}},
        {{"op", "update"}, {"slots", {2, 0}}},
        {{"op", "listen"}, {"seconds", 0.6}, {"pcm", true}, {"flush", true}},
        {{"op", "stop"}},
        {{"op", "listen"}, {"seconds", 0.5}, {"flush", true}},
        {{"op", "stop"}},
    }));
    EXPECT_EQ(steps[0]["reply"]["status"], 1);
    expect_continuous(steps[1]["packets"], 1, 2);
    EXPECT_EQ(steps[2]["reply"]["hex"].get<std::string>().substr(12), "01020001");
    const auto& updated = steps[3]["packets"];
    expect_continuous(updated, 2, 2);
    // Two channels now: the right side of device 0, then the empty slot's silence.
    std::size_t audible = 0;
    for (const auto& p : updated) {
        const std::string pcm = p[5];
        for (std::size_t f = 0; f + 8 <= pcm.size(); f += 8) {
            EXPECT_EQ(pcm.substr(f + 4, 4), "0000");
            audible += pcm.substr(f, 4) != "0000";
        }
    }
    EXPECT_GT(audible, 0u);
    EXPECT_EQ(steps[4]["reply"]["status"], 1);
    EXPECT_TRUE(steps[5]["packets"].empty()) << steps[5]["packets"].size() << " packets after the stop";
    EXPECT_EQ(steps[6]["reply"]["status"], 0x0103);  // that handle is gone
    EXPECT_EQ(manager_->active_flows(), 0u);
}

TEST_F(TxFlows, TsharkSeesExpeditedForwarding) {
    const bemlo_test::ScratchDir dir("tx-tshark");
    // The DSCP of the flow's first 100 packets; "Capturing on" on standard error once it listens. It
    // gives up after 60 s (a hang guard).
    bemlo_test::ChildProcess tshark(
        {"/usr/sbin/ip", "netns", "exec", peer_, "/usr/bin/tshark", "-i", "m1", "-l", "-c", "100", "-a",
         "duration:60", "-f", "udp and src host 192.0.2.1 and not port 4455 and not port 319 and not port 320",
         "-T", "fields", "-e", "ip.dsfield.dscp"},
        bemlo_test::ChildOptions().no_stdin().stdout_to(dir / "tshark.out").stderr_to(dir / "tshark.err"));
    ASSERT_TRUE(bemlo_test::eventually(
        [&] { return bemlo_test::read_file(dir / "tshark.err").find("Capturing on") != std::string::npos; },
        60s));
    (void)run_peer(json::array({
        {{"op", "request"}, {"slots", {1, 2}}, {"fpp", 48}, {"bits", 24}},
        {{"op", "listen"}, {"seconds", 1.0}, {"keepalive", true}},
    }));
    ASSERT_EQ(tshark.wait(70s), 0) << bemlo_test::read_file(dir / "tshark.err");
    std::size_t lines_seen = 0;
    std::istringstream lines(bemlo_test::read_file(dir / "tshark.out"));
    for (std::string line; std::getline(lines, line); ++lines_seen) EXPECT_EQ(line, "46");
    EXPECT_EQ(lines_seen, 100u);  // the packet spacing is the pacing benchmark's to measure
}

TEST_F(TxFlows, KeepalivesFromAnotherHostDoNotKeepAFlowAlive) {
    // The flow aims at 127.0.0.2, which never answers; 127.0.0.3 sends keepalives to the sender.
    udp::socket target(loop_, udp::endpoint(make_address("127.0.0.2"), 7000));
    udp::socket intruder(loop_, udp::endpoint(make_address("127.0.0.3"), 0));
    const auto request = bemlo_lib::device::flows_control::build_request_flow(
        1, "peer", "f1", 48000, 24, 48, udp::endpoint(make_address("127.0.0.2"), 7000),
        std::vector<std::uint16_t>{1});
    ASSERT_EQ(manager_->handle_packet(request, udp::endpoint(make_address("127.0.0.2"), 7001))->size(), 16u);
    std::array<std::uint8_t, 512> buffer{};
    udp::endpoint sender;
    target.non_blocking(true);
    const auto heard = [&] {  // the first packet says where the flow comes from
        std::error_code error;
        target.receive_from(asio::buffer(buffer), sender, 0, error);
        return !error;
    };
    ASSERT_TRUE(bemlo_test::eventually(heard, 30s)) << "no audio";
    // Keepalives from the wrong host all along: the flow still expires (4 s; the wait is a hang guard).
    EXPECT_TRUE(bemlo_test::eventually(
        [&] {
            intruder.send_to(asio::buffer(std::array<std::uint8_t, 2>{0x13, 0x37}), sender);
            manager_->reap_expired_flows();
            return manager_->active_flows() == 0;
        },
        30s));
}

}  // namespace
