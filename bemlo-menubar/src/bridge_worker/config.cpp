/*
 * Reads the static bridge's settings from an environment lookup into a BridgeWorkerConfig, and
 * formats endpoints for the status line. Each stream setting with a Dante name and an AES67 twin
 * reads the Dante variable when it holds a usable value, and otherwise reads the twin. The readers
 * run in a fixed chain: endpoints, then stream settings, origin address, session name and finally
 * the automatic switch. Each step runs only while the previous one succeeded, so the first bad
 * variable's text is the result. An unset variable keeps the default already in the struct.
 */
#include "bridge_worker/config.hpp"

#include "bemlo_lib/mdns.hpp"

#include <fmt/format.h>

#include <utility>

namespace bemlo_menubar::bridge_worker {

namespace {

using bemlo_lib::audio::dante::DanteBitDepth;
using environment::Lookup;
using environment::parse_env_bool_or;
using environment::parse_env_or;
using environment::parse_optional_env;
using environment::usable_value;

// A Dante variable with its AES67 twin: a usable Dante value is parsed (its error names it), else the
// twin is read with the default.
template <typename T>
std::expected<T, std::string> parse_env_with_fallback(const Lookup& env, std::string_view dante_name,
                                                      std::string_view aes67_name, T default_value) {
    // Only one name is ever parsed. When the Dante variable is usable, a bad Dante value fails the
    // read even if the AES67 twin holds a good one.
    return parse_env_or(env, usable_value(env, dante_name) ? dante_name : aes67_name, default_value);
}

// Reads the depth as a uint8 with 24 as the default, so a value that does not fit a byte already
// fails in the parser. Only 16, 24 and 32 map to a depth; for example, 20 returns "…got 20".
std::expected<DanteBitDepth, std::string> read_bit_depth(const Lookup& env) {
    const auto bits =
        parse_env_with_fallback(env, "BEMLO_DANTE_BIT_DEPTH", "BEMLO_AES67_BIT_DEPTH", std::uint8_t{24});
    if (!bits) return std::unexpected(bits.error());
    switch (*bits) {
        case 16:
            return DanteBitDepth::b16;
        case 24:
            return DanteBitDepth::b24;
        case 32:
            return DanteBitDepth::b32;
        default:
            return std::unexpected("BEMLO_DANTE_BIT_DEPTH: expected 16, 24, or 32, got " +
                                   std::to_string(*bits));
    }
}

// Packet periods, RTP clocks and the Dante header's seconds all divide by the rate: 0 is refused here,
// naming the variable that supplied it.
std::expected<std::uint32_t, std::string> read_sample_rate(const Lookup& env) {
    constexpr std::string_view dante = "BEMLO_DANTE_SAMPLE_RATE", aes67 = "BEMLO_AES67_SAMPLE_RATE";
    const auto rate = parse_env_with_fallback(env, dante, aes67, std::uint32_t{48000});
    if (!rate) return std::unexpected(rate.error());
    if (*rate == 0) {
        // Repeats the choice made in parse_env_with_fallback, so the error names whichever
        // variable actually supplied the 0.
        const auto name = usable_value(env, dante) ? dante : aes67;
        return std::unexpected(environment::error_text(name, "expected a non-zero sample rate"));
    }
    return *rate;
}

using Status = std::expected<void, std::string>;

// Assigns `result` to `field`, or passes its error on.
template <typename T, typename U>
Status store(std::expected<U, std::string> result, T& field) {
    // The error is moved out, and the field is left untouched on failure.
    if (!result) return std::unexpected(std::move(result.error()));
    field = std::move(*result);
    return {};
}

// Reads the four endpoints and the receive group in a fixed order. Each later read happens only
// while `s` still holds success, so the first unparsable variable ends the chain. The interface is
// read only after all five have succeeded.
Status read_endpoints(const Lookup& env, BridgeWorkerConfig& config) {
    using Group = asio::ip::address_v4;
    auto s = store(parse_optional_env<Endpoint>(env, "BEMLO_AES67_OUT"), config.aes67_out);
    if (s) s = store(parse_optional_env<Endpoint>(env, "BEMLO_AES67_IN"), config.aes67_in);
    if (s) s = store(parse_optional_env<Group>(env, "BEMLO_AES67_IN_GROUP"), config.aes67_in_group);
    if (s) s = store(parse_optional_env<Endpoint>(env, "BEMLO_DANTE_OUT"), config.dante_out);
    if (s) s = store(parse_optional_env<Endpoint>(env, "BEMLO_DANTE_IN"), config.dante_in);
    if (!s) return s;
    // The bridge's errors name the AES67 variable, whichever of the two supplied the value.
    return store(environment::read_interface(env, "BEMLO_AES67_INTERFACE"), config.interface);
}

// Each default is the struct's current value: 8 channels, 48000 Hz, 48 frames, 24 bits, payload
// type 96, TTL 32 and SAP on. An unset variable therefore leaves the field as it was.
Status read_stream(const Lookup& env, BridgeWorkerConfig& config) {
    auto s =
        store(parse_env_with_fallback(env, "BEMLO_DANTE_CHANNELS", "BEMLO_AES67_CHANNELS", config.channels),
              config.channels);
    if (s) s = store(read_sample_rate(env), config.sample_rate);
    if (s)
        s = store(parse_env_with_fallback(env, "BEMLO_DANTE_FRAMES_PER_PACKET",
                                          "BEMLO_AES67_FRAMES_PER_PACKET", config.frames_per_packet),
                  config.frames_per_packet);
    if (s) s = store(read_bit_depth(env), config.bit_depth);
    if (s) s = store(parse_env_or(env, "BEMLO_AES67_PAYLOAD_TYPE", config.payload_type), config.payload_type);
    if (s) s = store(parse_env_or(env, "BEMLO_AES67_TTL", config.ttl), config.ttl);
    if (s) s = store(parse_env_bool_or(env, "BEMLO_AES67_SAP", config.sap), config.sap);
    return s;
}

}  // namespace

// The default origin comes from the host's interfaces. It is looked up even when
// BEMLO_AES67_ORIGIN_IP is set, because it is passed in as the fallback.
std::expected<BridgeWorkerConfig, std::string> BridgeWorkerConfig::from_env() {
    return from_env(environment::process(), default_origin_ip());
}

std::expected<BridgeWorkerConfig, std::string> BridgeWorkerConfig::from_env(const Lookup& env,
                                                                            asio::ip::address_v4 origin) {
    BridgeWorkerConfig config;
    if (auto s = read_endpoints(env, config); !s) return std::unexpected(s.error());
    if (auto s = read_stream(env, config); !s) return std::unexpected(s.error());
    // The origin address from the caller is only the default; a set BEMLO_AES67_ORIGIN_IP that
    // fails to parse ends the call with its error.
    if (auto s = store(parse_env_or(env, "BEMLO_AES67_ORIGIN_IP", origin), config.origin_ip); !s)
        return std::unexpected(s.error());
    config.session_name =
        environment::parse_env_string(env, "BEMLO_AES67_SESSION_NAME", config.session_name);
    // Read after everything else, so a bad BEMLO_BRIDGE_AUTO discards an otherwise complete
    // configuration.
    const auto automatic = parse_env_bool_or(env, "BEMLO_BRIDGE_AUTO", false);
    if (!automatic) return std::unexpected(automatic.error());
    return config.apply_auto_defaults(*automatic);
}

BridgeWorkerConfig BridgeWorkerConfig::apply_auto_defaults(bool automatic) const {
    BridgeWorkerConfig config = *this;
    // has_endpoint checks only the four endpoints, not aes67_in_group. With BEMLO_AES67_IN set,
    // automatic mode changes nothing. With nothing set and automatic on, both Dante defaults are
    // filled in.
    if (automatic && !has_endpoint()) {
        config.dante_out = default_dante_out_addr;
        config.dante_in = default_dante_in_addr;
    }
    return config;
}

asio::ip::address_v4 default_origin_ip() {
    // The first address that parses as IPv4 is used; addresses that do not parse are skipped.
    for (const auto& address : bemlo_lib::mdns::my_ipv4_interfaces()) {
        if (const auto parsed = environment::parse_ipv4(address)) return *parsed;
    }
    return asio::ip::address_v4::any();
}

std::string format_endpoint(const Endpoint& endpoint) {
    const auto& address = endpoint.address();
    if (address.is_v4()) return fmt::format("{}:{}", address.to_v4().to_string(), endpoint.port());
    const auto v6 = address.to_v6();
    // Asio would print the scope as an interface name; the status line shows the number.
    const auto bare = asio::ip::address_v6(v6.to_bytes()).to_string();
    if (v6.scope_id() == 0) return fmt::format("[{}]:{}", bare, endpoint.port());
    return fmt::format("[{}%{}]:{}", bare, v6.scope_id(), endpoint.port());
}

std::string format_transport_endpoint(const std::optional<Endpoint>& dante,
                                      const std::optional<Endpoint>& aes67) {
    // Dante is always listed before AES67. "off" is returned only when neither is set.
    if (dante && aes67)
        return fmt::format("dante:{} aes67:{}", format_endpoint(*dante), format_endpoint(*aes67));
    if (dante) return "dante:" + format_endpoint(*dante);
    if (aes67) return "aes67:" + format_endpoint(*aes67);
    return "off";
}

}  // namespace bemlo_menubar::bridge_worker
