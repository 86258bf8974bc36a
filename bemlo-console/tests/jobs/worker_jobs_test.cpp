// Jobs on their own threads: the files they write in a scratch working directory, byte for byte; the
// renames against the python ARC fake device; the restart datagrams on a local socket; and what a
// poisoned or busy lock, or an exception, leaves behind: always the repaint message, never a crash.
#include "jobs/worker_jobs.hpp"

#include "../recording_sink.hpp"
#include "../poison.hpp"
#include "refresh.hpp"
#include "worker.hpp"

#include "child_process.hpp"
#include "files.hpp"

#include "bemlo_lib/preset_operations.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace bemlo_console::jobs {
namespace {

using namespace std::chrono_literals;
using app::AppState;
using bemlo_lib::discovery::DanteDevice;
using bemlo_lib::discovery::DanteService;
using bemlo_lib::discovery::DeviceInventory;
using bemlo_lib::discovery::DiscoveryEvent;
using bemlo_lib::discovery::DiscoveryEventKind;
using bemlo_lib::discovery::SystemTime;
using bemlo_lib::discovery::DanteServiceKind;
using bemlo_test::read_file;
using bemlo_test::ScratchDir;
using test::RecordingSink;
using ui_message::UiMessage;

// A fixed clock for every file job, so the timestamped file names end in this millisecond value.
constexpr SystemTime job_time{1'700'000'000, 123'000'000};  // 1700000000123 ms

// The fullname is derived from the type. An empty address text leaves addresses empty, which
// state_with_arc uses for a Routing service without an address.
DanteService service(DanteServiceKind kind, std::string type, std::string address, std::uint16_t port) {
    DanteService s;
    s.kind = kind;
    s.service_type = std::move(type);
    s.fullname = "x." + s.service_type;
    s.port = port;
    if (!address.empty()) s.addresses = {asio::ip::make_address(address)};
    return s;
}

// An empty address leaves the device with no address of its own; Beta is built that way and shows
// "-" in the device list's addresses cell.
DanteDevice device(std::string key, std::string name, std::string address) {
    DanteDevice d;
    d.key = std::move(key);
    d.device.name = std::move(name);
    if (!address.empty()) d.device.addresses = {asio::ip::make_address(address)};
    return d;
}

// Two devices, one staged route and three events; the state a user would save and export.
AppState sample_state() {
    AppState s;
    auto alpha = device("alpha.local", "Alpha", "192.0.2.10");
    alpha.device.model = "AX-1";
    alpha.device.link_speeds = {"1 Gbps", "100 Mbps"};
    alpha.services = {service(DanteServiceKind::Tag::routing, "_netaudio-arc._udp.local.", "192.0.2.10",
                              4440)};
    // Beta's name carries a comma and double quotes, so the CSV export must quote the field and
    // double the quotes: "Beta, ""B""".
    auto beta = device("beta.local", "Beta, \"B\"", "");
    s.inventory = DeviceInventory::from_devices({alpha, beta});
    // The surrounding spaces are kept in the preset ("  Stage Left ") but trimmed in the device
    // list ("Stage Left").
    s.device_settings["alpha.local"].device_name = "  Stage Left ";
    s.staged_subscriptions = {{{"Beta, \"B\"", 2}, {"Alpha", 1}, {}, {}, 5}};
    s.device_filter = "";
    s.receiver_filter = "rx";
    s.transmitter_filter = "tx";
    s.primary_interface = "m0 (192.0.2.1)";
    s.node_positions["alpha.local"] = {10, 20};
    const std::string arc = "_netaudio-arc._udp.local.", cmc = "_netaudio-cmc._udp.local.";
    // The second event has no device name, so it shows as "-" in the event log and as null in the
    // snapshot. The timestamps of 1, 2 and 3 seconds drive the level and clear-time cases.
    s.events = {
        DiscoveryEvent{arc, "Resolved Alpha", "Alpha", {1, 0}, DiscoveryEventKind::resolved},
        DiscoveryEvent{arc, "Late reply", std::nullopt, {2, 0}, DiscoveryEventKind::warning},
        DiscoveryEvent{cmc, "Removed Beta", "Beta", {3, 0}, DiscoveryEventKind::removed},
    };
    return s;
}

// Runs the jobs in a scratch folder made the working directory, as the console runs them.
class FileJobsTest : public testing::Test {
protected:
    // UTC is forced so event-log timestamps render with +00:00. The working directory moves to the
    // scratch folder because the jobs write relative file names there.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        options_.now = [] { return job_time; };
    }
    // The working directory is process-wide, so it is put back for the tests that follow.
    void TearDown() override { std::filesystem::current_path(previous_); }

    // Names are sorted because directory_iterator gives no order, and the tests compare against
    // exact vectors, for example to show that a failed save leaves no extra file.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
            names.push_back(entry.path().filename());
        std::ranges::sort(names);
        return names;
    }
    // Locks, copies one field out through the pointer-to-member, and releases the guard at the end
    // of the return, so checks never hold the lock.
    template <class Field>
    auto read(Field AppState::*field) {
        return (*state_->lock()).*field;
    }

