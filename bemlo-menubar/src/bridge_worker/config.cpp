#include "bridge_worker/config.hpp"

#include "bemlo_lib/mdns.hpp"
#include "bemlo_lib/text.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <limits>
#include <utility>

namespace bemlo_menubar::bridge_worker {

namespace {

namespace text = bemlo_lib::text;
using bemlo_lib::audio::dante::DanteBitDepth;

constexpr const char* invalid_digit = "invalid digit found in string";
constexpr const char* too_large = "number too large to fit in target type";
constexpr const char* bad_ipv4 = "invalid IPv4 address syntax";

std::string env_error(std::string_view name, std::string_view reason) {
    return std::string(name) + ": " + std::string(reason);
}

// The value as written, or none when the default applies: unset, not UTF-8, or blank.
std::optional<std::string> usable_value(const EnvLookup& env, std::string_view name) {
    auto value = env(name);
    if (!value || !text::is_valid_utf8(*value) || text::trim(*value).empty()) return std::nullopt;
    return value;
}

// Decimal digits with one optional leading "+", read left to right: the first character that is no
// digit, or the first digit that overflows, decides the error ("256x" into a u8 is too large).
template <typename T>
std::expected<T, const char*> parse_unsigned(std::string_view digits) {
    if (digits == "+") return std::unexpected(invalid_digit);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::unexpected(invalid_digit);
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<T>::max()) return std::unexpected(too_large);
    }
    return static_cast<T>(value);
}

// Dotted quad, each part 0 to 255 without leading zeros, nothing around it (inet_pton's rule).
std::optional<asio::ip::address_v4> parse_ipv4(const std::string& value) {
    asio::ip::address_v4::bytes_type bytes{};
    if (::inet_pton(AF_INET, value.c_str(), bytes.data()) != 1) return std::nullopt;
    return asio::ip::address_v4(bytes);
}

template <typename T>
std::expected<T, std::string> parse_number_or(const EnvLookup& env, std::string_view name, T default_value) {
    const auto value = usable_value(env, name);
    if (!value) return default_value;
    const auto parsed = parse_unsigned<T>(*value);
    if (!parsed) return std::unexpected(env_error(name, parsed.error()));
    return *parsed;
}

template <typename T>
std::expected<T, std::string> parse_with_fallback(const EnvLookup& env, std::string_view dante_name,
                                                  std::string_view aes67_name, T default_value) {
    const auto name = usable_value(env, dante_name) ? dante_name : aes67_name;
    return parse_number_or<T>(env, name, default_value);
}

// Without the blank test: a set but empty or padded value is parsed and fails. The error names the
// AES67 variable whichever of the two supplied the value.
std::expected<asio::ip::address_v4, std::string> read_interface(const EnvLookup& env) {
    auto value = env("BEMLO_NETWORK_INTERFACE");
    if (!value || !text::is_valid_utf8(*value)) value = env("BEMLO_AES67_INTERFACE");
    if (!value || !text::is_valid_utf8(*value)) return asio::ip::address_v4::any();
    const auto address = parse_ipv4(*value);
    if (!address) return std::unexpected(env_error("BEMLO_AES67_INTERFACE", bad_ipv4));
    return *address;
}

