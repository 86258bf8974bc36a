/*
 * Parses settings from an environment Lookup. usable_value filters out unset, non-UTF-8 and blank
 * values. parse_env_or then picks a parser by target type: a library number parser, or a
 * hand-written Cursor grammar for IPv4 and socket addresses. The Cursor walks the text once, and
 * callers require done() afterwards so trailing text is rejected. Only the five explicit
 * instantiations of parse_env_or are defined, matching the header's extern declarations.
 */
#include "environment.hpp"

#include "bemlo_lib/number.hpp"
#include "bemlo_lib/text.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <type_traits>

namespace bemlo_menubar::environment {

namespace {

namespace text = bemlo_lib::text;

constexpr const char* bad_socket_address = "invalid socket address syntax";
constexpr const char* bad_ipv4 = "invalid IPv4 address syntax";

// Reads an address left to right; each step consumes only on success.
class Cursor {
public:
    // Holds a view, so the text must outlive the cursor.
    explicit Cursor(std::string_view text) : text_(text) {}
    bool done() const { return pos_ == text_.size(); }
    bool eat(char c) {
        if (done() || text_[pos_] != c) return false;
        ++pos_;
        return true;
    }
    // Up to `max_digits` decimal digits (at least one) whose value is at most `max`. Without
    // `zero_prefix`, a number may not start with 0 unless it is 0.
    std::optional<std::uint64_t> number(std::size_t max_digits, std::uint64_t max, bool zero_prefix) {
        // Reading stops at the digit limit or the first non-digit and leaves the rest for the
        // caller: with max_digits 3, "2555" reads 255 and leaves "5". The value is checked after
        // each digit and every max passed here is at most 0xFFFFFFFF, so value * 10 stays far
        // inside 64 bits.
        std::size_t digits = 0;
        std::uint64_t value = 0;
        while (!done() && digits < max_digits && text_[pos_] >= '0' && text_[pos_] <= '9') {
            value = value * 10 + static_cast<std::uint64_t>(text_[pos_] - '0');
            if (value > max) return std::nullopt;
            ++digits, ++pos_;
        }
        if (digits == 0) return std::nullopt;
        // The first digit read lies digits places back: "01" is refused, while "0" and "10" are
        // accepted.
        if (!zero_prefix && digits > 1 && text_[pos_ - digits] == '0') return std::nullopt;
        return value;
    }
    // The text up to (not including) the first of `stops`, consumed.
    std::string_view until_any(std::string_view stops) {
        // find_first_of gives npos when no stop follows; min clamps that to the end, so the rest
        // of the text is returned.
        const auto end = std::min(text_.find_first_of(stops, pos_), text_.size());
        const auto part = text_.substr(pos_, end - pos_);
        pos_ = end;
        return part;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

std::optional<asio::ip::address_v4> read_ipv4(Cursor& in) {
    asio::ip::address_v4::bytes_type bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0 && !in.eat('.')) return std::nullopt;
        const auto octet = in.number(3, 255, false);
        if (!octet) return std::nullopt;
        bytes[i] = static_cast<unsigned char>(*octet);
    }
    return asio::ip::address_v4(bytes);
}

std::optional<std::uint16_t> read_port(Cursor& in) {
    if (!in.eat(':')) return std::nullopt;
    // Leading zeros and any number of digits are allowed here, so ":0080" reads 80, while ":65536"
    // fails.
    const auto port = in.number(std::numeric_limits<std::size_t>::max(), 65535, true);
    if (!port) return std::nullopt;
    return static_cast<std::uint16_t>(*port);
}

std::optional<asio::ip::udp::endpoint> read_socket_v6(Cursor& in) {
    if (!in.eat('[')) return std::nullopt;
    // The address is the text between the bracket and the first % or ]; inet_pton has to accept
    // all of it.
    const std::string address(in.until_any("%]"));
    asio::ip::address_v6::bytes_type bytes{};
    if (::inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1) return std::nullopt;
    std::uint64_t scope_id = 0;
    if (in.eat('%')) {
        // A scope is a decimal number up to 0xFFFFFFFF only; an interface name such as eth0 fails.
        const auto scope = in.number(std::numeric_limits<std::size_t>::max(), 0xFFFFFFFF, true);
        if (!scope) return std::nullopt;
        scope_id = *scope;
    }
    if (!in.eat(']')) return std::nullopt;
    const auto port = read_port(in);
    if (!port) return std::nullopt;
    return asio::ip::udp::endpoint(
        asio::ip::address_v6(bytes, static_cast<asio::ip::scope_id_type>(scope_id)), *port);
}

std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view text) {
    {
        Cursor in(text);
        const auto address = read_ipv4(in);
        const auto port = address ? read_port(in) : std::nullopt;
        if (port && in.done()) return asio::ip::udp::endpoint(*address, *port);
    }
    Cursor in(text);
    auto endpoint = read_socket_v6(in);
    if (!endpoint || !in.done()) return std::nullopt;
    return endpoint;
}

// if constexpr picks the parser at compile time. Address errors are the fixed texts above; a
// number error is the library's error turned into text.
template <typename T>
std::expected<T, const char*> parse_value(std::string_view text) {
    if constexpr (std::is_same_v<T, asio::ip::udp::endpoint>) {
        const auto endpoint = parse_socket_address(text);
        if (!endpoint) return std::unexpected(bad_socket_address);
        return *endpoint;
    } else if constexpr (std::is_same_v<T, asio::ip::address_v4>) {
        const auto address = parse_ipv4(text);
        if (!address) return std::unexpected(bad_ipv4);
        return *address;
    } else {
        const auto number = bemlo_lib::number::parse_unsigned<T>(text);
        if (!number) return std::unexpected(bemlo_lib::number::to_string(number.error()));
        return *number;
    }
}

}  // namespace

