// Routing change jobs against a python ARC receiver (arc_receiver.py) that settles late, never
// settles, vanishes, rejects or holds an exchange. Pauses between re-read attempts are recorded, not
// slept; only the time-outs of exchanges that get no answer run in real time.
#include "app/routing.hpp"

#include "../poison.hpp"
#include "child_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bemlo_console::app {
namespace {

using namespace std::chrono_literals;
using bemlo_lib::discovery::DanteDevice;
using bemlo_lib::discovery::DanteService;
using bemlo_lib::discovery::DeviceInventory;
using bemlo_lib::discovery::SystemTime;
using bemlo_lib::subscriptions::AudioSubscription;
using bemlo_lib::subscriptions::FlowKind;
using bemlo_test::ChildProcess;
using logic::RoutingCrosspoint;

constexpr const char* receiver_key = "receiver.local";
constexpr const char* transmitter_key = "sender.local";

AudioSubscription staged(std::string receiver, std::uint16_t rx, std::string transmitter,
                         std::uint16_t tx, std::uint64_t at = 7) {
    return {{std::move(receiver), rx}, {std::move(transmitter), tx}, FlowKind::unicast, {}, at};
}

DanteDevice device(std::string key, std::string name, std::optional<std::uint16_t> arc_port) {
    DanteDevice d;
    d.key = std::move(key);
    d.device.name = std::move(name);
    d.device.props["rx_channels"] = "4";
    d.device.props["tx_channels"] = "2";
    if (arc_port) {
        DanteService arc;
        arc.service_type = std::string(bemlo_lib::discovery::routing_service_type);
        arc.fullname = d.device.name + "._netaudio-arc._udp.local.";
        arc.instance_name = d.device.name;
        arc.hostname = d.key + ".";
        arc.port = *arc_port;
        arc.addresses = {asio::ip::make_address("127.0.0.1")};
        d.services.push_back(arc);
    }
    return d;
}

// The python receiver in one mode; its request log is read line by line.
class Receiver {
public:
    explicit Receiver(std::vector<std::string> extra) {
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         BEMLO_SOURCE_ROOT "/bemlo-console/tests/app/arc_receiver.py"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        process_ = std::make_unique<ChildProcess>(argv);
        const auto line = process_->read_line(10s);
        if (line.starts_with("port ")) port = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
    }
    // The opcodes of the requests logged so far (waits briefly for lines in flight).
    std::vector<int> ops() {
        for (auto line = process_->read_line(50ms); !line.empty(); line = process_->read_line(50ms))
            ops_.push_back(nlohmann::json::parse(line)["op"].get<int>());
        return ops_;
    }
    // Waits for the next logged request with opcode `op`.
    bool wait_for(int op) {
        for (auto line = process_->read_line(10s); !line.empty(); line = process_->read_line(10s)) {
            ops_.push_back(nlohmann::json::parse(line)["op"].get<int>());
            if (ops_.back() == op) return true;
        }
        return false;
    }
    ChildProcess& process() { return *process_; }
    std::uint16_t port = 0;

private:
    std::unique_ptr<ChildProcess> process_;
    std::vector<int> ops_;
};

constexpr int op_count = 0x1000, op_rx = 0x3000, op_add = 0x3010, op_remove = 0x3014;

long count_of(const std::vector<int>& ops, int op) { return std::ranges::count(ops, op); }

// A state with the receiver (answering on `port`, or without a Routing service) and the sender, and
// the crosspoint of receive channel 1 and transmit channel 1 ("Out 1").
struct Scene {
    explicit Scene(std::optional<std::uint16_t> inventory_port, std::uint16_t crosspoint_port) {
        AppState s;
        s.inventory = DeviceInventory::from_devices({device(receiver_key, "Receiver", inventory_port),
                                                     device(transmitter_key, "Sender", std::nullopt)});
        s.staged_subscriptions = {staged("Receiver", 1, "Other", 2), staged("Mixer", 1, "Sender", 1),
                                  staged("Receiver", 1, "Sender", 2), staged("Receiver", 3, "Sender", 1)};
        s.inventory_changed();
        state = share(std::move(s));
        cp.receiver_key = receiver_key;
        cp.receiver_name = "Receiver";
        cp.transmitter_key = transmitter_key;
        cp.transmitter_name = "Sender";
        cp.transmitter_channel_name = "Out 1";
        cp.receiver_arc = {crosspoint_port, asio::ip::make_address("127.0.0.1")};
        cp.receiver_channel = 1;
        cp.transmitter_channel = 1;
        options.timeout = 800ms;
        options.sleep = [this](std::chrono::milliseconds pause) {
            const std::lock_guard lock(pauses_mutex);
            pauses.push_back(pause);
        };
        options.wall_now = [] { return SystemTime{1'700'000'000, 250'000'000}; };
    }
    void apply() { apply_routing_crosspoint_on_shared(state, cp, options); }
    // What the jobs write, copied under the lock (the record itself is move-only).
    struct Written {
        std::optional<std::string> action_status;
        std::vector<AudioSubscription> staged_subscriptions;
        DeviceInventory inventory;
        bool index_current = false;  // the matrix's index still describes the inventory
        const DanteDevice* device_by_key(const std::string& key) const { return &inventory.devices.at(key); }
    };
    Written copy() {
        auto guard = state->lock();
        return {guard->action_status, guard->staged_subscriptions, guard->inventory,
                guard->routing_index->fingerprint() == logic::RoutingIndex::fingerprint_of(guard->inventory)};
    }
    // The staged entries of receive channel 1 of "Receiver".
    std::vector<AudioSubscription> staged_channel_one() {
        std::vector<AudioSubscription> out;
        for (const auto& e : copy().staged_subscriptions)
            if (e.receiver == bemlo_lib::subscriptions::ChannelRef{"Receiver", 1}) out.push_back(e);
        return out;
    }

    SharedAppState state;
    RoutingCrosspoint cp;
    RoutingOptions options;
    std::mutex pauses_mutex;
    std::vector<std::chrono::milliseconds> pauses;
};

// Clicks decided without the network: nothing reaches the receiver, whatever the flags say.
TEST(ApplyRoutingCrosspoint, DecidesLocallyWithoutSending) {
    struct Case {
        const char* name;
        bool same_device, staged, live, no_address;
        const char* status;
        bool clears_channel;
    };
    const char* loop = "Local device loop subscriptions are disabled";
    const Case cases[] = {
        {"LocalLoop", true, false, false, false, loop, true},
        {"LocalLoopStagedAndLive", true, true, true, false, loop, true},
        {"Staged", false, true, false, false, "Removed staged subscription", true},
        {"StagedAndLive", false, true, true, false, "Removed staged subscription", true},
        {"NoAddressAdd", false, false, false, true, "Receiver ARC endpoint unavailable", false},
        {"NoAddressRemove", false, false, true, true, "Receiver ARC endpoint unavailable", false},
    };
    Receiver receiver({});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene(receiver.port, receiver.port);
        if (c.same_device) scene.cp.transmitter_key = receiver_key;
        scene.cp.staged = c.staged;
        scene.cp.live = c.live;
        if (c.no_address) scene.cp.receiver_arc.address.reset();
        scene.apply();
        EXPECT_EQ(scene.copy().action_status, c.status);
        EXPECT_EQ(scene.staged_channel_one().size(), c.clears_channel ? 0u : 2u);
        EXPECT_EQ(scene.copy().staged_subscriptions.size(), c.clears_channel ? 2u : 4u);
    }
    EXPECT_TRUE(receiver.ops().empty());
}

// An add the receiver shows on attempt k: k attempts, k - 1 pauses, the channel data stored in the
// inventory, the channel's staged entries gone.
TEST(ApplyRoutingCrosspoint, AddSettlesOnTheAttemptTheReceiverShowsIt) {
    for (const int k : {1, 3, 8}) {
        SCOPED_TRACE(k);
        Receiver receiver({"--mode", "settle-after", "--k", std::to_string(k)});
        Scene scene(receiver.port, receiver.port);
        scene.apply();
        const auto after = scene.copy();
        EXPECT_EQ(after.action_status, "Subscribed Receiver:1 to Sender:Out 1");
        EXPECT_TRUE(scene.staged_channel_one().empty());
        EXPECT_EQ(after.staged_subscriptions.size(), 2u);
        const auto& props = after.device_by_key(receiver_key)->device.props;
        EXPECT_EQ(props.at("rx_channel_1_tx_device_name"), "Sender");
        EXPECT_EQ(props.at("rx_channel_1_subscription_status"), "9");
        EXPECT_TRUE(after.index_current);
        const auto ops = receiver.ops();
        EXPECT_EQ(ops.front(), op_add);
        EXPECT_EQ(count_of(ops, op_count), k);
        EXPECT_EQ(count_of(ops, op_rx), k);
        EXPECT_EQ(scene.pauses, std::vector<std::chrono::milliseconds>(k - 1, 150ms));
    }
}

// An add the device accepted but never confirmed stays staged, exactly once, with the status of
// the eighth attempt (or none when the channel is never listed).
TEST(ApplyRoutingCrosspoint, UnconfirmedAddStaysStagedOnce) {
    struct Case {
        std::vector<std::string> mode;
        const char* failure;
    };
    const Case cases[] = {
        {{"--mode", "stuck-status", "--k", "4"}, "last receiver status subscription=0x0004, rx=0x0101"},
        {{"--mode", "stuck-status", "--k", "5"}, "last receiver status subscription=0x0005, rx=0x0101"},
        {{"--mode", "settle-after", "--k", "9"}, "last receiver status subscription=0x0000, rx=0x0000"},
        {{"--mode", "unlisted"}, "subscription state did not settle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        Receiver receiver(c.mode);
        Scene scene(receiver.port, receiver.port);
        scene.apply();
        EXPECT_EQ(scene.copy().action_status,
                  std::string("Subscribed Receiver:1 to Sender:Out 1; refresh failed: ") + c.failure);
        EXPECT_EQ(scene.staged_channel_one(),
                  std::vector{staged("Receiver", 1, "Sender", 1, 1'700'000'000'250)});
        EXPECT_EQ(scene.copy().staged_subscriptions.back(), scene.staged_channel_one().front());
        EXPECT_EQ(count_of(receiver.ops(), op_count), 8);
        EXPECT_EQ(scene.pauses.size(), 7u);
    }
}

// Failures of the re-read end it at once, without a retry, and end the status line.
TEST(ApplyRoutingCrosspoint, RereadFailureEndsAfterOneAttempt) {
    struct Case {
        const char* name;
        std::vector<std::string> mode;
        bool in_inventory, inventory_address;
        const char* failure;
    };
    const Case cases[] = {
        {"ReceiverGoneFromInventory", {}, false, true, "receiver ARC service unavailable"},
        {"RoutingServiceWithoutAddress", {}, true, false, "receiver ARC address unavailable"},
        {"ReceiverVanishedAfterTheAdd", {"--mode", "vanish"}, true, true, "Timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver receiver(c.mode);
        Scene scene(c.in_inventory ? std::optional(receiver.port) : std::nullopt, receiver.port);
        if (!c.inventory_address) {
            auto guard = scene.state->lock();
            guard->inventory.devices.at(receiver_key).services.front().addresses.clear();
        }
        scene.apply();
        EXPECT_EQ(scene.copy().action_status,
                  std::string("Subscribed Receiver:1 to Sender:Out 1; refresh failed: ") + c.failure);
        EXPECT_EQ(scene.staged_channel_one().size(), 1u);
        EXPECT_TRUE(scene.pauses.empty());
        EXPECT_EQ(receiver.ops().front(), op_add);
    }
}

// A remove clears the channel's staged entries whether or not the receiver confirms it.
TEST(ApplyRoutingCrosspoint, RemoveClearsTheStagedChannelConfirmedOrNot) {
    struct Case {
        std::vector<std::string> mode;
        std::string status;
    };
    const Case cases[] = {
        {{}, "Removed subscription from Receiver:1"},
        {{"--mode", "settle-after", "--k", "9"},
         "Removed subscription from Receiver:1; refresh failed: last receiver status subscription=0x0009, "
         "rx=0x0101"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        auto mode = c.mode;
        mode.insert(mode.end(), {"--subscribed", "1:Out 1:Sender"});
        Receiver receiver(mode);
        Scene scene(receiver.port, receiver.port);
        scene.cp.live = true;
        scene.apply();
        EXPECT_EQ(scene.copy().action_status, c.status);
        EXPECT_TRUE(scene.staged_channel_one().empty());
        EXPECT_EQ(receiver.ops().front(), op_remove);
    }
}

TEST(ApplyRoutingCrosspoint, RejectedRequestsNameTheError) {
    Receiver receiver({"--mode", "reject"});
    for (const bool live : {false, true}) {
        Scene scene(receiver.port, receiver.port);
        scene.cp.live = live;
        scene.apply();
        EXPECT_EQ(scene.copy().action_status,
                  live ? "Remove subscription failed: Rejected(34)"
                       : "Add subscription failed: Rejected(34)");
        EXPECT_EQ(scene.staged_channel_one().size(), 2u);
    }
    EXPECT_EQ(receiver.ops(), (std::vector{op_add, op_remove}));
}

// A poisoned lock: the add still goes out (it needs no lock), the re-read stops at its first lock,
// and nothing is written; the job returns normally.
TEST(ApplyRoutingCrosspoint, PoisonedLockWritesNothing) {
    Receiver receiver({});
    Scene scene(receiver.port, receiver.port);
    test::poison(*scene.state);
    ASSERT_TRUE(scene.state->is_poisoned());
    scene.apply();
    const ReceiverExpectation unsubscribed{ReceiverExpectation::Unsubscribed{1}};
    EXPECT_EQ(refresh_receiver_channel_metadata_on_shared(*scene.state, receiver_key, unsubscribed,
                                                          scene.options),
              std::unexpected(std::string("application state lock poisoned")));
    EXPECT_EQ(receiver.ops(), std::vector{op_add});
}

// While the receiver sits on a re-read exchange, the lock is free: another thread gets it every
// time it tries, so the window keeps painting.
TEST(ApplyRoutingCrosspoint, LockIsFreeWhileAnExchangeWaits) {
    Receiver receiver({"--mode", "hold-count"});
    Scene scene(receiver.port, receiver.port);
    scene.options.timeout = 60s;  // the receiver, not the clock, decides when the exchange ends
    std::thread job([&] { scene.apply(); });
    ASSERT_TRUE(receiver.wait_for(op_count));
    int got = 0;
    for (int i = 0; i < 200; ++i) {
        if (auto guard = scene.state->try_lock()) {
            ++got;
            (*guard)->matrix_row_offset = 0;  // a paint's read, standing in
        }
        std::this_thread::yield();
    }
    EXPECT_EQ(got, 200);
    EXPECT_FALSE(scene.copy().action_status.has_value());
    receiver.process().write_line("go");
    job.join();
    EXPECT_EQ(scene.copy().action_status, "Subscribed Receiver:1 to Sender:Out 1");
}

}  // namespace
}  // namespace bemlo_console::app
