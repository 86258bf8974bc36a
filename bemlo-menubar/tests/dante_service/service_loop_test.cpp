// The service loop on its own thread, as the device service starts it, answered over real sockets:
// CMC and ARC (our ARC client as the controller), settings, flows control, fallback binding, the stop
// from another thread wherever the service stands when it comes, failing sockets, a loop that cannot
// be made, and the advertisement seen by python3-zeroconf on another host.
#include "dante_service/service_loop.hpp"

#include "bemlo_lib/arc/client.hpp"
#include "bemlo_lib/device/flows_control.hpp"
#include "bemlo_lib/worker.hpp"
#include "eventually.hpp"
#include "log_gate.hpp"
#include "two_hosts.hpp"

#include <asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

namespace {

using namespace bemlo_menubar::dante_service;
using namespace std::chrono_literals;
using asio::ip::make_address;
using asio::ip::udp;
using bemlo_test::LogGate;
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

// The service thread as the worker starts it. Dropping the worker is `stop`: a stop request, then the
// join; the tests that stop it at a chosen point make the two steps themselves.
class RunningService {
public:
    explicit RunningService(ServiceParams params) {
        std::promise<StatusMessage> report;
        report_ = report.get_future();
        auto thread = bemlo_lib::worker::Worker::start(
            [report = std::move(report), params = std::move(params)](std::stop_token stop) mutable {
                run_service_thread(std::move(stop), std::move(report), std::move(params));
            });
        EXPECT_TRUE(thread);
        if (thread) thread_ = std::move(*thread);
    }
    // Blocks for the thread's report: a status, a start error, or none when it ended without one.
    const std::optional<StatusMessage>& report() {
        if (report_.valid()) {
            try {
                message_ = report_.get();
            } catch (const std::future_error&) {
            }
        }
        return message_;
    }
    bool reported() { return report() && *report(); }
    const DanteServiceStatus& status() { return **report(); }
    void request_stop() { thread_.request_stop(); }
    void join() { thread_.join(); }
    void stop() { request_stop(), join(); }

private:
    std::future<StatusMessage> report_;
    std::optional<StatusMessage> message_;
    bemlo_lib::worker::Worker thread_;
};

// A controller's socket: datagrams out, replies in the order they come. A reply is awaited 10 s at
// most (a hang guard): the service answers at once or not at all.
class Peer {
public:
    Peer() : socket_(io_, udp::endpoint(udp::v4(), 0)) {
        const timeval limit{10, 0};
        setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    void send(const udp::endpoint& to, const Bytes& datagram) { socket_.send_to(asio::buffer(datagram), to); }
    std::optional<Bytes> next_reply() {
        std::array<std::uint8_t, 2048> buffer{};
        const auto n = ::recv(socket_.native_handle(), buffer.data(), buffer.size(), 0);
        if (n < 0) return std::nullopt;
        return Bytes(buffer.begin(), buffer.begin() + n);
    }
    std::optional<Bytes> ask(const udp::endpoint& to, const Bytes& datagram) {
        send(to, datagram);
        return next_reply();
    }

private:
    asio::io_context io_;
    udp::socket socket_;
};

Bytes settings_query(std::uint8_t kind) {
    Bytes q(16, 0);
    q[0] = q[1] = 0xFF;
    for (const char c : std::string_view("Audinate")) q.push_back(static_cast<std::uint8_t>(c));
    q.insert(q.end(), {0x07, 0x31, 0x00, kind, 0x00, 0x00});
    return q;
}

Bytes request_flow(const udp::endpoint& reply_to) {
    const std::uint16_t slots[] = {1};
    return bemlo_lib::device::flows_control::build_request_flow(0x0042, "peer", "f1", 48000, 24, 48,
                                                                reply_to, slots);
}

// Binding each port succeeds only once the service has let it go.
void expect_ports_free(std::initializer_list<std::uint16_t> ports) {
    asio::io_context io;
    for (const auto port : ports) {
        udp::socket socket(io);
        std::error_code error;
        socket.open(udp::v4(), error);
        socket.bind(udp::endpoint(make_address("127.0.0.1"), port), error);
        EXPECT_FALSE(error) << "port " << port << ": " << error.message();
    }
}

// Our UDP socket bound to `port`, or -1.
int udp_socket_on(std::uint16_t port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename());
        sockaddr_in address{};
        socklen_t length = sizeof address;
        int type = 0;
        socklen_t type_length = sizeof type;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            address.sin_family != AF_INET || ntohs(address.sin_port) != port)
            continue;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) == 0 && type == SOCK_DGRAM) return fd;
    }
    return -1;
}

