// The preset load against real peers: the python ARC device of the library's tests
// (bemlo-lib/tests/arc/fake_device.py) on loopback addresses of the test's namespace, and discoveries
// on a silent mDNS daemon. Re-read pauses are skipped; nothing waits on the clock.
#include "app/preset_load.hpp"

#include "bemlo_lib/text.hpp"

#include "../silent_discovery.hpp"
#include "child_process.hpp"
#include "files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace bemlo_console::app {
namespace {

using namespace std::chrono_literals;
using bemlo_lib::discovery::DanteDevice;
using bemlo_lib::discovery::DanteService;
using bemlo_lib::discovery::DeviceInventory;
using bemlo_lib::discovery::DiscoveryEvent;
using bemlo_lib::network::HostNetworkInterface;
using bemlo_lib::presets::NetworkPreset;
using bemlo_lib::subscriptions::AudioSubscription;
using bemlo_lib::subscriptions::ChannelRef;
using Tag = bemlo_lib::discovery::DanteServiceKind::Tag;
using Props = std::unordered_map<std::string, std::string>;
using nlohmann::json;

// Every fake device listens on, and every routing service names, this one loopback address, so
// devices are told apart only by port.
const std::string device_address = "127.0.0.2";

// The library's python ARC device: "port N" first, then one JSON line per request it received. Its
// receive channel n reports, for odd n only, the transmit channel "Out{n}" of the device "Remote".
class FakeDevice {
public:
    // The first line is read within 5 s; for "port 40123", substr(5) gives "40123". port_ stays 0
    // when the line has any other form, and the tests check for that with ASSERT_NE before using
    // the device.
    explicit FakeDevice(std::vector<std::string> options = {}) : peer_(command(std::move(options))) {
        const auto first = peer_.read_line(5s);
        if (first.starts_with("port ")) port_ = static_cast<std::uint16_t>(std::stoi(first.substr(5)));
    }
    std::uint16_t port() const { return port_; }

    // Ends the device; (receive channel, transmit channel, transmit device) of every add it received.
    std::vector<std::tuple<int, std::string, std::string>> adds() {
        // Closing stdin ends the device, which then writes its request log; lines are read until
        // the first empty one.
        peer_.close_stdin();
        std::vector<std::tuple<int, std::string, std::string>> out;
        for (auto line = peer_.read_line(5s); !line.empty(); line = peer_.read_line(5s)) {
            const auto entry = json::parse(line);
            // Every logged entry must report ok, including those the filter below skips.
            EXPECT_TRUE(entry["ok"].get<bool>()) << line;
            // Only entries whose op equals this value are collected.
            if (entry["op"] != 0x3010) continue;
            const auto& args = entry["args"];
            out.emplace_back(args["channel"].get<int>(), args["tx_channel"].get<std::string>(),
                             args["tx_device"].get<std::string>());
        }
        peer_.stop(5s);
        return out;
    }

private:
    // The interpreter, the library's fake device script and its address, followed by the test's
    // extra options such as "--status 2".
    static std::vector<std::string> command(std::vector<std::string> options) {
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         BEMLO_SOURCE_ROOT "/bemlo-lib/tests/arc/fake_device.py", "--address",
                                         device_address};
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
    }

    bemlo_test::ChildProcess peer_;
    std::uint16_t port_ = 0;
};

// With no port the service also gets no address, which is how Shelf's first routing service is
// made unusable.
DanteService routing_service(std::optional<std::uint16_t> port) {
    DanteService service;
    service.kind = Tag::routing;
    if (port) {
        service.port = *port;
        service.addresses.push_back(asio::ip::make_address(device_address));
    }
    return service;
}

DanteDevice device(std::string name, Props props, std::vector<DanteService> services = {}) {
    DanteDevice d;
    // The key is the lowercased name plus ".local", so "Desk" becomes "desk.local", the key
    // settings_preset uses for its per-device maps.
    d.key = bemlo_lib::text::ascii_lower(name) + ".local";
    d.device.name = std::move(name);
    d.device.props = std::move(props);
    d.services = std::move(services);
    return d;
}

// ms fills updated_unix_ms; it is 5 unless a test sets it, so entries built the same way compare
// equal.
AudioSubscription subscription(ChannelRef receiver, ChannelRef transmitter, std::uint64_t ms = 5) {
    AudioSubscription s{std::move(receiver), std::move(transmitter)};
    s.updated_unix_ms = ms;
    return s;
}

