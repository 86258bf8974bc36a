// The console's routing road against real devices: three instances of our Dante device service, each
// in a network namespace of its own behind a bridge, found by the console's own mDNS discovery and
// enriched over ARC; routing jobs started as a matrix click starts them add and then remove
// subscriptions on one of them. The device's ARC replies and its own subscription table (its summary
// line) must show each change, and the console's re-read must have seen it settle.
#include "jobs/worker_jobs.hpp"
#include "refresh.hpp"

#include "../../bemlo-console/tests/recording_sink.hpp"

#include "child_process.hpp"
#include "eventually.hpp"

#include "bemlo_lib/arc/client.hpp"
#include "bemlo_lib/controller.hpp"
#include "bemlo_lib/network.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bemlo_console {
namespace {

using namespace std::chrono_literals;
using bemlo_test::ChildProcess;
using bemlo_test::eventually;

const std::string device_program = std::string(BEMLO_BINARY_ROOT) + "/tests/e2e/bemlo-e2e-device";

struct Host {
    std::string letter;
    std::string address;
    std::string key() const { return "bemlo-" + letter + ".local"; }
    std::string name() const {
        return "Bemlo " + std::string(1, static_cast<char>(std::toupper(letter[0])));
    }
};

const std::vector<Host> hosts = {{"a", "192.0.2.1"}, {"b", "192.0.2.2"}, {"c", "192.0.2.3"}};

class ConsoleRoutingScene : public testing::Test {
protected:
    void SetUp() override {
        tag_ = std::to_string(getpid());
        ASSERT_EQ(bemlo_test::run("ip link add brc type bridge mcast_snooping 0"
                                  " && ip addr add 192.0.2.254/24 dev brc && ip link set brc up"
                                  " && ip route replace 224.0.0.0/4 dev brc"),
                  0);
        for (const auto& h : hosts) {
            const auto ns = namespace_of(h), in_ns = " && ip -n " + ns;
            ASSERT_EQ(bemlo_test::run("ip netns add " + ns + " && ip link add v" + h.letter +
                                      " type veth peer name net0 netns " + ns + " && ip link set v" +
                                      h.letter + " master brc up" + in_ns + " addr add " + h.address +
                                      "/24 dev net0" + in_ns + " link set net0 up multicast on" + in_ns +
                                      " link set lo up" + in_ns + " route add 224.0.0.0/4 dev net0"),
                      0);
            devices_[h.letter] = start_device(h);
        }
        for (const auto& h : hosts) {
            const auto ready = devices_[h.letter]->read_until("ready ", 30s);
            ASSERT_FALSE(ready.empty()) << h.name() << " did not start";
            if (h.letter == "b") {
                const auto arc = ready.substr(ready.find(" arc="));
                b_arc_port_ = static_cast<std::uint16_t>(std::stoi(arc.substr(arc.find(':') + 1)));
            }
        }
    }
    void TearDown() override {
        devices_.clear();  // each stops its device
        for (const auto& h : hosts) {
            bemlo_test::run("ip netns del " + namespace_of(h) + " 2>/dev/null");
            shm_unlink(("/bemlo-scene-" + tag_ + "-" + h.letter).c_str());
        }
        bemlo_test::run("ip link del brc 2>/dev/null");
    }

    std::string namespace_of(const Host& h) const { return "bemlo-cr-" + h.letter + "-" + tag_; }

    std::unique_ptr<ChildProcess> start_device(const Host& h) {
        std::vector<std::string> env = {
            "BEMLO_NETWORK_INTERFACE=" + h.address, "BEMLO_DANTE_INSTANCE=" + h.name(),
            "BEMLO_DANTE_HOST=bemlo-" + h.letter, "BEMLO_LOG=warn",
            "BEMLO_E2E_ARENA=/bemlo-scene-" + tag_ + "-" + h.letter,
            "BEMLO_E2E_CONTROL_SOCKET=/tmp/bemlo-scene-no-driver-" + tag_ + "-" + h.letter + ".sock"};
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", namespace_of(h), device_program},
            bemlo_test::ChildOptions().no_stdin().environment(env));
    }