    ScratchDir dir_{"jobs"};
    std::filesystem::path previous_;
    FileJobOptions options_;
    // gtest builds a fresh fixture for each test, so each test gets its own shared state from
    // sample_state.
    app::SharedAppState state_ = app::share(sample_state());
};

TEST_F(FileJobsTest, SavePresetWritesTheStateAndReplacesTheFile) {
    save_preset(*state_, options_);
    // ASSERT, because the file reads below depend on the save having succeeded.
    ASSERT_EQ(read(&AppState::action_status), "Saved preset to bemlo-network-preset.json");
    const auto text = read_file(dir_ / "bemlo-network-preset.json");
    const auto preset = bemlo_lib::presets::read_network_preset_json(text);
    ASSERT_TRUE(preset) << text;
    EXPECT_EQ(preset->receiver_filter, "rx");
    EXPECT_EQ(preset->transmitter_filter, "tx");
    EXPECT_EQ(preset->primary_interface, "m0 (192.0.2.1)");
    // secondary_interface is never set in sample_state, yet it reads back as "-".
    EXPECT_EQ(preset->secondary_interface, "-");
    EXPECT_EQ(preset->device_settings.at("alpha.local").device_name, "  Stage Left ");
    EXPECT_EQ(preset->node_positions.at("alpha.local"), (bemlo_lib::presets::NodePosition{10, 20}));
    EXPECT_EQ(preset->subscriptions, sample_state().staged_subscriptions);
    // Serialising the parsed preset again yields the exact file text, so the saved bytes are the
    // writer's own output.
    EXPECT_EQ(text, *bemlo_lib::presets::write_network_preset_json(*preset));

    // A second save replaces the file whole; one that cannot serialise leaves it as it was.
    state_->lock()->receiver_filter = "second";
    save_preset(*state_, options_);
    EXPECT_EQ(read(&AppState::action_status), "Saved preset to bemlo-network-preset.json");
    const auto second = read_file(dir_ / "bemlo-network-preset.json");
    EXPECT_NE(second.find("\"receiver_filter\": \"second\""), std::string::npos);
    // "\xff" alone is not valid UTF-8, so serialisation fails and the file keeps the second save's
    // bytes.
    state_->lock()->receiver_filter = "\xff";
    save_preset(*state_, options_);
    EXPECT_EQ(read(&AppState::action_status),
              "Save preset failed: a text of the preset is not valid UTF-8");
    EXPECT_EQ(read_file(dir_ / "bemlo-network-preset.json"), second);
    // Only the preset file remains: neither the replacement nor the failed save leaves other files
    // in the folder.
    EXPECT_EQ(files(), std::vector<std::string>{"bemlo-network-preset.json"});
}

