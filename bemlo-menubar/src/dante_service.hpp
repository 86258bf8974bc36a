#pragma once
// The Dante device service: its settings, read once from the environment when the menu-bar program
// starts, the packet preview its log lines use, and the service loop that binds and answers the
// device's CMC, ARC, flows-control and settings sockets on one single-threaded asio loop.

#include "bemlo_lib/device/state.hpp"
#include "bemlo_lib/mdns.hpp"
#include "bemlo_lib/sync.hpp"
#include "tx_flow_manager.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace bemlo_menubar::dante_service {

// Looks an environment variable up: its value as raw bytes, or none when it is unset. Tests pass a
// table here instead of touching the process environment.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
[[nodiscard]] EnvLookup process_env();

struct DanteServiceConfig {
    bool enabled = true;  // run the service at all
    asio::ip::udp::endpoint cmc_addr{asio::ip::address_v4::any(), 8800};
    asio::ip::udp::endpoint arc_addr{asio::ip::address_v4::any(), 0};  // port 0: any free port
    asio::ip::udp::endpoint flows_control_addr{asio::ip::address_v4::any(), 4455};
    asio::ip::udp::endpoint settings_addr{asio::ip::address_v4::any(), 8700};
    bool mdns = true;                          // advertise the device over mDNS/DNS-SD
    std::string instance = "Bemlo Stereo 0";   // mDNS instance name and device-state name
    std::string host = "bemlo-virtual-audio";  // host name to advertise, not yet normalised
    std::uint16_t rx_channels = 8;
    std::uint16_t tx_channels = 8;
    std::uint32_t sample_rate = 48000;  // in Hz, never 0
    std::uint16_t frames_per_packet = 48;
    std::uint32_t receive_latency_ms = 5;  // 1 to 100
    bool auto_rx = true;                   // turn receive subscriptions into receive routes automatically
    asio::ip::address_v4 interface = asio::ip::address_v4::any();  // 0.0.0.0: none named

    // Reads every variable in a fixed order, whether or not the service is enabled; the first one that
    // cannot be read ends the call with its "VARIABLE: reason" text, and later ones are not read.
    [[nodiscard]] static std::expected<DanteServiceConfig, std::string> from_env();
    [[nodiscard]] static std::expected<DanteServiceConfig, std::string> from_env(const EnvLookup& env);

    friend bool operator==(const DanteServiceConfig&, const DanteServiceConfig&) = default;
};

// The readers below share their first step: a variable that is unset, not valid UTF-8, or only white
// space (Unicode) gives the default.

// A switch: "1", "on", "yes", "true" or "0", "no", "off", "false", trimmed and in any ASCII case.
// Anything else: "NAME: expected boolean, got \"value\"", the value as written, quoted and escaped.
[[nodiscard]] std::expected<bool, std::string> parse_env_bool_or(const EnvLookup& env, std::string_view name,
                                                                 bool default_value = true);

// A number (u16, u32) or a socket address (udp::endpoint), parsed as written, not trimmed: a number is
// decimal digits with one optional leading "+"; an address is "a.b.c.d:port" or "[v6]:port".
// Errors: "NAME: invalid digit found in string", "NAME: number too large to fit in target type",
// "NAME: invalid socket address syntax".
template <typename T>
[[nodiscard]] std::expected<T, std::string> parse_env_or(const EnvLookup& env, std::string_view name,
                                                         T default_value);
extern template std::expected<std::uint16_t, std::string> parse_env_or(const EnvLookup&, std::string_view,
                                                                       std::uint16_t);
extern template std::expected<std::uint32_t, std::string> parse_env_or(const EnvLookup&, std::string_view,
                                                                       std::uint32_t);
extern template std::expected<asio::ip::udp::endpoint, std::string> parse_env_or(const EnvLookup&,
                                                                                 std::string_view,
                                                                                 asio::ip::udp::endpoint);

// A text, trimmed of white space at both ends. Never fails.
[[nodiscard]] std::string parse_env_string(const EnvLookup& env, std::string_view name,
                                           std::string_view default_value);

// The first `limit` bytes as lower-case two-digit hex separated by spaces, then " ..." when some were
// left out. For log fields.
[[nodiscard]] std::string hex_preview(std::span<const std::uint8_t> bytes, std::size_t limit);

// --- The service loop -----------------------------------------------------------------------------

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
// waits for either on the service's loop.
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
    std::mutex mutex_;
    bool signalled_ = false;          // guarded by mutex_
    std::shared_ptr<Waiter> waiter_;  // guarded by mutex_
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
    DanteServiceConfig config;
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

// The 32-byte reply to a CMC request.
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
