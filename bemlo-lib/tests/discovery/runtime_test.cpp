/*
 * Tests the discovery runtime. It covers the browse loop driven pass by pass with chosen clocks,
 * the deduplicating event log, the state's per-lock poisoning, and DiscoveryHandle start-up and
 * shutdown on its background thread. FakeMdns is the shared script: FakeDaemon records interface
 * commands and opens a new event queue for each browse, and each FakeReceiver drains its own queue
 * under the same mutex. A test therefore pushes an event into the newest browse of a type, and the
 * loop picks it up on its next pass. BrowseLoopTest ties each pass to t0_ plus an offset and to a
 * matching wall time, so removal deadlines, re-browse times and event timestamps can be checked
 * exactly. The last tests use real UDP sockets and the platform daemon.
 */
#include "bemlo_lib/discovery/runtime.hpp"

#include "eventually.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bemlo_lib::discovery {
namespace {

using bemlo_test::eventually;

using namespace std::chrono_literals;

// The hang guard of the waits on discovery's threads: long enough for any load, and it only ever
// bounds a failure.
constexpr auto hang_guard = 60s;

// A scripted mDNS daemon: tests push events into the newest browse of a type and make commands fail.
struct FakeMdns {
    // Guards every field below, because the browse thread, the receivers and the test thread all
    // touch them.
    std::mutex mutex;
    // Each browse call appends a new queue and never removes one, so a receiver that has been
    // replaced can still be pushed to by index.
    std::map<std::string, std::vector<std::shared_ptr<std::deque<mdns::Event>>>>
        browses;  // per type, oldest first
    std::vector<std::string> commands;
    std::set<std::string> failing_browses;
    bool fail_enable = false;
    bool shut_down = false;
    // Counts try_recv calls. A non-zero value is how a test knows the loop has run a pass.
    int polls = 0;  // receiver polls: the browse thread made a pass