TEST_F(FileJobsTest, SavePresetWithATokenIsOwnerOnly) {
    // With an access token in the settings, the saved file's permission bits must be 0600.
    state_->lock()->device_settings["alpha.local"].access_token = "secret";
    save_preset(*state_, options_);
    struct stat info {};
    ASSERT_EQ(::stat((dir_ / "bemlo-network-preset.json").c_str(), &info), 0);
    // Masking with 0777 drops the file-type bits of st_mode, so only the permission bits are
    // compared.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(FileJobsTest, DeviceListHoldsTheFilteredDevicesCellForCell) {
    export_devices(*state_, options_);
    // The status counts the exported devices: both, since device_filter is empty.
    EXPECT_EQ(read(&AppState::export_status), "Exported 2 devices to bemlo-device-list.csv");
    const std::string header =
        "device,staged_device_name,model,product_version,dante_version,lock_state,audio_mode,sample_rate,"
        "encoding,clocking,latency,channels,addresses,link_speeds,services\n";
    const std::string alpha =
        "Alpha,Stage Left,AX-1,-,-,-,Dante,-,-,-,-,-,192.0.2.10,\"1 Gbps, 100 Mbps\",Routing\n";
    // Missing values are written as "-" and audio_mode reads Dante for both devices. Alpha's link
    // speeds are joined with ", " and therefore quoted.
    const std::string beta = "\"Beta, \"\"B\"\"\",-,-,-,-,-,Dante,-,-,-,-,-,-,-,-\n";
    EXPECT_EQ(read_file(dir_ / "bemlo-device-list.csv"), header + alpha + beta);

    // The filter text is contained in Alpha's address 192.0.2.10. Beta has no address and a name
    // without it, so only Alpha's row follows the header.
    state_->lock()->device_filter = "192.0.2.1";
    export_devices(*state_, options_);
    EXPECT_EQ(read(&AppState::export_status), "Exported 1 devices to bemlo-device-list.csv");
    EXPECT_EQ(read_file(dir_ / "bemlo-device-list.csv"), header + alpha);
}

// The snapshot holds the devices the filter admits but every event, counted in the status.
TEST_F(FileJobsTest, SnapshotFiltersDevicesButNotEvents) {
    {
        auto s = state_->lock();
        // The upper-case filter still admits Alpha alone. The clear time and level filter are set
        // to show that the snapshot ignores them: all three events are exported.
        s->device_filter = "ALPHA";
        s->events_cleared_at = SystemTime{3, 0};
        s->event_level_filter = 2;
    }
    export_snapshot(*state_, options_);
    const std::string name = "bemlo-discovery-snapshot-1700000000123.json";
    EXPECT_EQ(read(&AppState::export_status), "Exported 1 devices and 3 events to " + name);
    const auto text = read_file(dir_ / name);
    // The snapshot text ends without a trailing newline.
    EXPECT_NE(text.back(), '\n');
    const auto json = nlohmann::json::parse(text);
    EXPECT_EQ(json["exported_unix_ms"], 1700000000123u);
    ASSERT_EQ(json["devices"].size(), 1u);
    EXPECT_EQ(json["devices"][0]["key"], "alpha.local");
    EXPECT_EQ(json["events"].size(), 3u);
    // The event with no device name is exported as JSON null.
    EXPECT_EQ(json["events"][1]["device_name"], nullptr);
}

TEST_F(FileJobsTest, EventLogHoldsTheVisibleEventsOnly) {
    const std::string header = "timestamp,timestamp_unix_ms,severity,service_type,device,event\n";
    const std::string name = "bemlo-event-log-1700000000123.csv";
    struct Case {
        const char* name;
        std::uint8_t level;
        std::optional<SystemTime> cleared_at;
        std::string rows;
        const char* status;
    };
    // Level 2 keeps only the warning. A clear time of 2 s keeps the events at 2 s and 3 s, so an
    // event stamped exactly at the clear time stays. Seconds become milliseconds in the second
    // column: 1 s is 1000.
    const Case cases[] = {
        {"All", 0, std::nullopt,
         "1970-01-01T00:00:01+00:00,1000,Info,_netaudio-arc._udp.local.,Alpha,Resolved Alpha\n"
         "1970-01-01T00:00:02+00:00,2000,Warning,_netaudio-arc._udp.local.,-,Late reply\n"
         "1970-01-01T00:00:03+00:00,3000,Info,_netaudio-cmc._udp.local.,Beta,Removed Beta\n",
         "Saved 3 events to "},
        {"WarningsOnly", 2, std::nullopt,
         "1970-01-01T00:00:02+00:00,2000,Warning,_netaudio-arc._udp.local.,-,Late reply\n",
         "Saved 1 events to "},
        {"AfterClear", 0, SystemTime{2, 0},
         "1970-01-01T00:00:02+00:00,2000,Warning,_netaudio-arc._udp.local.,-,Late reply\n"
         "1970-01-01T00:00:03+00:00,3000,Info,_netaudio-cmc._udp.local.,Beta,Removed Beta\n",
         "Saved 2 events to "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Scoped so the lock is released before the job takes it.
            auto s = state_->lock();
            s->event_level_filter = c.level;
            s->events_cleared_at = c.cleared_at;
        }
        save_event_log(*state_, options_);
        // Each case reuses the same file name, because the clock is fixed, so each save overwrites
        // the last.
        EXPECT_EQ(read(&AppState::event_log_status), c.status + name);
        EXPECT_EQ(read_file(dir_ / name), header + c.rows);
    }
}

