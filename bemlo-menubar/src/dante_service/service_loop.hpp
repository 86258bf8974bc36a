#pragma once
// The service loop: binds the Dante device's CMC, ARC, flows-control and settings sockets, reports
// their addresses to the starter, advertises the device, and answers CMC, ARC and settings datagrams
// on one single-threaded asio loop until it is told to stop or a socket fails. Also the two channels
// between the loop and its starter, and the device's 32-byte CMC reply.
//
// Thread: everything here runs on the service thread, except the channels' sending and receiving ends
// that the starter holds.

#include "dante_service/config.hpp"
#include "tx_flow_manager/manager.hpp"

#include "bemlo_lib/device/state.hpp"
#include "bemlo_lib/mdns.hpp"
#include "bemlo_lib/sync.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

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

// One status or one start error, from the service thread to its starter.
using StatusMessage = std::expected<DanteServiceStatus, std::string>;

inline constexpr std::string_view closed_channel_text = "receiving on a closed channel";

// A one-slot channel: the first message sent is kept, later ones are ignored. Dropping the sender
// without a message closes the channel, which the receiver sees as none.
class StatusChannel {
public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<StatusChannel> channel) : channel_(std::move(channel)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&&) noexcept = default;
        ~Sender();
        void send(StatusMessage message);

    private:
        std::shared_ptr<StatusChannel> channel_;
    };
    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<StatusChannel> channel) : channel_(std::move(channel)) {}
        // Blocks until a message comes or the sender is gone (none).
        [[nodiscard]] std::optional<StatusMessage> receive();
        // The same with a limit; none also when it passes.
        [[nodiscard]] std::optional<StatusMessage> receive_for(std::chrono::milliseconds limit);

    private:
        std::shared_ptr<StatusChannel> channel_;
    };
    [[nodiscard]] static std::pair<Sender, Receiver> make();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<StatusMessage> message_;  // guarded by mutex_
    bool closed_ = false;                   // guarded by mutex_
};

// The service's stop signal. A message, or the sender dropped, both stop the service; the receiver
// waits for either on the service's loop. The sender may be used from any thread.
class ShutdownChannel {
public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<ShutdownChannel> channel) : channel_(std::move(channel)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&&) noexcept = default;
        ~Sender();
        void send();

    private:
        std::shared_ptr<ShutdownChannel> channel_;
    };
    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<ShutdownChannel> channel) : channel_(std::move(channel)) {}
        // Completes on the caller's loop once a message was sent or the sender is gone.
        [[nodiscard]] asio::awaitable<void> wait();

    private:
        std::shared_ptr<ShutdownChannel> channel_;
    };
    [[nodiscard]] static std::pair<Sender, Receiver> make();

private:
    struct Waiter;
    void signal();
    void unregister(const std::shared_ptr<Waiter>& waiter);
    std::mutex mutex_;
    bool signalled_ = false;          // guarded by mutex_
    std::shared_ptr<Waiter> waiter_;  // guarded by mutex_; only while a `wait` is pending
};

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

// Everything the service loop is given besides its channels.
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

// The service: binds the four sockets, reports them, advertises the device, runs the flows-control
// task, and answers CMC, ARC and settings datagrams until the shutdown channel fires (none) or a
// socket fails (its text). Bind failures drop `status` without a message.
[[nodiscard]] asio::awaitable<std::optional<std::string>> run_service(StatusChannel::Sender status,
                                                                      ShutdownChannel::Receiver shutdown,
                                                                      ServiceParams params);

// The service thread's body: a loop of its own running `run_service` to its end; an error is written
// as "Bemlo Dante service stopped: {}" to standard error.
void run_service_thread(StatusChannel::Sender status, ShutdownChannel::Receiver shutdown,
                        ServiceParams params);

}  // namespace bemlo_menubar::dante_service
