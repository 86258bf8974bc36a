#pragma once
// The readers of settings from the environment, shared by the Dante device service and the static
// bridge, which both read theirs once at start-up by the same rules: a variable that is unset, not valid
// UTF-8 or only white space (Unicode) takes its default; numbers and addresses are parsed exactly as
// written, so padding is an error; a bad value is one "VARIABLE: reason" text. Nothing here logs.

#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace bemlo_menubar::environment {

// Looks a variable up: its value as raw bytes, or none when it is unset. Tests pass a table here
// instead of touching the process environment.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
[[nodiscard]] Lookup process();

// The value as written, or none when the default applies: unset, not UTF-8, or blank.
[[nodiscard]] std::optional<std::string> usable_value(const Lookup& env, std::string_view name);

// "NAME: reason", the form of every error here.
[[nodiscard]] std::string error_text(std::string_view name, std::string_view reason);

// A switch: "1", "on", "yes", "true" or "0", "no", "off", "false", trimmed and in any ASCII case.
// Anything else: "NAME: expected boolean, got \"value\"", the value as written, quoted and escaped.
[[nodiscard]] std::expected<bool, std::string> parse_env_bool_or(const Lookup& env, std::string_view name,
                                                                 bool default_value = true);

// A number (u8, u16, u32), an IPv4 address (address_v4) or a socket address (udp::endpoint), parsed as
// written, not trimmed: a number is decimal digits with one optional leading "+"; an IPv4 address a
// dotted quad without leading zeros; a socket address "a.b.c.d:port" or "[v6]:port" ("[v6%scope]:port").
// Errors: "NAME: invalid digit found in string", "NAME: number too large to fit in target type",
// "NAME: invalid IPv4 address syntax", "NAME: invalid socket address syntax".
template <typename T>
[[nodiscard]] std::expected<T, std::string> parse_env_or(const Lookup& env, std::string_view name,
                                                         T default_value);
extern template std::expected<std::uint8_t, std::string> parse_env_or(const Lookup&, std::string_view,
                                                                      std::uint8_t);
extern template std::expected<std::uint16_t, std::string> parse_env_or(const Lookup&, std::string_view,
                                                                       std::uint16_t);
extern template std::expected<std::uint32_t, std::string> parse_env_or(const Lookup&, std::string_view,
                                                                       std::uint32_t);
extern template std::expected<asio::ip::address_v4, std::string> parse_env_or(const Lookup&, std::string_view,
                                                                              asio::ip::address_v4);
extern template std::expected<asio::ip::udp::endpoint, std::string> parse_env_or(const Lookup&,
                                                                                 std::string_view,
                                                                                 asio::ip::udp::endpoint);

// `parse_env_or` for a setting without a default: none where the default would apply.
template <typename T>
[[nodiscard]] std::expected<std::optional<T>, std::string> parse_optional_env(const Lookup& env,
                                                                              std::string_view name) {
    if (!usable_value(env, name)) return std::nullopt;
    const auto value = parse_env_or(env, name, T{});
    if (!value) return std::unexpected(value.error());
    return *value;
}

// A text, trimmed of white space at both ends. Never fails.
[[nodiscard]] std::string parse_env_string(const Lookup& env, std::string_view name,
                                           std::string_view default_value);

// The network interface: BEMLO_NETWORK_INTERFACE, or BEMLO_AES67_INTERFACE when that one is unset or not
// UTF-8; 0.0.0.0 when neither is. Unlike the other variables, a set value is parsed exactly as written,
// so blank is an error, not the default. The error, "`error_name`: invalid IPv4 address syntax", names
// the same variable whichever of the two supplied the value.
[[nodiscard]] std::expected<asio::ip::address_v4, std::string> read_interface(const Lookup& env,
                                                                              std::string_view error_name);

// A dotted quad, each part 0 to 255 without leading zeros, nothing around it.
[[nodiscard]] std::optional<asio::ip::address_v4> parse_ipv4(std::string_view text);

}  // namespace bemlo_menubar::environment