TEST_F(FileJobsTest, FailuresBecomeTheStatusLine) {
    // A folder that does not exist: the write fails and says why.
    FileJobOptions missing = options_;
    // directory overrides the working directory; a missing folder makes both writes fail with the
    // OS error text.
    missing.directory = dir_ / "gone";
    export_devices(*state_, missing);
    EXPECT_EQ(read(&AppState::export_status), "Export failed: No such file or directory (os error 2)");
    save_event_log(*state_, missing);
    EXPECT_EQ(read(&AppState::event_log_status), "Save failed: No such file or directory (os error 2)");
    // A device name that JSON cannot carry.
    state_->lock()->inventory.devices.at("beta.local").device.name = "\xfe";
    export_snapshot(*state_, options_);
    EXPECT_TRUE(read(&AppState::export_status)->starts_with("Export JSON failed: "));
    // An exception inside the job is caught under the lock, which stays usable.
    FileJobOptions throwing = options_;
    throwing.now = []() -> SystemTime { throw std::runtime_error("clock unavailable"); };
    save_preset(*state_, throwing);
    // The exception is caught while the guard is held, yet the lock is not left poisoned, so later
    // reads still work.
    EXPECT_FALSE(state_->is_poisoned());
    EXPECT_EQ(read(&AppState::action_status), "Save preset failed: clock unavailable");
    // No job in this test produced a file: the missing folder, the bad JSON and the throwing clock
    // each stop it before writing.
    EXPECT_TRUE(files().empty());
}

// Every job started from a message ends with its repaint message, even on a poisoned lock, and
// writes nothing then.
TEST_F(FileJobsTest, PoisonedLockStillPostsTheMessage) {
    auto sink = std::make_shared<RecordingSink>();
    // The process-wide dispatcher is used because the start_* functions take none; it is detached
    // below, before the messages are checked.
    ui_message::ui_dispatcher().attach(sink);
    test::poison(*state_);
    start_save_preset(state_);
    start_export_devices(state_);
    start_export_snapshot(state_);
    start_save_event_log(state_);
    start_rename_device(state_, "alpha.local", "New");
    start_rename_channel(state_, true, 1, "alpha.local", "New");
    start_restart_device(state_, "alpha.local");
    logic::RoutingCrosspoint cp;
    cp.receiver_key = "alpha.local";
    cp.transmitter_key = "alpha.local";
    // A crosspoint with the same device on both sides is enough here: with the lock poisoned, each
    // job only posts.
    start_routing(state_, cp);
    // Eight jobs were started, so eight messages are awaited.
    sink->wait_for(8);
    EXPECT_EQ(state_.use_count(), 1) << "each job let its handle go before it posted";
    ui_message::ui_dispatcher().detach();
    // Every message is the plain Refresh, whatever job posted it.
    for (const auto& message : sink->messages()) EXPECT_EQ(message, UiMessage{ui_message::Refresh{}});
    EXPECT_TRUE(files().empty());
}

