/*
 * Reads the Dante service settings from environment variables and runs the service on a UDP loop.
 * Values are checked as UTF-8, trimmed, and parsed strictly as unsigned numbers, IPv4 addresses or
 * socket addresses; the first bad variable becomes the error text. `run_service_thread` gives
 * `run_service` its own single-threaded io_context. `run_service` binds four sockets, sends one
 * status message, optionally advertises over mDNS and starts the flows-control task. It then
 * answers CMC, ARC and settings datagrams until the shutdown channel fires or a socket fails.
 * `StatusChannel`, `ShutdownChannel` and `ServiceHealth` carry state between this thread and its
 * owner.
 */
#include "dante_service.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <utility>

#include "bemlo_lib/device/arc_server.hpp"
#include "bemlo_lib/device/settings.hpp"
#include "bemlo_lib/log.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace bemlo_menubar::dante_service {

namespace {

// --- UTF-8 ----------------------------------------------------------------------------------------

struct CodePoint {
    char32_t value;
    std::size_t length;  // bytes
};

// Continuation bytes have the form 10xxxxxx; masking with 0xC0 keeps just the top two bits to
// compare.
bool is_continuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// The code point starting at `pos`; none for a malformed, overlong or surrogate sequence.
std::optional<CodePoint> decode_at(std::string_view text, std::size_t pos) {
    // `pos` must be inside `text`; callers only pass positions below `text.size()`.
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) return CodePoint{lead, 1};
    std::size_t length = 0;
    char32_t value = 0;
    // Leads 0xC0 and 0xC1 are excluded because they could only begin overlong two-byte forms, and
    // leads above 0xF4 would give values past 0x10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07;
    } else {
        return std::nullopt;
    }
    // A sequence cut short by the end of the text is rejected before any byte past the end is
    // read.
    if (text.size() - pos < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(text[pos + i]);
        if (!is_continuation(b)) return std::nullopt;
        // Each continuation byte adds six bits: E2 82 AC gives ((0x2 << 6 | 0x02) << 6) | 0x2C =
        // 0x20AC.
        value = value << 6 | (b & 0x3F);
    }
    // Indexed by length: E0 80 80 decodes to 0, below the three-byte minimum 0x800, so it is
    // rejected as overlong.
    constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return std::nullopt;
    return CodePoint{value, length};
}

// Walks the text one code point at a time; an empty text counts as valid.
bool is_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const auto cp = decode_at(text, pos);
        if (!cp) return false;
        pos += cp->length;
    }
    return true;
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// `text` without white space at either end; `text` must be valid UTF-8.
std::string_view trim(std::string_view text) {
    // Results of `decode_at` are dereferenced unchecked here, so callers check with `is_utf8`
    // first, as `usable_value` does.
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto cp = decode_at(text, begin);
        if (!is_white_space(cp->value)) break;
        begin += cp->length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Steps back over continuation bytes to find where the last code point before `end`
        // begins, then tests that whole code point.
        std::size_t start = end - 1;
        while (start > begin && is_continuation(static_cast<unsigned char>(text[start]))) --start;
        if (!is_white_space(decode_at(text, start)->value)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// The value in double quotes, with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text) {
    // Like `trim`, this dereferences `decode_at` unchecked and needs valid UTF-8.
    std::string out = "\"";
    for (std::size_t pos = 0; pos < text.size();) {
        const auto cp = *decode_at(text, pos);
        switch (cp.value) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\0': out += "\\0"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default:
                if (cp.value < 0x20 || (cp.value >= 0x7F && cp.value <= 0x9F)) {
                    static constexpr char digits[] = "0123456789abcdef";
                    std::string hex;
                    // The loop runs at least once, so a hex text is never empty; digits are
                    // prepended, so 0x85 yields "8" then "85".
                    for (auto v = static_cast<std::uint32_t>(cp.value); v != 0 || hex.empty(); v >>= 4)
                        hex.insert(hex.begin(), digits[v & 0xF]);
                    out += "\\u{" + hex + "}";
                } else {
                    out.append(text.substr(pos, cp.length));
                }
        }
        pos += cp.length;
    }
    return out + "\"";
}

// --- Numbers and addresses ------------------------------------------------------------------------

