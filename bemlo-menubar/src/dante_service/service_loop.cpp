#include "dante_service/service_loop.hpp"

#include "bemlo_lib/device/arc_server.hpp"
#include "bemlo_lib/device/settings.hpp"
#include "bemlo_lib/log.hpp"
#include "bemlo_lib/network.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace bemlo_menubar::dante_service {

namespace {

using asio::ip::udp;
using bemlo_lib::network::endpoint_text;
using namespace std::chrono_literals;
namespace tx = tx_flow_manager;

constexpr std::size_t receive_buffer_bytes = 2048;
constexpr auto responder_limit = 100ms;
constexpr auto with_error = asio::experimental::as_tuple(asio::use_awaitable);

using DoneChannel = asio::experimental::concurrent_channel<void(std::error_code, bool)>;

std::shared_ptr<spdlog::logger> service_log() {
    static const auto logger = bemlo_lib::log::logger("bemlo_menubar::dante_service");
    return logger;
}

using Reply = std::optional<std::vector<std::uint8_t>>;
using Responder = std::function<Reply(std::span<const std::uint8_t>)>;

// Receives one waiting datagram and sends the responder's reply to its source. A failure that one
// peer causes (an ICMP error from an earlier reply, an unreachable source) is logged and the socket
// stays in service; any other failure is returned and ends the service.
std::error_code respond_once(udp::socket& socket, const char* name, const Responder& respond) {
    std::array<std::uint8_t, receive_buffer_bytes> buffer{};
    udp::endpoint from;
    std::error_code error;
    const auto length = socket.receive_from(asio::buffer(buffer), from, 0, error);
    if (error == asio::error::would_block || error == asio::error::try_again) return {};
    if (error) {
        if (!tx::is_peer_error(error)) return error;
        service_log()->warn("{} receive failed error={}", name, error.message());
        return {};
    }
    const auto reply = respond(std::span(buffer.data(), length));
    if (!reply || reply->empty()) return {};
    socket.send_to(asio::buffer(*reply), from, 0, error);
    if (error) {
        if (!tx::is_peer_error(error)) return error;
        service_log()->warn("{} reply failed peer={} error={}", name, endpoint_text(from), error.message());
    }
    return {};
}

std::uint32_t network_order(asio::ip::address_v4 address) {
    const auto bytes = address.to_bytes();
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data(), 4);
    return value;
}

// The flows-control task: owns its socket; tells `done` when it ends.
asio::awaitable<void> flows_control_task(udp::socket socket, std::shared_ptr<std::atomic<bool>> stop,
                                         std::shared_ptr<tx::TxFlowManager> manager,
                                         std::shared_ptr<ServiceHealth> health,
                                         std::shared_ptr<DoneChannel> done) {
    const auto failure = co_await tx::run_flows_control(socket, std::move(stop), std::move(manager));
    if (failure && health) health->flows_control_stopped(*failure);
    done->try_send(std::error_code{}, true);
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
    Responder cmc_or_arc;
    Responder arc;
    Responder settings;
};

// The answers of the three sockets the loop serves itself. Each holds a handle on the device state,
// whose tables it locks per request.
Responders make_responders(const ServiceParams& params, const CmcIdentity& identity) {
    namespace arc_server = bemlo_lib::device::arc_server;
    const auto& state = params.state;
    auto sequence = std::make_shared<std::atomic<std::uint16_t>>(1);
    return Responders{
        .cmc_or_arc = [state, identity](std::span<const std::uint8_t> datagram) -> Reply {
            if (!is_cmc_request(datagram)) return arc_server::arc_response(datagram, state);
            const auto out = cmc_reply(datagram, identity);
            return std::vector<std::uint8_t>(out.begin(), out.end());
        },
        .arc = [state](std::span<const std::uint8_t> datagram) -> Reply {
            return arc_server::arc_response(datagram, state);
        },
        .settings = [state, ipv4 = network_order(params.device_ipv4),
                     sequence](std::span<const std::uint8_t> datagram) -> Reply {
            // Every datagram advances the sequence, answered or not.
            const auto number = static_cast<std::uint16_t>(sequence->fetch_add(1) + 1);
            return bemlo_lib::device::settings::settings_response(datagram, state.meta, ipv4, number);
        },
    };
}

// Answers datagrams until the shutdown channel fires (none) or a socket fails (its text).
asio::awaitable<std::optional<std::string>> serve(BoundSockets& sockets, ShutdownChannel::Receiver& shutdown,
                                                  const Responders& respond) {
    using namespace asio::experimental::awaitable_operators;
    // Readiness, not the receive itself, is what the branches wait for: a branch abandoned when another
    // wins leaves its datagram queued in the socket for the next round.
    asio::steady_timer limit(co_await asio::this_coro::executor);
    constexpr auto readable = udp::socket::wait_read;
    while (true) {
        limit.expires_after(responder_limit);
        auto woke =
            co_await (shutdown.wait() || sockets.cmc.async_wait(readable, with_error) ||
                      sockets.arc.async_wait(readable, with_error) ||
                      sockets.settings.async_wait(readable, with_error) || limit.async_wait(with_error));
        const auto serve_one = [](udp::socket& socket, const auto& waited, const char* name,
                                  const Responder& responder) -> std::optional<std::string> {
            auto error = std::get<0>(waited);
            if (!error) error = respond_once(socket, name, responder);
            if (!error || error == asio::error::operation_aborted) return std::nullopt;
            return fmt::format("{} receive failed: {}", name, error.message());
        };
        std::optional<std::string> failure;
        switch (woke.index()) {
        case 0: co_return std::nullopt;
        case 1: failure = serve_one(sockets.cmc, std::get<1>(woke), "CMC", respond.cmc_or_arc); break;
        case 2: failure = serve_one(sockets.arc, std::get<2>(woke), "ARC", respond.arc); break;
        case 3: failure = serve_one(sockets.settings, std::get<3>(woke), "settings", respond.settings); break;
        default: break;  // the limit ran out: a fresh round
        }
        if (failure) co_return failure;
    }
}

}  // namespace

