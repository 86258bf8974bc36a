/*
 * Carries JSON control messages over a Unix-domain stream socket, each wrapped in a frame with a
 * 4-byte big-endian length prefix. ControlClient opens a new connection per request, writes one
 * request frame, reads one reply frame, and parses it. Serialization writes a "method" or "kind"
 * tag, and parsing dispatches on that tag. Parsing rejects duplicate keys, wrong types and unknown
 * tags, reporting each as invalid_data with a message naming the field. All socket I/O is
 * non-blocking and waits through poll against a deadline.
 */
#include "bemlo_lib/audio/control.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

namespace bemlo_lib::audio::control {

namespace {

using Json = nlohmann::ordered_json;
using io::Error;
using io::ErrorKind;
using io::Fd;

// --- JSON writing ---------------------------------------------------------------------------------

std::string dump(const Json& json) {
    // `replace` because the default handler throws on text that is not UTF-8.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ordered_json keeps keys in insertion order, so the output always lists index, uid, name,
// enabled.
Json to_json(const DeviceInfo& device) {
    Json json;
    json["index"] = device.index;
    json["uid"] = device.uid;
    json["name"] = device.name;
    json["enabled"] = device.enabled;
    return json;
}

// The "kind" tag is what read_data dispatches on. Any alternative other than Version, DeviceList
// and Stats is written as "ack", which read_data turns back into Ack.
Json to_json(const ResponseData& data) {
    Json json;
    std::visit(
        [&json](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Version>) {
                json["kind"] = "version";
                json["protocol"] = v.protocol;
                json["driver"] = v.driver;
            } else if constexpr (std::is_same_v<T, DeviceList>) {
                json["kind"] = "device_list";
                json["devices"] = Json::array();
                for (const auto& device : v.devices) json["devices"].push_back(to_json(device));
            } else if constexpr (std::is_same_v<T, Stats>) {
                json["kind"] = "stats";
                json["index"] = v.index;
                json["enabled"] = v.enabled;
                json["name"] = v.name;
                json["hal_output_sequence"] = v.hal_output_sequence;
            } else {
                json["kind"] = "ack";
            }
        },
        data);
    return json;
}

// --- JSON reading ---------------------------------------------------------------------------------

// A data error inside a payload that is valid JSON; becomes invalid_data.
using Checked = std::unexpected<std::string>;
template <typename T>
using Read = std::expected<T, std::string>;

// The returned pointer points into object and is valid only while object lives unchanged.
Read<const Json*> field(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return Checked(std::string("missing field \"") + key + "\"");
    return &*it;
}

// nlohmann marks non-negative integer literals as unsigned, so -1 and 2.5 fail the type test. max
// bounds the value. For example, "index": 4294967296 is refused for a u32.
Read<std::uint64_t> read_unsigned(const Json& object, const char* key, std::uint64_t max, const char* type) {
    const auto value = field(object, key);
    if (!value) return Checked(value.error());
    // Negative and fractional numbers parse as other JSON number types and are refused with them.
    if (!(*value)->is_number_unsigned() || (*value)->get<std::uint64_t>() > max)
        return Checked(std::string("field \"") + key + "\": expected " + type);
    return (*value)->get<std::uint64_t>();
}

Read<std::uint32_t> read_u32(const Json& object, const char* key) {
    const auto value = read_unsigned(object, key, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!value) return Checked(value.error());
    return static_cast<std::uint32_t>(*value);
}

Read<std::uint64_t> read_u64(const Json& object, const char* key) {
    return read_unsigned(object, key, std::numeric_limits<std::uint64_t>::max(), "u64");
}

// No coercion is done: the string "true" or the number 1 is refused.
Read<bool> read_bool(const Json& object, const char* key) {
    const auto value = field(object, key);
    if (!value) return Checked(value.error());
    if (!(*value)->is_boolean()) return Checked(std::string("field \"") + key + "\": expected a boolean");
    return (*value)->get<bool>();
}

// A number or null where text is expected is refused, not converted.
Read<std::string> read_string(const Json& object, const char* key) {
    const auto value = field(object, key);
    if (!value) return Checked(value.error());
    if (!(*value)->is_string()) return Checked(std::string("field \"") + key + "\": expected a string");
    return (*value)->get<std::string>();
}

// An optional text: absent and null both mean none.
Read<std::optional<std::string>> read_optional_string(const Json& object, const char* key) {
    // Unlike read_string, a missing key is not an error here.
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return Checked(std::string("field \"") + key + "\": expected a string");
    return it->get<std::string>();
}

Read<DeviceInfo> read_device(const Json& json) {
    // Each field error gets a "device: " prefix, so the message shows it came from a list entry.
    if (!json.is_object()) return Checked("device: expected an object");
    const auto index = read_u32(json, "index");
    if (!index) return Checked("device: " + index.error());
    auto uid = read_string(json, "uid");
    if (!uid) return Checked("device: " + uid.error());
    auto name = read_string(json, "name");
    if (!name) return Checked("device: " + name.error());
    const auto enabled = read_bool(json, "enabled");
    if (!enabled) return Checked("device: " + enabled.error());
    return DeviceInfo{*index, std::move(*uid), std::move(*name), *enabled};
}

Read<ResponseData> read_device_list(const Json& json) {
    const auto devices = field(json, "devices");
    if (!devices) return Checked(devices.error());
    if (!(*devices)->is_array()) return Checked("field \"devices\": expected an array");
    DeviceList list;
    // One bad entry fails the whole list. An empty array gives an empty list.
    for (const auto& entry : **devices) {
        auto device = read_device(entry);
        if (!device) return Checked(device.error());
        list.devices.push_back(std::move(*device));
    }
    return list;
}

Read<ResponseData> read_stats(const Json& json) {
    // All four fields are required, and the first one missing or mistyped decides the error
    // message.
    const auto index = read_u32(json, "index");
    if (!index) return Checked(index.error());
    const auto enabled = read_bool(json, "enabled");
    if (!enabled) return Checked(enabled.error());
    auto name = read_string(json, "name");
    if (!name) return Checked(name.error());
    const auto sequence = read_u64(json, "hal_output_sequence");
    if (!sequence) return Checked(sequence.error());
    return Stats{*index, *enabled, std::move(*name), *sequence};
}

// An unknown kind is refused, so a reply with a kind this code does not know fails to parse
// instead of being dropped.
Read<ResponseData> read_data(const Json& json) {
    if (!json.is_object()) return Checked("field \"data\": expected an object");
    const auto kind = read_string(json, "kind");
    if (!kind) return Checked(kind.error());
    if (*kind == "version") {
        const auto protocol = read_u32(json, "protocol");
        if (!protocol) return Checked(protocol.error());
        auto driver = read_string(json, "driver");
        if (!driver) return Checked(driver.error());
        return Version{*protocol, std::move(*driver)};
    }
    if (*kind == "device_list") return read_device_list(json);
    if (*kind == "stats") return read_stats(json);
    if (*kind == "ack") return Ack{};
    return Checked("unknown kind \"" + *kind + "\"");
}

Read<RequestBody> read_body(const Json& json) {
    const auto method = read_string(json, "method");
    if (!method) return Checked(method.error());
    if (*method == "get_version") return GetVersion{};
    if (*method == "list_devices") return ListDevices{};
    // index is read before the method is known. Its error only matters for the methods that use
    // it. get_version and list_devices never look at it, and ignore any extra fields.
    const auto index = read_u32(json, "index");
    if (*method == "set_enabled") {
        if (!index) return Checked(index.error());
        const auto enabled = read_bool(json, "enabled");
        if (!enabled) return Checked(enabled.error());
        return SetEnabled{*index, *enabled};
    }
    if (*method == "set_name") {
        if (!index) return Checked(index.error());
        auto name = read_string(json, "name");
        if (!name) return Checked(name.error());
        return SetName{*index, std::move(*name)};
    }
    if (*method == "get_stats") {
        if (!index) return Checked(index.error());
        return GetStats{*index};
    }
    return Checked("unknown method \"" + *method + "\"");
}

// Parses one JSON value, refusing duplicate keys: a reader that kept either copy would disagree with
// a peer that kept the other.
std::expected<Json, Error> parse_json(std::string_view payload) {
    // One list of seen keys per open object, used as a stack. Keys are compared only within the
    // object they belong to, so the same key in sibling or nested objects is allowed.
    std::vector<std::vector<std::string>> open_objects;
    std::string duplicate;
    const Json::parser_callback_t check_keys = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
            case Json::parse_event_t::object_end: open_objects.pop_back(); break;
            case Json::parse_event_t::key: {
                // A key event only happens inside an object, so the stack is never empty here.
                auto& keys = open_objects.back();
                const auto& key = parsed.get_ref<const std::string&>();
                if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
                    // Only the first duplicate is kept for the message. Parsing goes on so that
                    // syntax errors can still be reported.
                    if (duplicate.empty()) duplicate = key;
                } else {
                    keys.push_back(key);
                }
                break;
            }
            default: break;
        }
        // Returning true keeps every value, so the callback only observes.
        return true;
    };
    try {
        // Throws on malformed text. Both catch blocks below turn that into an io::Error.
        Json json = Json::parse(payload.begin(), payload.end(), check_keys);
        if (!duplicate.empty()) {
            return std::unexpected(
                Error::make(ErrorKind::invalid_data, "duplicate field \"" + duplicate + "\""));
        }
        return json;
    } catch (const Json::parse_error& e) {
        // The parser places an error past the last byte only when the text ran out.
        const auto kind = e.byte > payload.size() ? ErrorKind::unexpected_eof : ErrorKind::invalid_data;
        return std::unexpected(Error::make(kind, e.what()));
    } catch (const Json::exception& e) {
        return std::unexpected(Error::make(ErrorKind::invalid_data, e.what()));
    }
}

