#pragma once
// The service loop: binds the Dante device's CMC, ARC, flows-control and settings sockets, reports
// their addresses to the starter, advertises the device, and answers CMC, ARC and settings datagrams
// on one single-threaded asio loop until it is told to stop or a socket fails. Also the device's
// 32-byte CMC reply.
//
// Thread: everything here runs on the service thread, except `ServiceLoop::request_stop` and the
// starter's end of the status promise.

#include "dante_service/config.hpp"
#include "tx_flow_manager/manager.hpp"

#include "bemlo_lib/device/state.hpp"
#include "bemlo_lib/mdns.hpp"
#include "bemlo_lib/sync.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace bemlo_menubar::dante_service {

// What the service thread reports once its sockets are bound.
struct DanteServiceStatus {
    std::string instance;
    asio::ip::udp::endpoint cmc;
    asio::ip::udp::endpoint arc;  // the real port when port 0 was configured
    asio::ip::udp::endpoint flows_control;
    asio::ip::udp::endpoint settings;
    bool mdns = false;
    friend bool operator==(const DanteServiceStatus&, const DanteServiceStatus&) = default;
};

// One status or one start error ("Dante runtime init failed: {}"), from the service thread to its
// starter. The thread leaves the promise broken when it ends without either (its sockets could not be
// bound): the starter then fails with `closed_channel_text`.
using StatusMessage = std::expected<DanteServiceStatus, std::string>;

inline constexpr std::string_view closed_channel_text = "receiving on a closed channel";

// Why a part of the running service stopped for good, for the status line: it stays empty while
// everything runs.
class ServiceHealth {
public:
    void service_stopped(std::string reason);
    void flows_control_stopped(std::string reason);
    // "Dante service stopped: {}" and/or "flows control stopped: {}" joined by "; ", or none.
    [[nodiscard]] std::optional<std::string> stopped_reason();

private:
    struct Reasons {
        std::optional<std::string> service;
        std::optional<std::string> flows_control;
    };
    bemlo_lib::sync::Mutex<Reasons> reasons_{"service health lock"};
};

// Everything the service loop is given besides its status promise.
struct ServiceParams {
    DanteServiceConfig config;  // the four socket addresses, mdns, interface and the channel counts
    std::string instance;
    std::string host_name;  // normalised ("name.local.")
    bemlo_lib::mdns::MdnsDeviceInfo device_info;
    bemlo_lib::device::state::DeviceState state;
    std::shared_ptr<tx_flow_manager::TxFlowManager> tx_flows;
    asio::ip::address_v4 device_ipv4 = asio::ip::address_v4::loopback();
    std::array<std::uint8_t, 6> mac{};
    std::shared_ptr<ServiceHealth> health;  // may be null
};

// The device identity the CMC reply carries.
struct CmcIdentity {
    std::array<std::uint8_t, 8> eui64{};  // the MAC with FF FE inserted after its third byte
    std::array<std::uint8_t, 4> ipv4{};   // network order
    std::uint16_t settings_port = 0;      // the port the settings socket is bound to
};

[[nodiscard]] CmcIdentity make_cmc_identity(const std::array<std::uint8_t, 6>& mac, asio::ip::address_v4 ipv4,
                                            std::uint16_t settings_port);

// At least 8 bytes, 12 00 in bytes 0-1 and 10 01 in bytes 6-7; nothing else is looked at.
[[nodiscard]] bool is_cmc_request(std::span<const std::uint8_t> datagram);

// The 32-byte reply to a CMC request (`is_cmc_request` holds for `request`).
[[nodiscard]] std::array<std::uint8_t, 32> cmc_reply(std::span<const std::uint8_t> request,
                                                     const CmcIdentity& identity);

// Binds `address`, or when that fails the same IP with port 0. Error: "could not bind {} or {}: {}".
[[nodiscard]] std::expected<asio::ip::udp::socket, std::string> bind_udp_with_fallback(
    asio::any_io_executor executor, const asio::ip::udp::endpoint& address);

// The service on one loop. Every step is a handler on that loop; a stop from another thread is posted
// to it, so nothing of the service is ever touched off the loop's thread.
//
//   start ──bind fails──▶ ended: failure text, the promise broken without a status
//     │ advertise, report, flows control, one wait per socket
//     ▼
//   serving ◀── a datagram answered re-arms its own socket's wait
//     │ request_stop                        │ a socket fails
//     ▼                                     ▼
//   stopping: waits cancelled,            ended: failure text; flows control ended, the loop
//   flows control ended, advertisement     stopped, so the advertisement goes with it unwaited
//   withdrawn, then the sockets closed
//
// Lives until the loop's `run` has returned: its handlers hold `this`.
class ServiceLoop {
public:
    ServiceLoop(asio::io_context& loop, ServiceParams params, std::promise<StatusMessage> status);
    ServiceLoop(const ServiceLoop&) = delete;
    ServiceLoop& operator=(const ServiceLoop&) = delete;

    // Binds the four sockets and, once all are bound, advertises the device, reports the status and
    // starts serving. On the loop's thread, before its `run`.
    void start();
    // The orderly stop, from any thread: posted to the loop, where it runs after the handler that is
    // running now. Once the service has stopped or failed it does nothing.
    void request_stop();
    // Why the service ended: a bind or socket failure. None while it runs and after an orderly stop.
    [[nodiscard]] const std::optional<std::string>& failure() const noexcept { return failure_; }

private:
    struct Served {
        asio::ip::udp::socket socket;
        const char* name;  // in the failure text: "{name} receive failed: {}"
        tx_flow_manager::Responder respond;
    };

    void start_wait(std::size_t served);
    void handle_wait(std::size_t served, const std::error_code& error);
    void stop();
    void close_sockets();
    void fail(std::string reason);

    asio::io_context& loop_;
    ServiceParams params_;
    std::promise<StatusMessage> status_;
    std::vector<Served> served_;  // CMC, ARC, settings; filled once by `start`, indexed by the handlers
    std::optional<tx_flow_manager::FlowsControl> flows_control_;
    std::optional<bemlo_lib::mdns::AdvertisementHandle> advertisement_;
    std::optional<std::string> failure_;
    bool stopped_ = false;
};

// The service thread's body: a loop of its own running a `ServiceLoop` until it ends; a stop request on
// `stop` is the service's orderly stop. A failure is written as "Bemlo Dante service stopped: {}" to
// standard error.
void run_service_thread(std::stop_token stop, std::promise<StatusMessage> status, ServiceParams params);

}  // namespace bemlo_menubar::dante_service
