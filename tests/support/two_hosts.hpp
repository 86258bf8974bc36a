#pragma once
// Test fixture: this test's network namespace (192.0.2.1 on m0) and a peer namespace (192.0.2.2 on
// m1) joined by a veth pair, so real peers (python3-zeroconf, tshark, ...) run on "another host".
// The addresses come from the documentation range and live only inside namespaces the test made.

#include "child_process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace bemlo_test {

class TwoHosts : public testing::Test {
protected:
    void SetUp() override {
        peer_ = "bemlo-peer-" + std::to_string(getpid());
        ASSERT_EQ(run("ip netns add " + peer_), 0);
        ASSERT_EQ(run("ip link add m0 type veth peer name m1 && ip link set m1 netns " + peer_ +
                      " && ip addr add 192.0.2.1/24 dev m0 && ip link set m0 up multicast on"
                      " && ip -n " + peer_ + " addr add 192.0.2.2/24 dev m1"
                      " && ip -n " + peer_ + " link set m1 up multicast on && ip -n " + peer_ + " link set lo up"
                      " && ip -n " + peer_ + " route add 224.0.0.0/4 dev m1"),
                  0);
    }
    void TearDown() override { run("ip netns del " + peer_ + " 2>/dev/null"); }

    // `command` as run in the peer namespace.
    std::string in_peer(const std::string& command) const { return "ip netns exec " + peer_ + " " + command; }

    static constexpr const char* local_address = "192.0.2.1";
    static constexpr const char* peer_address = "192.0.2.2";
    std::string peer_;
};

}  // namespace bemlo_test
