#pragma once
// The running Dante device: `DanteServiceWorker::start` derives the device's identity and channel
// names from the configuration and the driver, builds the shared device state and the transmit flow
// manager, starts the service thread and waits for its report, and with automatic receive starts the
// receive side (receive router, discovery and the routing thread). The menu-bar program keeps the
// handle for the rest of the process and reads its status line from it.

#include "dante_service/config.hpp"
#include "dante_service/service_loop.hpp"
#include "dante_service/routing_thread.hpp"
#include "tx_flow_manager/manager.hpp"

#include "bemlo_lib/audio/control.hpp"
#include "bemlo_lib/audio/shm.hpp"
#include "bemlo_lib/device/state.hpp"
#include "bemlo_lib/discovery/runtime.hpp"
#include "bemlo_lib/worker.hpp"

#include <asio/ip/address_v4.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bemlo_menubar::dante_service {

// Fixed system names the worker reaches, as parameters so tests can use their own.
struct WorkerEnvironment {
    std::string control_socket{bemlo_lib::audio::control::default_socket_path};
    std::string arena{bemlo_lib::audio::shm::default_arena_name};
    bemlo_lib::discovery::DiscoveryOptions discovery;
};

// FNV-1a (32 bits) of the name's bytes, masked to 24 bits.
[[nodiscard]] std::uint32_t device_identifier(std::string_view instance);
// 00:1D:C1 and the identifier, most significant byte first.
[[nodiscard]] std::array<std::uint8_t, 6> device_mac(std::uint32_t identifier);
// The first of the advertised IPv4 addresses that parses; 127.0.0.1 without one.
[[nodiscard]] asio::ip::address_v4 choose_device_ipv4(const std::vector<std::string>& addresses);
// Channel c is "{driver name of device (c-1)/2} L|R", or "Stereo {device} L|R" when that name is
// missing or only white space.
[[nodiscard]] std::vector<std::string> stereo_channel_names(std::uint16_t count,
                                                            const std::vector<std::string>& driver_names);
// The driver's device names by device index; empty when the driver does not answer. Indexes beyond
// the pool's reach (64 and up) are ignored rather than grown into.
[[nodiscard]] std::vector<std::string> driver_device_names(const std::string& control_socket);

// The service thread, and with automatic receive the routing thread. It has no stop operation; dropping
// it (only tests and the e2e device do) stops the routing thread, which stops its routes and discovery,
// then stops the service in order and joins its thread.
//
// Thread: the accessors run on the owner's thread (the menu-bar program's main thread); each takes one
// table's lock at a time and returns copies.
class DanteServiceWorker {
public:
    // None when the service is disabled. Blocks until the service thread reported. Errors: "Dante
    // runtime init failed: {}", "Dante service start failed: {}", "driver IPC open failed: {}", "Dante
    // discovery failed: {}". A failed start has stopped and joined the service thread again before it
    // returns.
    [[nodiscard]] static std::expected<std::optional<DanteServiceWorker>, std::string> start(
        DanteServiceConfig config, WorkerEnvironment environment = {});

    DanteServiceWorker(DanteServiceWorker&&) noexcept = default;
    DanteServiceWorker& operator=(DanteServiceWorker&&) noexcept = delete;
    ~DanteServiceWorker();

    [[nodiscard]] std::string summary();
    [[nodiscard]] std::vector<ActiveDanteSubscription> subscriptions();
    [[nodiscard]] std::vector<bemlo_lib::device::state::TxFlow> tx_flows();
    [[nodiscard]] SubscriptionRouteStatus subscription_route_status();
    [[nodiscard]] const DanteServiceStatus& status() const { return status_; }
    [[nodiscard]] const bemlo_lib::device::state::DeviceState& device_state() const { return device_state_; }

private:
    DanteServiceWorker() = default;
    DanteServiceConfig config_;
    DanteServiceStatus status_;
    bemlo_lib::device::state::DeviceState device_state_;
    std::shared_ptr<tx_flow_manager::TxFlowManager> tx_flow_manager_;
    SharedRouteStatus route_status_;            // with automatic receive only
    bemlo_lib::worker::Worker routing_thread_;  // with automatic receive only
    // A stop request on it is posted to the service's loop, which stops in order; then the thread ends.
    bemlo_lib::worker::Worker service_thread_;
};

}  // namespace bemlo_menubar::dante_service
