// The background refresh against real sources: a DAS poller polling a python DAS endpoint, and a
// discovery running on a silent mDNS daemon whose state the test fills. Cycles are run by hand, or by
// the thread on a sleep the test releases, so nothing waits on the 500 ms period.
#include "refresh.hpp"

#include "recording_sink.hpp"
#include "poison.hpp"
#include "silent_discovery.hpp"

#include "child_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bemlo_console::refresh {
namespace {

using namespace std::chrono_literals;
using app::AppState;
using bemlo_lib::api::DasStateResponse;
using bemlo_lib::api::client::DasPoller;
using bemlo_lib::discovery::DanteDevice;
using bemlo_lib::discovery::DeviceInventory;
using bemlo_lib::discovery::DiscoveryEvent;
using bemlo_lib::discovery::DiscoveryHandle;
using bemlo_test::ChildProcess;
using test::RecordingSink;
using ui_message::UiDispatcher;
using ui_message::UiMessage;

// A discovery that browses nothing; the test writes its inventory and event log itself.
DiscoveryHandle silent_discovery(const std::string& device_key, const std::string& event_text) {
    DanteDevice device;
    device.key = device_key;
    device.device.name = device_key;
    return test::silent_discovery_holding(DeviceInventory::from_devices({device}),
                                          {DiscoveryEvent{"_t", event_text, std::nullopt, {}, {}}});
}

// A DAS endpoint serving one device, two events and a state document.
class DasEndpoint {
public:
    DasEndpoint()
        : process_({"/usr/bin/python3", BEMLO_SOURCE_ROOT "/bemlo-lib/tests/api/das_server.py", "127.0.0.1",
                    nlohmann::json(routes()).dump()}) {
        const auto line = process_.read_line(10s);
        if (line.starts_with("port ")) base_ = "http://127.0.0.1:" + line.substr(5);
    }
    const std::string& base() const { return base_; }

    // Returns once a poll that began after the call has ended and been published: it reads what the
    // server has said so far, then two more snapshot requests, the second of which a poller sends
    // only after it published the poll of the first. False when the server falls silent.
    bool wait_for_fresh_poll() {
        while (!process_.read_line(1ms).empty()) {
        }
        for (int requests = 0; requests < 2;) {
            const auto line = process_.read_line(10s);
            if (line.empty()) return false;
            if (line.starts_with("request /snapshot ")) ++requests;
        }
        return true;
    }

private:
    static std::map<std::string, nlohmann::json> routes() {
        const auto snapshot = R"({
          "devices": [{"key": "stage.local", "services": [],
                       "device": {"name": "Stage", "addresses": ["127.0.0.5"], "link_speeds": [],
                                  "props": {}}}],
          "events": [{"timestamp_unix_ms": 1500, "kind": "warning", "service_type": "_t", "text": "late"},
                     {"timestamp_unix_ms": 2000, "kind": "resolved", "service_type": "_t", "text": "up"}]})";
        return {{"/snapshot", {{"body", snapshot}}}, {"/api/das", {{"body", R"({"rx_channels": 2})"}}}};
    }
    ChildProcess process_;
    std::string base_;
};

// Polls follow each other closely, so a test waits little for the next; the pause between two leaves
// the server's output quiet for a moment, which `wait_for_fresh_poll` needs to tell old lines from new.
bemlo_lib::api::client::PollerOptions quick_polls() {
    bemlo_lib::api::client::PollerOptions options;
    options.interval = 20ms;
    return options;
}

// The record before a cycle: values a refresh must replace, and fields it must never touch.
AppState old_state() {
    AppState state;
    state.source_status = "start status";
    DanteDevice old_device;
    old_device.key = "old.local";
    state.inventory = DeviceInventory::from_devices({old_device});
    state.events = {DiscoveryEvent{"_t", "old event", std::nullopt, {}, {}}};
    state.das_state.emplace().rx_channels = 9;
    state.receiver_filter = "rx filter";
    state.action_status = "routing done";
    state.matrix_row_offset = 3;
    return state;
}

