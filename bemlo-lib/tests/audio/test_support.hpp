#pragma once
// Helpers for the media tests: a plain UDP socket and a tone meter, beside the shared child process
// and file helpers of tests/support.

#include "child_process.hpp"
#include "files.hpp"

#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bemlo_test {

// The shared child-process helper under the name runtime_test.cpp and worker_test.cpp still use.
using Child = ChildProcess;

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