// A job waits for a busy lock; the background refresh meanwhile skips its copy but still repaints.
TEST_F(FileJobsTest, BusyLockDelaysTheJobAndTheRefreshStillRepaints) {
    auto sink = std::make_shared<RecordingSink>();
    ui_message::UiDispatcher ui;
    ui.attach(sink);
    {
        // Holding the guard makes the spawned save wait and the refresh cycle find the lock taken.
        auto held = state_->lock();
        worker::spawn_blocking(state_, [this](app::SharedAppState s) { save_preset(*s, options_); }, ui);
        // refresh_cycle reports busy yet still posts one Refresh, which is the sink's single
        // message.
        EXPECT_EQ(refresh::refresh_cycle(*state_, ui), refresh::CycleOutcome::busy);
        EXPECT_EQ(sink->size(), 1u);
        // No file yet: the job is blocked on the held lock.
        EXPECT_TRUE(files().empty());
    }
    // Leaving the scope frees the lock; the job then saves and posts the second Refresh.
    sink->wait_for(2);
    EXPECT_EQ(files(), std::vector<std::string>{"bemlo-network-preset.json"});
    EXPECT_EQ(sink->messages(), (std::vector<UiMessage>{ui_message::Refresh{}, ui_message::Refresh{}}));
}

// The python fake ARC device; its log shows what each rename sent.
class FakeDevice {
public:
    explicit FakeDevice(std::vector<std::string> extra) {
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         BEMLO_SOURCE_ROOT "/bemlo-lib/tests/arc/fake_device.py", "--address",
                                         "127.0.0.1"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        peer_ = std::make_unique<bemlo_test::ChildProcess>(argv);
        const auto line = peer_->read_line(10s);
        if (line.starts_with("port ")) port = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
    }
    // The requests logged so far, as JSON.
    std::vector<nlohmann::json> requests() {
        std::vector<nlohmann::json> out;
        // Reads until a 200 ms wait brings no line, consuming what it reads, so each call sees
        // only the requests logged since the previous call.
        for (auto line = peer_->read_line(200ms); !line.empty(); line = peer_->read_line(200ms))
            out.push_back(nlohmann::json::parse(line));
        return out;
    }
    std::uint16_t port = 0;

private:
    std::unique_ptr<bemlo_test::ChildProcess> peer_;
};

// When with_address is false the Routing service gets no address, so the rename jobs find no
// endpoint.
app::SharedAppState state_with_arc(std::uint16_t port, bool with_address = true) {
    AppState s;
    auto d = device("desk.local", "Desk", "127.0.0.1");
    d.services = {service(DanteServiceKind::Tag::routing, "_netaudio-arc._udp.local.",
                          with_address ? "127.0.0.1" : "", port)};
    s.inventory = DeviceInventory::from_devices({d});
    return app::share(std::move(s));
}

TEST(DeviceJobs, RenamesSendTheTrimmedNameOrAReset) {
    struct Case {
        const char* name;
        bool channel, receive;
        std::uint16_t number;
        const char* new_name;
        int op;
        nlohmann::json sent_name;
        const char* status;
    };
    // Names are trimmed before sending. A name that is empty or all spaces goes out as null, and
    // the status calls it a reset. Each kind of rename sends its own opcode value.
    const Case cases[] = {
        {"Device", false, false, 0, "  Desk Two ", 0x1001, "Desk Two", "Device rename to \"Desk Two\" sent"},
        {"DeviceReset", false, false, 0, "   ", 0x1001, nullptr, "Device name reset sent"},
        {"RxChannel", true, true, 3, " Mic 1", 0x3001, "Mic 1", "RX 3 rename to \"Mic 1\" sent"},
        {"TxChannelReset", true, false, 2, "", 0x2013, nullptr, "TX 2 name reset sent"},
    };
    // One fake serves all cases; requests() drains its log per case, so each case sees exactly one
    // request.
    FakeDevice fake({});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = state_with_arc(fake.port);
        if (c.channel) {
            rename_channel(*state, c.receive, c.number, "desk.local", c.new_name);
        } else {
            rename_device(*state, "desk.local", c.new_name);
        }
        EXPECT_EQ(state->lock()->action_status, c.status);
        const auto requests = fake.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0]["op"], c.op);
        // ok is the fake's own flag in its log for each request, printed with the dump when false.
        EXPECT_TRUE(requests[0]["ok"].get<bool>()) << requests[0].dump();
        EXPECT_EQ(requests[0]["args"]["name"], c.sent_name);
        if (c.channel) {
            // Channel renames also carry the channel number.
            EXPECT_EQ(requests[0]["args"]["channel"], c.number);
        }
    }
}

