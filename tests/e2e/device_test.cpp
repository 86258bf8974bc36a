// The e2e device program as scenarios use it: started with an environment, ready once it prints its
// bound sockets, answering CMC, and gone with status 0 soon after SIGTERM.
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

const std::string program = std::string(BEMLO_BINARY_ROOT) + "/tests/e2e/bemlo-e2e-device";

class Device {
public:
    explicit Device(const std::vector<std::string>& env) {
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char*> envp;
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        out_ = out[0];
    }
    ~Device() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    // The first line of standard output, waiting at most `limit`.
    std::string line(std::chrono::milliseconds limit) {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buffer[256];
            const auto n = read(out_, buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }
    // The exit status after `signal` (0: none sent), or -1 when it did not end within `limit`.
    int end(int signal, std::chrono::milliseconds limit) {
        if (signal != 0) kill(pid_, signal);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
};

TEST(E2eDevice, ServesUntilSigterm) {
    Device device({"BEMLO_DANTE_MDNS=off", "BEMLO_DANTE_ARC=127.0.0.1:4440", "BEMLO_LOG=off"});
    const auto ready = device.line(10s);
    EXPECT_EQ(ready,
              "ready cmc=0.0.0.0:8800 arc=127.0.0.1:4440 flows_control=0.0.0.0:4455 settings=0.0.0.0:8700 "
              "mdns=off\n");

    asio::io_context io;
    udp::socket socket(io, udp::endpoint(udp::v4(), 0));
    socket.send_to(asio::buffer(std::vector<std::uint8_t>{0x12, 0x00, 0x00, 0x08, 0x00, 0x05, 0x10, 0x01}),
                   udp::endpoint(asio::ip::make_address("127.0.0.1"), 8800));
    socket.non_blocking(true);
    std::array<std::uint8_t, 64> reply{};
    std::size_t got = 0;
    for (int i = 0; i < 200 && got == 0; ++i) {
        std::error_code error;
        got = socket.receive(asio::buffer(reply), 0, error);
        if (error) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(got, 32u);
    EXPECT_EQ(device.end(SIGTERM, 5s), 0);
}

TEST(E2eDevice, RefusesABadEnvironment) {
    Device device({"BEMLO_DANTE_CMC=localhost:8800"});
    EXPECT_EQ(device.end(0, 5s), 2);
}

}  // namespace
