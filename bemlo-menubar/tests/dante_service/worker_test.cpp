/*
 * Checks the pure helpers that derive a device's identity and channel names, then starts the real
 * worker against loopback ports with no driver listening. The identity helpers hash an instance
 * name to a 24-bit identifier and build a MAC address and IPv4 address from it; the channel-name
 * helper turns per-pair driver names into left/right channel names. The `WorkerStart` fixture
 * gives each test a driver socket path and shared-memory arena name unique to the process. Each
 * start either returns a running worker whose status, summary and subscriptions can be read, or an
 * error after which no port stays bound.
 */
#include "dante_service/worker.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace bemlo_menubar::dante_service;
using asio::ip::make_address_v4;

TEST(WorkerIdentity, Fnv1aIdentifierMacAndAddress) {
    struct Case {
        const char* instance;
        std::uint32_t id;
        std::array<std::uint8_t, 6> mac;
    };
    // The identifier's three bytes become the MAC's last three, after a fixed three-byte prefix:
    // 0xF2968E gives ...F2:96:8E.
    const Case cases[] = {
        {"Bemlo Stereo 0", 0xF2968E, {0x00, 0x1D, 0xC1, 0xF2, 0x96, 0x8E}},
        {"", 0x1C9DC5, {0x00, 0x1D, 0xC1, 0x1C, 0x9D, 0xC5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.instance);
        EXPECT_EQ(device_identifier(c.instance), c.id);
        EXPECT_EQ(device_mac(device_identifier(c.instance)), c.mac);
    }
    // An empty list falls back to loopback; otherwise the first entry that parses wins, so an
    // unparseable one is skipped rather than failing the choice.
    EXPECT_EQ(choose_device_ipv4({}), make_address_v4("127.0.0.1"));
    EXPECT_EQ(choose_device_ipv4({"192.0.2.4", "192.0.2.1"}), make_address_v4("192.0.2.4"));
    EXPECT_EQ(choose_device_ipv4({"not an address", "192.0.2.1"}), make_address_v4("192.0.2.1"));
}

TEST(StereoChannelNames, DriverNamesOrStereoIndexAndSide) {
    struct Case {
        const char* name;
        std::uint16_t count;
        std::vector<std::string> driver;
        std::vector<std::string> want;
    };
    // Driver name i covers channels 2i and 2i+1 with " L" and " R"; a missing or whitespace-only
    // name falls back to "Stereo i". An odd count drops the last " R". A kept name is not trimmed,
    // so "A " yields "A  L".
    const Case cases[] = {
        {"NoDriver", 4, {}, {"Stereo 0 L", "Stereo 0 R", "Stereo 1 L", "Stereo 1 R"}},
        {"Zero", 0, {"A"}, {}},
        {"Gaps",
         8,
         {"Bemlo Stereo 0", "", "Bemlo Stereo 2"},
         {"Bemlo Stereo 0 L", "Bemlo Stereo 0 R", "Stereo 1 L", "Stereo 1 R", "Bemlo Stereo 2 L",
          "Bemlo Stereo 2 R", "Stereo 3 L", "Stereo 3 R"}},
        {"BlankName", 2, {"   "}, {"Stereo 0 L", "Stereo 0 R"}},
        {"OddCount", 3, {"A "}, {"A  L", "A  R", "Stereo 1 L"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stereo_channel_names(c.count, c.driver), c.want);
    }
}

// A configuration that binds only loopback ports of its own and advertises nothing.
DanteServiceConfig local_config(bool auto_rx) {
    DanteServiceConfig c;
    // The argument is ignored: every endpoint is loopback port 0, so each socket gets a free port
    // and tests do not collide.
    const auto any_port = [](std::uint16_t) {
        return asio::ip::udp::endpoint(make_address_v4("127.0.0.1"), 0);
    };
    c.cmc_addr = any_port(0), c.arc_addr = any_port(0), c.flows_control_addr = any_port(0);
    c.settings_addr = any_port(0);
    c.mdns = false;
    c.auto_rx = auto_rx;
    return c;
}

class WorkerStart : public testing::Test {
protected:
    // Unlinks the arena's shared-memory name so it does not outlive the test.
    void TearDown() override { shm_unlink(env_.arena.c_str()); }
    WorkerEnvironment env_{"/tmp/bemlo-no-driver-" + std::to_string(getpid()) + ".sock",
                           "/bemlo-worker-test-" + std::to_string(getpid()),
                           {}};
};

TEST_F(WorkerStart, DisabledStartsNothing) {
    DanteServiceConfig c = local_config(true);
    c.enabled = false;
    const auto worker = DanteServiceWorker::start(c, env_);
    ASSERT_TRUE(worker);
    // A disabled config is success, not an error: the result holds an empty optional.
    EXPECT_FALSE(worker->has_value());
}

TEST_F(WorkerStart, WithoutAutoReceiveTheSummaryIsIdle) {
    auto worker = DanteServiceWorker::start(local_config(false), env_);
    ASSERT_TRUE(worker) << worker.error();
    ASSERT_TRUE(worker->has_value());
    auto& w = **worker;
    EXPECT_NE(w.status().arc.port(), 0);
    // The driver socket has no listener, so the receive names fall back to the generated stereo
    // names.
    EXPECT_EQ(w.device_state().config.rx_channel_name(1), "Stereo 0 L");  // the driver did not answer
    EXPECT_EQ(w.subscription_route_status(), SubscriptionRouteStatus{});
    const auto summary = w.summary();
    EXPECT_TRUE(summary.starts_with("Dante services: Bemlo Stereo 0 cmc=127.0.0.1:")) << summary;
    EXPECT_NE(summary.find(" mdns=off rx_subs=0 tx_flows=0 flow_reqs=0 rx=idle rt=wg:"), std::string::npos)
        << summary;
    EXPECT_TRUE(summary.ends_with(" shm=idle")) << summary;
}

// A start that fails has stopped the service again, whether the service never reported (its sockets
// could not be bound) or the receive side failed after it did: its ports are free once `start` returns.
TEST_F(WorkerStart, FailedStartsLeaveNoServiceRunning) {
    struct Case {
        const char* name;
        std::function<void(DanteServiceConfig&, WorkerEnvironment&)> arrange;
        const char* error;  // the start of the text
    };
    const std::vector<Case> cases = {
        {"SocketsNotBound",
         [](DanteServiceConfig& c, WorkerEnvironment&) {
             c.settings_addr = asio::ip::udp::endpoint(make_address_v4("192.0.2.99"), 8700);  // not ours
         },
         "Dante service start failed: receiving on a closed channel"},
        {"ArenaNotOpened", [](DanteServiceConfig&, WorkerEnvironment& e) { e.arena = "/no/such/arena"; },
         "driver IPC open failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = local_config(true);
        // Fixed ports here, unlike the rest of the config, so the test knows which ports to bind
        // again once the start has failed.
        config.cmc_addr = asio::ip::udp::endpoint(make_address_v4("127.0.0.1"), 8800);
        config.flows_control_addr = asio::ip::udp::endpoint(make_address_v4("127.0.0.1"), 4455);
        auto environment = env_;
        c.arrange(config, environment);
        const auto worker = DanteServiceWorker::start(config, environment);
        ASSERT_FALSE(worker);
        // Only the start of the error is compared; the rest carries the system's text.
        EXPECT_TRUE(worker.error().starts_with(c.error)) << worker.error();
        asio::io_context io;
        for (const auto& taken : {config.cmc_addr, config.flows_control_addr}) {
            asio::ip::udp::socket socket(io);
            std::error_code error;
            socket.open(taken.protocol(), error);
            socket.bind(taken, error);
            EXPECT_FALSE(error) << taken.port() << " still bound: " << error.message();
        }
    }
}

TEST_F(WorkerStart, WithAutoReceiveSubscriptionsAreListed) {
    auto worker = DanteServiceWorker::start(local_config(true), env_);
    ASSERT_TRUE(worker) << worker.error();
    auto& w = **worker;
    (*w.device_state().subscriptions->lock())[2] = {"01", "Nowhere"};
    EXPECT_EQ(w.subscriptions(), (std::vector<ActiveDanteSubscription>{{2, "01", "Nowhere"}}));
    EXPECT_NE(w.summary().find(" rx_subs=1 "), std::string::npos);
}

}  // namespace