    // Waits for a summary line of host `letter` that contains `text`.
    bool device_reports(const std::string& letter, const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto line = devices_[letter]->read_until("summary ", 20s);
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

    // Receive channel `rx` of B as B answers ARC.
    bemlo_lib::arc::client::RxChannel b_channel(std::uint16_t rx) {
        namespace arc = bemlo_lib::arc::client;
        const auto channels = arc::query_rx_channels(asio::ip::make_address("192.0.2.2"), b_arc_port_, 8, 2s);
        EXPECT_TRUE(channels && channels->size() >= rx);
        return channels && channels->size() >= rx ? (*channels)[rx - 1] : bemlo_lib::arc::client::RxChannel{};
    }

    std::string tag_;
    std::map<std::string, std::unique_ptr<ChildProcess>> devices_;
    std::uint16_t b_arc_port_ = 0;
};

// The crossing the matrix shows for B's receive channel `rx` and channel 1 of `transmitter`.
std::optional<logic::RoutingCrosspoint> crossing(app::SharedMutex& state, std::uint16_t rx,
                                                 const Host& transmitter) {
    auto s = state.lock();
    const auto& staged = s->staged_subscriptions;
    for (const auto& cp : logic::routing_crosspoints(s->inventory, staged, "", "", s->channel_names))
        if (cp.receiver_key == "bemlo-b.local" && cp.receiver_channel == rx &&
            cp.transmitter_key == transmitter.key() && cp.transmitter_channel == 1)
            return cp;
    return std::nullopt;
}

// Whether the console's copy of the inventory has every device's channel data read over ARC. Only ARC
// gives receive channel names, and only through the device's ARC service: its TXT records' channel
// count and its channel services' transmit names come first, and its ARC service can be found seconds
// after them.
bool enriched(app::SharedMutex& state) {
    auto s = state.lock();
    for (const auto& h : hosts) {
        const auto* d = s->device_by_key(h.key());
        if (d == nullptr || !d->device.props.contains("rx_channel_1_name") ||
            !d->device.props.contains("tx_channel_1_name"))
            return false;
    }
    return true;
}

TEST_F(ConsoleRoutingScene, JobsAddAndRemoveSubscriptionsOnARealDevice) {
    // The console's discovery on the bridge, as a user picks it from the interface list.
    const auto interfaces = bemlo_lib::network::host_network_interfaces();
    auto [discovery, status] =
        bemlo_lib::controller::start_selected_discovery("brc (192.0.2.254)", "-", interfaces);
    ASSERT_TRUE(discovery) << status;
    auto initial = app::AppState::initial(interfaces);
    initial.discovery = std::move(discovery);
    initial.discovery_enabled = true;
    auto state = app::share(std::move(initial));
    ui_message::UiDispatcher refresh_ui;
    ASSERT_TRUE(eventually([&] {
        (void)refresh::refresh_cycle(*state, refresh_ui);
        return enriched(*state);
    }, 60s)) << "the console did not find and enrich all three devices";

    auto sink = std::make_shared<test::RecordingSink>();
    ui_message::ui_dispatcher().attach(sink);

    // Two clicks at once: B's channel 1 to A, B's channel 2 to C.
    const auto to_a = crossing(*state, 1, hosts[0]);
    const auto to_c = crossing(*state, 2, hosts[2]);
    ASSERT_TRUE(to_a && to_c);
    ASSERT_TRUE(to_a->receiver_arc.address) << "the click would meet a receiver it cannot reach";
    EXPECT_FALSE(to_a->live || to_a->staged);
    jobs::start_routing(state, *to_a);
    jobs::start_routing(state, *to_c);
    ASSERT_TRUE(eventually([&] { return sink->size() == 2; }, 20s));
    const auto a_label = to_a->transmitter_channel_name;
    const auto c_label = to_c->transmitter_channel_name;
    const auto added = state->lock()->action_status;
    EXPECT_TRUE(added == "Subscribed Bemlo B:1 to Bemlo A:" + a_label ||
                added == "Subscribed Bemlo B:2 to Bemlo C:" + c_label)
        << added.value_or("(none)");
    EXPECT_EQ(b_channel(1).tx_device_name, "Bemlo A");
    EXPECT_EQ(b_channel(1).tx_channel_name, a_label);
    EXPECT_EQ(b_channel(2).tx_device_name, "Bemlo C");
    EXPECT_TRUE(device_reports("b", "rx_subs=2"));
    // What the re-read learnt is in the console's inventory and in the discovery's, before any refresh.
    {
        auto s = state->lock();
        const auto& props = s->device_by_key("bemlo-b.local")->device.props;
        EXPECT_EQ(props.at("rx_channel_1_tx_device_name"), "Bemlo A");
        const auto found = s->discovery->state().snapshot().devices.at("bemlo-b.local").device.props;
        EXPECT_EQ(found.at("rx_channel_2_tx_device_name"), "Bemlo C");
        EXPECT_TRUE(s->staged_subscriptions.empty());
    }

    // The crossing is live now; a click removes the route.
    const auto live = crossing(*state, 1, hosts[0]);
    ASSERT_TRUE(live && live->live);
    jobs::start_routing(state, *live);
    ASSERT_TRUE(eventually([&] { return sink->size() == 3; }, 20s));
    EXPECT_EQ(state->lock()->action_status, "Removed subscription from Bemlo B:1");
    EXPECT_EQ(b_channel(1).tx_device_name, std::nullopt);
    EXPECT_EQ(b_channel(2).tx_device_name, "Bemlo C");
    EXPECT_TRUE(device_reports("b", "rx_subs=1"));
    ui_message::ui_dispatcher().detach();
}

}  // namespace
}  // namespace bemlo_console
