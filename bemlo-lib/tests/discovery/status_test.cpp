/*
 * Tests how status datagrams become device properties. Builder helpers assemble byte messages that
 * share a header and a type field. The fixture seeds an inventory with three routing services, and
 * each test feeds bytes through handle_status_datagram or through a bound socket drained by
 * drain_clock_status_packets. It then reads back the props of the device keyed by host plus
 * ".local". The inventory lives in a sync::Mutex, so every read and write goes through lock(), and
 * the interface test closes its guard's scope before it calls handle.
 */
#include "bemlo_lib/discovery/status.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace bemlo_lib::discovery {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a routing service for one host, which the inventory keys as host plus ".local". Its
// single address is what a datagram's source is matched against in these tests.
DanteService routing_service(const std::string& host, const std::string& address) {
    DanteService service;
    service.kind = DanteServiceKind::Tag::routing;
    service.service_type = std::string(routing_service_type);
    service.instance_name = host;
    service.fullname = host + "." + service.service_type;
    service.hostname = host + ".local.";
    service.port = 4440;
    service.addresses = {asio::ip::make_address(address)};
    return service;
}

// Zero-filled message of `size` bytes with the shared header: 0xFF in bytes 0 and 1, an eight-byte
// ASCII marker from byte 4, and the type big-endian in bytes 14 and 15. For example, type 0x1234
// puts 0x12 at 14 and 0x34 at 15. `size` must be at least 16.
Bytes message(std::uint16_t type, std::size_t size) {
    Bytes out(size, 0);
    out[0] = out[1] = 0xFF;
    std::memcpy(out.data() + 4, "Audinate", 8);
    out[14] = static_cast<std::uint8_t>(type >> 8);
    out[15] = static_cast<std::uint8_t>(type);
    return out;
}

// The length is 60 bytes without a role and 74 with one, so byte 73 exists only when a role is
// given. Only the role's low byte is stored, and byte 38 holds the preferred flag as 0 or 1.
Bytes clock_message(bool preferred, std::optional<std::uint16_t> role) {
    auto bytes = message(clock::clock_status_type, role ? 74 : 60);
    bytes[38] = preferred ? 1 : 0;
    if (role) bytes[73] = static_cast<std::uint8_t>(*role);
    return bytes;
}

// The bit field under test sits in byte 33, the last byte of the 34-byte message. The tests expect
// 2 to read as configured but not current, and 9 to be ignored.
Bytes aes67_message(std::uint8_t bits) {
    auto bytes = message(clock::aes67_status_type, 34);
    bytes[33] = bits;
    return bytes;
}

// Records of mode 1 (24 bytes) and then of `second_mode` (20 bytes unless 1 or 3), addresses 10.0.0.n.
Bytes interface_message(std::optional<std::uint16_t> second_mode) {
    // The size is 40 bytes before the records, plus 24 for the mode-1 record at 40, plus 20 more
    // when a second record goes at 64. Byte 33 holds the record count the parser is told to
    // expect.
    auto bytes = message(clock::interface_status_type, second_mode ? 84 : 64);
    bytes[33] = second_mode ? 2 : 1;
    const auto record = [&](std::size_t at, std::uint16_t mode, std::uint8_t n) {
        bytes[at + 1] = static_cast<std::uint8_t>(mode);
        const std::uint8_t fields[] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, n, 10, 0, 0, n, 255, 255, 255, 0};
        std::memcpy(bytes.data() + at + 2, fields, sizeof fields);
        if (mode == 1) std::memcpy(bytes.data() + at + 16, "\x0a\x00\x00\x01\x0a\x00\x00\x02", 8);
    };
    record(40, 1, 5);
    if (second_mode) record(64, *second_mode, 6);
    return bytes;
}

class StatusListener : public testing::Test {
protected:
    void SetUp() override {
        auto guard = inventory_.lock();
        guard->upsert_service(routing_service("alpha", "127.0.0.5"));
        guard->upsert_service(routing_service("beta", "127.0.0.5"));  // same address, later key
        guard->upsert_service(routing_service("gamma", "127.0.0.6"));
    }

    // Returns a copy taken under the lock, so a test can keep it and compare it after later
    // handling.
    PropertyMap props(const std::string& host) {
        return inventory_.lock()->devices.at(host + ".local").device.props;
    }
    void handle(const Bytes& bytes, const char* source = "127.0.0.5") {
        handle_status_datagram(bytes, asio::ip::make_address(source), inventory_);
    }

    sync::Mutex<DeviceInventory> inventory_{"discovery inventory lock"};
};

TEST_F(StatusListener, ClockAndAes67GoToTheFirstDeviceWithTheSource) {
    inventory_.lock()->devices.at("alpha.local").device.props["ptp_v1_role"] = "Leader";
    handle(clock_message(true, std::nullopt));
    auto alpha = props("alpha");
    EXPECT_EQ(alpha["preferred_leader"], "true");
    EXPECT_EQ(alpha["ptp_v1_role"], "Leader") << "a 60-byte message names no role";
    // A 74-byte message with role 9 replaces the role with Follower and clears the preferred flag.
    handle(clock_message(false, 9));
    EXPECT_EQ(props("alpha")["ptp_v1_role"], "Follower");
    EXPECT_EQ(props("alpha")["preferred_leader"], "false");

    handle(aes67_message(2));
    EXPECT_EQ(props("alpha")["aes67_current"], "false");
    EXPECT_EQ(props("alpha")["aes67_configured"], "true");
    // Bit value 4 leaves aes67_configured true.
    handle(aes67_message(4));
    EXPECT_EQ(props("alpha")["aes67_configured"], "true");

    // beta shares alpha's source address yet got nothing, and a source no service has changes no
    // device.
    EXPECT_TRUE(props("beta").empty());
    handle(aes67_message(3), "127.0.0.9");  // nobody's address
    EXPECT_TRUE(props("gamma").empty());
}