    // SIZE_MAX selects the newest browse. at() throws if the type was never browsed or the index
    // is out of range.
    void push(const std::string& type, mdns::Event event, std::size_t browse = SIZE_MAX) {
        std::lock_guard lock(mutex);
        auto& list = browses.at(type);
        list.at(browse == SIZE_MAX ? list.size() - 1 : browse)->push_back(std::move(event));
    }
    std::size_t browse_count(const std::string& type) {
        std::lock_guard lock(mutex);
        // contains is checked first so operator[] never inserts an empty entry for an unknown
        // type.
        return browses.contains(type) ? browses[type].size() : 0;
    }
};

class FakeReceiver final : public BrowseReceiver {
public:
    FakeReceiver(std::shared_ptr<FakeMdns> mdns, std::shared_ptr<std::deque<mdns::Event>> queue)
        : mdns_(std::move(mdns)), queue_(std::move(queue)) {}
    // Returns queued events in push order, one per call, and nullopt once the queue is empty.
    // Every call counts as a poll, even an empty one.
    std::optional<mdns::Event> try_recv() override {
        std::lock_guard lock(mdns_->mutex);
        mdns_->polls += 1;
        if (queue_->empty()) return std::nullopt;
        auto event = std::move(queue_->front());
        queue_->pop_front();
        return event;
    }

private:
    std::shared_ptr<FakeMdns> mdns_;
    std::shared_ptr<std::deque<mdns::Event>> queue_;
};

class FakeDaemon final : public MdnsDaemon {
public:
    explicit FakeDaemon(std::shared_ptr<FakeMdns> mdns) : mdns_(std::move(mdns)) {}
    std::expected<void, std::string> disable_all_interfaces() override {
        std::lock_guard lock(mdns_->mutex);
        mdns_->commands.push_back("disable all");
        return {};
    }
    // The command is recorded before the failure check, so `commands` also lists the enables that
    // failed.
    std::expected<void, std::string> enable_interface(std::string_view address) override {
        std::lock_guard lock(mdns_->mutex);
        mdns_->commands.push_back("enable " + std::string(address));
        if (mdns_->fail_enable)
            return std::unexpected("no host interface has address " + std::string(address));
        return {};
    }
    std::expected<std::unique_ptr<BrowseReceiver>, std::string> browse(std::string_view type) override {
        std::lock_guard lock(mdns_->mutex);
        // A refused browse creates no queue, so browse_count for that type does not grow.
        if (mdns_->failing_browses.contains(std::string(type))) return std::unexpected("browse refused");
        auto queue = std::make_shared<std::deque<mdns::Event>>();
        mdns_->browses[std::string(type)].push_back(queue);
        return std::make_unique<FakeReceiver>(mdns_, queue);
    }
    std::expected<void, std::string> shutdown() override {
        std::lock_guard lock(mdns_->mutex);
        mdns_->shut_down = true;
        return {};
    }

private:
    std::shared_ptr<FakeMdns> mdns_;
};

const std::string arc_type(routing_service_type);
const std::string cmc_type(monitoring_service_type);

// The host gets ".local." appended, so "stage" becomes "stage.local." and its device key
// "stage.local". The TXT model is fixed, so an announcement repeated with the same port is an
// unchanged service.
mdns::Event resolved(const std::string& type, const std::string& instance, const std::string& host,
                     const std::string& address, std::uint16_t port = 4440) {
    mdns::ServiceInfo info;
    info.service_type = type;
    info.instance_name = instance;
    info.fullname = instance + "." + type;
    info.host_name = host + ".local.";
    info.port = port;
    info.addresses = {address};
    info.txt = {{"model", "Bemlo Model"}};
    return mdns::ServiceResolved{info};
}

mdns::Event removed(const std::string& type, const std::string& instance) {
    // Builds the fullname the same way as `resolved`, which is what lets a removal match the
    // service it names.
    return mdns::ServiceRemoved{type, instance + "." + type};
}

// Wall times are whole seconds after a fixed base, so timestamps compare exactly.
SystemTime wall(std::int64_t seconds) { return SystemTime{1'700'000'000 + seconds, 0}; }

// A browse loop over the fake daemon, driven pass by pass with explicit clocks.
class BrowseLoopTest : public testing::Test {
protected:
    void SetUp() override {
        // The sender goes to the loop and the receiver stays with the fixture, so enriched() reads
        // what the loop queued for enrichment.
        auto [sender, receiver] = make_queue<DanteService>();
        enrichment_.emplace(std::move(receiver));
        // The browses are opened through a temporary daemon, and the loop gets a second one. Both
        // wrap the same FakeMdns, so every queue and command lands in one script.
        FakeDaemon daemon(mdns_);
        const std::vector<std::string> types = {arc_type, cmc_type};
        auto browses = browse_service_types(daemon, types);
        ASSERT_TRUE(browses);
        loop_.emplace(std::make_unique<FakeDaemon>(mdns_), std::move(*browses), std::nullopt, state_,
                      std::move(sender), t0_);
    }

    // An offset of 25900 ms gives wall(25), since the wall clock keeps only whole seconds.
    void pass_at(std::chrono::milliseconds offset) { loop_->pass(t0_ + offset, wall(offset.count() / 1000)); }
    std::vector<std::string> enriched() {
        std::vector<std::string> names;
        while (auto service = enrichment_->try_recv()) names.push_back(service->fullname);
        return names;
    }
    std::vector<std::string> event_texts() {
        std::vector<std::string> texts;
        for (const auto& event : state_.events()) texts.push_back(event.text);
        return texts;
    }
    bool has_device(const std::string& key) { return state_.snapshot().devices.contains(key); }

    std::shared_ptr<FakeMdns> mdns_ = std::make_shared<FakeMdns>();
    DiscoveryState state_;
    std::optional<EnrichmentReceiver> enrichment_;
    std::optional<BrowseLoop> loop_;
    const Instant t0_ = Instant{} + 1000h;
};

TEST_F(BrowseLoopTest, ResolvedServicesFillTheInventoryAndQueueRoutingChanges) {
    mdns_->push(arc_type, mdns::SearchStarted{arc_type});
    mdns_->push(arc_type, resolved(arc_type, "Stage Box", "stage", "192.0.2.10"));
    mdns_->push(cmc_type, resolved(cmc_type, "Stage Box", "stage", "192.0.2.10"));
    pass_at(0ms);
    // The Monitoring service joins the same device under its "stage.local" key but is not queued
    // for enrichment.
    EXPECT_EQ(enriched(), std::vector<std::string>{"Stage Box._netaudio-arc._udp.local."})
        << "only the Routing service is enriched";
    const auto events = state_.events();
    ASSERT_EQ(events.size(), 1u) << "an added service on a known device is no event";
    EXPECT_EQ(events[0].text, "Discovered Stage Box on stage.local.");
    EXPECT_EQ(events[0].device, "Stage Box");
    EXPECT_EQ(events[0].service_type, arc_type);
    EXPECT_EQ(events[0].kind, DiscoveryEventKind::resolved);
    EXPECT_EQ(events[0].timestamp, wall(0));
    EXPECT_EQ(state_.snapshot().devices.at("stage.local").services.size(), 2u);

    mdns_->push(arc_type, resolved(arc_type, "Stage Box", "stage", "192.0.2.10"));
    pass_at(100ms);
    // The announcement is identical to the stored service, so nothing is queued.
    EXPECT_TRUE(enriched().empty()) << "an unchanged service is not enriched again";
    mdns_->push(arc_type, resolved(arc_type, "Stage Box", "stage", "192.0.2.10", 4441));
    pass_at(200ms);
    // Port 4441 differs from the stored 4440, so the service counts as changed and is queued
    // again.
    EXPECT_EQ(enriched().size(), 1u) << "a changed port is";
}

// Readers tell "unchanged" by an equal pointer: a new one must come with every change and only then.
TEST_F(BrowseLoopTest, SharedSnapshotIsANewInventoryExactlyWhenTheInventoryChanged) {
    const auto stage = [] { return resolved(arc_type, "Stage Box", "stage", "192.0.2.10"); };
    const auto arc_service = [&] { return state_.snapshot().devices.at("stage.local").services.front(); };
    // The same metadata is applied twice in the steps below, so the second application must be
    // recognised as unchanged.
    bemlo_lib::arc::protocol::ChannelMetadata two_channels{{}, {}, 2, 2, false};
    struct Step {
        std::string name;
        std::function<void()> act;
        bool changes;
    };
    const std::vector<Step> steps = {
        {"nothing happens", [] {}, false},
        {"a device is found", [&] { mdns_->push(arc_type, stage()); }, true},
        {"its service is announced again as it was", [&] { mdns_->push(arc_type, stage()); }, false},
        {"channel data arrives", [&] { state_.upsert_channel_metadata(arc_service(), two_channels); }, true},
        {"the same channel data again", [&] { state_.upsert_channel_metadata(arc_service(), two_channels); },
         false},
        {"a writer changes a property and reports it",
         [&] {
             // Writing through the inventory lock alone does not publish a snapshot. The
             // inventory_changed call on the next line is what marks it.
             state_.inventory().lock()->devices.at("stage.local").device.props["model"] = "Edited";
             state_.inventory_changed();
         },
         true},
        {"an unchanged announcement writes the property back", [&] { mdns_->push(arc_type, stage()); }, true},
        {"its removal is announced", [&] { mdns_->push(arc_type, removed(arc_type, "Stage Box")); }, true},
        {"the removal is not yet due", [] {}, false},
    };
    auto offset = 0ms;
    auto before = state_.shared_snapshot();
    ASSERT_NE(before, nullptr);
    EXPECT_TRUE(before->devices.empty());
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // A copy of the value taken before the step, to prove the shared snapshot was not modified
        // in place.
        const auto kept = *before;
        step.act();
        pass_at(offset += 100ms);
        const auto after = state_.shared_snapshot();
        EXPECT_EQ(after != before, step.changes);
        EXPECT_EQ(*after, state_.snapshot());
        EXPECT_EQ(state_.shared_snapshot(), after) << "a second reader shares the copy";
        EXPECT_EQ(*before, kept) << "a reader's snapshot never changes under it";
        before = after;
    }
    // The removal was announced one pass earlier, so 15 s later its deadline has passed.
    pass_at(offset + 15s);
    EXPECT_NE(state_.shared_snapshot(), before) << "the device leaves when its removal falls due";
    EXPECT_TRUE(state_.shared_snapshot()->devices.empty());
}

TEST_F(BrowseLoopTest, RemovalFallsDueFifteenSecondsAfterTheLastAnnouncement) {
    mdns_->push(arc_type, resolved(arc_type, "Stage Box", "stage", "192.0.2.10"));
    // No service has that name, so nothing is scheduled.
    mdns_->push(arc_type, removed(arc_type, "Nobody"));  // schedules nothing
    pass_at(0ms);
    EXPECT_TRUE(state_.snapshot().pending_removals.empty());

    mdns_->push(arc_type, removed(arc_type, "Stage Box"));
    pass_at(1000ms);
    mdns_->push(arc_type, removed(arc_type, "Stage Box"));  // a repeat 10 s later moves the deadline
    // The repeated removal at 11 s moves the deadline to 26 s (11 + 15), so the device is still
    // present at 25.9 s.
    pass_at(11000ms);
    pass_at(25900ms);
    EXPECT_TRUE(has_device("stage.local"));
    pass_at(26000ms);
    EXPECT_FALSE(has_device("stage.local"));
    const auto events = state_.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].text, "Removed Stage Box");
    EXPECT_EQ(events[1].device, "Stage Box");
    EXPECT_EQ(events[1].kind, DiscoveryEventKind::removed);
    // The event carries the wall time of the pass that carried out the removal.
    EXPECT_EQ(events[1].timestamp, wall(26));
    pass_at(27000ms);
    // The removal is reported once, and later passes add nothing.
    EXPECT_EQ(state_.events().size(), 2u);
}