TEST(DeviceJobs, RenameFailuresNameTheCause) {
    // The fake answers every request with status 34, which the jobs report as Rejected(34).
    FakeDevice rejecting({"--status", "34"});
    auto state = state_with_arc(rejecting.port);
    rename_device(*state, "desk.local", "Desk");
    EXPECT_EQ(state->lock()->action_status, "Device rename failed: Rejected(34)");
    rename_channel(*state, false, 4, "desk.local", "Out");
    EXPECT_EQ(state->lock()->action_status, "TX 4 rename failed: Rejected(34)");
    // The first Routing service has no address: nothing is sent.
    auto no_address = state_with_arc(rejecting.port, false);
    rename_device(*no_address, "desk.local", "Desk");
    EXPECT_EQ(no_address->lock()->action_status, "ARC endpoint unavailable for device rename");
    rename_channel(*no_address, true, 1, "desk.local", "In");
    EXPECT_EQ(no_address->lock()->action_status, "ARC endpoint unavailable for channel rename");
    // Only the two requests to the rejecting device's endpoint were sent; the address-less cases
    // sent nothing.
    EXPECT_EQ(rejecting.requests().size(), 2u);
}

// The restart goes to the Monitoring service's address, else to the device's own, with six zero bytes
// when the host's link-layer address is unknown.
TEST(DeviceJobs, RestartSendsToTheSettingsAddress) {
    asio::io_context io;
    // Port 0 lets the system pick a free port, which the restart options then target.
    asio::ip::udp::socket listener(io, {asio::ip::make_address("127.0.0.1"), 0});
    RestartOptions options;
    options.port = listener.local_endpoint().port();
    for (const bool monitoring : {true, false}) {
        SCOPED_TRACE(monitoring);
        const std::array<std::uint8_t, 6> mac = monitoring ? std::array<std::uint8_t, 6>{2, 0, 0, 0, 0, 7}
                                                           : std::array<std::uint8_t, 6>{};
        // In the monitoring case the lookup gives a host link-layer address; otherwise it gives
        // nothing and the all-zero array is expected.
        options.host_mac = [monitoring, mac]() -> std::optional<std::array<std::uint8_t, 6>> {
            if (monitoring) return mac;
            return std::nullopt;
        };
        AppState s;
        auto d = device("desk.local", "Desk", monitoring ? "192.0.2.99" : "127.0.0.1");
        if (monitoring)
            d.services = {
                service(DanteServiceKind::Tag::monitoring, "_netaudio-cmc._udp.local.", "127.0.0.1", 8800)};
        s.inventory = DeviceInventory::from_devices({d});
        auto state = app::share(std::move(s));
        restart_device(*state, "desk.local", options);
        EXPECT_EQ(state->lock()->action_status, "Device restart command sent");
        // Each restart sends three datagrams; receive blocks, so fewer would hang the test.
        for (int i = 0; i < 3; ++i) {
            std::array<std::uint8_t, 64> datagram{};
            const auto n = listener.receive(asio::buffer(datagram));
            const std::string bytes(datagram.begin(), datagram.begin() + static_cast<long>(n));
            EXPECT_EQ(n, 36u);
            // Each datagram is 36 bytes, contains a fixed marker text and carries the host address
            // in bytes 8 to 13.
            EXPECT_NE(bytes.find("Audinate"), std::string::npos);
            EXPECT_TRUE(std::equal(mac.begin(), mac.end(), datagram.begin() + 8));
        }
    }
    // With no device in the inventory, the job leaves only this status.
    auto empty = app::share(AppState{});
    restart_device(*empty, "desk.local", options);
    EXPECT_EQ(empty->lock()->action_status, "Settings endpoint unavailable for device restart");
}

}  // namespace
}  // namespace bemlo_console::jobs