TEST_F(StatusListener, InterfaceMessageReplacesEarlierInterfaces) {
    {
        auto guard = inventory_.lock();
        auto& p = guard->devices.at("gamma.local").device.props;
        // Stale keys for interfaces 2 and 3 and a pending IP are planted to show the message wipes
        // every earlier interface key, not only the ones it rewrites.
        p["interface_2_gateway"] = "stale";
        p["interface_3_ip"] = "stale";
        p["pending_ip"] = "stale";
    }
    handle(interface_message(2), "127.0.0.6");
    auto two = props("gamma");
    EXPECT_EQ(two["network_interface_count"], "2");
    EXPECT_EQ(two["network_mode"], "Redundant");
    EXPECT_EQ(two["interface_1_mode"], "dynamic");
    EXPECT_EQ(two["interface_1_mac"], "AA:BB:CC:DD:EE:05");
    EXPECT_EQ(two["interface_1_gateway"], "10.0.0.1");
    EXPECT_EQ(two["interface_1_dns"], "10.0.0.2");
    // Mode 2 has no name and shows as a four-digit hex tag. Its record has no gateway or DNS, so
    // those keys are absent.
    EXPECT_EQ(two["interface_2_mode"], "unknown(0x0002)");
    EXPECT_EQ(two["interface_2_netmask"], "255.255.255.0");
    EXPECT_FALSE(two.contains("interface_2_gateway"));
    EXPECT_FALSE(two.contains("interface_2_dns"));
    EXPECT_FALSE(two.contains("interface_3_ip"));
    EXPECT_EQ(two["primary_ip"], "10.0.0.5");
    EXPECT_EQ(two["secondary_ip"], "10.0.0.6");
    EXPECT_FALSE(two.contains("pending_ip"));
    EXPECT_FALSE(two.contains("pending_network_mode"));

    // A one-record message removes everything the two-record message set for the second interface.
    handle(interface_message(std::nullopt), "127.0.0.6");
    auto one = props("gamma");
    EXPECT_EQ(one["network_mode"], "Single");
    EXPECT_EQ(one["network_reboot_required"], "false");
    EXPECT_FALSE(one.contains("secondary_ip"));
    EXPECT_FALSE(one.contains("interface_2_mode"));
    EXPECT_EQ(one["interface_1_ip"], "10.0.0.5");

    // The count claims three records but the bytes hold only two, so the message is dropped and
    // the props stay equal to the earlier snapshot.
    auto claims_three = interface_message(2);
    claims_three[33] = 3;
    handle(claims_three, "127.0.0.6");
    EXPECT_EQ(props("gamma"), one) << "a message missing a record changes nothing";
}

// A sender on its own loopback address, multicasting to the group on this namespace's loopback.
class Sender {
public:
    // Binding to the source address with port 0 makes received datagrams carry that address, so
    // the listener matches them to alpha. A bind failure is recorded as a test failure rather than
    // thrown.
    explicit Sender(const char* source) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &local.sin_addr);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    }
    ~Sender() { ::close(fd_); }
    // Sends to the group on `port` and checks that the whole buffer went out as one datagram.
    void send(const Bytes& bytes, std::uint16_t port) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, "224.0.0.231", &to.sin_addr);
        EXPECT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(bytes.size()));
    }

private:
    int fd_;
};

// Sixty-four ignored messages fill the first pass, so the clock message queued 65th is applied
// only by the second drain. The third drain finds the queue empty.
TEST_F(StatusListener, DrainsAtMostSixtyFourDatagramsAPass) {
    constexpr std::uint16_t port = 18702;
    const std::vector<devices::IpAddress> interfaces = {asio::ip::make_address("::1"),
                                                        asio::ip::make_address("127.0.0.1")};
    auto socket = clock::bind_clock_status_socket(interfaces, port);
    ASSERT_TRUE(socket) << socket.error().to_string();
    // A second socket with no interfaces must bind to the same port, which needs address and port
    // reuse on both.
    auto twin = clock::bind_clock_status_socket({}, port);  // address and port reuse
    ASSERT_TRUE(twin) << twin.error().to_string();

    Sender sender("127.0.0.5");
    for (int i = 0; i < 64; ++i) sender.send(aes67_message(9), port);  // ignored: byte 33 above 3
    sender.send(clock_message(true, 6), port);
    drain_clock_status_packets(*socket, inventory_);
    EXPECT_FALSE(props("alpha").contains("preferred_leader"));
    drain_clock_status_packets(*socket, inventory_);
    EXPECT_EQ(props("alpha")["preferred_leader"], "true");
    EXPECT_EQ(props("alpha")["ptp_v1_role"], "Leader");
    drain_clock_status_packets(*socket, inventory_);  // empty: returns at once
}

TEST(StatusSocket, FailsOnAnAddressNoInterfaceHas) {
    const std::vector<devices::IpAddress> interfaces = {asio::ip::make_address("192.0.2.77")};
    const auto socket = clock::bind_clock_status_socket(interfaces, 18703);
    ASSERT_FALSE(socket);
    EXPECT_NE(socket.error().os_code, 0);
}

}  // namespace
}  // namespace bemlo_lib::discovery
