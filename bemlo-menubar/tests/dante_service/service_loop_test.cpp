// The service loop on its own thread, as the device service starts it, answered over real sockets:
// CMC and ARC (our ARC client as the controller), settings, flows control, fallback binding, the
// orderly stop, and the advertisement seen by python3-zeroconf on another host.
#include "dante_service/service_loop.hpp"

#include "bemlo_lib/arc/client.hpp"
#include "two_hosts.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using namespace bemlo_menubar::dante_service;
using namespace std::chrono_literals;
using asio::ip::make_address;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
namespace state = bemlo_lib::device::state;

ServiceParams params_on(const char* ip, bool mdns = false) {
    ServiceParams p;
    p.config.cmc_addr = udp::endpoint(make_address(ip), 8800);
    p.config.arc_addr = udp::endpoint(make_address(ip), 0);
    p.config.flows_control_addr = udp::endpoint(make_address(ip), 4455);
    p.config.settings_addr = udp::endpoint(make_address(ip), 8700);
    p.config.mdns = mdns;
    p.config.tx_channels = 2;
    p.config.rx_channels = 2;
    p.instance = "Bemlo Stereo 0";
    p.host_name = "bemlo-virtual-audio.local.";
    p.device_info = {.manufacturer = "bemlo",
                     .model = "Bemlo Stereo 0",
                     .tx_channel_names = {"Output 1", "Output 2"},
                     .rx_channels = 2,
                     .tx_channels = 2};
    p.state = state::DeviceState::with_meta(
        {{}, {}, 2, 2},
        {"Bemlo Stereo 0", "Bemlo Stereo 0", "bemlo", 48000, 0, {0x00, 0x1D, 0xC1, 0xF2, 0x96, 0x8E}});
    p.tx_flows =
        std::make_shared<bemlo_menubar::tx_flow_manager::TxFlowManager>(48000, 2, p.state, std::nullopt);
    p.device_ipv4 = make_address(ip).to_v4();
    p.mac = {0x00, 0x1D, 0xC1, 0xF2, 0x96, 0x8E};
    p.health = std::make_shared<ServiceHealth>();
    return p;
}

// A running service thread; dropping it closes the shutdown channel and joins the thread.
class RunningService {
public:
    explicit RunningService(ServiceParams params) {
        auto [status_sender, status] = StatusChannel::make();
        auto [shutdown_sender, shutdown] = ShutdownChannel::make();
        stop_.emplace(std::move(shutdown_sender));
        thread_ =
            std::thread(run_service_thread, std::move(status_sender), std::move(shutdown), std::move(params));
        message_ = status.receive_for(10s);
    }
    ~RunningService() { stop(); }
    // True when the thread ended within `limit` after the stop.
    bool stop(std::chrono::milliseconds limit = 5s) {
        if (!thread_.joinable()) return true;
        stop_.reset();
        auto joined = std::async(std::launch::async, [this] { thread_.join(); });
        return joined.wait_for(limit) == std::future_status::ready;
    }
    const std::optional<StatusMessage>& message() const { return message_; }
    const DanteServiceStatus& status() const { return **message_; }

private:
    std::optional<ShutdownChannel::Sender> stop_;
    std::thread thread_;
    std::optional<StatusMessage> message_;
};

