// The e2e device program as scenarios use it: started with an environment, ready once it prints its
// bound sockets, answering CMC, and gone with status 0 soon after SIGTERM.
#include "child_process.hpp"
#include "eventually.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

const std::string program = std::string(BEMLO_BINARY_ROOT) + "/tests/e2e/bemlo-e2e-device";

// The device program with exactly `env` as its environment; its standard output is read line by line.
bemlo_test::ChildProcess start_device(std::vector<std::string> env) {
    return bemlo_test::ChildProcess({program},
                                    bemlo_test::ChildOptions().no_stdin().environment(std::move(env)));
}

TEST(E2eDevice, ServesUntilSigterm) {
    // The whole worker runs, receive side included: its arena and driver socket are the test's own.
    const std::string arena = "/bemlo-e2e-device-" + std::to_string(getpid());
    auto device = start_device({"BEMLO_DANTE_MDNS=off", "BEMLO_DANTE_ARC=127.0.0.1:4440", "BEMLO_LOG=off",
                                "BEMLO_E2E_ARENA=" + arena,
                                "BEMLO_E2E_CONTROL_SOCKET=/tmp/bemlo-e2e-no-driver-" +
                                    std::to_string(getpid()) + ".sock"});
    // It prints its sockets once bound; starting takes long only on a loaded machine (a hang guard).
    const auto ready = device.read_line(30s);
    EXPECT_EQ(ready,
              "ready cmc=0.0.0.0:8800 arc=127.0.0.1:4440 flows_control=0.0.0.0:4455 settings=0.0.0.0:8700 "
              "mdns=off");

    asio::io_context io;
    udp::socket socket(io, udp::endpoint(udp::v4(), 0));
    socket.send_to(asio::buffer(std::vector<std::uint8_t>{0x12, 0x00, 0x00, 0x08, 0x00, 0x05, 0x10, 0x01}),
                   udp::endpoint(asio::ip::make_address("127.0.0.1"), 8800));
    socket.non_blocking(true);
    std::array<std::uint8_t, 64> reply{};
    std::size_t got = 0;
    bemlo_test::eventually([&] {
        std::error_code error;
        got = socket.receive(asio::buffer(reply), 0, error);
        return !error;
    }, 10s);
    EXPECT_EQ(got, 32u);
    device.send_signal(SIGTERM);
    EXPECT_EQ(device.wait(5s), 0);
    shm_unlink(arena.c_str());
}

TEST(E2eDevice, RefusesABadEnvironment) {
    auto device = start_device({"BEMLO_DANTE_CMC=localhost:8800"});
    EXPECT_EQ(device.wait(5s), 2);
}

}  // namespace
