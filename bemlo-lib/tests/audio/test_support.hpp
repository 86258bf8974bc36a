#pragma once
// Helpers for the media tests: a bounded child process, a plain UDP socket, and a tone meter.

#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace bemlo_test {

// Runs `argv` with stdout and stderr sent to `log_path`; killed when the handle goes out of scope.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::string& log_path) {
        pid_ = ::fork();
        if (pid_ == 0) {
            std::FILE* log = std::fopen(log_path.c_str(), "w");
            if (log != nullptr) {
                ::dup2(::fileno(log), 1);
                ::dup2(::fileno(log), 2);
            }
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The exit status, or nullopt when the child is still running after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return status_;
    }
    bool running() {
        int status = 0;
        if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_)
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return !status_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;  // set once the child is reaped
};

inline std::string read_file(const std::string& path) {
    std::string text;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}

inline void write_file(const std::string& path, const std::string& text) {
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
}

// A private scratch directory under /tmp for one test, removed with everything in it.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& name) {
        std::string pattern = "/tmp/bemlo-" + name + "-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    std::string operator/(const std::string& file) const { return path_ + "/" + file; }

private:
    std::string path_;
};

// A UDP socket for peers written in the test: sends to an IPv4 address, or receives with a bound wait.
class UdpPeer {
public:
    UdpPeer() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        const int ttl = 1;
        ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;
    ~UdpPeer() { ::close(fd_); }
    int fd() const { return fd_; }

    bool bind(const char* address, std::uint16_t port) {
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const sockaddr_in a = make(address, port);
        return ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    }
    bool join(const char* group) {
        ip_mreq m{};
        m.imr_multiaddr.s_addr = ::inet_addr(group);
        m.imr_interface.s_addr = htonl(INADDR_ANY);
        return ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
    }
    std::uint16_t local_port() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    void send_to(std::span<const std::uint8_t> bytes, const char* address, std::uint16_t port) const {
        const sockaddr_in a = make(address, port);
        (void)::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }
    // One datagram, or nullopt after `limit`.
    std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds limit) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
        std::vector<std::uint8_t> bytes(65536);
        const auto n = ::recv(fd_, bytes.data(), bytes.size(), 0);
        if (n < 0) return std::nullopt;
        bytes.resize(static_cast<std::size_t>(n));
        return bytes;
    }

private:
    static sockaddr_in make(const char* address, std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = ::inet_addr(address);
        return a;
    }
    int fd_;
};

struct ToneStats {
    double frequency_hz = 0;
    double rms = 0;
};

// Frequency from the span between the first and last rising zero crossing (interpolated), and RMS.
inline ToneStats measure_tone(std::span<const float> mono, double rate_hz) {
    ToneStats stats;
    double sum = 0;
    for (const float v : mono) sum += double{v} * v;
    stats.rms = mono.empty() ? 0 : std::sqrt(sum / static_cast<double>(mono.size()));
    std::optional<double> first;
    double last = 0;
    int crossings = 0;
    for (std::size_t i = 1; i < mono.size(); ++i) {
        if (mono[i - 1] < 0 && mono[i] >= 0) {
            const double at = static_cast<double>(i - 1) + mono[i - 1] / (mono[i - 1] - mono[i]);
            if (!first) first = at;
            last = at;
            ++crossings;
        }
    }
    if (first && crossings > 1) stats.frequency_hz = (crossings - 1) * rate_hz / (last - *first);
    return stats;
}

}  // namespace bemlo_test