// Puts /dev/null under the service's descriptor for the socket bound to `port`, keeping the socket open
// (and in the loop's epoll set) through a duplicate: the next datagram to the port wakes the service,
// whose receive then fails as only the socket itself can ("Socket operation on non-socket").
class BrokenSocket {
public:
    explicit BrokenSocket(std::uint16_t port) {
        const int fd = udp_socket_on(port);
        EXPECT_GE(fd, 0) << "no socket on " << port;
        if (fd < 0) return;
        kept_ = dup(fd);
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        EXPECT_GE(dup2(null, fd), 0);
        close(null);
    }
    // Closes the socket itself; until then a datagram sent to it would wake the loop on a descriptor it
    // has forgotten.
    ~BrokenSocket() { release(); }
    void release() {
        if (kept_ >= 0) close(kept_);
        kept_ = -1;
    }

private:
    int kept_ = -1;
};

TEST(ServiceLoop, AnswersCmcArcAndSettingsOnTheirSockets) {
    RunningService service(params_on("127.0.0.1"));
    ASSERT_TRUE(service.reported());
    const auto& s = service.status();
    EXPECT_EQ(s.cmc.port(), 8800);
    EXPECT_NE(s.arc.port(), 0);  // port 0 asked for any free port: the real one is reported
    EXPECT_EQ(s.flows_control.port(), 4455);
    EXPECT_EQ(s.settings.port(), 8700);

    // Seven bytes are no CMC request and get no answer: the first reply is the next request's. The CMC
    // reply: header, the request's bytes 4-7, the EUI-64, the address, the settings port.
    Peer peer;
    peer.send(s.cmc, {0x12, 0x00, 0x00, 0x07, 0x00, 0x01, 0x10});
    EXPECT_EQ(peer.ask(s.cmc, {0x12, 0x00, 0x00, 0x08, 0xAB, 0xCD, 0x10, 0x01}),
              (Bytes{0x12, 0x00, 0x00, 0x20, 0xAB, 0xCD, 0x10, 0x01, 0x00, 0x01, 0x00,
                     0x00, 0x00, 0x1D, 0xC1, 0xFF, 0xFE, 0xF2, 0x96, 0x8E, 0x00, 0x01,
                     0x00, 0x00, 0x7F, 0x00, 0x00, 0x01, 0x21, 0xFC, 0x00, 0x00}));

    // ARC is answered on its own socket and on the CMC socket alike.
    const auto loopback = make_address("127.0.0.1");
    for (const auto port : {s.arc.port(), s.cmc.port()}) {
        SCOPED_TRACE(port);
        const auto counts = bemlo_lib::arc::client::query_channel_count(loopback, port, 10s);
        ASSERT_TRUE(counts) << bemlo_lib::arc::client::debug_string(counts.error());
        EXPECT_EQ(counts->tx_count, 2);
        EXPECT_EQ(counts->rx_count, 2);
    }

    // Every settings datagram takes a sequence number, answered or not: 2, (3, no reply), 4.
    const auto first = peer.ask(s.settings, settings_query(0x61));
    peer.send(s.settings, settings_query(0x62));
    const auto third = peer.ask(s.settings, settings_query(0xC1));
    ASSERT_TRUE(first && third);
    EXPECT_EQ(Bytes(first->begin() + 4, first->begin() + 6), (Bytes{0x00, 0x02}));
    EXPECT_EQ(Bytes(third->begin() + 4, third->begin() + 6), (Bytes{0x00, 0x04}));

    // Flows control is served by its task on the same loop.
    EXPECT_EQ(peer.ask(s.flows_control,
                       {0x11, 0x02, 0x00, 0x10, 0x00, 0x07, 0x01, 0x01, 0, 0, 0, 0, 0, 9, 0, 1}),
              (Bytes{0x11, 0x02, 0x00, 0x0A, 0x00, 0x07, 0x01, 0x01, 0x01, 0x03}));
}