void expect_untouched_fields(const AppState& state) {
    EXPECT_EQ(state.receiver_filter, "rx filter");
    EXPECT_EQ(state.action_status, "routing done");
    EXPECT_EQ(state.matrix_row_offset, 3u);
}

std::size_t refreshes(RecordingSink& sink) {
    std::size_t count = 0;
    for (const auto& message : sink.messages()) count += std::holds_alternative<ui_message::Refresh>(message);
    return count;
}

TEST(RefreshCycle, EachModeReplacesItsFieldsWhole) {
    DasEndpoint endpoint;
    ASSERT_FALSE(endpoint.base().empty()) << "the DAS endpoint did not start";
    auto poller = std::make_shared<DasPoller>(DasPoller::start(endpoint.base(), quick_polls()));
    ASSERT_TRUE(endpoint.wait_for_fresh_poll());
    const auto das = poller->snapshot();
    ASSERT_EQ(das.inventory.devices.size(), 1u);
    ASSERT_EQ(das.events.size(), 2u);

    struct Case {
        const char* name;
        bool das;
        bool discovery;
        CycleOutcome want;
    };
    for (const auto& c : {Case{"Das", true, false, CycleOutcome::copied},
                          Case{"Discovery", false, true, CycleOutcome::copied},
                          Case{"BothDasFirst", true, true, CycleOutcome::copied},
                          Case{"Neither", false, false, CycleOutcome::no_source}}) {
        SCOPED_TRACE(c.name);
        auto initial = old_state();
        const auto before = old_state();
        if (c.das) initial.das_poller = poller;
        if (c.discovery) initial.discovery = silent_discovery("desk.local", "found desk");
        const auto discovery_state =
            c.discovery ? initial.discovery->state() : bemlo_lib::discovery::DiscoveryState{};
        const auto state = app::share(std::move(initial));
        UiDispatcher ui;
        auto sink = std::make_shared<RecordingSink>();
        ui.attach(sink);

        EXPECT_EQ(refresh_cycle(*state, ui), c.want);
        EXPECT_EQ(sink->messages(), (std::vector<UiMessage>{ui_message::Refresh{}}));
        const auto record = state->lock();
        if (c.das) {
            EXPECT_EQ(record->source_status, das.status);
            EXPECT_EQ(record->inventory, das.inventory);
            EXPECT_EQ(record->events, das.events);
            EXPECT_EQ(record->das_state, das.state);
        } else if (c.discovery) {
            EXPECT_EQ(record->source_status, "start status");
            EXPECT_EQ(record->inventory, discovery_state.snapshot());
            EXPECT_EQ(record->events, discovery_state.events());
            EXPECT_EQ(record->das_state, std::nullopt);
        } else {
            EXPECT_EQ(record->source_status, before.source_status);
            EXPECT_EQ(record->inventory, before.inventory);
            EXPECT_EQ(record->events, before.events);
            EXPECT_EQ(record->das_state, before.das_state);
        }
        expect_untouched_fields(*record);
    }
}

TEST(RefreshCycle, HeldLockCopiesNothingButStillPosts) {
    auto initial = old_state();
    initial.discovery = silent_discovery("desk.local", "found desk");
    const auto state = app::share(std::move(initial));
    UiDispatcher ui;
    auto sink = std::make_shared<RecordingSink>();
    ui.attach(sink);
    {
        const auto job = state->lock();  // a job holding the lock across its network exchange
        for (int cycle = 0; cycle < 3; ++cycle) {
            std::jthread refresh([&] { EXPECT_EQ(refresh_cycle(*state, ui), CycleOutcome::busy); });
        }
        EXPECT_EQ(refreshes(*sink), 3u);
        EXPECT_EQ(job->inventory, old_state().inventory);
        EXPECT_EQ(job->events, old_state().events);
    }
    EXPECT_EQ(refresh_cycle(*state, ui), CycleOutcome::copied) << "copies again once the lock is free";
    EXPECT_TRUE(state->lock()->device_by_key("desk.local"));
}

