/*
 * Builds and runs the Dante device behind DanteServiceWorker: prepare_service derives the MAC from
 * a hash of the instance name, picks an IPv4 address, names the channels from the driver's device
 * list, and creates the shared device state and the transmit flow manager. start hands those
 * parameters to the service thread and blocks on its promise until a status or an error arrives.
 * Only after a status does it start the optional receive side, from a copy of the same parameters.
 * The destructor stops the routing thread before the service thread, and the accessors copy out of
 * locked tables, aborting the process if a lock is poisoned.
 */
#include "dante_service/worker.hpp"

#include "bemlo_lib/mdns.hpp"
#include "bemlo_lib/network.hpp"
#include "bemlo_lib/realtime.hpp"
#include "bemlo_lib/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <stop_token>
#include <utility>

namespace bemlo_menubar::dante_service {

namespace {

using bemlo_lib::network::endpoint_text;
namespace state = bemlo_lib::device::state;

// Driver device indexes at or above this are dropped by driver_device_names, so the name table
// never grows past 64 entries however large an index the driver reports.
constexpr std::size_t max_driver_index = 64;

// The mDNS service types the receive side browses for, passed unchanged to
// DiscoveryHandle::start_with_service_types.
const std::vector<std::string> discovery_service_types = {
    "_netaudio-arc._udp.local.",      "_netaudio-cmc._udp.local.",     "_netaudio-chan._udp.local.",
    "_netaudio-safemode._udp.local.", "_netaudio-upgrade._udp.local.", "_rtsp._tcp.local.",
};

// Writes the text and a newline to standard error, then aborts without unwinding, so no destructor
// runs; used for a thread that cannot start and for poisoned locks.
[[noreturn]] void fatal(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::abort();
}

// The mDNS description of the device. latency_ns is the millisecond setting times 1,000,000, so 5
// ms gives 5,000,000 ns. frames_per_packet is raised to at least 32, so a configured 16 is
// advertised as 32 while 64 stays 64. The remaining fields are fixed.
bemlo_lib::mdns::MdnsDeviceInfo advertised_info(const DanteServiceConfig& config,
                                                std::vector<std::string> tx_names) {
    return {.manufacturer = "bemlo",
            .model = "Bemlo Stereo 0",
            .tx_channel_names = std::move(tx_names),
            .sample_rate = config.sample_rate,
            .latency_ns = config.receive_latency_ms * 1'000'000u,
            .rx_channels = config.rx_channels,
            .tx_channels = config.tx_channels,
            .frames_per_packet = std::max<std::uint16_t>(config.frames_per_packet, 32),
            .frames_per_packet_2 = 2,
            .bit_depth = 24,
            .pcm_code = 14};
}

// The device the service thread runs: its identity, channel names, state and flow manager (which
// starts the PTP follower on the configured interface).
ServiceParams prepare_service(const DanteServiceConfig& config, const std::string& control_socket) {
    const auto host = bemlo_lib::mdns::normalize_local_host_name(config.host);
    const auto driver_names = driver_device_names(control_socket);
    // tx_names is copied into the device state below and later moved into the advertised info, so
    // both carry the same list; the move has to stay after the copy.
    auto tx_names = stereo_channel_names(config.tx_channels, driver_names);
    // The MAC depends only on the instance name, so the same name gives the same MAC on every
    // start.
    const auto mac = device_mac(device_identifier(config.instance));
    const auto device_ipv4 = choose_device_ipv4(bemlo_lib::mdns::mdns_ipv4_addresses(config.interface));
    auto rx_names = stereo_channel_names(config.rx_channels, driver_names);
    const std::uint32_t latency_ns = config.receive_latency_ms * 1'000'000u;
    auto device = state::DeviceState::with_meta(
        {std::move(rx_names), tx_names, config.rx_channels, config.tx_channels},
        {config.instance, "Bemlo Stereo 0", "bemlo", config.sample_rate, latency_ns, mac});
    auto flows = tx_flow_manager::TxFlowManager::create(config.sample_rate, config.tx_channels, device,
                                                        config.interface);
    return ServiceParams{.config = config,
                         .instance = config.instance,
                         .host_name = host,
                         .device_info = advertised_info(config, std::move(tx_names)),
                         .state = std::move(device),
                         .tx_flows = std::move(flows),
                         .device_ipv4 = device_ipv4,
                         .mac = mac,
                         .health = nullptr};
}

// The (unnamed) service thread. A stop request on its handle is the service's orderly stop, so dropping
// the handle stops the service in order and joins it.
bemlo_lib::worker::Worker start_service_thread(std::promise<StatusMessage> status, ServiceParams params) {
    // mutable is needed because the promise and the parameters are moved out of the captures when
    // the thread body runs.
    auto thread = bemlo_lib::worker::Worker::start(
        [status = std::move(status), params = std::move(params)](std::stop_token stop) mutable {
            run_service_thread(std::move(stop), std::move(status), std::move(params));
        });
    // A thread that cannot start is not returned as a start error; the process aborts with the
    // library's error text.
    if (!thread) fatal(fmt::format("Dante service thread failed to start: {}", thread.error().to_string()));
    return std::move(*thread);
}

// Blocks until the service thread reports its status or its start error. A thread that ended without a
// word broke the promise; the starter says so with the closed-channel text.
StatusMessage wait_for_report(std::future<StatusMessage> report) {
    // get returns a reported status or a reported error unchanged; only the future_error thrown
    // for an unfulfilled, destroyed promise is turned into text.
    try {
        return report.get();
    } catch (const std::future_error&) {
        return std::unexpected(fmt::format("Dante service start failed: {}", closed_channel_text));
    }
}

// What start_receive_side hands back for the worker to keep: the route status shared with the
// routing thread, and that thread's handle.
struct ReceiveSide {
    SharedRouteStatus status;
    bemlo_lib::worker::Worker routing_thread;
};

// The receive router on the arena, discovery, and the routing thread that joins them, started last so
// that no routing thread outlives a failed start.
std::expected<ReceiveSide, std::string> start_receive_side(const ServiceParams& service,
                                                           WorkerEnvironment environment) {
    const auto& config = service.config;
    auto status = make_route_status();
    // Each failure returns before the next resource is created, so a discovery failure drops the
    // router while no routing thread exists yet.
    auto router = audio_transport::DanteRxRouter::open(environment.arena);
    if (!router)
        return std::unexpected(fmt::format("driver IPC open failed: {}", router.error().to_string()));
    auto discovery = bemlo_lib::discovery::DiscoveryHandle::start_with_service_types(
        discovery_service_types, std::move(environment.discovery));
    if (!discovery)
        return std::unexpected(fmt::format("Dante discovery failed: {}", discovery.error().to_string()));
    // The clock is taken from the transmit flow manager, so the receive routes use the same clock
    // as the transmit side.
    RouteContext context{.router = *router,
                         .ptp = service.tx_flows->clock(),
                         .hostname = service.host_name,
                         .device_ipv4 = service.device_ipv4,
                         .interface = config.interface,
                         .receive_latency_ms = config.receive_latency_ms,
                         .sample_rate = config.sample_rate};
    auto routing = SubscriptionRouteReceiver::start(
        SubscriptionRouteReceiver{status, std::move(*discovery), service.state, std::move(context)});
    return ReceiveSide{std::move(status), std::move(routing)};
}

}  // namespace

// Unsigned arithmetic wraps modulo 2^32 at each multiply. The mask then clears every bit above 23,
// so a hash of 0x12345678 becomes 0x345678.
std::uint32_t device_identifier(std::string_view instance) {
    std::uint32_t hash = 0x811C9DC5;
    for (const char c : instance) hash = (hash ^ static_cast<std::uint8_t>(c)) * 0x01000193;
    return hash & 0xFFFFFF;
}

// Each byte comes from a shift and a truncation, so 0x345678 gives 00:1D:C1:34:56:78; any bits
// above 23 of the argument are dropped.
std::array<std::uint8_t, 6> device_mac(std::uint32_t id) {
    return {0x00, 0x1D, 0xC1, static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 8),
            static_cast<std::uint8_t>(id)};
}