// Wraps a field-level message from the Read helpers as invalid_data.
Error data_error(std::string message) {
    return Error::make(ErrorKind::invalid_data, std::move(message));
}

// --- Socket I/O -----------------------------------------------------------------------------------


constexpr int send_flags =
#ifdef MSG_NOSIGNAL
    MSG_NOSIGNAL |
#endif
    MSG_DONTWAIT;

// Waits until `fd` is ready for `events`; false when the deadline passed first.
std::expected<bool, Error> wait_ready(int fd, short events, Deadline deadline) {
    // With no_deadline, poll waits without limit (-1). Otherwise the time left is rounded up to
    // whole milliseconds so poll does not wake early, and is capped at INT_MAX. When poll times
    // out or is interrupted, the loop runs again, and the next pass sees no time left and returns
    // false.
    for (;;) {
        int timeout_ms = -1;
        if (deadline != no_deadline) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return false;
            const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            timeout_ms =
                static_cast<int>(std::min<decltype(left_ms)>(left_ms, std::numeric_limits<int>::max()));
        }
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, timeout_ms);
        if (n > 0) return true;  // also on hang-up or error: the next call on the socket reports it
        if (n < 0 && errno != EINTR) return std::unexpected(Error::from_errno(errno));
    }
}

Error timed_out(const char* what) {
    return Error::make(ErrorKind::timed_out, std::string("timed out ") + what);
}