StatusChannel::Sender::~Sender() {
    if (!channel_) return;
    {
        std::lock_guard lock(channel_->mutex_);
        channel_->closed_ = true;
    }
    channel_->changed_.notify_all();
}

void StatusChannel::Sender::send(StatusMessage message) {
    {
        std::lock_guard lock(channel_->mutex_);
        if (channel_->message_ || channel_->closed_) return;
        channel_->message_ = std::move(message);
    }
    channel_->changed_.notify_all();
}

std::optional<StatusMessage> StatusChannel::Receiver::receive() {
    std::unique_lock lock(channel_->mutex_);
    channel_->changed_.wait(lock, [&] { return channel_->message_ || channel_->closed_; });
    return channel_->message_;
}

std::optional<StatusMessage> StatusChannel::Receiver::receive_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(channel_->mutex_);
    channel_->changed_.wait_for(lock, limit, [&] { return channel_->message_ || channel_->closed_; });
    return channel_->message_;
}

std::pair<StatusChannel::Sender, StatusChannel::Receiver> StatusChannel::make() {
    auto channel = std::make_shared<StatusChannel>();
    return {Sender(channel), Receiver(channel)};
}

struct ShutdownChannel::Waiter {
    explicit Waiter(asio::any_io_executor executor) : channel(std::move(executor), 1) {}
    DoneChannel channel;
};

void ShutdownChannel::signal() {
    std::lock_guard lock(mutex_);
    signalled_ = true;
    if (waiter_) waiter_->channel.try_send(std::error_code{}, true);
}

ShutdownChannel::Sender::~Sender() {
    if (channel_) channel_->signal();
}

void ShutdownChannel::Sender::send() {
    channel_->signal();
}

void ShutdownChannel::unregister(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    if (waiter_ == waiter) waiter_.reset();
}

asio::awaitable<void> ShutdownChannel::Receiver::wait() {
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    {
        std::lock_guard lock(channel_->mutex_);
        if (channel_->signalled_) co_return;
        channel_->waiter_ = waiter;
    }
    // However the wait ends (woken, or abandoned when another branch won), the waiter goes: its
    // channel belongs to this loop, and a signal sent after the loop is gone must not reach it.
    struct Unregister {
        ShutdownChannel& channel;
        const std::shared_ptr<Waiter>& waiter;
        ~Unregister() { channel.unregister(waiter); }
    } unregister{*channel_, waiter};
    (void)co_await waiter->channel.async_receive(with_error);
}

std::pair<ShutdownChannel::Sender, ShutdownChannel::Receiver> ShutdownChannel::make() {
    auto channel = std::make_shared<ShutdownChannel>();
    return {Sender(channel), Receiver(channel)};
}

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

asio::awaitable<std::optional<std::string>> run_service(StatusChannel::Sender status,
                                                        ShutdownChannel::Receiver shutdown,
                                                        ServiceParams params) {
    const auto executor = co_await asio::this_coro::executor;
    auto sockets = bind_all(executor, params.config);
    if (!sockets) co_return sockets.error();  // `status` goes with this frame, without a message
    const auto& local = sockets->local;
    std::optional<bemlo_lib::mdns::AdvertisementHandle> advertisement;
    if (params.config.mdns)
        advertisement = bemlo_lib::mdns::register_services_with_advertisement(
            executor, local[0].port(), local[1].port(), local[2].port(),
            bemlo_lib::mdns::MdnsIdentity{params.instance, params.host_name}, params.device_info,
            params.config.interface);
    const DanteServiceStatus reported{.instance = params.instance,
                                      .cmc = local[0],
                                      .arc = local[1],
                                      .flows_control = local[2],
                                      .settings = local[3],
                                      .mdns = params.config.mdns};
    log_started(params, reported);
    status.send(reported);

    auto flows_stop = std::make_shared<std::atomic<bool>>(false);
    auto flows_done = std::make_shared<DoneChannel>(executor, 1);
    asio::co_spawn(executor,
                   flows_control_task(std::move(sockets->flows_control), flows_stop, params.tx_flows,
                                      params.health, flows_done),
                   asio::detached);
    const auto identity = make_cmc_identity(params.mac, params.device_ipv4, local[3].port());
    const auto failure = co_await serve(*sockets, shutdown, make_responders(params, identity));
    flows_stop->store(true);
    if (failure) {
        if (params.health) params.health->service_stopped(*failure);
        co_return failure;  // the tasks end with the loop that runs them
    }
    (void)co_await flows_done->async_receive(with_error);
    if (advertisement) {
        advertisement->stop();
        co_await advertisement->join();
    }
    co_return std::nullopt;
}

void run_service_thread(StatusChannel::Sender status, ShutdownChannel::Receiver shutdown,
                        ServiceParams params) {
    asio::io_context loop(1);
    std::optional<std::string> failure;
    asio::co_spawn(
        loop, run_service(std::move(status), std::move(shutdown), std::move(params)),
        [&](std::exception_ptr, std::optional<std::string> result) { failure = std::move(result); });
    loop.run();
    if (failure) std::fprintf(stderr, "Bemlo Dante service stopped: %s\n", failure->c_str());
}

}  // namespace bemlo_menubar::dante_service
