/*
 * Tests the mDNS daemon against an independent mDNS stack. The TwoHosts fixture provides a peer
 * end, reached by wrapping commands with in_peer, where a Python peer script resolves or publishes
 * services and tshark captures and decodes what the responder sends. The tests cover registration
 * seen from the peer, wire format checked by Wireshark dissectors, browse events in the order
 * found, resolved and removed, a browse surviving an interface change, two daemons in one process,
 * and the errors the daemon must return. Waits that expect an event fail the test only after
 * hang_guard.
 */
#include "bemlo_platform/mdns.hpp"

#include "two_hosts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using namespace bemlo_platform::mdns;
using namespace std::chrono_literals;

// The hang guard of waits for what must come: long enough for any load, and it only bounds a failure.
constexpr auto hang_guard = 60s;

using bemlo_test::read_all;
using bemlo_test::TwoHosts;

// BEMLO_SOURCE_ROOT is a string literal joined to the path at compile time.
std::string peer_script() { return std::string("/usr/bin/python3 ") + BEMLO_SOURCE_ROOT "/platform/tests/mdns_peer.py"; }

// Waits for the first event of type E, skipping others; fails the test on time-out.
template <class E>
std::optional<E> wait_for(Receiver& receiver, std::chrono::seconds limit) {
    // Polls in 200 ms slices; events of other types are dropped, so a later wait cannot see them.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto event = receiver.recv_timeout(200ms);
        if (event && std::holds_alternative<E>(*event)) return std::get<E>(*event);
    }
    // typeid names are implementation-defined and may be mangled.
    ADD_FAILURE() << "no " << typeid(E).name() << " within " << limit.count() << " s";
    return std::nullopt;
}

// The TXT map includes a key with an empty value, so the tests check that an empty value survives.
ServiceInfo arc_service() {
    ServiceInfo info;
    info.service_type = "_netaudio-arc._udp.local.";
    info.instance_name = "Bemlo Test";
    info.host_name = "bemlo-test.local.";
    info.port = 4440;
    info.addresses = {"192.0.2.1"};
    info.txt = {{"arcp_vers", "2.7.41"}, {"model", "Bemlo Stereo 0"}, {"default", ""}};
    return info;
}