// Texts that do not parse, IPv6 addresses among them, are skipped; make_address_v4 reports through
// error instead of throwing.
asio::ip::address_v4 choose_device_ipv4(const std::vector<std::string>& addresses) {
    for (const auto& text : addresses) {
        std::error_code error;
        const auto parsed = asio::ip::make_address_v4(text, error);
        if (!error) return parsed;
    }
    return asio::ip::address_v4::loopback();
}

// Worked: count 3 with driver names {"Mic", " "} gives "Mic L", "Mic R", then "Stereo 1 L",
// because the second name is blank. A name is used as written, untrimmed, and count 0 gives an
// empty list.
std::vector<std::string> stereo_channel_names(std::uint16_t count,
                                              const std::vector<std::string>& driver_names) {
    std::vector<std::string> names;
    for (std::uint32_t c = 1; c <= count; ++c) {
        const std::size_t d = (c - 1) / 2;
        const char* side = c % 2 == 1 ? "L" : "R";
        if (d < driver_names.size() && !bemlo_lib::text::trim(driver_names[d]).empty())
            names.push_back(fmt::format("{} {}", driver_names[d], side));
        else
            names.push_back(fmt::format("Stereo {} {}", d, side));
    }
    return names;
}

// A failed device listing yields the empty list, which gives every channel its Stereo name.
// Indexes the driver skips stay empty strings, and a repeated index keeps the last name seen.
std::vector<std::string> driver_device_names(const std::string& control_socket) {
    const auto devices = bemlo_lib::audio::control::ControlClient(control_socket).list_devices();
    std::vector<std::string> names;
    if (!devices) return names;
    for (const auto& d : *devices) {
        if (d.index >= max_driver_index) continue;
        if (names.size() <= d.index) names.resize(d.index + 1);
        names[d.index] = d.name;
    }
    return names;
}