// The socket is non-blocking. recv takes whatever is there, and EAGAIN parks in poll until more
// data arrives or the deadline passes. A peer that closes partway through gives unexpected_eof.
// EINTR just retries.
std::expected<void, Error> read_exact(int fd, std::span<char> buffer, Deadline deadline) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        const auto n = ::recv(fd, buffer.data() + done, buffer.size() - done, MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return std::unexpected(
                Error::make(ErrorKind::unexpected_eof, "connection closed before the whole frame"));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            const auto ready = wait_ready(fd, POLLIN, deadline);
            if (!ready) return std::unexpected(ready.error());
            if (!*ready) return std::unexpected(timed_out("reading a frame"));
        } else if (errno != EINTR) {
            return std::unexpected(Error::from_errno(errno));
        }
    }
    return {};
}

// send_flags keeps a closed peer from raising SIGPIPE where MSG_NOSIGNAL exists. Elsewhere,
// set_flags sets SO_NOSIGPIPE for the same purpose.
std::expected<void, Error> write_all(int fd, std::span<const std::byte> bytes, Deadline deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto n = ::send(fd, bytes.data() + done, bytes.size() - done, send_flags);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return std::unexpected(Error::make(ErrorKind::write_zero, "failed to write whole frame"));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            const auto ready = wait_ready(fd, POLLOUT, deadline);
            if (!ready) return std::unexpected(ready.error());
            if (!*ready) return std::unexpected(timed_out("writing a frame"));
        } else if (errno != EINTR) {
            return std::unexpected(Error::from_errno(errno));
        }
    }
    return {};
}

// Makes the socket close-on-exec and non-blocking, which every later connect, recv and send relies
// on.
std::expected<void, Error> set_flags(int fd) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) return std::unexpected(Error::from_errno(errno));
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return std::unexpected(Error::from_errno(errno));
#ifdef SO_NOSIGPIPE
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) < 0)
        return std::unexpected(Error::from_errno(errno));
#endif
    return {};
}