TEST_F(TwoHosts, RegisteredServiceResolvesOnAnotherStack) {
    auto daemon = Daemon::create();
    ASSERT_TRUE(daemon) << daemon.error();
    const auto fullname = daemon->register_service(arc_service());
    ASSERT_TRUE(fullname) << fullname.error();
    // The full name is the instance name, a dot, and the service type.
    EXPECT_EQ(*fullname, "Bemlo Test._netaudio-arc._udp.local.");

    FILE* pipe = popen(in_peer(peer_script() + " resolve 192.0.2.2 _netaudio-arc._udp.local. 'Bemlo Test'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    const std::string out = read_all(pipe);
    // A nonzero exit means the peer could not resolve the service; the output is shown on failure.
    EXPECT_EQ(pclose(pipe), 0) << out;
    EXPECT_NE(out.find(R"("server": "bemlo-test.local.")"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("port": 4440)"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("addresses": ["192.0.2.1"])"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("arcp_vers": "2.7.41")"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("model": "Bemlo Stereo 0")"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("default": "")"), std::string::npos) << out;
}

std::string capture_count(const std::string& pcap, const std::string& filter) {
    // A filter tshark rejects must not read as "no packets".
    FILE* pipe = popen(("tshark -r " + pcap + " -Y '" + filter + "' 2>/dev/null > " + pcap + ".txt && wc -l < " +
                        pcap + ".txt || echo failed").c_str(), "r");
    std::string out = read_all(pipe);
    pclose(pipe);
    // Only the first line of the output is returned, dropping the newline from wc or echo.
    return out.substr(0, out.find('\n'));
}

TEST_F(TwoHosts, WiresharkDecodesOurAnnouncementsCleanly) {
    // The process id in the name keeps concurrent runs from sharing capture files.
    const std::string pcap = "/tmp/bemlo-mdns-" + std::to_string(getpid()) + ".pcap";
    // The peer end captures what our responder sends: the three probes and the announcements that
    // follow them. The capture ends on a packet count, so a busy machine only makes it take longer;
    // the time limit is there for a responder that sends nothing.
    FILE* capture = popen(
        in_peer("tshark -i m1 -f 'udp port 5353' -c 5 -a duration:120 -w " + pcap + " 2>&1").c_str(), "r");
    // -c 5 makes tshark exit after five packets, which the pclose below waits for.
    ASSERT_NE(capture, nullptr);
    // Register only once tshark says it listens, however long it took to start.
    std::string tshark_out;
    char line[512];
    // Reads tshark's merged stdout and stderr until it reports it is capturing. If tshark exits
    // first, fgets returns null and the assertion below fails with its output.
    while (tshark_out.find("Capturing on") == std::string::npos && std::fgets(line, sizeof line, capture))
        tshark_out += line;
    ASSERT_NE(tshark_out.find("Capturing on"), std::string::npos) << tshark_out;
    auto daemon = Daemon::create();
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(daemon->register_service(arc_service()));
    // Blocks until tshark has its five packets, or until its 120 s limit.
    tshark_out += read_all(capture);
    ASSERT_EQ(pclose(capture), 0) << tshark_out;

    // No packet may be malformed or carry expert info of error severity or worse.
    EXPECT_EQ(capture_count(pcap, "_ws.malformed || _ws.expert.severity >= error"), "0");
    // tshark shows names without the trailing dot that the registration used.
    EXPECT_NE(capture_count(pcap, "dns.srv.target == \"bemlo-test.local\" && dns.srv.port == 4440"), "0");
    EXPECT_NE(capture_count(pcap, "dns.a == 192.0.2.1 && dns.resp.name == \"bemlo-test.local\""), "0");
    EXPECT_NE(capture_count(pcap, "dns.txt == \"arcp_vers=2.7.41\""), "0");
    std::remove(pcap.c_str());
    std::remove((pcap + ".txt").c_str());
}

TEST_F(TwoHosts, BrowseResolvesPeerServiceAndReportsItsGoodbye) {
    auto daemon = Daemon::create();
    ASSERT_TRUE(daemon) << daemon.error();
    auto receiver = daemon->browse("_netaudio-cmc._udp.local.");
    ASSERT_TRUE(receiver) << receiver.error();
    // SearchStarted is queued by browse itself, so try_recv sees it without waiting.
    auto started = receiver->try_recv();
    ASSERT_TRUE(started);
    EXPECT_TRUE(std::holds_alternative<SearchStarted>(*started));

    // Opened for writing so the peer's stdin stays open; the peer keeps its service published
    // until that stdin closes.
    FILE* peer = popen(in_peer(peer_script() + " publish 192.0.2.2 _netaudio-cmc._udp.local. 'Peer Device'"
                                               " peer-dev.local. 192.0.2.2 8800 id=abc mf=bemlo > /dev/null")
                           .c_str(),
                       "w");
    ASSERT_NE(peer, nullptr);
    const auto found = wait_for<ServiceFound>(*receiver, hang_guard);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->fullname, "Peer Device._netaudio-cmc._udp.local.");
    // ServiceFound arrives before ServiceResolved; wait_for has dropped anything between them.
    const auto resolved = wait_for<ServiceResolved>(*receiver, hang_guard);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->info.service_type, "_netaudio-cmc._udp.local.");
    EXPECT_EQ(resolved->info.instance_name, "Peer Device");
    EXPECT_EQ(resolved->info.host_name, "peer-dev.local.");
    EXPECT_EQ(resolved->info.port, 8800);
    EXPECT_EQ(resolved->info.addresses, std::vector<std::string>{"192.0.2.2"});
    // TXT entries are compared as a map, so their order does not matter.
    EXPECT_EQ(resolved->info.txt, (std::map<std::string, std::string>{{"id", "abc"}, {"mf", "bemlo"}}));

    pclose(peer);  // closes the peer's stdin: it unregisters, sending a goodbye
    const auto removed = wait_for<ServiceRemoved>(*receiver, hang_guard);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->fullname, "Peer Device._netaudio-cmc._udp.local.");
}

TEST_F(TwoHosts, DaemonsInOneProcessSeeEachOtherAndSurviveAnInterfaceChange) {
    auto advertiser = Daemon::create();
    auto browser = Daemon::create();
    ASSERT_TRUE(advertiser && browser);
    ASSERT_TRUE(advertiser->register_service(arc_service()));
    // The type is given without the ".local." suffix, yet the resolved full name below carries it.
    auto receiver = browser->browse("_netaudio-arc._udp");
    ASSERT_TRUE(receiver);
    // Restricting the browser re-creates its responder; the browse must carry over.
    ASSERT_TRUE(browser->disable_all_interfaces());
    ASSERT_TRUE(browser->enable_interface("192.0.2.1"));
    const auto resolved = wait_for<ServiceResolved>(*receiver, hang_guard);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->info.fullname, "Bemlo Test._netaudio-arc._udp.local.");
    // at() throws if the key was lost, so this checks that the empty-valued key is present, not
    // only its value.
    EXPECT_EQ(resolved->info.txt.at("default"), "");

    ASSERT_TRUE(advertiser->unregister("Bemlo Test._netaudio-arc._udp.local."));
    // Unregistering must reach the other daemon as a removal.
    EXPECT_TRUE(wait_for<ServiceRemoved>(*receiver, hang_guard));
}