TEST_F(BrowseLoopTest, ServiceBackWithinTheGraceKeepsItsDevice) {
    mdns_->push(arc_type, resolved(arc_type, "Stage Box", "stage", "192.0.2.10"));
    mdns_->push(cmc_type, resolved(cmc_type, "Stage Box", "stage", "192.0.2.10"));
    pass_at(0ms);
    mdns_->push(arc_type, removed(arc_type, "Stage Box"));
    mdns_->push(cmc_type, removed(cmc_type, "Stage Box"));
    pass_at(1000ms);
    mdns_->push(arc_type, resolved(arc_type, "Stage Box", "stage", "192.0.2.10"));
    // The Routing service comes back at 5 s, before its deadline at 16 s, which cancels its
    // removal. The Monitoring removal still falls due at 16 s.
    pass_at(5000ms);
    pass_at(16000ms);  // only the Monitoring service goes; the device keeps its Routing service
    EXPECT_TRUE(has_device("stage.local"));
    EXPECT_EQ(state_.snapshot().devices.at("stage.local").services.size(), 1u);
    // The device never left, so there is no removal event and no second discovery event.
    EXPECT_EQ(event_texts(), std::vector<std::string>{"Discovered Stage Box on stage.local."});
}

TEST_F(BrowseLoopTest, SearchStoppedIsAWarning) {
    mdns_->push(cmc_type, mdns::SearchStopped{cmc_type});
    pass_at(0ms);
    const auto events = state_.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, "Search stopped");
    EXPECT_EQ(events[0].service_type, cmc_type);
    EXPECT_EQ(events[0].device, std::nullopt);
    EXPECT_EQ(events[0].kind, DiscoveryEventKind::warning);
}