constexpr const char* invalid_digit = "invalid digit found in string";
// These texts follow "NAME: " in the errors built by `env_error`.
constexpr const char* too_large = "number too large to fit in target type";
constexpr const char* bad_socket_address = "invalid socket address syntax";
constexpr const char* bad_ipv4 = "invalid IPv4 address syntax";

// Decimal digits with one optional leading "+", read left to right: the first character that is no
// digit, or the first digit that overflows, decides the error.
template <typename T>
std::expected<T, const char*> parse_unsigned(std::string_view text) {
    // Without this check, "+" would shrink to an empty text and parse as 0; "-5" fails later, at
    // its '-'.
    if (text == "+" || text == "-") return std::unexpected(invalid_digit);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::unexpected(invalid_digit);
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // The check runs after every digit. For uint16, "99999x" fails with too_large at its fifth
        // digit and "9x9999" with invalid_digit. With T at most 32 bits, the 64-bit value cannot
        // overflow first.
        if (value > std::numeric_limits<T>::max()) return std::unexpected(too_large);
    }
    return static_cast<T>(value);
}

// Reads an address left to right; each step consumes only on success.
class Cursor {
public:
    // Positions only move forward, and only when a step succeeds, so a failed step leaves the
    // cursor where it was.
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
        std::size_t digits = 0;
        std::uint64_t value = 0;
        while (!done() && digits < max_digits && text_[pos_] >= '0' && text_[pos_] <= '9') {
            value = value * 10 + static_cast<std::uint64_t>(text_[pos_] - '0');
            if (value > max) return std::nullopt;
            ++digits, ++pos_;
        }
        if (digits == 0) return std::nullopt;
        // `pos_ - digits` is the position of the first digit that was read.
        if (!zero_prefix && digits > 1 && text_[pos_ - digits] == '0') return std::nullopt;
        return value;
    }
    // The text up to (not including) the first of `stops`, consumed.
    std::string_view until_any(std::string_view stops) {
        // `find_first_of` returns npos when no stop occurs; clamping to the size makes the rest of
        // the text the part.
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

// Any number of digits, leading zeros allowed, as long as the value stays at most 65535; a missing
// ':' fails.
std::optional<std::uint16_t> read_port(Cursor& in) {
    if (!in.eat(':')) return std::nullopt;
    const auto port = in.number(std::numeric_limits<std::size_t>::max(), 65535, true);
    if (!port) return std::nullopt;
    return static_cast<std::uint16_t>(*port);
}

// Accepts "[address%scope]:port", e.g. "[fe80::1%4]:8800". The address text goes to inet_pton, and
// the optional scope is a decimal up to 0xFFFFFFFF.
std::optional<asio::ip::udp::endpoint> read_socket_v6(Cursor& in) {
    if (!in.eat('[')) return std::nullopt;
    // Stops at '%' or ']'; when neither is present the whole rest is taken and the later ']' check
    // fails.
    const std::string address(in.until_any("%]"));
    asio::ip::address_v6::bytes_type bytes{};
    if (::inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1) return std::nullopt;
    std::uint64_t scope_id = 0;
    if (in.eat('%')) {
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

// The whole text must be one IPv4 address, with nothing after it.
std::optional<asio::ip::address_v4> parse_ipv4(std::string_view text) {
    Cursor in(text);
    const auto address = read_ipv4(in);
    if (!address || !in.done()) return std::nullopt;
    return address;
}

// Tries "a.b.c.d:port" first. The bracketed IPv6 attempt then uses a fresh cursor, so whatever the
// IPv4 attempt consumed does not affect it.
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

template <typename T>
std::expected<T, const char*> parse_value(std::string_view text) {
    // Endpoints go through the socket-address parser; every other T is read as an unsigned
    // decimal.
    if constexpr (std::is_same_v<T, asio::ip::udp::endpoint>) {
        const auto endpoint = parse_socket_address(text);
        if (!endpoint) return std::unexpected(bad_socket_address);
        return *endpoint;
    } else {
        return parse_unsigned<T>(text);
    }
}

// --- Environment ----------------------------------------------------------------------------------

// The value as written, or none when the default applies: unset, not UTF-8, or blank.
std::optional<std::string> usable_value(const EnvLookup& env, std::string_view name) {
    // The value is returned untrimmed: the number and address parsers see it as written, so " 48"
    // fails as an invalid digit, while the bool and string readers trim it.
    auto value = env(name);
    if (!value || !is_utf8(*value) || trim(*value).empty()) return std::nullopt;
    return value;
}

// Errors read "NAME: reason", e.g. "BEMLO_DANTE_ARC: invalid socket address syntax".
std::string env_error(std::string_view name, std::string_view reason) {
    return std::string(name) + ": " + std::string(reason);
}

using Status = std::expected<void, std::string>;

// Each field's current value is the default for its variable. The first bad variable ends the
// read, leaving earlier fields already updated.
Status read_sockets(const EnvLookup& env, DanteServiceConfig& config) {
    const std::pair<const char*, asio::ip::udp::endpoint*> sockets[] = {
        {"BEMLO_DANTE_CMC", &config.cmc_addr},
        {"BEMLO_DANTE_ARC", &config.arc_addr},
        {"BEMLO_DANTE_FLOWS_CONTROL", &config.flows_control_addr},
        {"BEMLO_DANTE_SETTINGS", &config.settings_addr},
    };
    for (const auto& [name, field] : sockets) {
        const auto value = parse_env_or(env, name, *field);
        if (!value) return std::unexpected(value.error());
        *field = *value;
    }
    return {};
}

Status read_audio(const EnvLookup& env, DanteServiceConfig& config) {
    // One variable sets both channel counts; it is read once for each.
    for (auto* channels : {&config.rx_channels, &config.tx_channels}) {
        // Both counts therefore end with the same value when the variable is set, and keep their
        // own defaults when it is not.
        const auto value = parse_env_or(env, "BEMLO_AES67_CHANNELS", *channels);
        if (!value) return std::unexpected(value.error());
        *channels = *value;
    }
    const auto rate = parse_env_or(env, "BEMLO_AES67_SAMPLE_RATE", config.sample_rate);
    if (!rate) return std::unexpected(rate.error());
    // Packet periods and frame clocks divide by the rate.
    if (*rate == 0) return std::unexpected("BEMLO_AES67_SAMPLE_RATE: expected a non-zero sample rate");
    config.sample_rate = *rate;
    const auto frames = parse_env_or(env, "BEMLO_AES67_FRAMES_PER_PACKET", config.frames_per_packet);
    if (!frames) return std::unexpected(frames.error());
    config.frames_per_packet = *frames;
    // Checked against 1..=100 only after a successful parse; out-of-range values get their own
    // message.
    const auto latency = parse_env_or(env, "BEMLO_RECEIVE_LATENCY_MS", config.receive_latency_ms);
    if (!latency) return std::unexpected(latency.error());
    if (*latency < 1 || *latency > 100) return std::unexpected("BEMLO_RECEIVE_LATENCY_MS: expected 1..=100");
    config.receive_latency_ms = *latency;
    return {};
}

// Unlike the other variables, a set interface variable is taken as written: blank is an error, not
// the default. Errors name BEMLO_NETWORK_INTERFACE even when the value came from its fallback.
std::expected<asio::ip::address_v4, std::string> read_interface(const EnvLookup& env) {
    // The fallback is consulted only when the primary is unset or not UTF-8. A blank primary stays
    // in use, and `parse_ipv4("")` fails, so it is an error.
    auto value = env("BEMLO_NETWORK_INTERFACE");
    if (!value || !is_utf8(*value)) value = env("BEMLO_AES67_INTERFACE");
    // With neither variable usable, the interface is the unspecified address 0.0.0.0.
    if (!value || !is_utf8(*value)) return asio::ip::address_v4::any();
    const auto address = parse_ipv4(*value);
    if (!address) return std::unexpected(env_error("BEMLO_NETWORK_INTERFACE", bad_ipv4));
    return *address;
}

}  // namespace

// The returned lookup calls getenv on each use and copies the value into a std::string.
EnvLookup process_env() {
    return [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
}

std::expected<DanteServiceConfig, std::string> DanteServiceConfig::from_env() {
    return from_env(process_env());
}

// Variables are read in a fixed order, and the first error is returned at once, so any later
// variable is not examined.
std::expected<DanteServiceConfig, std::string> DanteServiceConfig::from_env(const EnvLookup& env) {
    DanteServiceConfig config;
    const auto enabled = parse_env_bool_or(env, "BEMLO_DANTE_SERVICES");
    if (!enabled) return std::unexpected(enabled.error());
    config.enabled = *enabled;
    if (auto sockets = read_sockets(env, config); !sockets) return std::unexpected(sockets.error());
    const auto mdns = parse_env_bool_or(env, "BEMLO_DANTE_MDNS");
    if (!mdns) return std::unexpected(mdns.error());
    config.mdns = *mdns;
    config.instance = parse_env_string(env, "BEMLO_DANTE_INSTANCE", config.instance);
    config.host = parse_env_string(env, "BEMLO_DANTE_HOST", config.host);
    if (auto audio = read_audio(env, config); !audio) return std::unexpected(audio.error());
    const auto auto_rx = parse_env_bool_or(env, "BEMLO_DANTE_AUTO_RX");
    if (!auto_rx) return std::unexpected(auto_rx.error());
    config.auto_rx = *auto_rx;
    const auto interface = read_interface(env);
    if (!interface) return std::unexpected(interface.error());
    config.interface = *interface;
    return config;
}

// The trimmed value is lowercased in ASCII only, so "  Yes " becomes "yes" and gives true; unset,
// non-UTF-8 or blank values give `default_value`.
std::expected<bool, std::string> parse_env_bool_or(const EnvLookup& env, std::string_view name,
                                                   bool default_value) {
    const auto value = usable_value(env, name);
    if (!value) return default_value;
    std::string word(trim(*value));
    for (auto& c : word) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (word == "1" || word == "on" || word == "yes" || word == "true") return true;
    if (word == "0" || word == "no" || word == "off" || word == "false") return false;
    // The error quotes the value as written, untrimmed and with the case it had.
    return std::unexpected(std::string(name) + ": expected boolean, got " + quoted(*value));
}

// Parse errors are prefixed with the variable name; a value that is not usable returns
// `default_value` unparsed.
template <typename T>
std::expected<T, std::string> parse_env_or(const EnvLookup& env, std::string_view name, T default_value) {
    const auto value = usable_value(env, name);
    if (!value) return default_value;
    auto parsed = parse_value<T>(*value);
    if (!parsed) return std::unexpected(env_error(name, parsed.error()));
    return *parsed;
}

// The template is defined only in this file, so these three instantiations are the types other
// files can use it with.
template std::expected<std::uint16_t, std::string> parse_env_or(const EnvLookup&, std::string_view,
                                                                std::uint16_t);
template std::expected<std::uint32_t, std::string> parse_env_or(const EnvLookup&, std::string_view,
                                                                std::uint32_t);
template std::expected<asio::ip::udp::endpoint, std::string> parse_env_or(const EnvLookup&, std::string_view,
                                                                          asio::ip::udp::endpoint);

// Returns the trimmed value, or `default_value` when the variable is unset, not UTF-8 or blank.
std::string parse_env_string(const EnvLookup& env, std::string_view name, std::string_view default_value) {
    const auto value = usable_value(env, name);
    return std::string(value ? trim(*value) : default_value);
}

// Delegates to the library's hex dump, passing `limit` unchanged.
std::string hex_preview(std::span<const std::uint8_t> bytes, std::size_t limit) {
    return bemlo_lib::log::hex_dump(bytes.data(), bytes.size(), limit);
}

// --- The service loop -----------------------------------------------------------------------------

namespace {

using asio::ip::udp;
using namespace std::chrono_literals;
namespace tx = tx_flow_manager;

// One datagram is received into a stack buffer of this size.
constexpr std::size_t receive_buffer_bytes = 2048;
// Bounds each wait round of the service loop, so the loop restarts at least every 100 ms even when
// nothing arrives.
constexpr auto responder_limit = 100ms;
// Awaiting with this yields a tuple whose first element is the error_code, instead of throwing on
// failure.
constexpr auto with_error = asio::experimental::as_tuple(asio::use_awaitable);

// The function-local static creates the logger once and hands out the same pointer afterwards.
std::shared_ptr<spdlog::logger> service_log() {
    static const auto logger = bemlo_lib::log::logger("bemlo_menubar::dante_service");
    return logger;
}

std::string endpoint_text(const udp::endpoint& endpoint) {
    if (endpoint.address().is_v6())
        return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

using Reply = std::optional<std::vector<std::uint8_t>>;
using Responder = std::function<Reply(std::span<const std::uint8_t>)>;

// Receives one waiting datagram and sends the responder's reply to its source. A failure that one
// peer causes (an ICMP error from an earlier reply, an unreachable source) is logged and the socket
// stays in service; any other failure is returned and ends the service.
std::error_code respond_once(udp::socket& socket, const char* name, const Responder& respond) {
    std::array<std::uint8_t, receive_buffer_bytes> buffer{};
    udp::endpoint from;
    std::error_code error;
    const auto length = socket.receive_from(asio::buffer(buffer), from, 0, error);
    // The socket is non-blocking, so a readiness wake with no datagram left returns would_block or
    // try_again, which counts as nothing to do.
    if (error == asio::error::would_block || error == asio::error::try_again) return {};
    if (error) {
        if (!tx::is_peer_error(error)) return error;
        service_log()->warn("{} receive failed error={}", name, error.message());
        return {};
    }
    const auto reply = respond(std::span(buffer.data(), length));
    // A responder that declines, or returns no bytes, sends nothing.
    if (!reply || reply->empty()) return {};
    socket.send_to(asio::buffer(*reply), from, 0, error);
    if (error) {
        if (!tx::is_peer_error(error)) return error;
        service_log()->warn("{} reply failed peer={} error={}", name, endpoint_text(from), error.message());
    }
    return {};
}

std::uint32_t network_order(asio::ip::address_v4 address) {
    const auto bytes = address.to_bytes();
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data(), 4);
    return value;
}

// The flows-control task: owns its socket; tells `done` when it ends.
asio::awaitable<void> flows_control_task(
    udp::socket socket, std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<tx::TxFlowManager> manager,
    std::shared_ptr<ServiceHealth> health,
    std::shared_ptr<asio::experimental::concurrent_channel<void(std::error_code, bool)>> done) {
    // Runs until `stop` is set or the flows-control loop fails. A failure text is recorded in
    // `health` when one is given.
    const auto failure = co_await tx::run_flows_control(socket, std::move(stop), std::move(manager));
    if (failure && health) health->flows_control_stopped(*failure);
    // `done` has room for one message, so this never waits even if nobody is receiving yet.
    done->try_send(std::error_code{}, true);
}

struct BoundSockets {
    udp::socket cmc, arc, flows_control, settings;
};

// The four sockets in their order, non-blocking, and their bound addresses; the first failure's text.
std::expected<std::pair<BoundSockets, std::array<udp::endpoint, 4>>, std::string> bind_all(
    asio::any_io_executor executor, const DanteServiceConfig& config) {
    // This order fixes the index of each socket in `local`: 0 CMC, 1 ARC, 2 flows control, 3
    // settings.
    const std::array<std::pair<udp::endpoint, const char*>, 4> wanted = {{
        {config.cmc_addr, "CMC"},
        {config.arc_addr, "ARC"},
        {config.flows_control_addr, "flows control"},
        {config.settings_addr, "settings"},
    }};
    std::vector<udp::socket> sockets;
    for (const auto& [address, name] : wanted) {
        // The port may differ from the configured one when the fallback bind is used.
        auto socket = bind_udp_with_fallback(executor, address);
        if (!socket) return std::unexpected(socket.error());
        sockets.push_back(std::move(*socket));
    }
    // Local endpoints are read after binding, so they show the ports the system actually assigned.
    std::array<udp::endpoint, 4> local;
    for (std::size_t i = 0; i < 4; ++i) {
        std::error_code error;
        local[i] = sockets[i].local_endpoint(error);
        // Non-blocking mode lets `respond_once` call a synchronous receive after readiness without
        // stalling the loop when no datagram is left.
        if (!error) sockets[i].non_blocking(true, error);
        if (error)
            return std::unexpected(
                fmt::format("{} local addr failed: {}", wanted[i].second, error.message()));
    }
    return std::pair{BoundSockets{std::move(sockets[0]), std::move(sockets[1]), std::move(sockets[2]),
                                  std::move(sockets[3])},
                     local};
}

}  // namespace

// Closing wakes any blocked receiver, which then returns the message if one was sent, else none. A
// sender without a channel does nothing.
StatusChannel::Sender::~Sender() {
    if (!channel_) return;
    {
        std::lock_guard lock(channel_->mutex_);
        channel_->closed_ = true;
    }
    channel_->changed_.notify_all();
}

// Only the first message is kept; later sends, and sends after the channel is closed, are dropped.
void StatusChannel::Sender::send(StatusMessage message) {
    {
        std::lock_guard lock(channel_->mutex_);
        if (channel_->message_ || channel_->closed_) return;
        channel_->message_ = std::move(message);
    }
    channel_->changed_.notify_all();
}

// Blocks until a message exists or the sender is gone. The message is not taken out, so repeated
// calls return the same one.
std::optional<StatusMessage> StatusChannel::Receiver::receive() {
    std::unique_lock lock(channel_->mutex_);
    channel_->changed_.wait(lock, [&] { return channel_->message_ || channel_->closed_; });
    return channel_->message_;
}

// Also returns none when `limit` passes with neither a message nor a close.
std::optional<StatusMessage> StatusChannel::Receiver::receive_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(channel_->mutex_);
    channel_->changed_.wait_for(lock, limit, [&] { return channel_->message_ || channel_->closed_; });
    return channel_->message_;
}

std::pair<StatusChannel::Sender, StatusChannel::Receiver> StatusChannel::make() {
    auto channel = std::make_shared<StatusChannel>();
    return {Sender(channel), Receiver(channel)};
}

// Capacity one lets `signal` post its wake-up with try_send even before the waiter is receiving.
struct ShutdownChannel::Waiter {
    explicit Waiter(asio::any_io_executor executor) : channel(std::move(executor), 1) {}
    asio::experimental::concurrent_channel<void(std::error_code, bool)> channel;
};

// The flag stays set, so any wait that starts afterwards returns at once.
void ShutdownChannel::signal() {
    std::lock_guard lock(mutex_);
    signalled_ = true;
    if (waiter_) waiter_->channel.try_send(std::error_code{}, true);
}

// Destroying the sender also signals, so dropping it stops the service just as `send` does.
ShutdownChannel::Sender::~Sender() {
    if (channel_) channel_->signal();
}

void ShutdownChannel::Sender::send() { channel_->signal(); }

// Each call registers a new waiter that replaces the previous one. Because the flag is tested
// under the same lock `signal` takes, a signal is either seen here or delivered to this waiter.
asio::awaitable<void> ShutdownChannel::Receiver::wait() {
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    {
        std::lock_guard lock(channel_->mutex_);
        if (channel_->signalled_) co_return;
        channel_->waiter_ = waiter;
    }
    (void)co_await waiter->channel.async_receive(with_error);
}

std::pair<ShutdownChannel::Sender, ShutdownChannel::Receiver> ShutdownChannel::make() {
    auto channel = std::make_shared<ShutdownChannel>();
    return {Sender(channel), Receiver(channel)};
}

// A later reason replaces an earlier one of the same kind.
void ServiceHealth::service_stopped(std::string reason) { reasons_.lock()->service = std::move(reason); }

void ServiceHealth::flows_control_stopped(std::string reason) {
    reasons_.lock()->flows_control = std::move(reason);
}

// Both reasons joined, e.g. "Dante service stopped: X; flows control stopped: Y", or none when
// neither is recorded.
std::optional<std::string> ServiceHealth::stopped_reason() {
    const auto reasons = reasons_.copy();
    std::vector<std::string> parts;
    if (reasons.service) parts.push_back("Dante service stopped: " + *reasons.service);
    if (reasons.flows_control) parts.push_back("flows control stopped: " + *reasons.flows_control);
    if (parts.empty()) return std::nullopt;
    return fmt::format("{}", fmt::join(parts, "; "));
}

// The EUI-64 puts 0xFF 0xFE between the two halves of the MAC: 02:11:22:33:44:55 gives 02 11 22 FF
// FE 33 44 55.
CmcIdentity make_cmc_identity(const std::array<std::uint8_t, 6>& mac, asio::ip::address_v4 ipv4,
                              std::uint16_t settings_port) {
    return CmcIdentity{.eui64 = {mac[0], mac[1], mac[2], 0xFF, 0xFE, mac[3], mac[4], mac[5]},
                       .ipv4 = ipv4.to_bytes(),
                       .settings_port = settings_port};
}

// The length check guarantees bytes 4 to 7 exist for `cmc_reply` to copy.
bool is_cmc_request(std::span<const std::uint8_t> datagram) {
    return datagram.size() >= 8 && datagram[0] == 0x12 && datagram[1] == 0x00 && datagram[6] == 0x10 &&
           datagram[7] == 0x01;
}

// The reply has 32 bytes. Bytes 4 to 7 echo the request, 12 to 19 hold the EUI-64 and 24 to 27 the
// IPv4 address. Bytes 28 and 29 carry the port, and every byte not set stays zero.
std::array<std::uint8_t, 32> cmc_reply(std::span<const std::uint8_t> request, const CmcIdentity& identity) {
    std::array<std::uint8_t, 32> out{0x12,       0x00,       0x00, 0x20, request[4], request[5],
                                     request[6], request[7], 0x00, 0x01, 0x00,       0x00};
    std::ranges::copy(identity.eui64, out.begin() + 12);
    out[20] = 0x00, out[21] = 0x01, out[22] = 0x00, out[23] = 0x00;
    std::ranges::copy(identity.ipv4, out.begin() + 24);
    // The port is big-endian: 8700 = 0x21FC gives out[28] = 0x21 and out[29] = 0xFC.
    out[28] = static_cast<std::uint8_t>(identity.settings_port >> 8);
    out[29] = static_cast<std::uint8_t>(identity.settings_port & 0xFF);
    return out;
}

// On a failed bind, a fresh socket is opened on the same address with port 0, so the system picks
// a free port. Only the second error is reported.
std::expected<udp::socket, std::string> bind_udp_with_fallback(asio::any_io_executor executor,
                                                               const udp::endpoint& address) {
    const auto try_bind = [&](const udp::endpoint& at, std::error_code& error) {
        udp::socket socket(executor);
        socket.open(at.protocol(), error);
        if (!error) socket.bind(at, error);
        return socket;
    };
    std::error_code error;
    auto socket = try_bind(address, error);
    if (!error) return socket;
    const udp::endpoint fallback(address.address(), 0);
    error.clear();
    socket = try_bind(fallback, error);
    if (!error) return socket;
    return std::unexpected(fmt::format("could not bind {} or {}: {}", endpoint_text(address),
                                       endpoint_text(fallback), error.message()));
}

asio::awaitable<std::optional<std::string>> run_service(StatusChannel::Sender status,
                                                        ShutdownChannel::Receiver shutdown,
                                                        ServiceParams params) {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    // A bind failure returns before any status message or task exists.
    auto bound = bind_all(executor, params.config);
    if (!bound) co_return bound.error();  // `status` goes with this frame, without a message
    auto& [sockets, local] = *bound;
    // The settings port in CMC replies is the bound port, which reflects a fallback bind.
    const auto identity = make_cmc_identity(params.mac, params.device_ipv4, local[3].port());

    // The handle lives as long as this frame; it is stopped and joined only on a clean shutdown.
    std::optional<bemlo_lib::mdns::AdvertisementHandle> advertisement;
    if (params.config.mdns)
        advertisement = bemlo_lib::mdns::register_services_with_advertisement(
            executor, local[0].port(), local[1].port(), local[2].port(),
            bemlo_lib::mdns::MdnsIdentity{params.instance, params.host_name}, params.device_info);
    DanteServiceStatus reported{.instance = params.instance,
                                .cmc = local[0],
                                .arc = local[1],
                                .flows_control = local[2],
                                .settings = local[3],
                                .mdns = params.config.mdns};
    service_log()->info(
        "Dante service started instance={} cmc={} arc={} flows_control={} settings={} device_ipv4={} mdns={} "
        "rx_channels={} tx_channels={} sample_rate={}",
        params.instance, endpoint_text(local[0]), endpoint_text(local[1]), endpoint_text(local[2]),
        endpoint_text(local[3]), params.device_ipv4.to_string(), params.config.mdns,
        params.config.rx_channels, params.config.tx_channels, params.config.sample_rate);
    // The single status message is sent once every socket is bound, carrying the actual local
    // endpoints.
    status.send(reported);

    // `settings_sequence` and `state` are captured by reference in the responders and live in this
    // frame for the whole loop.
    std::atomic<std::uint16_t> settings_sequence{1};
    auto flows_stop = std::make_shared<std::atomic<bool>>(false);
    // The task posts to this channel when it ends, which a clean shutdown waits for.
    auto flows_done =
        std::make_shared<asio::experimental::concurrent_channel<void(std::error_code, bool)>>(executor, 1);
    asio::co_spawn(executor,
                   flows_control_task(std::move(sockets.flows_control), flows_stop, params.tx_flows,
                                      params.health, flows_done),
                   asio::detached);

    const auto& state = params.state;
    // The CMC socket answers CMC requests itself and passes any other datagram to the ARC
    // responder.
    const Responder cmc_or_arc = [&](std::span<const std::uint8_t> datagram) -> Reply {
        if (is_cmc_request(datagram)) {
            const auto out = cmc_reply(datagram, identity);
            return std::vector<std::uint8_t>(out.begin(), out.end());
        }
        return bemlo_lib::device::arc_server::arc_response(datagram, state);
    };
    const Responder arc = [&](std::span<const std::uint8_t> datagram) -> Reply {
        return bemlo_lib::device::arc_server::arc_response(datagram, state);
    };
    const auto device_ipv4 = network_order(params.device_ipv4);
    // `fetch_add` returns the previous value, so the first datagram gets sequence 2. The cast
    // keeps 16 bits, so 65535 + 1 becomes 0.
    const Responder settings = [&](std::span<const std::uint8_t> datagram) -> Reply {
        // Every datagram advances the sequence, answered or not.
        const auto sequence = static_cast<std::uint16_t>(settings_sequence.fetch_add(1) + 1);
        return bemlo_lib::device::settings::settings_response(datagram, state.meta, device_ipv4, sequence);
    };

    // Readiness, not the receive itself, is what the branches wait for: a branch abandoned when another
    // wins leaves its datagram queued in the socket for the next round.
    asio::steady_timer limit(executor);
    constexpr auto readable = udp::socket::wait_read;
    std::optional<std::string> failure;
    bool stopping = false;
    while (!stopping && !failure) {
        limit.expires_after(responder_limit);
        // The variant index follows the order of the operands: 0 shutdown, 1 CMC, 2 ARC, 3
        // settings, 4 timer. The losing waits are cancelled.
        auto woke =
            co_await (shutdown.wait() || sockets.cmc.async_wait(readable, with_error) ||
                      sockets.arc.async_wait(readable, with_error) ||
                      sockets.settings.async_wait(readable, with_error) || limit.async_wait(with_error));
        // A wait error, or an error from serving the datagram, becomes the loop's failure. An
        // aborted operation is ignored as a cancelled wait.
        const auto serve = [&](udp::socket& socket, const auto& waited, const char* name,
                               const Responder& respond) {
            auto error = std::get<0>(waited);
            if (!error) error = respond_once(socket, name, respond);
            if (error && error != asio::error::operation_aborted)
                failure = fmt::format("{} receive failed: {}", name, error.message());
        };
        switch (woke.index()) {
        case 0: stopping = true; break;
        case 1: serve(sockets.cmc, std::get<1>(woke), "CMC", cmc_or_arc); break;
        case 2: serve(sockets.arc, std::get<2>(woke), "ARC", arc); break;
        case 3: serve(sockets.settings, std::get<3>(woke), "settings", settings); break;
        default: break;  // the limit ran out: a fresh round
        }
    }
    // The flows-control task is told to stop on both outcomes.
    flows_stop->store(true);
    if (failure) {
        if (params.health) params.health->service_stopped(*failure);
        co_return failure;  // the tasks end with the loop that runs them
    }
    (void)co_await flows_done->async_receive(with_error);
    if (advertisement) {
        advertisement->stop();
        co_await advertisement->join();
    }
    co_return std::nullopt;
}

void run_service_thread(StatusChannel::Sender status, ShutdownChannel::Receiver shutdown,
                        ServiceParams params) {
    // The single-thread hint matches this thread being the only one that runs the loop.
    asio::io_context loop(1);
    std::optional<std::string> failure;
    asio::co_spawn(
        loop, run_service(std::move(status), std::move(shutdown), std::move(params)),
        [&](std::exception_ptr, std::optional<std::string> result) { failure = std::move(result); });
    // Returns once the service coroutine and the tasks it spawned have finished or no work is
    // left.
    loop.run();
    // Only a failure is printed; a clean shutdown is silent.
    if (failure) std::fprintf(stderr, "Bemlo Dante service stopped: %s\n", failure->c_str());
}

}  // namespace bemlo_menubar::dante_service
