#include "dante_service/service_loop.hpp"

#include "bemlo_lib/device/arc_server.hpp"
#include "bemlo_lib/device/settings.hpp"
#include "bemlo_lib/log.hpp"
#include "bemlo_lib/network.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

namespace bemlo_menubar::dante_service {

namespace {

using asio::ip::udp;
using bemlo_lib::network::endpoint_text;
namespace tx = tx_flow_manager;

std::shared_ptr<spdlog::logger> service_log() {
    static const auto logger = bemlo_lib::log::logger("bemlo_menubar::dante_service");
    return logger;
}

using Reply = std::optional<std::vector<std::uint8_t>>;

std::uint32_t network_order(asio::ip::address_v4 address) {
    const auto bytes = address.to_bytes();
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data(), 4);
    return value;
}

struct BoundSockets {
    udp::socket cmc, arc, flows_control, settings;
    std::array<udp::endpoint, 4> local;  // bound addresses, in the order above
};

// The four sockets in their order, non-blocking, and their bound addresses; the first failure's text.
// Sockets bound before a failure close with the vector.
std::expected<BoundSockets, std::string> bind_all(asio::any_io_executor executor,
                                                  const DanteServiceConfig& config) {
    const std::array<std::pair<udp::endpoint, const char*>, 4> wanted = {{
        {config.cmc_addr, "CMC"},
        {config.arc_addr, "ARC"},
        {config.flows_control_addr, "flows control"},
        {config.settings_addr, "settings"},
    }};
    std::vector<udp::socket> sockets;
    for (const auto& [address, name] : wanted) {
        auto socket = bind_udp_with_fallback(executor, address);
        if (!socket) return std::unexpected(socket.error());
        sockets.push_back(std::move(*socket));
    }
    std::array<udp::endpoint, 4> local;
    for (std::size_t i = 0; i < 4; ++i) {
        std::error_code error;
        local[i] = sockets[i].local_endpoint(error);
        if (!error) sockets[i].non_blocking(true, error);
        if (error) {
            const auto name = wanted[i].second;
            return std::unexpected(fmt::format("{} local addr failed: {}", name, error.message()));
        }
    }
    return BoundSockets{std::move(sockets[0]), std::move(sockets[1]), std::move(sockets[2]),
                        std::move(sockets[3]), local};
}

void log_started(const ServiceParams& params, const DanteServiceStatus& status) {
    service_log()->info(
        "Dante service started instance={} cmc={} arc={} flows_control={} settings={} device_ipv4={} "
        "mdns={} rx_channels={} tx_channels={} sample_rate={}",
        status.instance, endpoint_text(status.cmc), endpoint_text(status.arc),
        endpoint_text(status.flows_control), endpoint_text(status.settings), params.device_ipv4.to_string(),
        status.mdns, params.config.rx_channels, params.config.tx_channels, params.config.sample_rate);
}

struct Responders {
    tx::Responder cmc_or_arc;
    tx::Responder arc;
    tx::Responder settings;
};

// The answers of the three sockets the loop serves itself. Each holds a handle on the device state,
// whose tables it locks per request.
Responders make_responders(const ServiceParams& params, const CmcIdentity& identity) {
    namespace arc_server = bemlo_lib::device::arc_server;
    const auto& state = params.state;
    auto sequence = std::make_shared<std::atomic<std::uint16_t>>(1);
    return Responders{
        .cmc_or_arc = [state, identity](std::span<const std::uint8_t> datagram,
                                        const udp::endpoint&) -> Reply {
            if (!is_cmc_request(datagram)) return arc_server::arc_response(datagram, state);
            const auto out = cmc_reply(datagram, identity);
            return std::vector<std::uint8_t>(out.begin(), out.end());
        },
        .arc = [state](std::span<const std::uint8_t> datagram, const udp::endpoint&) -> Reply {
            return arc_server::arc_response(datagram, state);
        },
        .settings = [state, ipv4 = network_order(params.device_ipv4),
                     sequence](std::span<const std::uint8_t> datagram, const udp::endpoint&) -> Reply {
            // Every datagram advances the sequence, answered or not.
            const auto number = static_cast<std::uint16_t>(sequence->fetch_add(1) + 1);
            return bemlo_lib::device::settings::settings_response(datagram, state.meta, ipv4, number);
        },
    };
}

// The loop with its I/O and timer drivers, or why the system refused them: asio reports that only by
// throwing. It opens them (epoll, eventfd, timerfd) for the first timer or socket, so a timer made here
// turns a refusal into a start error instead of an exception from some socket later.
std::expected<std::unique_ptr<asio::io_context>, std::string> make_loop() {
    try {
        auto loop = std::make_unique<asio::io_context>(1);
        const asio::steady_timer drivers(*loop);
        return loop;
    } catch (const std::system_error& error) {
        return std::unexpected(error.code().message());
    }
}

}  // namespace