TEST_F(BrowseLoopTest, RebrowsesEveryTwentySecondsAndKeepsAReceiverThatCouldNotBeReplaced) {
    // At 19.9 s no re-browse has happened yet; it happens at 20 s.
    pass_at(19900ms);
    EXPECT_EQ(mdns_->browse_count(arc_type), 1u);
    {
        std::lock_guard lock(mdns_->mutex);
        mdns_->failing_browses.insert(cmc_type);
    }
    pass_at(20000ms);
    EXPECT_EQ(mdns_->browse_count(arc_type), 2u);
    EXPECT_EQ(mdns_->browse_count(cmc_type), 1u);

    // Index 0 is the receiver the re-browse replaced. The loop no longer reads it, so "Old Browse"
    // is never seen.
    mdns_->push(arc_type, resolved(arc_type, "Old Browse", "old", "192.0.2.11"), 0);  // dropped receiver
    mdns_->push(arc_type, resolved(arc_type, "New Browse", "new", "192.0.2.12"));
    // The Monitoring re-browse was refused, so its first receiver is kept and still delivers
    // events.
    mdns_->push(cmc_type, resolved(cmc_type, "Kept Browse", "kept", "192.0.2.13"));
    pass_at(20100ms);
    EXPECT_FALSE(has_device("old.local"));
    EXPECT_TRUE(has_device("new.local"));
    EXPECT_TRUE(has_device("kept.local"));

    pass_at(39900ms);
    EXPECT_EQ(mdns_->browse_count(arc_type), 2u) << "the next re-browse is 20 s after the last";
    pass_at(40000ms);
    EXPECT_EQ(mdns_->browse_count(arc_type), 3u);
}