// Connects a non-blocking Unix-domain stream socket to `path` before `deadline`.
std::expected<Fd, Error> connect_unix(const std::string& path, Deadline deadline) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A NUL inside the path would cut it short at the kernel, so such paths are refused.
    if (path.find('\0') != std::string::npos)
        return std::unexpected(
            Error::make(ErrorKind::invalid_input, "socket path must not contain a NUL byte"));
    // The path must leave room for the terminating NUL. address is zero-filled, so the byte after
    // the path is already 0.
    if (path.size() >= sizeof address.sun_path)
        return std::unexpected(Error::make(
            ErrorKind::invalid_input,
            "socket path must be shorter than " + std::to_string(sizeof address.sun_path) + " bytes"));
    std::memcpy(address.sun_path, path.data(), path.size());

    Fd socket(::socket(AF_UNIX, SOCK_STREAM, 0));
    if (socket.get() < 0) return std::unexpected(Error::from_errno(errno));
    if (auto flags = set_flags(socket.get()); !flags) return std::unexpected(flags.error());

    // A non-blocking connect that returns EINPROGRESS or EINTR keeps going in the background. Both
    // cases leave the loop and wait for the socket to become writable.
    for (;;) {
        if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return socket;
        if (errno == EINPROGRESS || errno == EINTR) break;
        // Linux answers a full listen queue with EAGAIN instead of waiting: try again until the deadline.
        if (errno != EAGAIN) return std::unexpected(Error::from_errno(errno));
        if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(timed_out("connecting"));
        // Retries every 5 ms while the listener's queue stays full.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto ready = wait_ready(socket.get(), POLLOUT, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(timed_out("connecting"));
    // Writability only means the attempt finished. SO_ERROR tells whether it succeeded.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) < 0)
        return std::unexpected(Error::from_errno(errno));
    if (error != 0) return std::unexpected(Error::from_errno(error));
    return socket;
}

}  // namespace

// --- Messages -------------------------------------------------------------------------------------

std::string serialize_request(const ControlRequest& request) {
    // Any body that is none of the first four alternatives is written as get_stats.
    Json json;
    json["version"] = request.version;
    std::visit(
        [&json](const auto& body) {
            using T = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<T, GetVersion>) {
                json["method"] = "get_version";
            } else if constexpr (std::is_same_v<T, ListDevices>) {
                json["method"] = "list_devices";
            } else if constexpr (std::is_same_v<T, SetEnabled>) {
                json["method"] = "set_enabled";
                json["index"] = body.index;
                json["enabled"] = body.enabled;
            } else if constexpr (std::is_same_v<T, SetName>) {
                json["method"] = "set_name";
                json["index"] = body.index;
                json["name"] = body.name;
            } else {
                json["method"] = "get_stats";
                json["index"] = body.index;
            }
        },
        request.body);
    return dump(json);
}

// error and data are written only when present. parse_response treats absent and null the same
// way.
std::string serialize_response(const ControlResponse& response) {
    Json json;
    json["ok"] = response.ok;
    if (response.error) json["error"] = *response.error;
    if (response.data) json["data"] = to_json(*response.data);
    return dump(json);
}

// The version is read and passed on, but not compared with protocol_version here.
std::expected<ControlRequest, io::Error> parse_request(std::string_view payload) {
    const auto json = parse_json(payload);
    if (!json) return std::unexpected(json.error());
    if (!json->is_object()) return std::unexpected(data_error("request: expected an object"));
    const auto version = read_u32(*json, "version");
    if (!version) return std::unexpected(data_error(version.error()));
    auto body = read_body(*json);
    if (!body) return std::unexpected(data_error(body.error()));
    return ControlRequest{*version, std::move(*body)};
}

// ok is not checked against error or data. A response may carry ok true with an error text, or ok
// false with data.
std::expected<ControlResponse, io::Error> parse_response(std::string_view payload) {
    const auto json = parse_json(payload);
    if (!json) return std::unexpected(json.error());
    if (!json->is_object()) return std::unexpected(data_error("response: expected an object"));
    const auto ok = read_bool(*json, "ok");
    if (!ok) return std::unexpected(data_error(ok.error()));
    auto error = read_optional_string(*json, "error");
    if (!error) return std::unexpected(data_error(error.error()));
    ControlResponse response{*ok, std::move(*error), std::nullopt};
    if (const auto it = json->find("data"); it != json->end() && !it->is_null()) {
        auto data = read_data(*it);
        if (!data) return std::unexpected(data_error(data.error()));
        response.data = std::move(*data);
    }
    return response;
}

// --- Framing --------------------------------------------------------------------------------------

std::vector<std::byte> encode_frame(std::string_view payload) {
    // A 4-byte big-endian length comes first, then the payload bytes. For example, "{}" becomes 00
    // 00 00 02 followed by the two braces. The cast wraps lengths of 4 GiB or more, which
    // write_frame refuses first.
    const auto length = static_cast<std::uint32_t>(payload.size());
    std::vector<std::byte> frame;
    frame.reserve(frame_header_bytes + payload.size());
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::byte>(length >> shift));
    for (const char c : payload) frame.push_back(static_cast<std::byte>(c));
    return frame;
}