TEST(ServiceLoop, TakenCmcPortFallsBackToAFreeOne) {
    asio::io_context io;
    udp::socket squatter(io, udp::endpoint(make_address("127.0.0.1"), 8800));
    RunningService service(params_on("127.0.0.1"));
    ASSERT_TRUE(service.reported());
    EXPECT_NE(service.status().cmc.port(), 8800);
    EXPECT_TRUE(Peer().ask(service.status().cmc, {0x12, 0x00, 0x00, 0x08, 0x00, 0x01, 0x10, 0x01}));
}

TEST(ServiceLoop, BindFailureEndsWithItsTextAndNoStatus) {
    auto params = params_on("127.0.0.1");
    params.config.settings_addr = udp::endpoint(make_address("192.0.2.99"), 8700);  // no such address here
    testing::internal::CaptureStderr();
    RunningService service(std::move(params));
    EXPECT_FALSE(service.report());  // the promise broken without a message
    service.join();                  // it ends by itself
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::StartsWith("Bemlo Dante service stopped: could not bind 192.0.2.99:8700 or "
                                    "192.0.2.99:0: "));
    expect_ports_free({8800, 4455});  // the sockets bound before it are closed again
}

#if defined(__x86_64__)
// Makes every thread the calling thread starts from now on fail to create an epoll instance with
// EMFILE, as a process out of descriptors would; the rest of the process is untouched.
void refuse_epoll_to_new_threads() {
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_epoll_create1, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_epoll_create, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EMFILE),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    ASSERT_EQ(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
    ASSERT_EQ(prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter), 0);
}
#endif

// A loop that cannot be made: the starter hears why (not that the thread ended without a word).
TEST(ServiceLoop, ALoopThatCannotBeMadeIsReportedToTheStarter) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the seccomp filter names x86-64 system calls";
#else
    std::optional<RunningService> service;
    std::jthread([&] {
        refuse_epoll_to_new_threads();
        service.emplace(params_on("127.0.0.1"));
    }).join();
    ASSERT_TRUE(service);
    const auto report = service->report();
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, std::unexpected(std::string("Dante runtime init failed: Too many open files")));
#endif
}

TEST(ServiceLoop, StopEndsFlowsControlAndClosesEverySocket) {
    auto params = params_on("127.0.0.1");
    std::weak_ptr<bemlo_menubar::tx_flow_manager::TxFlowManager> manager = params.tx_flows;
    auto health = params.health;
    RunningService service(std::move(params));
    ASSERT_TRUE(service.reported());
    const auto arc_port = service.status().arc.port();
    service.stop();
    EXPECT_TRUE(manager.expired());  // the flows-control task let its share go
    EXPECT_FALSE(health->stopped_reason());
    expect_ports_free({8800, arc_port, 4455, 8700});
}

// Nothing in the service waits for a clock to notice a stop: once the stop is posted, the handlers that
// are ready end everything, and the loop has no work left.
TEST(ServiceLoop, AStopReachesTheLoopAtOnce) {
    asio::io_context loop;
    std::promise<StatusMessage> report;
    auto reported = report.get_future();
    ServiceLoop service(loop, params_on("127.0.0.1"), std::move(report));
    service.start();
    ASSERT_TRUE(reported.get());
    loop.poll();
    ASSERT_FALSE(loop.stopped());  // waiting on its sockets and its report timer
    std::jthread([&] { service.request_stop(); }).join();
    loop.poll();  // runs what is ready now, never waits for a timer
    EXPECT_TRUE(loop.stopped()) << "the stop left work waiting on a timer or a socket";
    EXPECT_FALSE(service.failure());
    expect_ports_free({8800, 4455, 8700});
}

