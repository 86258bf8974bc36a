/*
 * Checks channel enrichment, which asks each routing service's device for channel counts, the
 * access lock and channel names, and stores the answers as properties in a shared device
 * inventory. Devices are Python child processes that report their port on their first output line
 * and log one line per request. The worker test drives run_enrichment_worker with a queue and an
 * injected clock. A queued service is served at once, and each clock tick then serves one routing
 * service in turn, chosen by next_round_robin over the sorted list from routing_services. The
 * remaining tests pin down those helpers and deduplicate_batch.
 */
#include "bemlo_lib/discovery/enrichment.hpp"

#include "eventually.hpp"
#include "child_process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace bemlo_lib::discovery {
namespace {

using bemlo_test::eventually;

using namespace std::chrono_literals;

// The hang guard of waits for what must come: long enough for any load, and it only bounds a failure.
constexpr auto hang_guard = 60s;
using bemlo_test::ChildProcess;

// instance defaults to host. The hostname gets ".local." added, and props() below looks devices up
// by host + ".local".
DanteService service_on(DanteServiceKind kind, const std::string& host, std::vector<std::string> addresses,
                        std::uint16_t port, const std::string& instance = "") {
    DanteService service;
    service.kind = kind;
    service.service_type = kind == DanteServiceKind::Tag::routing ? std::string(routing_service_type)
                                                                  : std::string(monitoring_service_type);
    service.instance_name = instance.empty() ? host : instance;
    service.fullname = service.instance_name + "." + service.service_type;
    service.hostname = host + ".local.";
    service.port = port;
    for (const auto& a : addresses) service.addresses.push_back(asio::ip::make_address(a));
    return service;
}

// A device of the ARC fake (bemlo-lib/tests/arc/fake_device.py) or of the partial one beside this test.
class ArcPeer {
public:
    ArcPeer(std::vector<std::string> argv) : process_(std::move(argv)) {
        // If the first line is not "port N", port_ stays 0, which the tests reject with ASSERT_NE
        // before using the peer.
        const auto first = process_.read_line(hang_guard);
        if (first.starts_with("port ")) port_ = static_cast<std::uint16_t>(std::stoi(first.substr(5)));
    }
    static ArcPeer fake(const std::string& address, int tx, int rx) {
        return ArcPeer({"/usr/bin/python3", BEMLO_SOURCE_ROOT "/bemlo-lib/tests/arc/fake_device.py",
                        "--address", address, "--foreign", "127.0.0.9", "--tx", std::to_string(tx), "--rx",
                        std::to_string(rx)});
    }
    static ArcPeer partial(const std::string& address, int tx, int rx) {
        return ArcPeer({"/usr/bin/python3",
                        BEMLO_SOURCE_ROOT "/bemlo-lib/tests/discovery/partial_arc_device.py", address,
                        std::to_string(tx), std::to_string(rx)});
    }
    std::uint16_t port() const { return port_; }
    // Ends the peer; the number of requests it logged.
    int requests() {
        // Closing stdin tells the peer to stop. Its remaining output lines are its request log,
        // and an empty line marks its end.
        process_.close_stdin();
        int count = 0;
        while (!process_.read_line(hang_guard).empty()) ++count;  // until it ends
        return count;
    }

private:
    ChildProcess process_;
    std::uint16_t port_ = 0;
};

class Enrichment : public testing::Test {
protected:
    // The inventory is locked only for the single upsert, so other threads can still get at it
    // between calls.
    void add(const DanteService& service) { inventory_.lock()->upsert_service(service); }
    PropertyMap props(const std::string& host) {
        return inventory_.lock()->devices.at(host + ".local").device.props;
    }