TEST(RefreshCycle, PoisonedLockKeepsPostingAndTheRecordStaysAsItWas) {
    auto initial = old_state();
    initial.discovery = silent_discovery("desk.local", "found desk");
    const auto state = app::share(std::move(initial));
    const AppState* const record = &*state->lock();  // read back below, after the lock is poisoned
    test::poison(*state);
    UiDispatcher ui;
    auto sink = std::make_shared<RecordingSink>();
    ui.attach(sink);
    for (int cycle = 0; cycle < 3; ++cycle) EXPECT_EQ(refresh_cycle(*state, ui), CycleOutcome::poisoned);
    EXPECT_EQ(refreshes(*sink), 3u);
    EXPECT_EQ(record->inventory, old_state().inventory);
    EXPECT_EQ(record->events, old_state().events);
    EXPECT_EQ(record->das_state, old_state().das_state);
}

// A preset load may restart discovery while a cycle copies the old one: that copy is stale.
TEST(RefreshCycle, CopyOfAReplacedDiscoveryIsDropped) {
    auto state = old_state();
    state.discovery = silent_discovery("old-interface.local", "old");
    const auto source = source_of(state);
    auto fetched = fetch(source);
    ASSERT_EQ(fetched.inventory.devices.count("old-interface.local"), 1u);
    state.discovery = silent_discovery("new-interface.local", "new");
    state.inventory = {};
    EXPECT_EQ(install(state, source, fetched), CycleOutcome::source_changed);
    EXPECT_TRUE(state.inventory.devices.empty());
    EXPECT_EQ(state.events, old_state().events);

    state.discovery.reset();
    EXPECT_EQ(install(state, source, fetched), CycleOutcome::source_changed) << "discovery stopped meanwhile";
}

// A cycle whose source published nothing new keeps the inventory, its index and its generation; any
// change, of the source or of the inventory by a job, brings the source's inventory in again.
TEST(RefreshCycle, RebuildsTheIndexOnlyAfterAChange) {
    auto initial = old_state();
    initial.discovery = silent_discovery("desk.local", "found desk");
    const auto discovery = initial.discovery->state();
    const auto state = app::share(std::move(initial));
    UiDispatcher ui;
    ui.attach(std::make_shared<RecordingSink>());
    struct Step {
        const char* name;
        std::function<void()> act;
        bool rebuilds;
    };
    const std::vector<Step> steps = {
        {"FirstCycle", [] {}, true},
        {"NothingNew", [] {}, false},
        {"DeviceJoins",
         [&] {
             DanteDevice joined;
             joined.key = "joined.local";
             discovery.inventory().lock()->devices.emplace(joined.key, joined);
             discovery.inventory_changed();
         },
         true},
        {"NothingNewAgain", [] {}, false},
        {"JobEditsTheInventory",
         [&] {
             auto record = state->lock();
             record->inventory.devices.erase("desk.local");
             record->inventory_changed();
         },
         true},
        {"NothingNewAfterTheJob", [] {}, false},
    };
    LastCopy last;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        const auto index_before = state->lock()->routing_index;
        const auto generation_before = state->lock()->inventory_generation;
        EXPECT_EQ(refresh_cycle(*state, ui, last), CycleOutcome::copied);
        const auto record = state->lock();
        EXPECT_EQ(record->routing_index != index_before, step.rebuilds);
        EXPECT_EQ(record->inventory_generation != generation_before, step.rebuilds);
        EXPECT_EQ(record->inventory, discovery.snapshot());
        EXPECT_EQ(record->events, discovery.events());
        EXPECT_EQ(record->checked_routing_index(), record->routing_index);
    }
}

