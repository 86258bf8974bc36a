#pragma once
// The driver control protocol: one request and one reply per connection on a Unix-domain stream
// socket, each a frame of a big-endian u32 payload length and compact JSON. The messages, the framing
// helpers (shared with the plug-in's server) and `ControlClient`, which menu-bar code uses to list the
// plug-in's devices and to test whether the plug-in answers at all.

#include "bemlo_lib/io.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bemlo_lib::audio::control {

inline constexpr std::string_view default_socket_path = "/tmp/bemlo-audio.sock";
inline constexpr std::uint32_t protocol_version = 1;
inline constexpr std::size_t frame_header_bytes = 4;
// A client refuses a reply announcing more than this, before allocating: a hostile or broken local
// peer must not make the menu allocate gigabytes. The largest real reply is a few hundred bytes.
inline constexpr std::uint32_t max_reply_payload_bytes = 1u << 20;
// Each of connecting, sending the request and receiving the reply must finish within this, so a
// silent peer cannot hang the menu.
inline constexpr std::chrono::milliseconds default_timeout{2000};

// --- Messages -------------------------------------------------------------------------------------

struct GetVersion {
    friend bool operator==(const GetVersion&, const GetVersion&) = default;
};
struct ListDevices {
    friend bool operator==(const ListDevices&, const ListDevices&) = default;
};
struct SetEnabled {
    std::uint32_t index = 0;
    bool enabled = false;
    friend bool operator==(const SetEnabled&, const SetEnabled&) = default;
};
struct SetName {
    std::uint32_t index = 0;
    std::string name;
    friend bool operator==(const SetName&, const SetName&) = default;
};
struct GetStats {
    std::uint32_t index = 0;
    friend bool operator==(const GetStats&, const GetStats&) = default;
};

// Tagged on the wire by "method": "get_version", "list_devices", "set_enabled", "set_name", "get_stats".
using RequestBody = std::variant<GetVersion, ListDevices, SetEnabled, SetName, GetStats>;

// {"version":1,"method":...,<fields>}: the body's keys follow "version" in the same object.
struct ControlRequest {
    std::uint32_t version = protocol_version;
    RequestBody body;
    friend bool operator==(const ControlRequest&, const ControlRequest&) = default;
};

struct DeviceInfo {
    std::uint32_t index = 0;  // the device slot
    std::string uid;          // the device's unique identifier as the audio server sees it
    std::string name;
    bool enabled = false;
    friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

struct Version {
    std::uint32_t protocol = 0;
    std::string driver;
    friend bool operator==(const Version&, const Version&) = default;
};
struct DeviceList {
    std::vector<DeviceInfo> devices;
    friend bool operator==(const DeviceList&, const DeviceList&) = default;
};
struct Stats {
    std::uint32_t index = 0;
    bool enabled = false;
    std::string name;
    std::uint64_t hal_output_sequence = 0;  // push sequence of the device's output ring
    friend bool operator==(const Stats&, const Stats&) = default;
};
struct Ack {
    friend bool operator==(const Ack&, const Ack&) = default;
};

// Tagged on the wire by "kind": "version", "device_list", "stats", "ack".
using ResponseData = std::variant<Version, DeviceList, Stats, Ack>;

// {"ok":...,"error":...,"data":...}; "error" and "data" are left out when absent.
struct ControlResponse {
    bool ok = false;
    std::optional<std::string> error;
    std::optional<ResponseData> data;
    friend bool operator==(const ControlResponse&, const ControlResponse&) = default;
};

// Compact JSON, keys in protocol order. Text that is not valid UTF-8 is sent with U+FFFD in place of
// each bad sequence (JSON cannot carry it).
[[nodiscard]] std::string serialize_request(const ControlRequest& request);
[[nodiscard]] std::string serialize_response(const ControlResponse& response);

// Parse one payload; white space around the value is accepted, anything else after it is not.
// Errors: unexpected_eof when the text ends early (empty text included), invalid_data for any other
// syntax or data error (missing or mistyped field, unknown method or kind, duplicate key), carrying
// the parser's message. Unknown keys are ignored.
[[nodiscard]] std::expected<ControlRequest, io::Error> parse_request(std::string_view payload);
[[nodiscard]] std::expected<ControlResponse, io::Error> parse_response(std::string_view payload);

// --- Framing --------------------------------------------------------------------------------------

// The payload's length as a big-endian u32, then the payload. A payload must be shorter than 4 GiB.
[[nodiscard]] std::vector<std::byte> encode_frame(std::string_view payload);

// The payload of the frame at the start of `bytes`; bytes after the frame are ignored. Fails with
// invalid_data "truncated frame" when `bytes` holds fewer than 4 + length bytes.
[[nodiscard]] std::expected<std::string_view, io::Error> decode_frame(std::span<const std::byte> bytes);

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline no_deadline = Deadline::max();

// Reads one frame from a connected stream socket (blocking or not), retrying after interruptions.
// Fails with unexpected_eof when the peer closes before the whole frame, invalid_data when the
// announced length exceeds `max_payload_bytes` (nothing is allocated for it), timed_out at
// `deadline`, or the OS error.
[[nodiscard]] std::expected<std::string, io::Error> read_frame(int fd, std::uint32_t max_payload_bytes,
                                                               Deadline deadline = no_deadline);

// Writes one whole frame to a connected stream socket, retrying after interruptions, without raising
// SIGPIPE when the peer has gone. A write that accepts 0 bytes fails with write_zero.
[[nodiscard]] std::expected<void, io::Error> write_frame(int fd, std::string_view payload,
                                                         Deadline deadline = no_deadline);

// --- Client ---------------------------------------------------------------------------------------

// Talks to the plug-in's control server, one new connection per call; holds no connection between
// calls, so any number of threads may use one client at once.
class ControlClient {
public:
    explicit ControlClient(std::string socket_path = std::string(default_socket_path),
                           std::chrono::milliseconds timeout = default_timeout);

    // One complete exchange; the reply is returned whatever its ok flag says. Errors: the connect
    // error (not_found, connection_refused, invalid_input for a path with a NUL or too long for a
    // socket address), timed_out, write_zero, unexpected_eof, invalid_data (reply frame above 1 MiB,
    // or a reply that does not parse).
    [[nodiscard]] std::expected<ControlResponse, io::Error> request(const RequestBody& body) const;

    // The plug-in's devices. A reply that is not ok with a device list fails with kind other and the
    // reply's error text, or, without one, invalid_data "unexpected list_devices response".
    [[nodiscard]] std::expected<std::vector<DeviceInfo>, io::Error> list_devices() const;

    // True when a "get_version" request gets a reply with ok true; every failure gives false.
    [[nodiscard]] bool ping() const;

    [[nodiscard]] const std::string& socket_path() const { return socket_path_; }

private:
    std::string socket_path_;
    std::chrono::milliseconds timeout_;
};

}  // namespace bemlo_lib::audio::control