PresetLoadOptions quick_options() {
    PresetLoadOptions options;
    options.routing.timeout = 3s;  // replies that come get the time a loaded machine may need
    // A no-op sleep makes every re-read pause free.
    options.routing.sleep = [](std::chrono::milliseconds) {};
    return options;
}

void write_preset(const std::string& path, const NetworkPreset& preset) {
    const auto text = bemlo_lib::presets::write_network_preset_json(preset);
    // ASSERT_TRUE in a void helper returns only from the helper, so the calling test goes on even
    // if the preset could not be written.
    ASSERT_TRUE(text);
    bemlo_test::write_file(path, *text);
}

// A preset whose settings all differ from those of `settled_state`.
NetworkPreset settings_preset(std::vector<AudioSubscription> subscriptions) {
    // Each setting is chosen to differ from settled_state ("desk" against "old", "-" against the
    // lo interface), so a load that kept the old values would fail the comparisons.
    NetworkPreset preset;
    preset.device_filter = "desk";
    preset.receiver_filter = "mic";
    preset.transmitter_filter = "out";
    preset.primary_interface = "-";
    preset.secondary_interface = "-";
    preset.subscriptions = std::move(subscriptions);
    preset.device_settings["desk.local"].device_name = "Front Desk";
    preset.tx_flows["f"] = {"f", "multicast", "2", "48 kHz", "24"};
    preset.aes67_flows["a"] = {true, "a", "239.1.1.1", "5004", "2", "48 kHz", "L24", "32"};
    preset.channel_names["desk.local"].rx[1] = "Lead";
    preset.node_positions["desk.local"] = {10, 20};
    return preset;
}

// A state with its own settings, a staged entry and one device, in no data source's mode.
AppState settled_state() {
    // The table tests call this again as the reference for fields the load must keep, so it has to
    // give the same state on every call.
    AppState state = AppState::initial({});
    state.staged_subscriptions = {subscription({"Old", 1}, {"Older", 1})};
    state.device_filter = "old";
    state.receiver_filter = "old rx";
    state.primary_interface = "lo (127.0.0.1)";
    state.device_settings["old.local"].device_name = "Old";
    state.channel_names["old.local"].tx[2] = "Old";
    state.node_positions["old.local"] = {1, 2};
    state.inventory = DeviceInventory::from_devices({device("Old", {})});
    // export_status and matrix_row_offset are not preset settings; the table test checks that the
    // load leaves them as set here.
    state.export_status = "exported";
    state.matrix_row_offset = 3;
    return state;
}

TEST(PresetLoad, RecreatesResolvableSubscriptionsOverArcAndStagesTheRest) {
    FakeDevice desk;
    FakeDevice wall({"--status", "2"});  // rejects every add
    ASSERT_NE(desk.port(), 0);
    ASSERT_NE(wall.port(), 0);
    AppState initial = settled_state();
    // Remote has no routing service and only transmits; Shelf's second routing service points at
    // Desk's port, yet its subscription is still staged because the first one has no address.
    initial.inventory = DeviceInventory::from_devices({
        device("Desk", {{"rx_channels", "4"}, {"tx_channels", "2"}}, {routing_service(desk.port())}),
        device("Wall", {{"rx_channels", "2"}}, {routing_service(wall.port())}),
        device("Shelf", {{"rx_channels", "2"}},
               {routing_service(std::nullopt), routing_service(desk.port())}),
        device("Remote", {{"tx_channels", "4"}, {"tx_channel_1_name", "Out1"}}),
    });
    // The first entry spells its names as "DESK" and "remote", unlike the inventory, and still
    // resolves. The fake device reports only odd receive channels, so Desk 1 is confirmed and Desk
    // 2 is not.
    const std::vector<AudioSubscription> saved = {
        subscription({"DESK", 1}, {"remote", 1}),  // confirmed by the re-read: applied
        subscription({"Desk", 2}, {"Remote", 2}),  // accepted, never confirmed: failed
        subscription({"Wall", 1}, {"Remote", 1}),  // rejected: failed
        subscription({"Shelf", 1}, {"Remote", 1}),  // first Routing service without address: staged
        subscription({"Ghost", 1}, {"Remote", 1}),  // unknown receiver: staged
        subscription({"Desk", 3}, {"Desk", 1}),     // the receiver itself: staged
        subscription({"Ghost", 1}, {"Remote", 2}),  // the same channel again: replaces the entry
    };
    bemlo_test::ScratchDir dir("preset-load");
    const auto path = dir / "preset.json";
    write_preset(path, settings_preset(saved));
    const auto state = share(std::move(initial));

    load_preset_from_path(state, path, quick_options());

    const auto guard = state->lock();
    const AppState& record = *guard;
    // Seven saved entries: applied 1 (Desk 1), failed 2 (Desk 2, Wall 1), staged 4 (Shelf 1, Ghost
    // 1, Desk 3, Ghost 1 again).
    EXPECT_EQ(record.action_status,
              "Loaded preset from " + path + "; applied 1, staged 4, failed 2 subscriptions");
    // The staged list keeps both failed entries as well as the staged ones. saved[4] is missing
    // because saved[6] names the same Ghost receive channel and replaces it, so four staged
    // entries leave three.
    EXPECT_EQ(record.staged_subscriptions,
              (std::vector<AudioSubscription>{saved[1], saved[2], saved[3], saved[5], saved[6]}));
    // Names as the inventory spells them, the channel label before the device name.
    using Add = std::tuple<int, std::string, std::string>;
    // Only Remote's transmit channel 1 has a name in the props, so channel 2 is sent as "TX 2".
    // Desk 3 never reaches the device.
    EXPECT_EQ(desk.adds(), (std::vector<Add>{{1, "Out1", "Remote"}, {2, "TX 2", "Remote"}}));
    // Wall still receives its add even though it rejects it.
    EXPECT_EQ(wall.adds(), (std::vector<Add>{{1, "Out1", "Remote"}}));
}

