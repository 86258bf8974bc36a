// One routing click of the console, from the job's start to the repaint it posts after the receiver
// re-read settled: thread start, the ARC add or remove, the re-read's two exchanges and the state
// writes, against our own device service on loopback (mDNS off). Clicks alternate between adding
// and removing the same route, 200 of them; the iteration time is one click, and the counters give
// the median and the 99th percentile in microseconds.
//
// The inventory is built from the device's real ARC replies, as the discovery's enrichment builds it.

#include "app/state.hpp"
#include "jobs/worker_jobs.hpp"
#include "logic/routing_matrix.hpp"
#include "ui_message.hpp"

#include "child_process.hpp"
#include "figures.hpp"

#include "bemlo_lib/arc/client.hpp"

#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace app = bemlo_console::app;
namespace ui = bemlo_console::ui_message;
namespace discovery = bemlo_lib::discovery;

// Wakes the bench when a job's completion message arrives.
class CompletionSink final : public ui::UiSink {
public:
    void post(ui::UiMessage) override {
        const std::lock_guard lock(mutex_);
        ++posted_;
        wake_.notify_all();
    }
    bool wait_for(int count) {
        std::unique_lock lock(mutex_);
        return wake_.wait_for(lock, 10s, [&] { return posted_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    int posted_ = 0;
};

struct LocalDevice {
    std::unique_ptr<bemlo_test::ChildProcess> process;
    std::uint16_t arc_port = 0;
    std::string arena = "/bemlo-bench-click-" + std::to_string(::getpid());
    ~LocalDevice() {
        process.reset();
        ::shm_unlink(arena.c_str());
    }
};

void start_device(LocalDevice& device) {
    const std::string loopback_any_port = "=127.0.0.1:0";
    device.process = std::make_unique<bemlo_test::ChildProcess>(
        std::vector<std::string>{BEMLO_BINARY_ROOT "/tests/e2e/bemlo-e2e-device"},
        bemlo_test::ChildOptions().no_stdin().environment(
            {"BEMLO_DANTE_MDNS=off", "BEMLO_DANTE_ARC" + loopback_any_port,
             "BEMLO_DANTE_CMC" + loopback_any_port, "BEMLO_DANTE_FLOWS_CONTROL" + loopback_any_port,
             "BEMLO_DANTE_SETTINGS" + loopback_any_port,
             "BEMLO_NETWORK_INTERFACE=127.0.0.1", "BEMLO_LOG=off", "BEMLO_E2E_ARENA=" + device.arena,
             "BEMLO_E2E_CONTROL_SOCKET=/tmp/bemlo-bench-click-" + std::to_string(::getpid()) + ".sock"}));
    const auto ready = device.process->read_until("ready ", 30s);
    const auto arc = ready.substr(std::min(ready.size(), ready.find(" arc=")));
    if (const auto colon = arc.find(':'); colon != std::string::npos)
        device.arc_port = static_cast<std::uint16_t>(std::stoi(arc.substr(colon + 1)));
}

// The device as the receiver, its channel data from its own replies, and a transmitter beside it.
discovery::DeviceInventory inventory_of(std::uint16_t arc_port) {
    const auto loopback = asio::ip::make_address("127.0.0.1");
    discovery::DanteService routing;
    routing.service_type = std::string(discovery::routing_service_type);
    routing.fullname = "Bemlo Stereo 0._netaudio-arc._udp.local.";
    routing.instance_name = "Bemlo Stereo 0";
    routing.hostname = "bench-device.local.";
    routing.port = arc_port;
    routing.addresses = {loopback};
    discovery::DanteDevice receiver{.key = "bench-device.local", .device = {}, .services = {routing}};
    receiver.device.name = "Bemlo Stereo 0";
    receiver.device.addresses = {loopback};
    discovery::DanteDevice source{.key = "source.local", .device = {}, .services = {}};
    source.device.name = "Source";
    source.device.props = {{"tx_channels", "2"}, {"tx_channel_1_name", "Mix L"}};
    auto inventory = discovery::DeviceInventory::from_devices({receiver, source});
    if (auto metadata = bemlo_lib::arc::client::query_channel_metadata(loopback, arc_port, 2s))
        inventory.upsert_channel_metadata(routing, std::move(*metadata));
    return inventory;
}

// The crossing of the device's receive channel 1 and the source's transmit channel 1, as it stands.
std::optional<bemlo_console::logic::RoutingCrosspoint> crossing(app::SharedMutex& state) {
    auto s = state.lock();
    for (const auto& cp :
         bemlo_console::logic::routing_crosspoints(s->inventory, s->staged_subscriptions, "", "", {}))
        if (cp.receiver_channel == 1 && cp.transmitter_key == "source.local" && cp.transmitter_channel == 1)
            return cp;
    return std::nullopt;
}

void BM_RoutingClick(benchmark::State& bench) {
    LocalDevice device;
    start_device(device);
    if (device.arc_port == 0) {
        bench.SkipWithError("the device service did not start");
        return;
    }
    auto initial = app::AppState{};
    initial.inventory = inventory_of(device.arc_port);
    auto state = app::share(std::move(initial));
    auto sink = std::make_shared<CompletionSink>();
    ui::ui_dispatcher().attach(sink);
    std::vector<double> clicks_us;
    int done = 0;
    for (auto _ : bench) {
        const auto cp = crossing(*state);  // as the click handler finds it, before the job starts
        if (!bemlo_bench::require(bench, cp.has_value(), "the matrix has no crossing to click")) break;
        const auto start = Clock::now();
        bemlo_console::jobs::start_routing(state, *cp);
        if (!sink->wait_for(++done)) {
            bench.SkipWithError("a click never completed");
            break;
        }
        const std::chrono::duration<double> took = Clock::now() - start;
        bench.SetIterationTime(took.count());
        clicks_us.push_back(took.count() * 1e6);
        // Only clicks that settled count: an unconfirmed route would time a different road.
        const auto status = state->lock()->action_status.value_or("");
        if (!(status.starts_with("Subscribed ") || status.starts_with("Removed subscription")) ||
            status.find("failed") != std::string::npos) {
            bench.SkipWithError(status.c_str());
            break;
        }
    }
    ui::ui_dispatcher().detach();
    if (clicks_us.empty()) return;
    std::ranges::sort(clicks_us);
    bench.counters["median_us"] = clicks_us[clicks_us.size() / 2];
    bench.counters["p99_us"] = clicks_us[std::min(clicks_us.size() - 1, clicks_us.size() * 99 / 100)];
    bench.SetItemsProcessed(static_cast<std::int64_t>(clicks_us.size()));
}
BENCHMARK(BM_RoutingClick)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