TEST(MdnsDaemon, RefusesWhatItCannotDo) {
    auto daemon = Daemon::create();
    ASSERT_TRUE(daemon) << daemon.error();
    // An address no host interface has is refused with a message naming it.
    EXPECT_EQ(daemon->enable_interface("203.0.113.9").error(), "no host interface has address 203.0.113.9");
    // A type with no service label is refused.
    EXPECT_FALSE(daemon->browse(".local."));
    auto bad = arc_service();
    bad.addresses = {"not-an-address"};
    EXPECT_EQ(daemon->register_service(bad).error(), "invalid address \"not-an-address\"");
    EXPECT_FALSE(daemon->unregister("Nobody._netaudio-arc._udp.local."));

    ASSERT_TRUE(daemon->register_service(arc_service()));
    // The same instance name cannot be registered twice.
    EXPECT_FALSE(daemon->register_service(arc_service())) << "a second registration of one name";
    auto other_host_addresses = arc_service();
    other_host_addresses.instance_name = "Other";
    other_host_addresses.addresses = {"192.0.2.7"};
    // A different instance that reuses the host name with another address is refused too.
    EXPECT_FALSE(daemon->register_service(other_host_addresses));
}

TEST(MdnsDaemon, ShutdownEndsEveryBrowse) {
    auto daemon = Daemon::create();
    ASSERT_TRUE(daemon) << daemon.error();
    auto receiver = daemon->browse("_rtsp._tcp.local.");
    ASSERT_TRUE(receiver);
    ASSERT_TRUE(daemon->shutdown());
    // Shutdown succeeds only once, and a daemon that is shut down refuses new browses.
    EXPECT_FALSE(daemon->shutdown());
    EXPECT_FALSE(daemon->browse("_rtsp._tcp.local."));
    std::vector<std::string> seen;
    while (auto event = receiver->try_recv()) seen.push_back(describe(*event));
    // The receiver holds exactly the start and stop of the one browse, and afterwards reports
    // itself closed.
    EXPECT_EQ(seen, (std::vector<std::string>{"SearchStarted(_rtsp._tcp.local.)", "SearchStopped(_rtsp._tcp.local.)"}));
    EXPECT_TRUE(receiver->closed());
}

}  // namespace