// The window must not wait on a device: while the add waits for its reply, the state lock is free.
TEST(PresetLoad, ArcAddWaitsWithoutHoldingTheLock) {
    asio::io_context io;
    // A bare UDP socket plays the device, so the test decides when, and with what, the reply goes
    // out.
    asio::ip::udp::socket device_socket(io, {asio::ip::make_address(device_address), 0});
    AppState initial = AppState::initial({});
    initial.inventory = DeviceInventory::from_devices({
        device("Desk", {{"rx_channels", "2"}}, {routing_service(device_socket.local_endpoint().port())}),
        device("Remote", {{"tx_channels", "2"}}),
    });
    bemlo_test::ScratchDir dir("preset-load");
    write_preset(dir / "p.json", settings_preset({subscription({"Desk", 1}, {"Remote", 2})}));
    const auto state = share(std::move(initial));
    // jthread joins when it goes out of scope, so an ASSERT that returns early does not leave the
    // job running.
    std::jthread job([&] { load_preset_from_path(state, dir / "p.json", quick_options()); });

    pollfd ready{device_socket.native_handle(), POLLIN, 0};
    // Waits up to 10 s; poll returns 1 when the single socket has a datagram.
    ASSERT_EQ(::poll(&ready, 1, 10'000), 1) << "no add request came";
    std::array<std::uint8_t, 2048> request{};
    asio::ip::udp::endpoint sender;
    const auto size = device_socket.receive_from(asio::buffer(request), sender);
    // The reply copies request bytes 4 to 7, so at least 8 are needed.
    ASSERT_GE(size, 8u);
    // try_lock succeeds only if the job is not holding the lock while it waits for the reply.
    EXPECT_TRUE(state->try_lock()) << "the lock is held across the exchange";
    // Same sequence and opcode, status 2: the device refuses the route.
    const std::array<std::uint8_t, 10> reply = {
        0x27, 0xff, 0, 10, request[4], request[5], request[6], request[7], 0, 2};
    device_socket.send_to(asio::buffer(reply), sender);
    // Joined before the status is read, so the job's final write has taken place.
    job.join();
    // A refused add counts as failed, not staged. With a total of one, the word is singular: "1
    // subscription".
    EXPECT_EQ(state->lock()->action_status,
              "Loaded preset from " + dir / "p.json" + "; applied 0, staged 0, failed 1 subscription");
}

// Every row also checks the settings are taken over whole and what the load must leave alone.
TEST(PresetLoad, SummaryAndStagedListTable) {
    // Both entries use receive channel Ghost 1, and settled_state's inventory holds only Old, so
    // neither can be resolved.
    const auto ghost = subscription({"Ghost", 1}, {"Remote", 1}, 7);
    const auto ghost_again = subscription({"Ghost", 1}, {"Remote", 2}, 8);
    struct Case {
        const char* name;
        std::vector<AudioSubscription> subscriptions;
        std::string want_summary;
        std::vector<AudioSubscription> want_staged;
    };
    // The noun is singular only when the total is one. The duplicate case counts both entries as
    // staged but keeps only the later one, ghost_again.
    const Case cases[] = {
        {"None", {}, "applied 0, staged 0, failed 0 subscriptions", {}},
        {"OneUnknownIsSingular", {ghost}, "applied 0, staged 1, failed 0 subscription", {ghost}},
        {"SameChannelTwiceCountedTwiceKeptOnce",
         {ghost, ghost_again},
         "applied 0, staged 2, failed 0 subscriptions",
         {ghost_again}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bemlo_test::ScratchDir dir("preset-load");
        const auto preset = settings_preset(c.subscriptions);
        write_preset(dir / "p.json", preset);
        // Each case starts from a fresh scratch directory and a fresh settled_state.
        const auto state = share(settled_state());

        load_preset_from_path(state, dir / "p.json", quick_options());

        const auto guard = state->lock();
    const AppState& record = *guard;
        EXPECT_EQ(record.action_status, "Loaded preset from " + dir / "p.json" + "; " + c.want_summary);
        EXPECT_EQ(record.staged_subscriptions, c.want_staged);
        // The preset's settings replace the state's as a whole, map fields included.
        EXPECT_EQ(record.device_filter, preset.device_filter);
        EXPECT_EQ(record.receiver_filter, preset.receiver_filter);
        EXPECT_EQ(record.transmitter_filter, preset.transmitter_filter);
        // The preset's "-" is taken as given even though the state had lo selected.
        EXPECT_EQ(record.primary_interface, "-");
        EXPECT_EQ(record.device_settings, preset.device_settings);
        EXPECT_EQ(record.tx_flows, preset.tx_flows);
        EXPECT_EQ(record.aes67_flows, preset.aes67_flows);
        EXPECT_EQ(record.channel_names, preset.channel_names);
        EXPECT_EQ(record.node_positions, preset.node_positions);
        EXPECT_EQ(record.inventory, settled_state().inventory) << "no discovery runs: nothing restarts";
        // Not part of the preset, so these keep settled_state's "exported" and offset 3.
        EXPECT_EQ(record.export_status, "exported");
        EXPECT_EQ(record.matrix_row_offset, 3u);
    }
}

TEST(PresetLoad, UnreadableFileChangesOnlyTheStatusLine) {
    bemlo_test::ScratchDir dir("preset-load");
    // A valid preset text, reused by the trailing-text and oversized cases so that only the tail
    // or the size is wrong.
    const auto valid = *bemlo_lib::presets::write_network_preset_json(settings_preset({}));
    // The expected parse messages come from the library's reader, so the test follows its wording
    // rather than copying it.
    const auto reader_message = [](const std::string& text) {
        return bemlo_lib::presets::read_network_preset_json(text).error().to_string();
    };
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no file
        std::string want;
        std::uintmax_t grow_to_bytes = 0;  // the file extended with zero bytes (a sparse tail)
    };
    // The oversized file is valid JSON grown to one byte past max_preset_file_bytes, so only the
    // size check can reject it.
    const Case cases[] = {
        {"Missing", std::nullopt, "Load preset failed: No such file or directory (os error 2)"},
        {"NotUtf8",
         "{\"device_filter\": \"\xff\"}",
         "Load preset failed: stream did not contain valid UTF-8"},
        {"Malformed", "{", "Load preset failed: " + reader_message("{")},
        {"TrailingText", valid + " x", "Load preset failed: " + reader_message(valid + " x")},
        {"Oversized",
         valid,
         "Load preset failed: file larger than 67108864 bytes",
         max_preset_file_bytes + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "p.json";
        // Removed first so the Missing case does not find a file left by an earlier case.
        std::filesystem::remove(path);
        if (c.content) bemlo_test::write_file(path, *c.content);
        // resize_file extends the file with zero bytes.
        if (c.grow_to_bytes != 0) std::filesystem::resize_file(path, c.grow_to_bytes);
        const auto state = share(settled_state());

        load_preset_from_path(state, path, quick_options());

        const auto guard = state->lock();
        const AppState& record = *guard;
        EXPECT_EQ(record.action_status, c.want);
        // A new settled_state is the reference: after a failed load, every field compared here
        // must be as it was before.
        auto want = settled_state();
        EXPECT_EQ(record.staged_subscriptions, want.staged_subscriptions);
        EXPECT_EQ(record.device_filter, want.device_filter);
        EXPECT_EQ(record.receiver_filter, want.receiver_filter);
        EXPECT_EQ(record.primary_interface, want.primary_interface);
        EXPECT_EQ(record.device_settings, want.device_settings);
        EXPECT_EQ(record.channel_names, want.channel_names);
        EXPECT_EQ(record.node_positions, want.node_positions);
        EXPECT_EQ(record.inventory, want.inventory);
    }
}

TEST(PresetLoad, DiscoveryRestartsOnlyWhenTheInterfacesChange) {
    const std::string lo = "lo (127.0.0.1)";
    struct Case {
        const char* name;
        bool discovery_mode;
        std::string primary;
        std::string secondary;
        bool want_restart;
        std::optional<std::string> want_source_status;  // after a restart
    };
    // Same interfaces, so nothing restarts. Changing only the secondary is enough to restart. eth9
    // is not among the host's interfaces, so the restarted discovery reports it Missing and stays
    // inactive. Without discovery mode, changed interfaces restart nothing.
    const Case cases[] = {
        {"SameInterfaces", true, lo, "-", false, std::nullopt},
        {"OtherSecondaryOnly", true, lo, lo, true, "Discovery active: Up lo (127.0.0.1), Up lo (127.0.0.1)"},
        {"NoUsableInterface",
         true,
         "eth9 (10.0.0.1)",
         "-",
         true,
         "Discovery inactive: Missing eth9 (10.0.0.1)"},
        {"NotInDiscoveryMode", false, "eth9 (10.0.0.1)", lo, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The host list offers only lo, so eth9 can never be found.
        AppState initial =
            AppState::initial({HostNetworkInterface{"lo", asio::ip::make_address("127.0.0.1")}});
        ASSERT_EQ(initial.primary_interface, lo);
        initial.discovery_enabled = c.discovery_mode;
        if (c.discovery_mode) {
            // The running discovery holds one device, so a restart shows up as its snapshot
            // emptying.
            initial.discovery = test::silent_discovery_holding(
                DeviceInventory::from_devices({device("Desk", {})}),
                {DiscoveryEvent{"_t", "found desk", std::nullopt, {}, {}}});
        }
        initial.source_status = "before";
        initial.inventory = DeviceInventory::from_devices({device("Desk", {})});
        initial.inventory_changed();
        initial.events = {DiscoveryEvent{"_t", "found desk", std::nullopt, {}, {}}};
        bemlo_test::ScratchDir dir("preset-load");
        auto preset = settings_preset({});
        preset.primary_interface = c.primary;
        preset.secondary_interface = c.secondary;
        write_preset(dir / "p.json", preset);
        const auto state = share(std::move(initial));
        auto options = quick_options();
        // Silent discovery options, so a discovery started by the load finds no devices.
        options.discovery = test::silent_discovery_options();

        load_preset_from_path(state, dir / "p.json", options);

        auto guard = state->lock();
        EXPECT_EQ(guard->primary_interface, c.primary);
        EXPECT_EQ(guard->secondary_interface, c.secondary);
        // A restart empties the inventory and the event list; otherwise Desk and its event stay.
        EXPECT_EQ(guard->inventory.devices.empty(), c.want_restart);
        // The matrix reads the index: it must describe the inventory the restart emptied.
        EXPECT_EQ(guard->checked_routing_index()->devices().size(), guard->inventory.devices.size());
        EXPECT_EQ(guard->events.empty(), c.want_restart);
        EXPECT_EQ(guard->source_status, c.want_source_status.value_or("before"));
        if (!c.discovery_mode) {
            EXPECT_FALSE(guard->discovery);
        } else if (!c.want_restart) {
            ASSERT_TRUE(guard->discovery);
            EXPECT_EQ(guard->discovery->state().snapshot().devices.size(), 1u)
                << "the same discovery runs on";
        } else {
            // After a restart, a discovery object exists only when the status reads active;
            // "Discovery inactive" leaves none.
            const bool started = c.want_source_status->starts_with("Discovery active");
            ASSERT_EQ(guard->discovery.has_value(), started);
            if (started) {
                EXPECT_TRUE(guard->discovery->state().snapshot().devices.empty());
            }
        }
    }
}

// The product's entry point reads the fixed name from the working directory and names it so.
TEST(PresetLoad, ReadsTheFixedFileNameInTheWorkingDirectory) {
    bemlo_test::ScratchDir dir("preset-load");
    write_preset(dir / "bemlo-network-preset.json", settings_preset({}));
    const auto previous = std::filesystem::current_path();
    // The working directory is process-wide; it is put back right after the load, before any
    // check.
    std::filesystem::current_path(dir.path());
    const auto state = share(settled_state());

    load_preset_on_shared(state);

    std::filesystem::current_path(previous);
    // The status shows the bare file name, just as it was read relative to the working directory.
    EXPECT_EQ(state->lock()->action_status,
              "Loaded preset from bemlo-network-preset.json; applied 0, staged 0, failed 0 subscriptions");
}

}  // namespace
}  // namespace bemlo_console::app
