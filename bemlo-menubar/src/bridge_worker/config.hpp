#pragma once
// The static bridge's settings, read once from the environment when the menu-bar program starts, and
// the endpoint text of its status line. A bad variable is one "VARIABLE: reason" text that the menu
// shows in place of the bridge's status; nothing here logs.

#include "environment.hpp"

#include "bemlo_lib/audio/dante.hpp"

#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace bemlo_menubar::bridge_worker {

using Endpoint = asio::ip::udp::endpoint;

// Where the automatic bridge sends and listens when no endpoint is configured.
inline const Endpoint default_dante_out_addr{asio::ip::make_address_v4("239.69.83.67"), 14341};
inline const Endpoint default_dante_in_addr{asio::ip::address_v4::any(), 14342};

struct BridgeWorkerConfig {
    std::optional<Endpoint> aes67_out;
    std::optional<Endpoint> aes67_in;
    std::optional<asio::ip::address_v4> aes67_in_group;
    std::optional<Endpoint> dante_out;
    std::optional<Endpoint> dante_in;
    asio::ip::address_v4 interface =
        asio::ip::address_v4::any();    // for the multicast join; any: the system's
    std::uint16_t channels = 8;         // of the received streams
    std::uint32_t sample_rate = 48000;  // in Hz, never 0 once read
    std::uint16_t frames_per_packet = 48;
    bemlo_lib::audio::dante::DanteBitDepth bit_depth = bemlo_lib::audio::dante::DanteBitDepth::b24;
    std::uint8_t payload_type = 96;
    std::uint32_t ttl = 32;  // accepted as read; the sockets cap it at 255
    bool sap = true;
    asio::ip::address_v4 origin_ip = asio::ip::address_v4::any();
    std::string session_name = "Bemlo Stereo 0";

    // Reads every variable in a fixed order by the readers of `environment`, then BEMLO_BRIDGE_AUTO
    // (default off), and applies the automatic endpoints; the first variable that cannot be read ends
    // the call with its text, and later ones are not read. The lookup form reads `env` and takes
    // `origin` as the default origin address.
    [[nodiscard]] static std::expected<BridgeWorkerConfig, std::string> from_env();
    [[nodiscard]] static std::expected<BridgeWorkerConfig, std::string> from_env(
        const environment::Lookup& env, asio::ip::address_v4 origin);

    // With `automatic` on and no endpoint at all: Dante out and in at their default addresses.
    // Otherwise unchanged.
    [[nodiscard]] BridgeWorkerConfig apply_auto_defaults(bool automatic) const;
    [[nodiscard]] bool has_endpoint() const { return aes67_out || aes67_in || dante_out || dante_in; }

    friend bool operator==(const BridgeWorkerConfig&, const BridgeWorkerConfig&) = default;
};

// The first of the host's non-loopback IPv4 addresses, or 0.0.0.0 when it has none.
[[nodiscard]] asio::ip::address_v4 default_origin_ip();

// "a.b.c.d:port" for IPv4, "[v6]:port" for IPv6 (with "%scope" inside the brackets when it has one).
[[nodiscard]] std::string format_endpoint(const Endpoint& endpoint);
// "off", "dante:{}", "aes67:{}" or "dante:{} aes67:{}".
[[nodiscard]] std::string format_transport_endpoint(const std::optional<Endpoint>& dante,
                                                    const std::optional<Endpoint>& aes67);

}  // namespace bemlo_menubar::bridge_worker