TEST_F(BrowseLoopTest, NamesThatAreNotUtf8ArriveCleanedAndStillLeave) {
    const std::string replaced = "\xEF\xBF\xBD";
    // The host "st\xC3" ends in a cut sequence, and the instance contains a lone bad byte.
    mdns_->push(arc_type, resolved(arc_type, "Stage\xFF Box", "st\xC3", "192.0.2.10"));
    pass_at(0ms);
    const auto inventory = state_.snapshot();
    ASSERT_EQ(inventory.devices.size(), 1u);
    const auto& [key, device] = *inventory.devices.begin();
    EXPECT_EQ(key, "st" + replaced + ".local");
    EXPECT_EQ(device.device.name, "Stage" + replaced + " Box");
    EXPECT_EQ(event_texts(),
              std::vector<std::string>{"Discovered Stage" + replaced + " Box on st" + replaced + ".local."});

    // The removal carries the same raw bytes as the announcement, and conversion is deterministic,
    // so it finds the cleaned entry.
    mdns_->push(arc_type, removed(arc_type, "Stage\xFF Box"));
    pass_at(1000ms);
    // The removal was announced at 1 s, so its deadline is 16 s.
    pass_at(16000ms);
    EXPECT_TRUE(state_.snapshot().devices.empty()) << "the removal names the service by the same bytes";
}

TEST_F(BrowseLoopTest, FinishShutsTheDaemonDownAndClosesTheEnrichmentQueue) {
    loop_->finish();
    EXPECT_TRUE(mdns_->shut_down);
    EXPECT_TRUE(enrichment_->senders_gone());
}

DiscoveryEvent warning(std::string text, std::int64_t at, std::optional<std::string> device = std::nullopt) {
    // Every warning has the Routing type and warning kind, so only the text, device and time vary
    // between cases.
    return {arc_type, std::move(text), std::move(device), wall(at), DiscoveryEventKind::warning};
}