    sync::Mutex<DeviceInventory> inventory_{"discovery inventory lock"};
};

TEST_F(Enrichment, FillsCountsLockAndChannelNames) {
    auto device = ArcPeer::fake("127.0.0.2", 2, 3);
    ASSERT_NE(device.port(), 0);
    const auto service =
        service_on(DanteServiceKind::Tag::routing, "desk", {"127.0.0.2", "127.0.0.4"}, device.port());
    add(service);
    int changes = 0;
    const std::function<void()> count_change = [&] { ++changes; };
    enrich_channel_count(service, inventory_, count_change);
    auto p = props("desk");
    EXPECT_EQ(p["tx_channels"], "2");
    EXPECT_EQ(p["rx_channels"], "3");
    EXPECT_EQ(p["access_locked"], "false");
    EXPECT_EQ(p["rx_channel_1_name"], "In1");
    EXPECT_EQ(p["rx_channel_1_tx_channel_name"], "Out1");
    EXPECT_EQ(p["rx_channel_3_name"], "In3");
    EXPECT_EQ(p["tx_channel_2_name"], "Friendly 2");
    // Four requests for 2 transmit and 3 receive channels: one for the counts, then one page each
    // of receive names, friendly names and transmit names.
    EXPECT_EQ(device.requests(), 4) << "count, one receive page, one friendly-name page, one transmit page";
    EXPECT_EQ(changes, 3) << "counts, then receive channels, then transmit channels";

    // The second pass asks again, but because every answer equals what is stored, the change
    // callback is not called.
    enrich_channel_count(service, inventory_, count_change);
    EXPECT_EQ(changes, 3) << "the same answers again change nothing";
    EXPECT_EQ(props("desk"), p);
}

TEST_F(Enrichment, KeepsWhatACountOnlyDeviceSays) {
    auto device = ArcPeer::partial("127.0.0.2", 2, 4);
    ASSERT_NE(device.port(), 0);
    const auto service = service_on(DanteServiceKind::Tag::routing, "half", {"127.0.0.2"}, device.port());
    add(service);
    // The version without a change callback, which this test does not need.
    enrich_channel_count(service, inventory_);
    auto p = props("half");
    EXPECT_EQ(p["tx_channels"], "2");
    EXPECT_EQ(p["rx_channels"], "4");
    // The partial device answers the counts, the access lock and transmit names, but no receive
    // names. Those keys stay absent, and the rest is still stored.
    EXPECT_EQ(p["access_locked"], "true");
    EXPECT_EQ(p["tx_channel_1_name"], "Tx1");
    EXPECT_FALSE(p.contains("rx_channel_1_name"));
}

TEST_F(Enrichment, OnlyRoutingServicesWithAnAddressAreAsked) {
    auto device = ArcPeer::fake("127.0.0.2", 2, 2);
    ASSERT_NE(device.port(), 0);
    const auto monitoring =
        service_on(DanteServiceKind::Tag::monitoring, "cmc", {"127.0.0.2"}, device.port());
    const auto no_address = service_on(DanteServiceKind::Tag::routing, "bare", {}, device.port());
    add(monitoring);
    add(no_address);
    enrich_channel_count(monitoring, inventory_);
    enrich_channel_count(no_address, inventory_);
    // requests() is 0: neither a monitoring service nor a routing service without addresses makes
    // enrichment contact the device.
    EXPECT_EQ(device.requests(), 0);
    EXPECT_FALSE(props("cmc").contains("tx_channels"));
}

TEST(EnrichmentBatch, KeepsTheLastOfEachName) {
    auto a = service_on(DanteServiceKind::Tag::routing, "a", {"127.0.0.2"}, 1);
    auto b = service_on(DanteServiceKind::Tag::routing, "b", {"127.0.0.2"}, 1);
    auto a_later = a;
    a_later.port = 2;
    // Duplicates are matched by name; the later copy, with port 2, wins.
    const auto kept = deduplicate_batch({a, b, a_later});
    ASSERT_EQ(kept.size(), 2u);
    // The kept entry sits where its last occurrence was, so b comes before a_later.
    EXPECT_EQ(kept[0], b);
    EXPECT_EQ(kept[1], a_later);
}

TEST(EnrichmentRoundRobin, CursorIsAPositionInTheCurrentList) {
    const auto s = [](const char* host) { return service_on(DanteServiceKind::Tag::routing, host, {}, 1); };
    const std::vector<DanteService> three = {s("a"), s("b"), s("c")};
    std::size_t cursor = 0;
    std::string order;
    for (int i = 0; i < 4; ++i) order += next_round_robin(three, cursor)->instance_name;
    // Each call returns the entry at the cursor, then moves the cursor one step forward with
    // wrap-around. After a, b, c, a the cursor is 1.
    EXPECT_EQ(order, "abca");
    EXPECT_EQ(cursor, 1u);
    const std::vector<DanteService> one = {s("z")};
    cursor = 2;  // past the end after a removal
    // A cursor at or past the end starts over at 0; after returning the only entry it wraps back
    // to 0.
    EXPECT_EQ(next_round_robin(one, cursor)->instance_name, "z");
    EXPECT_EQ(cursor, 0u);
    cursor = 1;
    // An empty list returns nothing and also resets the cursor to 0.
    EXPECT_FALSE(next_round_robin({}, cursor));
    EXPECT_EQ(cursor, 0u);

    DeviceInventory inventory;
    inventory.upsert_service(s("zulu"));
    inventory.upsert_service(service_on(DanteServiceKind::Tag::monitoring, "alpha", {}, 1));
    inventory.upsert_service(s("alpha"));
    // Monitoring services are dropped, and routing services come back sorted by instance name,
    // even though zulu was added first.
    const auto routing = routing_services(inventory);
    ASSERT_EQ(routing.size(), 2u);
    EXPECT_EQ(routing[0].instance_name, "alpha");
    EXPECT_EQ(routing[1].instance_name, "zulu");
}

TEST_F(Enrichment, WorkerServesTheQueueAndOneServiceATickInTurn) {
    auto first = ArcPeer::fake("127.0.0.2", 1, 1);
    auto second = ArcPeer::fake("127.0.0.3", 1, 1);
    ASSERT_TRUE(first.port() && second.port());
    const auto a = service_on(DanteServiceKind::Tag::routing, "a", {"127.0.0.2"}, first.port());
    const auto b = service_on(DanteServiceKind::Tag::routing, "b", {"127.0.0.3"}, second.port());
    add(a);
    add(b);

    std::atomic<std::chrono::seconds> offset{0s};
    const Instant start = std::chrono::steady_clock::now();
    // The worker reads time only through this hook, so the test moves time forward by whole
    // seconds without sleeping.
    EnrichmentHooks hooks{[&] { return start + offset.load(); }};
    auto [sender, receiver] = make_queue<DanteService>();
    std::thread worker([&, queue = std::move(receiver)]() mutable {
        run_enrichment_worker(std::move(queue), inventory_, hooks);
    });
    // A service counts as enriched once its first transmit channel name is stored. Clearing props
    // beforehand lets each tick be seen on its own.
    const auto enriched = [&](const char* host) { return props(host).contains("tx_channel_1_name"); };
    const auto clear = [&] {
        auto guard = inventory_.lock();
        for (auto& [key, device] : guard->devices) device.device.props.clear();
    };

    sender.send(b);  // served at once, no tick needed
    EXPECT_TRUE(eventually([&] { return enriched("b"); }));
    // No tick has happened yet, so a, which was never queued, is untouched.
    EXPECT_FALSE(enriched("a"));

    std::string turns;
    for (int tick = 1; tick <= 3; ++tick) {
        clear();
        offset = std::chrono::seconds(tick);
        // Each one-second step lets exactly one service be enriched. The round robin starts at a,
        // the first of the sorted list.
        ASSERT_TRUE(eventually([&] { return enriched("a") || enriched("b"); })) << "tick " << tick;
        turns += enriched("a") ? "a" : "b";
    }
    EXPECT_EQ(turns, "aba");

    sender.close();
    worker.join();  // a closed queue ends the worker
    // Four enrichments in all, b from the queue and then a, b, a on ticks, each taking four
    // requests from a 1-by-1 device.
    EXPECT_EQ(first.requests() + second.requests(), 4 * 4);
}

}  // namespace
}  // namespace bemlo_lib::discovery