std::expected<std::optional<DanteServiceWorker>, std::string> DanteServiceWorker::start(
    DanteServiceConfig config, WorkerEnvironment environment) {
    // A disabled service returns an empty optional before anything is prepared, so the driver is
    // not contacted and no thread starts.
    if (!config.enabled) return std::optional<DanteServiceWorker>();
    std::promise<StatusMessage> report;
    auto reported = report.get_future();
    auto params = prepare_service(config, environment.control_socket);
    DanteServiceWorker worker;
    worker.config_ = config;
    worker.device_state_ = params.state;
    worker.tx_flow_manager_ = params.tx_flows;
    // Copied here because params is moved into the service thread on the next line.
    const auto service = params;  // the receive side starts from the same values
    // From here on, returning an error drops the worker, which stops the service thread in order.
    worker.service_thread_ = start_service_thread(std::move(report), std::move(params));
    const auto status = wait_for_report(std::move(reported));
    if (!status) return std::unexpected(status.error());
    worker.status_ = *status;
    // The receive side starts only after a status arrived, so a failed service start never opens
    // the router or discovery.
    if (config.auto_rx) {
        auto receive = start_receive_side(service, std::move(environment));
        if (!receive) return std::unexpected(receive.error());
        worker.route_status_ = std::move(receive->status);
        worker.routing_thread_ = std::move(receive->routing_thread);
    }
    return std::optional<DanteServiceWorker>(std::move(worker));
}

DanteServiceWorker::~DanteServiceWorker() {
    // The routing thread first: it stops the routes that play into the arena and ends discovery.
    routing_thread_.request_stop();
    routing_thread_.join();
    service_thread_.request_stop();
    service_thread_.join();
}

std::vector<ActiveDanteSubscription> DanteServiceWorker::subscriptions() {
    return active_subscriptions_for_state(device_state_);
}

// Copies every flow out under the table's lock, in the table's iteration order; a poisoned lock
// aborts the process.
std::vector<state::TxFlow> DanteServiceWorker::tx_flows() {
    auto table = device_state_.tx_flows->lock_or_skip();
    if (!table) fatal("tx flows lock poisoned");
    std::vector<state::TxFlow> out;
    for (const auto& [handle, flow] : **table) out.push_back(flow);
    return out;
}

SubscriptionRouteStatus DanteServiceWorker::subscription_route_status() {
    // Without automatic receive no shared status exists, and a default-constructed status is
    // returned.
    if (!route_status_) return {};
    auto status = route_status_->lock_or_skip();
    if (!status) fatal("subscription route status lock poisoned");
    return **status;
}

// Each accessor takes its own lock in turn, so the counts and the route status come from separate
// moments, not from one snapshot. The rt counters are read with load.
std::string DanteServiceWorker::summary() {
    namespace rt = bemlo_lib::realtime;
    const auto subs = subscriptions().size();
    const auto flows = tx_flows().size();
    const auto route = subscription_route_status();
    const auto shm = route.route_text ? fmt::format("shm=over:{}/under:{}", route.input_ring_overruns,
                                                    route.input_ring_underruns)
                                      : std::string("shm=idle");
    return fmt::format("Dante services: {} cmc={} arc={} flows={} settings={} mdns={} rx_subs={} tx_flows={} "
                       "flow_reqs={} rx={} rt=wg:{}/tc:{}/fail:{}/miss:{} {}",
                       status_.instance, endpoint_text(status_.cmc), endpoint_text(status_.arc),
                       endpoint_text(status_.flows_control), endpoint_text(status_.settings),
                       status_.mdns ? "on" : "off", subs, flows, tx_flow_manager_->datagrams_handled(),
                       route.route_text.value_or("idle"), rt::WORKGROUP_SUCCESSES.load(),
                       rt::TIME_CONSTRAINT_SUCCESSES.load(), rt::PROMOTION_FAILURES.load(),
                       rt::DEADLINE_MISSES.load(), shm);
}

}  // namespace bemlo_menubar::dante_service
