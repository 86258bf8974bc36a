#pragma once
// The Dante device service's settings, read once from the environment when the menu-bar program
// starts, and the packet preview the service's log lines use. Nothing here logs or retries: a bad
// variable is one "VARIABLE: reason" text that the program shows in place of the service's status.

#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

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
    // The one place the interface is named: PTP joins its group there, AES67 routes join theirs, and
    // when it is one of the host's addresses it is the only one advertised. 0.0.0.0: none named.
    asio::ip::address_v4 interface = asio::ip::address_v4::any();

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

}  // namespace bemlo_menubar::dante_service