void ServiceHealth::service_stopped(std::string reason) {
    reasons_.lock()->service = std::move(reason);
}

void ServiceHealth::flows_control_stopped(std::string reason) {
    reasons_.lock()->flows_control = std::move(reason);
}

std::optional<std::string> ServiceHealth::stopped_reason() {
    const auto reasons = reasons_.copy();
    std::vector<std::string> parts;
    if (reasons.service) parts.push_back("Dante service stopped: " + *reasons.service);
    if (reasons.flows_control) parts.push_back("flows control stopped: " + *reasons.flows_control);
    if (parts.empty()) return std::nullopt;
    return fmt::format("{}", fmt::join(parts, "; "));
}

CmcIdentity make_cmc_identity(const std::array<std::uint8_t, 6>& mac, asio::ip::address_v4 ipv4,
                              std::uint16_t settings_port) {
    return CmcIdentity{.eui64 = {mac[0], mac[1], mac[2], 0xFF, 0xFE, mac[3], mac[4], mac[5]},
                       .ipv4 = ipv4.to_bytes(),
                       .settings_port = settings_port};
}

bool is_cmc_request(std::span<const std::uint8_t> datagram) {
    return datagram.size() >= 8 && datagram[0] == 0x12 && datagram[1] == 0x00 && datagram[6] == 0x10 &&
           datagram[7] == 0x01;
}

std::array<std::uint8_t, 32> cmc_reply(std::span<const std::uint8_t> request, const CmcIdentity& identity) {
    std::array<std::uint8_t, 32> out{0x12,       0x00,       0x00, 0x20, request[4], request[5],
                                     request[6], request[7], 0x00, 0x01, 0x00,       0x00};
    std::ranges::copy(identity.eui64, out.begin() + 12);
    out[20] = 0x00, out[21] = 0x01, out[22] = 0x00, out[23] = 0x00;
    std::ranges::copy(identity.ipv4, out.begin() + 24);
    out[28] = static_cast<std::uint8_t>(identity.settings_port >> 8);
    out[29] = static_cast<std::uint8_t>(identity.settings_port & 0xFF);
    return out;
}

std::expected<udp::socket, std::string> bind_udp_with_fallback(asio::any_io_executor executor,
                                                               const udp::endpoint& address) {
    const auto try_bind = [&](const udp::endpoint& at, std::error_code& error) {
        udp::socket socket(executor);
        socket.open(at.protocol(), error);
        if (!error) socket.bind(at, error);
        return socket;
    };
    std::error_code error;
    auto socket = try_bind(address, error);
    if (!error) return socket;
    const udp::endpoint fallback(address.address(), 0);
    error.clear();
    socket = try_bind(fallback, error);
    if (!error) return socket;
    return std::unexpected(fmt::format("could not bind {} or {}: {}", endpoint_text(address),
                                       endpoint_text(fallback), error.message()));
}

ServiceLoop::ServiceLoop(asio::io_context& loop, ServiceParams params, std::promise<StatusMessage> status)
    : loop_(loop), params_(std::move(params)), status_(std::move(status)) {}

