// How long one background refresh cycle holds the console's AppState lock, against the size of the
// network: devices with n receive and n transmit channels, their names and subscriptions in the
// device properties, and a full event log. The iteration time is the time the lock is held (both
// tries of the cycle), which must stay within 1 ms; the counters give what the cycle does outside it:
// the copy of the source with the routing index built from it (copy_ms, of which index_ms is the
// index) and the release of the values it replaced (drop_ms).
//
// BM_RefreshUnchanged is a whole cycle (both tries, the fetch, the swap) while the source publishes
// nothing new, as on an idle network: the inventory and its index are kept, the event log is copied.
//
// The source is a discovery on a silent mDNS daemon, limited to the loopback interface.

#include "app/state.hpp"
#include "logic/routing_index.hpp"
#include "refresh.hpp"

#include "bemlo_lib/discovery/runtime.hpp"

#include "figures.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace bemlo_lib::discovery;
using Clock = std::chrono::steady_clock;

class SilentDaemon final : public MdnsDaemon {
public:
    std::expected<void, std::string> disable_all_interfaces() override { return {}; }
    std::expected<void, std::string> enable_interface(std::string_view) override { return {}; }
    std::expected<std::unique_ptr<BrowseReceiver>, std::string> browse(std::string_view) override {
        return std::unexpected("not browsing");
    }
    std::expected<void, std::string> shutdown() override { return {}; }
};

DanteService routing_service(const std::string& name, const IpAddress& address) {
    DanteService s;
    s.kind = DanteServiceKind::Tag::routing;
    s.service_type = std::string(routing_service_type);
    s.instance_name = name;
    s.fullname = name + "." + s.service_type;
    s.hostname = name + ".local.";
    s.port = 4440;
    s.addresses = {address};
    s.properties = {{"model", "Stage Box"}, {"mf", "Acme"}, {"arcp_vers", "2.7.41"}};
    return s;
}

// Every receive channel subscribed to a channel of the previous device.
void fill_inventory(DeviceInventory& inventory, int devices, int channels) {
    for (int d = 0; d < devices; ++d) {
        const auto name = "Device-" + std::to_string(d);
        const auto source = "Device-" + std::to_string(d == 0 ? devices - 1 : d - 1);
        const auto address = asio::ip::make_address_v4(0x0A000001u + static_cast<unsigned>(d));
        const auto arc = routing_service(name, address);
        inventory.upsert_service(arc);
        bemlo_lib::arc::protocol::ChannelMetadata metadata;
        metadata.rx_count = metadata.tx_count = static_cast<std::uint16_t>(channels);
        for (int c = 1; c <= channels; ++c) {
            const auto n = std::to_string(c);
            const auto channel = static_cast<std::uint16_t>(c);
            metadata.rx.push_back({channel, "Input " + n, "Output " + n, source, 1, 9});
            metadata.tx.push_back({channel, "Output " + n, std::nullopt});
        }
        inventory.upsert_channel_metadata(arc, std::move(metadata));
    }
}

void fill_events(EventLog& log) {
    for (std::size_t i = 0; i < event_log_capacity; ++i)
        log.push_back({std::string(routing_service_type), "Discovered Device-" + std::to_string(i),
                       "Device-" + std::to_string(i), {}, DiscoveryEventKind::resolved});
}

DiscoveryHandle loopback_discovery() {
    DiscoveryOptions options;
    options.create_daemon = []() -> std::expected<std::unique_ptr<MdnsDaemon>, std::string> {
        return std::make_unique<SilentDaemon>();
    };
    options.status_port = 0;
    const std::vector<IpAddress> loopback = {asio::ip::make_address("127.0.0.1")};
    auto handle = DiscoveryHandle::start_with_service_types_on_interfaces({}, loopback, options);
    if (!handle) std::abort();
    return std::move(*handle);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The console's state on a loopback discovery holding the benchmark's network (devices x channels).
bemlo_console::app::SharedAppState console_on_network(const benchmark::State& state) {
    auto discovery = loopback_discovery();
    fill_inventory(*discovery.state().inventory().lock(), static_cast<int>(state.range(0)),
                   static_cast<int>(state.range(1)));
    discovery.state().inventory_changed();
    fill_events(*discovery.state().event_log().lock());
    bemlo_console::app::AppState initial;
    initial.discovery = std::move(discovery);
    return bemlo_console::app::share(std::move(initial));
}

// The network the console holds: a cycle that copied less timed a smaller one.
bool holds_network(benchmark::State& state, bemlo_console::app::SharedMutex& shared) {
    const auto devices = static_cast<std::size_t>(state.range(0));
    return bemlo_bench::require(state, shared.lock()->inventory.devices.size() == devices,
                                "the console does not hold the whole network");
}

void BM_RefreshLockHeld(benchmark::State& state) {
    using bemlo_console::refresh::CycleOutcome;
    const auto shared = console_on_network(state);
    double copy_s = 0, drop_s = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        bemlo_console::refresh::Source source;
        {
            auto first = shared->try_lock();
            if (!bemlo_bench::require(state, first.has_value(), "the state lock was busy")) break;
            source = bemlo_console::refresh::source_of(**first);
        }
        const auto t1 = Clock::now();
        auto fetched = bemlo_console::refresh::fetch(source);
        const auto t2 = Clock::now();
        {
            auto second = shared->try_lock();
            if (!bemlo_bench::require(state, second.has_value(), "the state lock was busy") ||
                !bemlo_bench::require(state,
                                      bemlo_console::refresh::install(**second, source, fetched) ==
                                          CycleOutcome::copied,
                                      "a cycle swapped nothing in"))
                break;
        }
        const auto t3 = Clock::now();
        fetched = {};
        const auto t4 = Clock::now();
        state.SetIterationTime(seconds(t1 - t0) + seconds(t3 - t2));
        copy_s += seconds(t2 - t1);
        drop_s += seconds(t4 - t3);
    }
    if (!holds_network(state, *shared)) return;
    const auto per_ms = [&](double s) {
        return benchmark::Counter(s * 1e3 / static_cast<double>(state.iterations()));
    };
    state.counters["copy_ms"] = per_ms(copy_s);
    state.counters["drop_ms"] = per_ms(drop_s);
    const auto index_start = Clock::now();
    benchmark::DoNotOptimize(bemlo_console::logic::RoutingIndex::build(shared->lock()->inventory));
    state.counters["index_ms"] = benchmark::Counter(seconds(Clock::now() - index_start) * 1e3);
}

void BM_RefreshUnchanged(benchmark::State& state) {
    const auto shared = console_on_network(state);
    bemlo_console::ui_message::UiDispatcher ui;  // no window: the Refresh messages are dropped
    bemlo_console::refresh::LastCopy last;
    (void)bemlo_console::refresh::refresh_cycle(*shared, ui, last);  // the one copy
    if (!holds_network(state, *shared)) return;
    for (auto _ : state) {
        if (!bemlo_bench::require(state,
                                  bemlo_console::refresh::refresh_cycle(*shared, ui, last) ==
                                      bemlo_console::refresh::CycleOutcome::copied,
                                  "a cycle swapped nothing in"))
            break;
    }
}

BENCHMARK(BM_RefreshUnchanged)
    ->ArgNames({"devices", "channels"})
    ->ArgsProduct({{200, 500}, {32, 64}})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_RefreshLockHeld)
    ->ArgNames({"devices", "channels"})
    ->ArgsProduct({{50, 200, 500}, {8, 32, 64}})
    ->UseManualTime()
    // The manual time is a tiny part of each iteration: let the copy, not the held time, set the count.
    ->Iterations(50)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