std::expected<DanteBitDepth, std::string> read_bit_depth(const EnvLookup& env) {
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
std::expected<std::uint32_t, std::string> read_sample_rate(const EnvLookup& env) {
    constexpr std::string_view dante = "BEMLO_DANTE_SAMPLE_RATE", aes67 = "BEMLO_AES67_SAMPLE_RATE";
    const auto rate = parse_env_with_fallback(env, dante, aes67, std::uint32_t{48000});
    if (!rate) return std::unexpected(rate.error());
    if (*rate == 0)
        return std::unexpected(
            env_error(usable_value(env, dante) ? dante : aes67, "expected a non-zero sample rate"));
    return *rate;
}

using Status = std::expected<void, std::string>;

// Assigns `result` to `field`, or passes its error on.
template <typename T, typename U>
Status store(std::expected<U, std::string> result, T& field) {
    if (!result) return std::unexpected(std::move(result.error()));
    field = std::move(*result);
    return {};
}

Status read_endpoints(const EnvLookup& env, BridgeWorkerConfig& config) {
    if (auto s = store(parse_optional_env(env, "BEMLO_AES67_OUT"), config.aes67_out); !s) return s;
    if (auto s = store(parse_optional_env(env, "BEMLO_AES67_IN"), config.aes67_in); !s) return s;
    if (auto s = store(parse_optional_ipv4_env(env, "BEMLO_AES67_IN_GROUP"), config.aes67_in_group); !s)
        return s;
    if (auto s = store(parse_optional_env(env, "BEMLO_DANTE_OUT"), config.dante_out); !s) return s;
    if (auto s = store(parse_optional_env(env, "BEMLO_DANTE_IN"), config.dante_in); !s) return s;
    return store(read_interface(env), config.interface);
}

Status read_stream(const EnvLookup& env, BridgeWorkerConfig& config) {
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

std::expected<std::uint8_t, std::string> parse_env_or(const EnvLookup& env, std::string_view name,
                                                      std::uint8_t default_value) {
    return parse_number_or(env, name, default_value);
}

std::expected<std::uint32_t, std::string> parse_env_or(const EnvLookup& env, std::string_view name,
                                                       std::uint32_t default_value) {
    return parse_number_or(env, name, default_value);
}

std::expected<asio::ip::address_v4, std::string> parse_env_or(const EnvLookup& env, std::string_view name,
                                                              asio::ip::address_v4 default_value) {
    const auto value = usable_value(env, name);
    if (!value) return default_value;
    const auto address = parse_ipv4(*value);
    if (!address) return std::unexpected(env_error(name, bad_ipv4));
    return *address;
}

std::expected<std::optional<Endpoint>, std::string> parse_optional_env(const EnvLookup& env,
                                                                       std::string_view name) {
    if (!usable_value(env, name)) return std::nullopt;
    // The value is usable, so the device service's reader parses it rather than taking the default.
    const auto endpoint = dante_service::parse_env_or(env, name, Endpoint{});
    if (!endpoint) return std::unexpected(endpoint.error());
    return *endpoint;
}

std::expected<std::optional<asio::ip::address_v4>, std::string> parse_optional_ipv4_env(
    const EnvLookup& env, std::string_view name) {
    if (!usable_value(env, name)) return std::nullopt;
    const auto address = parse_env_or(env, name, asio::ip::address_v4::any());
    if (!address) return std::unexpected(address.error());
    return *address;
}

std::expected<std::uint8_t, std::string> parse_env_with_fallback(const EnvLookup& env,
                                                                 std::string_view dante_name,
                                                                 std::string_view aes67_name,
                                                                 std::uint8_t default_value) {
    return parse_with_fallback(env, dante_name, aes67_name, default_value);
}

std::expected<std::uint16_t, std::string> parse_env_with_fallback(const EnvLookup& env,
                                                                  std::string_view dante_name,
                                                                  std::string_view aes67_name,
                                                                  std::uint16_t default_value) {
    return parse_with_fallback(env, dante_name, aes67_name, default_value);
}

std::expected<std::uint32_t, std::string> parse_env_with_fallback(const EnvLookup& env,
                                                                  std::string_view dante_name,
                                                                  std::string_view aes67_name,
                                                                  std::uint32_t default_value) {
    return parse_with_fallback(env, dante_name, aes67_name, default_value);
}

std::expected<BridgeWorkerConfig, std::string> BridgeWorkerConfig::from_env() {
    return from_env(dante_service::process_env(), default_origin_ip());
}

std::expected<BridgeWorkerConfig, std::string> BridgeWorkerConfig::from_env(const EnvLookup& env,
                                                                            asio::ip::address_v4 origin) {
    BridgeWorkerConfig config;
    if (auto s = read_endpoints(env, config); !s) return std::unexpected(s.error());
    if (auto s = read_stream(env, config); !s) return std::unexpected(s.error());
    if (auto s = store(parse_env_or(env, "BEMLO_AES67_ORIGIN_IP", origin), config.origin_ip); !s)
        return std::unexpected(s.error());
    const auto session = env("BEMLO_AES67_SESSION_NAME");
    if (session && text::is_valid_utf8(*session) && !text::trim(*session).empty())
        config.session_name = std::string(text::trim(*session));
    const auto automatic = parse_env_bool_or(env, "BEMLO_BRIDGE_AUTO", false);
    if (!automatic) return std::unexpected(automatic.error());
    return config.apply_auto_defaults(*automatic);
}

BridgeWorkerConfig BridgeWorkerConfig::apply_auto_defaults(bool automatic) const {
    BridgeWorkerConfig config = *this;
    if (automatic && !has_endpoint()) {
        config.dante_out = default_dante_out_addr;
        config.dante_in = default_dante_in_addr;
    }
    return config;
}

asio::ip::address_v4 default_origin_ip() {
    for (const auto& address : bemlo_lib::mdns::my_ipv4_interfaces()) {
        if (const auto parsed = parse_ipv4(address)) return *parsed;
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
    if (dante && aes67)
        return fmt::format("dante:{} aes67:{}", format_endpoint(*dante), format_endpoint(*aes67));
    if (dante) return "dante:" + format_endpoint(*dante);
    if (aes67) return "aes67:" + format_endpoint(*aes67);
    return "off";
}

}  // namespace bemlo_menubar::bridge_worker