TEST(EventLog, RepeatsWithinAMinuteMoveToTheEnd) {
    struct Case {
        const char* name;
        std::vector<DiscoveryEvent> pushed;
        std::vector<std::pair<std::string, std::int64_t>> want;  // text and time, oldest first
    };
    // A new event replaces an earlier one with the same text and device that is at most 60 s older
    // and not later than it. The replaced entry is dropped and the new one is appended at the end.
    const Case cases[] = {
        {"ThirtySecondsLater", {warning("a", 0), warning("b", 10), warning("a", 30)}, {{"b", 10}, {"a", 30}}},
        {"ExactlyAMinute", {warning("a", 0), warning("a", 60)}, {{"a", 60}}},
        {"SixtyOneSeconds", {warning("a", 0), warning("a", 61)}, {{"a", 0}, {"a", 61}}},
        {"NewerEntryDoesNotCount", {warning("a", 50), warning("a", 40)}, {{"a", 50}, {"a", 40}}},
        // a@200 is later than the new a@100 and a@0 too old; a@70 is the one replaced.
        {"NonMatchingEntriesDoNotStopTheWalk",
         {warning("a", 0), warning("a", 70), warning("x", 75), warning("a", 200), warning("a", 100)},
         {{"a", 0}, {"x", 75}, {"a", 200}, {"a", 100}}},
        {"OtherDeviceIsAnotherEvent", {warning("a", 0, "one"), warning("a", 5, "two")}, {{"a", 0}, {"a", 5}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sync::Mutex<EventLog> log("discovery event lock");
        for (const auto& event : c.pushed) push_event(log, event);
        std::vector<std::pair<std::string, std::int64_t>> got;
        for (const auto& event : *log.lock())
            got.emplace_back(event.text, event.timestamp.seconds - wall(0).seconds);
        EXPECT_EQ(got, c.want);
    }
}

TEST(EventLog, KeepsTheNewestFiveHundred) {
    sync::Mutex<EventLog> log("discovery event lock");
    // 501 pushes into a log capped at 500 drop the oldest entry, "event 0".
    for (int i = 0; i < 501; ++i) push_event(log, warning("event " + std::to_string(i), i));
    const auto guard = log.lock();
    ASSERT_EQ(guard->size(), 500u);
    EXPECT_EQ(guard->front().text, "event 1");
    EXPECT_EQ(guard->back().text, "event 500");
}

// A guarded section that unwound leaves its lock poisoned; the next reader stops the process.
template <class T>
void poison(sync::Mutex<T>& mutex) {
    try {
        const auto guard = mutex.lock();
        // The guard is destroyed while the exception unwinds, which leaves the lock poisoned.
        throw std::runtime_error("unwinding");
    } catch (const std::runtime_error&) {
    }
}

TEST(DiscoveryStateDeathTest, PoisonedLocksStopTheProcessNamingTheLock) {
    // The "threadsafe" style runs each death statement in a freshly started copy of the test
    // binary instead of a plain fork of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const DiscoveryState inventory_poisoned;
    poison(inventory_poisoned.inventory());
    EXPECT_DEATH((void)inventory_poisoned.snapshot(), "discovery inventory lock poisoned");
    EXPECT_DEATH(inventory_poisoned.upsert_channel_metadata({}, {}), "discovery inventory lock poisoned");
    // Poisoning the inventory lock leaves the event lock usable, and the reverse is checked below.
    EXPECT_EQ(inventory_poisoned.events().size(), 0u) << "the event log has its own lock";

    const DiscoveryState events_poisoned;
    poison(events_poisoned.event_log());
    EXPECT_DEATH((void)events_poisoned.events(), "discovery event lock poisoned");
    EXPECT_TRUE(events_poisoned.snapshot().devices.empty());
}

DiscoveryOptions fake_options(const std::shared_ptr<FakeMdns>& mdns) {
    DiscoveryOptions options;
    options.create_daemon = [mdns]() -> std::expected<std::unique_ptr<MdnsDaemon>, std::string> {
        return std::make_unique<FakeDaemon>(mdns);
    };
    // Port 0 lets the system pick a free port, so parallel test runs do not collide.
    options.status_port = 0;  // any free port: these tests send no status
    return options;
}

TEST(DiscoveryStart, FailuresAreReportedAndInterfaceCommandsPrecedeBrowsing) {
    const std::vector<std::string> types = {arc_type, cmc_type};
    const std::vector<devices::IpAddress> addresses = {asio::ip::make_address("127.0.0.1"),
                                                       asio::ip::make_address("::1")};
    {
        auto options = fake_options(std::make_shared<FakeMdns>());
        options.create_daemon = []() -> std::expected<std::unique_ptr<MdnsDaemon>, std::string> {
            return std::unexpected("bind failed");
        };
        const auto handle = DiscoveryHandle::start_with_service_types(types, options);
        ASSERT_FALSE(handle);
        // A daemon creation error is reported with the "mDNS daemon failed: " prefix.
        EXPECT_EQ(handle.error().to_string(), "mDNS daemon failed: bind failed");
    }
    {
        auto mdns = std::make_shared<FakeMdns>();
        mdns->fail_enable = true;
        const auto handle =
            DiscoveryHandle::start_with_service_types_on_interfaces(types, addresses, fake_options(mdns));
        ASSERT_FALSE(handle);
        EXPECT_EQ(handle.error().to_string(), "mDNS daemon failed: no host interface has address 127.0.0.1");
        // The enable failure ends start-up before any browse is opened.
        EXPECT_EQ(mdns->browse_count(arc_type), 0u);
    }
    {
        auto mdns = std::make_shared<FakeMdns>();
        mdns->failing_browses.insert(cmc_type);
        const auto handle = DiscoveryHandle::start_with_service_types(types, fake_options(mdns));
        ASSERT_FALSE(handle);
        EXPECT_EQ(handle.error().to_string(),
                  "mDNS browse failed for _netaudio-cmc._udp.local.: browse refused");
        // start_with_service_types passes no addresses, so the daemon gets no interface commands
        // at all.
        EXPECT_TRUE(mdns->commands.empty()) << "no interface commands without addresses";
    }
    auto mdns = std::make_shared<FakeMdns>();
    auto handle =
        DiscoveryHandle::start_with_service_types_on_interfaces(types, addresses, fake_options(mdns));
    ASSERT_TRUE(handle) << handle.error().to_string();
    // All interfaces are disabled first, then each address is enabled in the order given, and only
    // after that are the browses opened.
    EXPECT_EQ(mdns->commands, (std::vector<std::string>{"disable all", "enable 127.0.0.1", "enable ::1"}));
    EXPECT_EQ(mdns->browse_count(arc_type), 1u);
    EXPECT_EQ(mdns->browse_count(cmc_type), 1u);
}

TEST(DiscoveryHandleRun, BrowseThreadFillsTheStateUntilShutdown) {
    auto mdns = std::make_shared<FakeMdns>();
    const std::vector<std::string> types = {cmc_type};
    auto handle = DiscoveryHandle::start_with_service_types(types, fake_options(mdns));
    ASSERT_TRUE(handle);
    // The copy sees updates from the browse thread, so it shares its inventory with the handle.
    const DiscoveryState state = handle->state();
    mdns->push(cmc_type, resolved(cmc_type, "Desk", "desk", "127.0.0.7"));
    EXPECT_TRUE(eventually([&] { return state.snapshot().devices.contains("desk.local"); }, hang_guard));

    handle->shutdown();
    EXPECT_TRUE(mdns->shut_down);
    // A second shutdown finds the thread already stopped and returns.
    handle->shutdown();  // nothing left to do
    EXPECT_EQ(state.events().size(), 1u) << "the state stays readable after the stop";
}

// A UDP socket that takes ARC requests and never answers, counting them.
class SilentDevice {
public:
    SilentDevice() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.2", &local.sin_addr);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        socklen_t size = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
        port_ = ntohs(local.sin_port);
    }
    ~SilentDevice() { ::close(fd_); }
    std::uint16_t port() const { return port_; }
    // Requests received so far, waiting up to `limit` for the first one.
    int requests(std::chrono::milliseconds limit) {
        // Only the first poll waits up to `limit`. After that `limit` is zero, so the loop just
        // drains datagrams that are already queued. `count_` adds up across calls.
        pollfd ready{fd_, POLLIN, 0};
        while (::poll(&ready, 1, static_cast<int>(limit.count())) > 0) {
            char buffer[2048];
            if (::recv(fd_, buffer, sizeof buffer, 0) > 0) ++count_;
            limit = 0ms;
        }
        return count_;
    }

private:
    int fd_;
    std::uint16_t port_ = 0;
    int count_ = 0;
};

// The next pass is an hour away: only the stop request itself can end the browse thread's wait before
// the hang guard runs out.
TEST(DiscoveryHandleRun, ShutdownEndsTheWaitBetweenPassesAtOnce) {
    auto mdns = std::make_shared<FakeMdns>();
    const std::vector<std::string> types = {cmc_type};
    auto options = fake_options(mdns);
    // With an hour between passes, only the stop request can end the wait before the hang guard
    // runs out.
    options.pass_interval = std::chrono::hours(1);
    auto handle = DiscoveryHandle::start_with_service_types(types, options);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard lock(mdns->mutex);
            return mdns->polls > 0;
        },
        hang_guard))
        << "the first pass runs at once";

    // Shut down on a helper thread; a discovery that never stops is leaked with it, so the test fails
    // instead of hanging.
    auto owned = std::make_unique<DiscoveryHandle>(std::move(*handle));
    // The flag is shared so the helper thread can still set it safely if the test detaches it.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    std::thread stopper([discovery = owned.get(), stopped] {
        discovery->shutdown();
        stopped->store(true);
    });
    // On a hang the thread is detached and the handle leaked, so no destructor blocks on the stuck
    // thread.
    if (!eventually([&] { return stopped->load(); }, hang_guard)) {
        stopper.detach();
        (void)owned.release();
        FAIL() << "the wait between passes ignored the stop request";
    }
    stopper.join();
    EXPECT_TRUE(mdns->shut_down);
}