void ServiceLoop::start() {
    const auto executor = loop_.get_executor();
    auto sockets = bind_all(executor, params_.config);
    if (!sockets) {
        stopped_ = true;
        failure_ = sockets.error();
        // Broken without a message: the starter learns only that there is no service; the text goes to
        // standard error with the thread's end.
        status_ = std::promise<StatusMessage>();
        return;
    }
    const auto& local = sockets->local;
    if (params_.config.mdns)
        advertisement_ = bemlo_lib::mdns::register_services_with_advertisement(
            executor, local[0].port(), local[1].port(), local[2].port(),
            bemlo_lib::mdns::MdnsIdentity{params_.instance, params_.host_name}, params_.device_info,
            params_.config.interface);
    const DanteServiceStatus reported{.instance = params_.instance,
                                      .cmc = local[0],
                                      .arc = local[1],
                                      .flows_control = local[2],
                                      .settings = local[3],
                                      .mdns = params_.config.mdns};
    log_started(params_, reported);
    status_.set_value(reported);

    flows_control_.emplace(std::move(sockets->flows_control), params_.tx_flows,
                           [this](const std::string& reason) {
                               if (params_.health) params_.health->flows_control_stopped(reason);
                           });
    flows_control_->start();
    const auto identity = make_cmc_identity(params_.mac, params_.device_ipv4, local[3].port());
    auto respond = make_responders(params_, identity);
    served_.push_back({std::move(sockets->cmc), "CMC", std::move(respond.cmc_or_arc)});
    served_.push_back({std::move(sockets->arc), "ARC", std::move(respond.arc)});
    served_.push_back({std::move(sockets->settings), "settings", std::move(respond.settings)});
    for (std::size_t i = 0; i < served_.size(); ++i) start_wait(i);
}

void ServiceLoop::request_stop() {
    asio::post(loop_, [this] { stop(); });
}

// Readiness, then a non-blocking receive: a socket's datagram is read only when it is answered, and a
// wait cancelled by a stop leaves nothing half received.
void ServiceLoop::start_wait(std::size_t served) {
    served_[served].socket.async_wait(udp::socket::wait_read, [this, served](const std::error_code& error) {
        handle_wait(served, error);
    });
}

void ServiceLoop::handle_wait(std::size_t served, const std::error_code& error) {
    if (stopped_) return;
    auto& s = served_[served];
    const auto failure = error ? error : tx::answer_datagram(s.socket, s.name, *service_log(), s.respond);
    if (failure) return fail(fmt::format("{} receive failed: {}", s.name, failure.message()));
    start_wait(served);
}

// Flows control ends first, then the advertisement is withdrawn; the three sockets stay bound until
// both are done, as a datagram that arrives meanwhile is left unanswered rather than refused.
void ServiceLoop::stop() {
    if (stopped_) return;
    stopped_ = true;
    for (auto& s : served_) {
        std::error_code ignored;
        s.socket.cancel(ignored);
    }
    if (flows_control_) flows_control_->stop();
    if (!advertisement_) return close_sockets();
    advertisement_->stop();
    asio::co_spawn(loop_, advertisement_->join(), [this](std::exception_ptr) { close_sockets(); });
}

void ServiceLoop::close_sockets() {
    for (auto& s : served_) {
        std::error_code ignored;
        s.socket.close(ignored);
    }
}

// Neither task is waited for: flows control ends here, and the advertisement goes unstopped with the
// loop, which stops now.
void ServiceLoop::fail(std::string reason) {
    stopped_ = true;
    close_sockets();
    if (flows_control_) flows_control_->stop();
    if (params_.health) params_.health->service_stopped(reason);
    failure_ = std::move(reason);
    loop_.stop();
}

void run_service_thread(std::stop_token stop, std::promise<StatusMessage> status, ServiceParams params) {
    auto loop = make_loop();
    if (!loop) {
        status.set_value(std::unexpected(fmt::format("Dante runtime init failed: {}", loop.error())));
        return;
    }
    ServiceLoop service(**loop, std::move(params), std::move(status));
    // Declared after the service and the loop, so it is unregistered (and a running request finished)
    // before either goes.
    std::stop_callback on_stop(stop, [&service] { service.request_stop(); });
    service.start();
    (*loop)->run();
    if (const auto& failure = service.failure())
        std::fprintf(stderr, "Bemlo Dante service stopped: %s\n", failure->c_str());
}

}  // namespace bemlo_menubar::dante_service
