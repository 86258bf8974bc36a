#include "bemlo_lib/device/settings_restart.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <vector>

namespace bemlo_lib::device::settings {
namespace {

using namespace std::chrono_literals;

TEST(RestartDevice, SendsThreeIdenticalDatagrams) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7F000002);  // 127.0.0.2: the device has an address of its own
    // Port 0 lets the kernel pick a free port; getsockname then reads the chosen port back so it
    // can be passed to restart_device.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);

    const std::array<std::uint8_t, 6> mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const auto result = restart_device(asio::ip::make_address("127.0.0.2"), ntohs(address.sin_port), mac);
    // restart_device returns only after its sends, so all three datagrams should already be queued
    // on the socket when the loop reads them.
    ASSERT_TRUE(result) << result.error().to_string();

    // The expected datagram carries the same six mac bytes passed above and the eight-character
    // marker.
    const std::vector<std::uint8_t> want = {0xFF, 0xFF, 0x00, 0x24, 0x00, 0x00, 0x00, 0x00, 0x02,
                                            0x11, 0x22, 0x33, 0x44, 0x55, 0x00, 0x00, 'A',  'u',
                                            'd',  'i',  'n',  'a',  't',  'e',  0x07, 0x3A, 0x00,
                                            0x90, 0x00, 0x00, 0x00, 0x64, 0x00, 0x01, 0x00, 0x00};
    for (int i = 0; i < 3; ++i) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 1000), 1) << "datagram " << i;
        // The buffer is larger than the expected datagram, so any extra trailing bytes show up as
        // a mismatch rather than being cut off. A failed recv (n < 0) becomes an empty vector,
        // which also fails the comparison.
        std::vector<std::uint8_t> got(100);
        const auto n = ::recv(fd, got.data(), got.size(), 0);
        got.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        EXPECT_EQ(got, want);
    }
    pollfd p{fd, POLLIN, 0};
    // A zero timeout only checks what has already arrived, which is enough because every send
    // finished before restart_device returned.
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "more than three datagrams";
    ::close(fd);
}

TEST(RestartDevice, SpacesItsSends) {
    const auto start = std::chrono::steady_clock::now();
    // Nothing listens on port 9, yet the call is expected to succeed, so no receiver is needed for
    // this timing check.
    ASSERT_TRUE(restart_device(asio::ip::make_address("127.0.0.2"), 9, {}));
    // Two pauses of 100 ms and none after the third send; only the lower bound is safe to check.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 195ms);
}

TEST(RestartDevice, SendFailureIsReturned) {
    // Port 0 is not a usable destination, so the send is expected to fail and the OS error code to
    // come back in the result.
    const auto result = restart_device(asio::ip::make_address("127.0.0.2"), 0, {});
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().os_code, 0);
}

}  // namespace
}  // namespace bemlo_lib::device::settings