TEST(DiscoveryHandleRun, ShutdownDoesNotWaitForEveryUnreachableDevice) {
    SilentDevice device;
    auto mdns = std::make_shared<FakeMdns>();
    const std::vector<std::string> types = {arc_type};
    auto handle = DiscoveryHandle::start_with_service_types(types, fake_options(mdns));
    ASSERT_TRUE(handle);
    constexpr int devices = 40;
    // All 40 services point at the same silent socket, so every request lands on `device` and
    // waits out its time-out.
    for (int i = 0; i < devices; ++i)
        mdns->push(arc_type, resolved(arc_type, "Mute " + std::to_string(i), "mute" + std::to_string(i),
                                      "127.0.0.2", device.port()));
    ASSERT_GE(device.requests(hang_guard), 1) << "the batch is being asked";
    handle->shutdown();
    // Each device costs a 300 ms time-out: asking all of them would hold the stop for 12 s. The stop
    // lets the device in flight finish and asks no other.
    const int after = device.requests(0ms);
    // Some requests may have been sent before the stop, but fewer than one per device shows the
    // remaining ones were skipped.
    EXPECT_LT(after, devices);
}

TEST(PlatformDaemon, SurvivesRepeatedInterfaceSelection) {
    // Every selection restarts the embedded responder while its event loop waits in poll().
    auto daemon = create_platform_daemon();
    ASSERT_TRUE(daemon) << daemon.error();
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE((*daemon)->disable_all_interfaces());
        ASSERT_TRUE((*daemon)->enable_interface("127.0.0.1"));
    }
    auto receiver = (*daemon)->browse(std::string(routing_service_type));
    ASSERT_TRUE(receiver) << receiver.error();
    EXPECT_TRUE((*daemon)->shutdown());
}

}  // namespace
}  // namespace bemlo_lib::discovery