Lookup process() {
    return [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a null-terminated string, which a string_view need not be; the value is
        // copied into the result at once.
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
}

std::optional<std::string> usable_value(const Lookup& env, std::string_view name) {
    auto value = env(name);
    // Blankness is judged on the trimmed value, but the untrimmed value is returned, so a padded
    // number fails later instead of taking the default.
    if (!value || !text::is_valid_utf8(*value) || text::trim(*value).empty()) return std::nullopt;
    return value;
}

std::string error_text(std::string_view name, std::string_view reason) {
    return std::string(name) + ": " + std::string(reason);
}

std::expected<bool, std::string> parse_env_bool_or(const Lookup& env, std::string_view name,
                                                   bool default_value) {
    const auto value = usable_value(env, name);
    if (!value) return default_value;
    // Only the comparison uses the trimmed, lowered word: " On " is accepted, while "y" fails with
    // the value quoted as written.
    const auto word = text::ascii_lower(text::trim(*value));
    if (word == "1" || word == "on" || word == "yes" || word == "true") return true;
    if (word == "0" || word == "no" || word == "off" || word == "false") return false;
    return std::unexpected(error_text(name, "expected boolean, got " + text::quoted(*value)));
}

template <typename T>
std::expected<T, std::string> parse_env_or(const Lookup& env, std::string_view name, T default_value) {
    const auto value = usable_value(env, name);
    if (!value) return default_value;
    auto parsed = parse_value<T>(*value);
    if (!parsed) return std::unexpected(error_text(name, parsed.error()));
    return *parsed;
}

// Definitions for the five types the header declares extern, so only these are available to other
// files.
template std::expected<std::uint8_t, std::string> parse_env_or(const Lookup&, std::string_view, std::uint8_t);
template std::expected<std::uint16_t, std::string> parse_env_or(const Lookup&, std::string_view,
                                                                std::uint16_t);
template std::expected<std::uint32_t, std::string> parse_env_or(const Lookup&, std::string_view,
                                                                std::uint32_t);
template std::expected<asio::ip::address_v4, std::string> parse_env_or(const Lookup&, std::string_view,
                                                                       asio::ip::address_v4);
template std::expected<asio::ip::udp::endpoint, std::string> parse_env_or(const Lookup&, std::string_view,
                                                                          asio::ip::udp::endpoint);

std::string parse_env_string(const Lookup& env, std::string_view name, std::string_view default_value) {
    const auto value = usable_value(env, name);
    // Only a usable value is trimmed; the default is returned as given.
    return std::string(value ? text::trim(*value) : default_value);
}

std::expected<asio::ip::address_v4, std::string> read_interface(const Lookup& env,
                                                                std::string_view error_name) {
    // usable_value is not used here, so only an unset value or invalid UTF-8 moves on to the
    // second variable; a blank value is parsed and fails.
    auto value = env("BEMLO_NETWORK_INTERFACE");
    if (!value || !text::is_valid_utf8(*value)) value = env("BEMLO_AES67_INTERFACE");
    if (!value || !text::is_valid_utf8(*value)) return asio::ip::address_v4::any();
    const auto address = parse_ipv4(*value);
    if (!address) return std::unexpected(error_text(error_name, bad_ipv4));
    return *address;
}

std::optional<asio::ip::address_v4> parse_ipv4(std::string_view text) {
    Cursor in(text);
    const auto address = read_ipv4(in);
    if (!address || !in.done()) return std::nullopt;
    return address;
}

}  // namespace bemlo_menubar::environment
