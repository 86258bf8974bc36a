#pragma once
// The Dante device service's settings, read once from the environment when the menu-bar program
// starts. Nothing here logs or retries: a bad variable is one "VARIABLE: reason" text that the program
// shows in place of the service's status.

#include "environment.hpp"

#include "bemlo_lib/device/settings_restart.hpp"

#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace bemlo_menubar::dante_service {

struct DanteServiceConfig {
    bool enabled = true;  // run the service at all
    asio::ip::udp::endpoint cmc_addr{asio::ip::address_v4::any(), 8800};
    asio::ip::udp::endpoint arc_addr{asio::ip::address_v4::any(), 0};  // port 0: any free port
    asio::ip::udp::endpoint flows_control_addr{asio::ip::address_v4::any(), 4455};
    asio::ip::udp::endpoint settings_addr{asio::ip::address_v4::any(),
                                          bemlo_lib::device::settings::default_settings_port};
    bool mdns = true;                          // advertise the device over mDNS/DNS-SD
    std::string instance = "Bemlo Stereo 0";   // mDNS instance name and device-state name
    std::string host = "bemlo-virtual-audio";  // host name to advertise, not yet normalised
    std::uint16_t rx_channels = 8;
    std::uint16_t tx_channels = 8;
    std::uint32_t sample_rate = 48000;  // in Hz, never 0
    std::uint16_t frames_per_packet = 48;
    std::uint32_t receive_latency_ms = 5;  // 1 to 100
    bool auto_rx = true;                   // turn receive subscriptions into receive routes automatically
    // The one place the interface is named: PTP joins its group there, AES67 routes join theirs, and
    // when it is one of the host's addresses it is the only one advertised. 0.0.0.0: none named.
    asio::ip::address_v4 interface = asio::ip::address_v4::any();

    // Reads every variable in a fixed order, whether or not the service is enabled, by the readers of
    // `environment`; the first one that cannot be read ends the call with its "VARIABLE: reason" text,
    // and later ones are not read. Switches default to on; the receive latency must be 1 to 100 and
    // the sample rate not 0.
    [[nodiscard]] static std::expected<DanteServiceConfig, std::string> from_env();
    [[nodiscard]] static std::expected<DanteServiceConfig, std::string> from_env(
        const environment::Lookup& env);

    friend bool operator==(const DanteServiceConfig&, const DanteServiceConfig&) = default;
};

}  // namespace bemlo_menubar::dante_service
