/*
 * Checks the host-network helpers against real interfaces that the tests create with the `ip`
 * tool, so they need rights to add links, addresses and routes. The checks cover the order
 * interfaces are sorted in, the `IP:port` text form, and the MAC read from the interface that
 * routes the multicast range. `entry` builds the expected records that `std::find` compares
 * against.
 */
#include "bemlo_lib/network.hpp"

#include "two_hosts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace bemlo_lib::network {
namespace {

// Pairs an interface name with a parsed address; `asio::ip::make_address` throws on text that is
// not an address, so every literal here must be valid.
HostNetworkInterface entry(const char* name, const char* address) {
    return {name, asio::ip::make_address(address)};
}

TEST(HostInterfaces, SortedByNameThenAddressFamilyThenValue) {
    std::vector<HostNetworkInterface> list = {
        entry("en1", "fe80::1"),     entry("en1", "10.0.0.2"),  entry("en0", "2001:db8::10"),
        entry("en0", "2001:db8::9"), entry("en0", "10.0.0.10"), entry("en0", "9.0.0.1"),
        entry("en10", "1.1.1.1"),    entry("br-x", "1::1"),
    };
    sort_interfaces(list);
    std::vector<std::string> labels;
    for (const auto& e : list) labels.push_back(e.label());
    EXPECT_EQ(labels, (std::vector<std::string>{"br-x (1::1)", "en0 (9.0.0.1)", "en0 (10.0.0.10)",
                                                "en0 (2001:db8::9)", "en0 (2001:db8::10)", "en1 (10.0.0.2)",
                                                "en1 (fe80::1)", "en10 (1.1.1.1)"}));
}

TEST(HostInterfaces, ListsEveryAddressButLoopback) {
    ASSERT_EQ(
        bemlo_test::run("ip link add v0 type veth peer name v1 && ip addr add 198.51.100.7/24 dev v0"
                        " && ip addr add 2001:db8::7/64 dev v0 nodad && ip addr add 127.0.0.2/8 dev lo"),
        0);
    const auto list = host_network_interfaces();
    EXPECT_NE(std::find(list.begin(), list.end(), entry("v0", "198.51.100.7")), list.end());
    EXPECT_NE(std::find(list.begin(), list.end(), entry("v0", "2001:db8::7")), list.end());
    // Both the `lo` interface and any loopback address on another interface must be absent.
    for (const auto& e : list) {
        EXPECT_NE(e.name, "lo") << e.label();
        EXPECT_FALSE(e.address.is_loopback()) << e.label();
    }
    // The listing must already come back in `sort_interfaces` order, so sorting a copy changes
    // nothing.
    auto sorted = list;
    sort_interfaces(sorted);
    EXPECT_EQ(list, sorted);
}

// The label is what the console writes into its preset file, which takes only UTF-8.
TEST(HostInterfaces, NameThatIsNotUtf8IsListedCleaned) {
    ASSERT_EQ(bemlo_test::run("ip link add 'v\xFFx' type veth peer name v1"
                              " && ip addr add 198.51.100.7/24 dev 'v\xFFx'"),
              0);
    const auto list = host_network_interfaces();
    // The 0xFF byte cannot appear in UTF-8, so the expected name holds the UTF-8 replacement
    // character in its place.
    EXPECT_NE(std::find(list.begin(), list.end(), entry("v\xEF\xBF\xBDx", "198.51.100.7")), list.end());
}

// Only IPv6 addresses get brackets, including an IPv4-mapped one; IPv4 and port 0 or 65535 are
// written bare.
TEST(EndpointText, BracketsIpv6Only) {
    const struct {
        const char* address;
        std::uint16_t port;
        const char* want;
    } cases[] = {
        {"0.0.0.0", 8800, "0.0.0.0:8800"},
        {"192.0.2.10", 0, "192.0.2.10:0"},
        {"255.255.255.255", 65535, "255.255.255.255:65535"},
        {"::", 4455, "[::]:4455"},
        {"2001:db8::7", 8700, "[2001:db8::7]:8700"},
        {"::ffff:192.0.2.1", 319, "[::ffff:192.0.2.1]:319"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(endpoint_text({asio::ip::make_address(c.address), c.port}), c.want);
    }
}

class HostMac : public bemlo_test::TwoHosts {};

TEST_F(HostMac, ComesFromTheInterfaceRoutingTheStatusGroup) {
    // Routed over loopback, whose link-layer address is all zeros.
    ASSERT_EQ(bemlo_test::run("ip route replace 224.0.0.0/4 dev lo src 127.0.0.1"), 0);
    // With the group routed over `lo`, the all-zero link address counts as no MAC rather than a
    // zero MAC.
    EXPECT_EQ(discover_host_mac(), std::nullopt);

    ASSERT_EQ(bemlo_test::run("ip route replace 224.0.0.0/4 dev m0"), 0);
    // /sys shows the namespace this test started in only after a remount; ip reads the live one.
    auto [text, status] = bemlo_test::capture("ip -br link show m0 | awk '{print $3}'");
    ASSERT_EQ(status, 0);
    // Keeps only the first line, dropping the newline that awk prints.
    text = text.substr(0, text.find('\n'));
    const auto mac = discover_host_mac();
    ASSERT_TRUE(mac);
    // Eighteen bytes hold six two-digit groups, five colons and the terminator; the lowercase hex
    // matches what `ip` prints.
    char formatted[18];
    std::snprintf(formatted, sizeof formatted, "%02x:%02x:%02x:%02x:%02x:%02x", (*mac)[0], (*mac)[1],
                  (*mac)[2], (*mac)[3], (*mac)[4], (*mac)[5]);
    EXPECT_EQ(formatted, text);

    ASSERT_EQ(bemlo_test::run("ip route del 224.0.0.0/4"), 0);
    // With the route gone, no interface routes the group, so no MAC is found.
    EXPECT_EQ(discover_host_mac(), std::nullopt) << "no route to the group";
}

}  // namespace
}  // namespace bemlo_lib::network