// The service is held inside a step while the stop is requested from another thread; the stop waits
// for the step to end, then the service stops in order. A stop that ran on the requesting thread would
// close the sockets under the step and lose its reply.
TEST(ServiceLoop, AStopRequestedMidStepLetsTheStepFinish) {
    struct Case {
        const char* name;
        const char* logger;
        const char* held_at;  // the service thread's log line the gate holds it at
        // Sent once the service reported, in the background; true when answered as asked. None: the
        // service is held before it reports.
        std::function<bool(const DanteServiceStatus&)> request;
    };
    const std::vector<Case> cases = {
        {"BeforeItReported", "bemlo_menubar::dante_service", "Dante service started", {}},
        {"AnsweringADatagram", "bemlo_lib::device::arc_server", "ARC RX subscription added",
         [](const DanteServiceStatus& s) {
             const auto added = bemlo_lib::arc::client::add_subscription(s.arc.address(), s.arc.port(), 1,
                                                                         "01", "Elsewhere", 10s);
             return added.has_value();
         }},
        {"FlowsControlRequestInFlight", "bemlo_menubar::tx_flow_manager", "TX flow started",
         [](const DanteServiceStatus& s) {
             const auto reply = Peer().ask(s.flows_control, request_flow({make_address("127.0.0.1"), 6000}));
             return reply && reply->size() == 16 && (*reply)[9] == 0x01;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto params = params_on("127.0.0.1");
        std::weak_ptr<bemlo_menubar::tx_flow_manager::TxFlowManager> manager = params.tx_flows;
        const auto health = params.health;
        const auto device = params.state;
        LogGate gate(c.logger, c.held_at);
        RunningService service(std::move(params));
        std::future<bool> answered;
        if (c.request) {
            ASSERT_TRUE(service.reported());
            answered = std::async(std::launch::async, c.request, service.status());
        }
        ASSERT_TRUE(gate.wait_entered());
        service.request_stop();
        gate.open();
        if (answered.valid()) {
            EXPECT_TRUE(answered.get()) << "the request in hand went unanswered";
        }
        service.join();
        EXPECT_TRUE(service.reported());
        EXPECT_FALSE(health->stopped_reason());
        EXPECT_TRUE(manager.expired());
        EXPECT_TRUE(device.tx_flows->lock()->empty());  // a flow granted meanwhile stopped with the manager
        expect_ports_free({8800, 4455, 8700});
    }
}

// A socket that fails ends what it serves, with its text on standard error and in the status line:
// the CMC socket the whole service (at once, advertising or not), the flows-control socket only flows
// control, while the other sockets are still answered.
TEST(ServiceLoop, AFailingSocketEndsWhatItServesWithItsText) {
    struct Case {
        const char* name;
        std::uint16_t port;
        bool mdns;
        const char* stderr_line;
        const char* stopped_reason;
    };
    const Case cases[] = {
        {"Cmc", 8800, false,
         "Bemlo Dante service stopped: CMC receive failed: Socket operation on non-socket\n",
         "Dante service stopped: CMC receive failed: Socket operation on non-socket"},
        {"CmcWhileAdvertising", 8800, true,
         "Bemlo Dante service stopped: CMC receive failed: Socket operation on non-socket\n",
         "Dante service stopped: CMC receive failed: Socket operation on non-socket"},
        {"FlowsControl", 4455, false, "Bemlo flows control stopped: Socket operation on non-socket\n",
         "flows control stopped: Socket operation on non-socket"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto params = params_on("127.0.0.1", c.mdns);
        const auto health = params.health;
        testing::internal::CaptureStderr();
        RunningService service(std::move(params));
        ASSERT_TRUE(service.reported());
        BrokenSocket broken(c.port);
        Peer peer;
        peer.send(udp::endpoint(make_address("127.0.0.1"), c.port), {0x12, 0x00});
        if (c.port == 8800) {
            service.join();  // the service ends by itself
        } else {
            ASSERT_TRUE(bemlo_test::eventually([&] { return health->stopped_reason().has_value(); }, 30s));
            broken.release();
            EXPECT_TRUE(peer.ask(service.status().cmc, {0x12, 0x00, 0x00, 0x08, 0x00, 0x01, 0x10, 0x01}));
            service.stop();
        }
        EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr(c.stderr_line));
        EXPECT_EQ(health->stopped_reason(), c.stopped_reason);
    }
}

class Advertised : public bemlo_test::TwoHosts {};

TEST_F(Advertised, ZeroconfOnAnotherHostResolvesTheBoundPortsOnTheConfiguredInterface) {
    // A second address on the same host: only the configured interface's address is advertised.
    ASSERT_EQ(bemlo_test::run("ip addr add 198.51.100.1/24 dev m0"), 0);
    auto params = params_on(local_address, true);
    params.config.interface = make_address(local_address).to_v4();
    RunningService service(std::move(params));
    ASSERT_TRUE(service.reported());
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
    service.stop();  // the advertisement withdraws and ends, then the sockets close
}

}  // namespace