TEST(RefreshCycle, AnUnchangedDasServerCostsNoNewIndex) {
    DasEndpoint endpoint;
    ASSERT_FALSE(endpoint.base().empty()) << "the DAS endpoint did not start";
    auto poller = std::make_shared<DasPoller>(DasPoller::start(endpoint.base(), quick_polls()));
    ASSERT_TRUE(endpoint.wait_for_fresh_poll());
    auto initial = old_state();
    initial.das_poller = poller;
    const auto state = app::share(std::move(initial));
    UiDispatcher ui;
    ui.attach(std::make_shared<RecordingSink>());
    LastCopy last;
    EXPECT_EQ(refresh_cycle(*state, ui, last), CycleOutcome::copied);
    const auto index = state->lock()->routing_index;
    for (int cycle = 0; cycle < 3; ++cycle) {
        ASSERT_TRUE(endpoint.wait_for_fresh_poll()) << "a poll of the same bytes runs in between";
        EXPECT_EQ(refresh_cycle(*state, ui, last), CycleOutcome::copied);
        EXPECT_EQ(state->lock()->routing_index, index);
    }
    EXPECT_EQ(state->lock()->inventory, poller->snapshot().inventory);
}

// The cycle looks at the generation, then copies without the lock: a job may edit in between.
TEST(RefreshCycle, AJobEditBetweenLookAndSwapStillGetsTheSourceInventory) {
    auto state = old_state();
    state.discovery = silent_discovery("desk.local", "found desk");
    const auto source = source_of(state);
    auto first = fetch(source);
    ASSERT_EQ(install(state, source, first), CycleOutcome::copied);
    auto kept = fetch(source, first.shared_inventory);
    ASSERT_TRUE(kept.inventory_kept);
    kept.generation = state.inventory_generation;
    state.inventory.devices.clear();
    state.inventory_changed();
    EXPECT_EQ(install(state, source, kept), CycleOutcome::copied);
    EXPECT_EQ(state.inventory, state.discovery->state().snapshot());
    EXPECT_EQ(state.checked_routing_index(), state.routing_index);
}

// Stands in for the thread's 500 ms sleeps: records each and returns only when the test releases it.
class SleepGate {
public:
    void sleep(std::chrono::milliseconds duration) {
        std::unique_lock lock(mutex_);
        requested_.push_back(duration);
        changed_.notify_all();
        changed_.wait(lock, [&] { return permits_ > 0; });
        --permits_;
    }
    void release() {
        const std::lock_guard lock(mutex_);
        ++permits_;
        changed_.notify_all();
    }
    std::vector<std::chrono::milliseconds> requested() {
        const std::lock_guard lock(mutex_);
        return requested_;
    }
    // Blocks until the thread has asked for `count` sleeps in all.
    void wait_for_requests(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return requested_.size() >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int permits_ = 0;
    std::vector<std::chrono::milliseconds> requested_;
};

TEST(BackgroundRefresh, SleepsBeforeEveryCycleAndPostsAfterEach) {
    auto initial = old_state();
    initial.discovery = silent_discovery("desk.local", "found desk");
    const auto state = app::share(std::move(initial));
    auto sink = std::make_shared<RecordingSink>();
    auto& ui = ui_message::ui_dispatcher();
    ui.attach(sink);
    auto gate = std::make_shared<SleepGate>();
    // The thread is detached and outlives this test, blocked in the gate it keeps alive.
    start_background_refresh(state, ui, [gate](std::chrono::milliseconds d) { gate->sleep(d); });

    gate->wait_for_requests(1);
    EXPECT_EQ(refreshes(*sink), 0u) << "nothing happens before the first sleep ends";
    EXPECT_EQ(state->lock()->inventory, old_state().inventory);
    for (std::size_t cycle = 1; cycle <= 3; ++cycle) {
        gate->release();
        gate->wait_for_requests(cycle + 1);
        EXPECT_EQ(refreshes(*sink), cycle);
    }
    EXPECT_TRUE(state->lock()->device_by_key("desk.local"));
    EXPECT_EQ(gate->requested(), std::vector<std::chrono::milliseconds>(4, 500ms));
    ui.detach();
    state->lock()->discovery.reset();  // its thread must not outlive the test's statics
}

}  // namespace
}  // namespace bemlo_console::refresh