namespace {

// Folds the bytes most significant first. For example, 00 00 01 02 gives 258.
std::uint32_t read_be32(std::span<const std::byte, frame_header_bytes> bytes) {
    std::uint32_t value = 0;
    for (const auto b : bytes) value = value << 8 | std::to_integer<std::uint32_t>(b);
    return value;
}

}  // namespace

// The returned view points into bytes, so it is valid only while that buffer lives. Bytes after
// the payload are ignored.
std::expected<std::string_view, io::Error> decode_frame(std::span<const std::byte> bytes) {
    const auto truncated = Error::make(ErrorKind::invalid_data, "truncated frame");
    if (bytes.size() < frame_header_bytes) return std::unexpected(truncated);
    const std::uint64_t length = read_be32(bytes.first<frame_header_bytes>());
    if (bytes.size() - frame_header_bytes < length) return std::unexpected(truncated);
    return std::string_view(reinterpret_cast<const char*>(bytes.data()) + frame_header_bytes, length);
}

std::expected<std::string, io::Error> read_frame(int fd, std::uint32_t max_payload_bytes, Deadline deadline) {
    std::array<char, frame_header_bytes> header{};
    if (auto r = read_exact(fd, header, deadline); !r) return std::unexpected(r.error());
    const auto length = read_be32(std::as_bytes(std::span(header)).first<frame_header_bytes>());
    // The length is checked before the payload buffer is allocated, so a bogus header cannot force
    // a huge allocation.
    if (length > max_payload_bytes)
        return std::unexpected(data_error("frame of " + std::to_string(length) +
                                          " bytes exceeds the limit of " + std::to_string(max_payload_bytes) +
                                          " bytes"));
    std::string payload(length, '\0');
    if (auto r = read_exact(fd, payload, deadline); !r) return std::unexpected(r.error());
    return payload;
}

std::expected<void, io::Error> write_frame(int fd, std::string_view payload, Deadline deadline) {
    // Sizes of 2^32 bytes or more cannot be expressed in the 4-byte header.
    if (payload.size() > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(Error::make(ErrorKind::invalid_input, "frame payload of 4 GiB or more"));
    return write_all(fd, encode_frame(payload), deadline);
}

// --- Client ---------------------------------------------------------------------------------------

ControlClient::ControlClient(std::string socket_path, std::chrono::milliseconds timeout)
    : socket_path_(std::move(socket_path)), timeout_(timeout) {}

// One connection per request, dropped when the call returns. The deadline lambda runs separately
// for connect, write and read, so each stage gets a full timeout_ from its own start, and the
// whole call can take about three times timeout_.
std::expected<ControlResponse, io::Error> ControlClient::request(const RequestBody& body) const {
    const auto payload = serialize_request(ControlRequest{protocol_version, body});
    const auto deadline = [this] {
        const auto now = std::chrono::steady_clock::now();
        // A time-out too long to add to the clock means waiting without one.
        if (timeout_ >= std::chrono::duration_cast<std::chrono::milliseconds>(no_deadline - now)) {
            return no_deadline;
        }
        return now + timeout_;
    };
    const auto socket = connect_unix(socket_path_, deadline());
    if (!socket) return std::unexpected(socket.error());
    if (auto written = write_frame(socket->get(), payload, deadline()); !written)
        return std::unexpected(written.error());
    const auto reply = read_frame(socket->get(), max_reply_payload_bytes, deadline());
    if (!reply) return std::unexpected(reply.error());
    return parse_response(*reply);
}

std::expected<std::vector<DeviceInfo>, io::Error> ControlClient::list_devices() const {
    auto response = request(ListDevices{});
    if (!response) return std::unexpected(response.error());
    // Success needs ok together with a DeviceList payload. Failing that, the peer's error text
    // becomes an ErrorKind::other error. A reply with neither is invalid_data.
    if (response->ok && response->data) {
        if (auto* list = std::get_if<DeviceList>(&*response->data)) return std::move(list->devices);
    }
    if (response->error) return std::unexpected(Error::make(ErrorKind::other, std::move(*response->error)));
    return std::unexpected(data_error("unexpected list_devices response"));
}

// Transport errors, parse errors and a reply with ok false all come out as false.
bool ControlClient::ping() const {
    const auto response = request(GetVersion{});
    return response && response->ok;
}

}  // namespace bemlo_lib::audio::control