// One datagram to `to` from a fresh socket; the reply, or none within 500 ms.
std::optional<Bytes> round_trip(const udp::endpoint& to, const Bytes& datagram,
                                std::chrono::milliseconds wait = 10s) {
    asio::io_context io;
    udp::socket socket(io, udp::endpoint(udp::v4(), 0));
    socket.send_to(asio::buffer(datagram), to);
    socket.non_blocking(true);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::array<std::uint8_t, 2048> buffer{};
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code error;
        const auto n = socket.receive(asio::buffer(buffer), 0, error);
        if (!error) return Bytes(buffer.begin(), buffer.begin() + static_cast<long>(n));
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

Bytes settings_query(std::uint8_t kind) {
    Bytes q(16, 0);
    q[0] = q[1] = 0xFF;
    for (const char c : std::string_view("Audinate")) q.push_back(static_cast<std::uint8_t>(c));
    q.insert(q.end(), {0x07, 0x31, 0x00, kind, 0x00, 0x00});
    return q;
}

TEST(ShutdownChannel, SignalAfterTheWaitingLoopIsGoneReachesNothing) {
    auto [sender, receiver] = ShutdownChannel::make();
    {
        asio::io_context loop;
        asio::steady_timer soon(loop, 1ms);
        asio::co_spawn(
            loop,
            [&]() -> asio::awaitable<void> {
                using namespace asio::experimental::awaitable_operators;
                co_await (receiver.wait() || soon.async_wait(asio::use_awaitable));  // the timer wins
            },
            asio::detached);
        loop.run();
    }
    sender.send();  // ASan: nothing of the destroyed loop may be touched
}

TEST(ServiceLoop, AnswersCmcArcAndSettingsOnTheirSockets) {
    RunningService service(params_on("127.0.0.1"));
    ASSERT_TRUE(service.message() && *service.message());
    const auto& s = service.status();
    EXPECT_EQ(s.cmc.port(), 8800);
    EXPECT_NE(s.arc.port(), 0);  // port 0 asked for any free port: the real one is reported
    EXPECT_EQ(s.flows_control.port(), 4455);
    EXPECT_EQ(s.settings.port(), 8700);

    // The CMC reply: header, the request's bytes 4-7, the EUI-64, the address, the settings port.
    EXPECT_EQ(round_trip(s.cmc, {0x12, 0x00, 0x00, 0x08, 0xAB, 0xCD, 0x10, 0x01}),
              (Bytes{0x12, 0x00, 0x00, 0x20, 0xAB, 0xCD, 0x10, 0x01, 0x00, 0x01, 0x00,
                     0x00, 0x00, 0x1D, 0xC1, 0xFF, 0xFE, 0xF2, 0x96, 0x8E, 0x00, 0x01,
                     0x00, 0x00, 0x7F, 0x00, 0x00, 0x01, 0x21, 0xFC, 0x00, 0x00}));
    EXPECT_FALSE(round_trip(s.cmc, {0x12, 0x00, 0x00, 0x07, 0x00, 0x01, 0x10}, 200ms));  // 7 bytes: not CMC

    // ARC is answered on its own socket and on the CMC socket alike.
    const auto loopback = make_address("127.0.0.1");
    for (const auto port : {s.arc.port(), s.cmc.port()}) {
        SCOPED_TRACE(port);
        const auto counts = bemlo_lib::arc::client::query_channel_count(loopback, port, 2s);
        ASSERT_TRUE(counts) << bemlo_lib::arc::client::debug_string(counts.error());
        EXPECT_EQ(counts->tx_count, 2);
        EXPECT_EQ(counts->rx_count, 2);
    }

    // Every settings datagram takes a sequence number, answered or not: 2, (3), 4.
    const auto first = round_trip(s.settings, settings_query(0x61));
    EXPECT_FALSE(round_trip(s.settings, settings_query(0x62), 200ms));
    const auto third = round_trip(s.settings, settings_query(0xC1));
    ASSERT_TRUE(first && third);
    EXPECT_EQ(Bytes(first->begin() + 4, first->begin() + 6), (Bytes{0x00, 0x02}));
    EXPECT_EQ(Bytes(third->begin() + 4, third->begin() + 6), (Bytes{0x00, 0x04}));

    // Flows control is served by its task on the same loop.
    EXPECT_EQ(
        round_trip(s.flows_control, {0x11, 0x02, 0x00, 0x10, 0x00, 0x07, 0x01, 0x01, 0, 0, 0, 0, 0, 9, 0, 1}),
        (Bytes{0x11, 0x02, 0x00, 0x0A, 0x00, 0x07, 0x01, 0x01, 0x01, 0x03}));

    EXPECT_TRUE(service.stop());
}

TEST(ServiceLoop, TakenCmcPortFallsBackToAFreeOne) {
    asio::io_context io;
    udp::socket squatter(io, udp::endpoint(make_address("127.0.0.1"), 8800));
    RunningService service(params_on("127.0.0.1"));
    ASSERT_TRUE(service.message() && *service.message());
    EXPECT_NE(service.status().cmc.port(), 8800);
    EXPECT_TRUE(round_trip(service.status().cmc, {0x12, 0x00, 0x00, 0x08, 0x00, 0x01, 0x10, 0x01}));
}

TEST(ServiceLoop, BindFailureEndsWithItsTextAndNoStatus) {
    auto params = params_on("127.0.0.1");
    params.config.settings_addr = udp::endpoint(make_address("192.0.2.99"), 8700);  // no such address here
    auto [status_sender, status] = StatusChannel::make();
    auto [shutdown_sender, shutdown] = ShutdownChannel::make();
    asio::io_context loop;
    std::optional<std::string> result;
    asio::co_spawn(loop, run_service(std::move(status_sender), std::move(shutdown), params),
                   [&](std::exception_ptr, std::optional<std::string> r) { result = std::move(r); });
    loop.run_for(5s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->rfind("could not bind 192.0.2.99:8700 or 192.0.2.99:0: ", 0), 0u) << *result;
    EXPECT_FALSE(status.receive_for(100ms));  // closed without a message
    // The sockets bound before it are closed again.
    udp::socket again(loop, udp::endpoint(make_address("127.0.0.1"), 8800));
}

TEST(ServiceLoop, ClosingTheShutdownChannelStopsEverything) {
    auto params = params_on("127.0.0.1");
    std::weak_ptr<bemlo_menubar::tx_flow_manager::TxFlowManager> manager = params.tx_flows;
    auto health = params.health;
    RunningService service(std::move(params));
    ASSERT_TRUE(service.message() && *service.message());
    EXPECT_TRUE(service.stop(3s));
    EXPECT_TRUE(manager.expired());  // the flows-control task let its share go
    EXPECT_FALSE(health->stopped_reason());
    asio::io_context io;
    for (const auto port : {8800, 4455, 8700})
        udp::socket rebound(io, udp::endpoint(make_address("127.0.0.1"), port));
}

class Advertised : public bemlo_test::TwoHosts {};

TEST_F(Advertised, ZeroconfOnAnotherHostResolvesTheBoundPortsOnTheConfiguredInterface) {
    // A second address on the same host: only the configured interface's address is advertised.
    ASSERT_EQ(bemlo_test::run("ip addr add 198.51.100.1/24 dev m0"), 0);
    auto params = params_on(local_address, true);
    params.config.interface = make_address(local_address).to_v4();
    RunningService service(std::move(params));
    ASSERT_TRUE(service.message() && *service.message());
    EXPECT_TRUE(service.status().mdns);
    const auto resolve = [&](const std::string& type) {
        const auto [out, status] = bemlo_test::capture(
            in_peer(std::string("/usr/bin/python3 ") + BEMLO_SOURCE_ROOT +
                    "/platform/tests/mdns_peer.py resolve 192.0.2.2 " + type + " 'Bemlo Stereo 0'"));
        EXPECT_EQ(status, 0) << out;
        return out;
    };
    const auto cmc = resolve("_netaudio-cmc._udp.local.");
    EXPECT_NE(cmc.find(R"("port": 8800, "addresses": ["192.0.2.1"])"), std::string::npos) << cmc;
    const auto arc = resolve("_netaudio-arc._udp.local.");
    EXPECT_NE(arc.find("\"port\": " + std::to_string(service.status().arc.port())), std::string::npos) << arc;
    EXPECT_TRUE(service.stop(10s));  // the advertisement withdraws and ends with the loop
}

}  // namespace
