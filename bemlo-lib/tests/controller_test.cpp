/*
 * Tests the controller's interface choice and discovery start-up. The plain cases cover picking a
 * default primary interface, the status text and address list for a primary/secondary selection,
 * why start_selected_discovery declines to start, and filtering an inventory by free text.
 * Selections are "name (address)" strings, and "-" means none. The end-to-end fixture then runs
 * real discovery on one of two veth links against python fakes in a peer namespace. It checks that
 * a peer device is found, enriched with channel properties, updated by a status message, and
 * removed after a goodbye once an injected clock passes the grace time.
 */
#include "bemlo_lib/controller.hpp"

#include "child_process.hpp"
#include "eventually.hpp"
#include "two_hosts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace bemlo_lib::controller {
namespace {

using namespace std::chrono_literals;

// The hang guard of waits for what must come: long enough for any load, and it only bounds a failure.
constexpr auto hang_guard = 60s;
using bemlo_test::ChildProcess;
using bemlo_test::eventually;

// make_address throws on text it cannot parse, so every literal given here must be a valid IPv4 or
// IPv6 address.
HostNetworkInterface entry(const char* name, const char* address) {
    return {name, asio::ip::make_address(address)};
}

// The cases pin the ranking. A routable IPv4 address ranks first, then a global IPv6 one, then a
// link-local IPv4 one, then a link-local IPv6 one, and ties go to the smaller label. An empty list
// yields "-". The winner is printed as its label followed by its address in parentheses.
TEST(DefaultPrimaryInterface, PrefersRoutableIpv4ThenSmallestLabel) {
    struct Case {
        const char* name;
        std::vector<HostNetworkInterface> list;
        std::string want;
    };
    const Case cases[] = {
        {"Empty", {}, "-"},
        {"GlobalIpv6BeatsLinkLocalIpv4",
         {entry("en0", "169.254.3.4"), entry("en0", "2001:db8::4")},
         "en0 (2001:db8::4)"},
        {"SmallerLabel", {entry("en0", "192.168.1.2"), entry("en1", "10.0.0.2")}, "en0 (192.168.1.2)"},
        {"LinkLocalIpv6Last", {entry("a", "fe80::1"), entry("z", "169.254.0.1")}, "z (169.254.0.1)"},
        {"RoutableIpv4First", {entry("a", "2001:db8::1"), entry("z", "10.1.1.1")}, "z (10.1.1.1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(default_primary_interface(c.list), c.want);
    }
}

// en0 appears twice, with an IPv4 and a link-local IPv6 address, so a selection has to match on
// the address as well as on the label.
TEST(InterfaceSelection, StatusTextsAndAddresses) {
    const std::vector<HostNetworkInterface> list = {entry("en0", "192.168.1.20"), entry("en0", "fe80::1"),
                                                    entry("en1", "10.0.0.5")};
    struct Case {
        const char* name;
        std::string primary, secondary;
        std::string status;
        std::vector<std::string> addresses;
    };
    // A selection absent from the list is reported as Missing and adds no address. Labels and
    // addresses match regardless of case, and the address comes back in the list's own spelling
    // ("FE80::1" yields "fe80::1"). The same address selected twice is listed once. The primary's
    // address comes before the secondary's.
    const Case cases[] = {
        {"Nothing", "-", "-", "no host interface selected", {}},
        {"PrimaryUpSecondaryGone",
         "en0 (192.168.1.20)",
         "en2 (10.0.0.6)",
         "Up en0 (192.168.1.20), Missing en2 (10.0.0.6)",
         {"192.168.1.20"}},
        {"OtherCaseStillSelects", "EN0 (FE80::1)", "-", "Up EN0 (FE80::1)", {"fe80::1"}},
        {"SameAddressTwice",
         "en1 (10.0.0.5)",
         "EN1 (10.0.0.5)",
         "Up en1 (10.0.0.5), Up EN1 (10.0.0.5)",
         {"10.0.0.5"}},
        {"SecondaryAlone", "-", "en1 (10.0.0.5)", "Up en1 (10.0.0.5)", {"10.0.0.5"}},
        {"Both",
         "en1 (10.0.0.5)",
         "en0 (192.168.1.20)",
         "Up en1 (10.0.0.5), Up en0 (192.168.1.20)",
         {"10.0.0.5", "192.168.1.20"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(discovery_interface_status(c.primary, c.secondary, list), c.status);
        std::vector<std::string> got;
        for (const auto& a : selected_interface_addresses(c.primary, c.secondary, list))
            got.push_back(a.to_string());
        EXPECT_EQ(got, c.addresses);
    }
    // A "-" selection is labelled Off rather than being looked up in the list.
    EXPECT_EQ(interface_state_label("-", list), "Off");
}

// Each failure path returns an empty handle together with a text that says why.
TEST(StartSelectedDiscovery, ReportsWhyItDidNotStart) {
    const std::vector<HostNetworkInterface> list = {entry("lo", "127.0.0.1")};
    auto [none, inactive] = start_selected_discovery("-", "-", list);
    EXPECT_FALSE(none);
    EXPECT_EQ(inactive, "Discovery inactive: no host interface selected");
    auto [gone, missing] = start_selected_discovery("en9 (10.9.9.9)", "-", list);
    EXPECT_FALSE(gone);
    EXPECT_EQ(missing, "Discovery inactive: Missing en9 (10.9.9.9)");

    // The daemon factory is replaced with one that always fails, so the third case shows how the
    // factory's error text is nested inside the returned message.
    discovery::DiscoveryOptions failing;
    failing.create_daemon = []() -> std::expected<std::unique_ptr<discovery::MdnsDaemon>, std::string> {
        return std::unexpected("port 5353 in use");
    };
    // The lo selection is present in the list, so this failure comes from daemon creation alone.
    auto [failed, unavailable] = start_selected_discovery("lo (127.0.0.1)", "-", list, failing);
    EXPECT_FALSE(failed);
    EXPECT_EQ(unavailable, "Discovery unavailable: mDNS daemon failed: port 5353 in use");
}

// The filter matches a device's name, model or addresses, without regard to case. The last two
// cases show it ignores both the inventory key and the "host" property.
TEST(VisibleDevices, FilterOnNameModelAndAddresses) {
    discovery::DeviceInventory inventory;
    const auto add = [&](const char* key, const char* name, std::optional<std::string> model,
                         const char* address) {
        discovery::DanteDevice device{key, devices::new_device(name), {}};
        device.device.model = std::move(model);
        device.device.addresses = {asio::ip::make_address(address)};
        // The host property is set to the key so that the "zeta" and "alpha.local" filters prove
        // that neither field is searched.
        device.device.props["host"] = key;
        inventory.devices.emplace(key, std::move(device));
    };
    add("zeta.local", "Stage Left", "AVIO-USB", "192.168.1.7");
    add("alpha.local", "Desk", std::nullopt, "fe80::1");
    struct Case {
        const char* filter;
        std::vector<std::string> names;
    };
    // "FE80" matches fe80::1 despite the case difference, and "168.1" matches part of an address.
    // An empty filter keeps every device.
    for (const auto& c : {Case{"", {"Desk", "Stage Left"}}, Case{"FE80", {"Desk"}},
                          Case{"stage", {"Stage Left"}}, Case{"avio", {"Stage Left"}},
                          Case{"168.1", {"Stage Left"}}, Case{"zeta", {}}, Case{"alpha.local", {}}}) {
        SCOPED_TRACE(c.filter);
        std::vector<std::string> got;
        for (const auto* device : device_info_visible_devices(inventory, c.filter))
            got.push_back(device->device.name);
        EXPECT_EQ(got, c.names);
    }
}

// Two hosts joined twice: m0/m1 (192.0.2.0/24), which discovery uses, and n0/n1 (198.51.100.0/24),
// which it must ignore. The peer runs a python ARC fake and python3-zeroconf publishers.
class DiscoveryEndToEnd : public bemlo_test::TwoHosts {
protected:
    // After the base fixture builds m0/m1, a second veth pair is added with n1 moved into the peer
    // namespace. Both ends are addressed and brought up with multicast on, so mDNS traffic can
    // cross either link. Any failing step makes the shell return nonzero and aborts the test.
    void SetUp() override {
        TwoHosts::SetUp();
        ASSERT_EQ(bemlo_test::run("ip link add n0 type veth peer name n1 && ip link set n1 netns " + peer_ +
                                  " && ip addr add 198.51.100.1/24 dev n0 && ip link set n0 up multicast on"
                                  " && ip -n " +
                                  peer_ + " addr add 198.51.100.2/24 dev n1 && ip -n " + peer_ +
                                  " link set n1 up multicast on"),
                  0);
    }

    // Prefixes the argument vector with "ip netns exec <peer>" so the program runs inside the peer
    // namespace. The vector is taken by value, so the caller's copy is left untouched.
    std::vector<std::string> peer_command(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"ip", "netns", "exec", peer_});
        return argv;
    }
};

// Returns "" both for an unknown device and for an unset property, which is why callers test
// against "" for presence.
std::string prop(const discovery::DeviceInventory& inventory, const std::string& key,
                 const std::string& name) {
    const auto found = inventory.devices.find(key);
    if (found == inventory.devices.end()) return "";
    const auto value = found->second.device.props.find(name);
    return value == found->second.device.props.end() ? "" : value->second;
}

TEST_F(DiscoveryEndToEnd, PeerDeviceIsDiscoveredEnrichedFedStatusAndRemoved) {
    const std::string script_dir = BEMLO_SOURCE_ROOT "/bemlo-lib/tests/";
    ChildProcess arc(peer_command({"/usr/bin/python3", script_dir + "arc/fake_device.py", "--address",
                                  "192.0.2.2", "--foreign", "127.0.0.3", "--tx", "2", "--rx", "2"}));
    const auto port_line = arc.read_line(hang_guard);
    ASSERT_TRUE(port_line.starts_with("port ")) << port_line;
    // Announced on the other link only: discovery restricted to m0 must never see it.
    ChildProcess hidden(peer_command({"/usr/bin/python3", BEMLO_SOURCE_ROOT "/platform/tests/mdns_peer.py",
                                     "publish", "198.51.100.2", "_netaudio-arc._udp.local.", "Hidden Box",
                                     "hidden-box.local.", "198.51.100.2", "4440", "model=Hidden"}));
    // This publisher advertises "Peer Box" on the m0/m1 link, pointing at the fake's port.
    ChildProcess device(peer_command({"/usr/bin/python3", script_dir + "discovery/device_peer.py",
                                     "192.0.2.2", "Peer Box", "peer-box.local.", port_line.substr(5)}));

    // A second daemon in this process, on 5353 beside discovery's, advertising a local device.
    auto advertiser = bemlo_platform::mdns::Daemon::create();
    ASSERT_TRUE(advertiser) << advertiser.error();
    bemlo_platform::mdns::ServiceInfo local;
    local.service_type = "_netaudio-cmc._udp.local.";
    local.instance_name = "Local Box";
    local.host_name = "local-box.local.";
    local.port = 8800;
    local.addresses = {"192.0.2.1"};
    local.txt = {{"id", "local"}};
    ASSERT_TRUE(advertiser->register_service(local));

    // The offset is atomic because the discovery thread reads it through options.now while this
    // thread writes it.
    std::atomic<std::chrono::seconds> skew{0s};
    discovery::DiscoveryOptions options;
    options.now = [&skew] { return std::chrono::steady_clock::now() + skew.load(); };
    const std::vector<HostNetworkInterface> interfaces = {entry("m0", "192.0.2.1"),
                                                          entry("n0", "198.51.100.1")};
    // The selection is written in upper case and still matches m0. n0 is in the list but not
    // selected, so discovery listens on m0 only.
    auto [handle, status] = start_selected_discovery("M0 (192.0.2.1)", "-", interfaces, options);
    ASSERT_TRUE(handle) << status;
    EXPECT_EQ(status, "Discovery active: Up M0 (192.0.2.1)");
    const auto& state = handle->state();

    // Polling starts only after both publishers report "registered". Otherwise the wait below
    // could run out while the services are still being set up.
    ASSERT_EQ(device.read_line(hang_guard), "registered");
    ASSERT_EQ(hidden.read_line(hang_guard), "registered");
    const std::string key = "peer-box.local";
    // The wait requires all three services of the peer, the local box, and a transmit channel 2
    // name. That last field is present only once the ARC enrichment has finished.
    ASSERT_TRUE(eventually(
        [&] {
            const auto inventory = state.snapshot();
            return inventory.devices.contains(key) && inventory.devices.at(key).services.size() == 3 &&
                   inventory.devices.contains("local-box.local") &&
                   prop(inventory, key, "tx_channel_2_name") != "";
        },
        15s));
    // The snapshot is copied into inventory, and peer refers into that copy, so later changes to
    // discovery's state cannot move it.
    auto inventory = state.snapshot();
    const auto& peer = inventory.devices.at(key);
    EXPECT_EQ(peer.device.name, "Peer Box");
    EXPECT_EQ(peer.device.model, "Peer Model");
    EXPECT_EQ(peer.device.manufacturer, "Peer Labs");
    EXPECT_EQ(peer.device.addresses, std::vector<devices::IpAddress>{asio::ip::make_address("192.0.2.2")});
    EXPECT_EQ(prop(inventory, key, "tx_channels"), "2");
    EXPECT_EQ(prop(inventory, key, "rx_channel_1_name"), "In1");
    EXPECT_EQ(prop(inventory, key, "tx_channel_2_name"), "Friendly 2");
    const auto events = state.events();
    EXPECT_NE(std::find_if(events.begin(), events.end(),
                           [](const auto& e) { return e.text == "Discovered Peer Box on peer-box.local."; }),
              events.end());

    // The "status" command makes the peer send a status message and reply "sent". The properties
    // it carries arrive asynchronously, so the test waits on aes67_current before reading the
    // rest.
    ASSERT_TRUE(device.write_line("status"));
    ASSERT_EQ(device.read_line(hang_guard), "sent");
    ASSERT_TRUE(
        eventually([&] { return prop(state.snapshot(), key, "aes67_current") == "true"; }, hang_guard));
    inventory = state.snapshot();
    EXPECT_EQ(prop(inventory, key, "preferred_leader"), "true");
    EXPECT_EQ(prop(inventory, key, "ptp_v1_role"), "Leader");
    EXPECT_EQ(prop(inventory, key, "network_mode"), "Redundant");
    EXPECT_EQ(prop(inventory, key, "interface_1_mac"), "00:1D:C1:00:00:01");
    EXPECT_EQ(prop(inventory, key, "interface_1_gateway"), "192.0.2.254");
    EXPECT_EQ(prop(inventory, key, "secondary_ip"), "198.18.0.2");
    EXPECT_EQ(prop(inventory, key, "aes67_configured"), "true");
    // By now the hidden service has been on the wire for the whole run, yet discovery on m0 has
    // not picked it up.
    EXPECT_FALSE(inventory.devices.contains("hidden-box.local"));
    // Yet it is on the wire here: the unrestricted daemon resolves it.
    auto all_links = advertiser->browse("_netaudio-arc._udp.local.");
    ASSERT_TRUE(all_links);
    bool hidden_seen = false;
    // Polls in 200 ms steps until "Hidden Box" is resolved or the hang guard runs out. Events
    // other than ServiceResolved are skipped.
    for (const auto deadline = std::chrono::steady_clock::now() + hang_guard;
         !hidden_seen && std::chrono::steady_clock::now() < deadline;) {
        const auto event = all_links->recv_timeout(200ms);
        const auto* found = event ? std::get_if<bemlo_platform::mdns::ServiceResolved>(&*event) : nullptr;
        hidden_seen = found != nullptr && found->info.instance_name == "Hidden Box";
    }
    EXPECT_TRUE(hidden_seen);

    // The goodbye schedules the removals; the device goes once the (skewed) clock passes the grace.
    ASSERT_TRUE(device.write_line("goodbye"));
    ASSERT_EQ(device.read_line(hang_guard), "unregistered");
    // One pending removal is expected for each of the three services, and the device stays listed
    // until its grace time runs out.
    ASSERT_TRUE(eventually([&] { return state.snapshot().pending_removals.size() == 3; }, hang_guard));
    EXPECT_TRUE(state.snapshot().devices.contains(key)) << "still within its grace time";
    // Jumping the injected clock forward 16 s is expected to pass the grace time, with no real
    // waiting.
    skew = 16s;
    ASSERT_TRUE(eventually([&] { return !state.snapshot().devices.contains(key); }, hang_guard));
    // The event is logged just after the device leaves the inventory, so it is waited for too. Other
    // events may follow it (the skewed clock can age the local box out and back in while this thread
    // waits for the CPU), so the removal is looked for, not taken to be the last event.
    std::vector<discovery::DiscoveryEvent> after;
    const auto removed = [&] {
        after = state.events();
        return std::ranges::any_of(after, [](const auto& e) { return e.text == "Removed Peer Box"; });
    };
    ASSERT_TRUE(eventually(removed, hang_guard));
    // The search runs over after, the event list that satisfied the wait, so the removal is known
    // to be in it and the iterator is never end.
    const auto removal = std::ranges::find_if(after, [](const auto& e) { return e.text == "Removed Peer Box"; });
    EXPECT_EQ(removal->kind, discovery::DiscoveryEventKind::removed);
    EXPECT_FALSE(state.snapshot().devices.contains("hidden-box.local"));

    // Both daemons are shut down explicitly, and the advertiser's shutdown result is checked too.
    handle->shutdown();
    EXPECT_TRUE(advertiser->shutdown());
}

}  // namespace
}  // namespace bemlo_lib::controller
