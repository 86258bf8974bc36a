#pragma once
// The embedded mDNS/DNS-SD responder: an in-process daemon on UDP 5353 with its own sockets and thread
// (no system daemon, no D-Bus), so it also runs inside a network namespace. It browses service types
// into receivers that the caller polls without blocking, and registers services with TXT records under
// a host name and addresses of the caller's choosing. Several daemons may live in one process.
//
// Thread: every method may be called from any thread; events are produced on the daemon's own thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bemlo_platform::mdns {

// One service as resolved from the network, or as registered by us.
struct ServiceInfo {
    std::string service_type;   // "_netaudio-arc._udp.local."
    std::string instance_name;  // "Bemlo Stereo 0"
    std::string fullname;       // instance name, ".", service type: "Bemlo Stereo 0._netaudio-arc._udp.local."
    std::string host_name;      // "bemlo-virtual-audio.local."
    std::uint16_t port = 0;
    std::vector<std::string> addresses;  // dotted IPv4 or textual IPv6, sorted, without repeats
    std::map<std::string, std::string> txt;
    friend bool operator==(const ServiceInfo&, const ServiceInfo&) = default;
};

struct SearchStarted {
    std::string service_type;
};
struct ServiceFound {
    std::string service_type;
    std::string fullname;
};
// Sent again whenever the service's record changes (another address, a new TXT record, ...).
struct ServiceResolved {
    ServiceInfo info;
};
// Sent once the service is gone from every interface.
struct ServiceRemoved {
    std::string service_type;
    std::string fullname;
};
// The browse ended: the daemon shut down or the browse failed.
struct SearchStopped {
    std::string service_type;
};
using Event = std::variant<SearchStarted, ServiceFound, ServiceResolved, ServiceRemoved, SearchStopped>;

// A one-line diagnostic form of an event, for debug logs.
[[nodiscard]] std::string describe(const Event& event);

// Full name of a service as this facility reports it.
[[nodiscard]] std::string make_fullname(std::string_view instance_name, std::string_view service_type);

struct BrowseQueue;

// The events of one browse, oldest first. Dropping the receiver ends the browse.
class Receiver {
public:
    Receiver(Receiver&&) noexcept;
    Receiver& operator=(Receiver&&) noexcept;
    ~Receiver();

    // Never blocks.
    [[nodiscard]] std::optional<Event> try_recv();
    // Waits up to `timeout` for an event.
    [[nodiscard]] std::optional<Event> recv_timeout(std::chrono::milliseconds timeout);
    // Readable while events are waiting, so an event loop can watch it; owned by the receiver.
    [[nodiscard]] int fd() const;
    // True once the browse has ended and every event has been taken.
    [[nodiscard]] bool closed();

private:
    friend class Daemon;
    explicit Receiver(std::shared_ptr<BrowseQueue> queue);
    std::shared_ptr<BrowseQueue> queue_;
};

enum class LogLevel { debug, info, warning, error };
// Where the daemons' own diagnostics go. Unset: they are dropped. Process-wide; set it before creating
// daemons. The handler is called on daemon threads.
void set_log_handler(std::function<void(LogLevel, const std::string&)> handler);

class Daemon {
public:
    // Starts a daemon on UDP 5353 on every interface. Errors are texts for the user.
    [[nodiscard]] static std::expected<Daemon, std::string> create();

    Daemon(Daemon&&) noexcept;
    Daemon& operator=(Daemon&&) noexcept;
    ~Daemon();  // shuts down if `shutdown` was not called

    // Interface selection by address: disable every interface, then enable the interfaces that carry
    // the given addresses. Browses and registrations made before carry over to the new selection.
    [[nodiscard]] std::expected<void, std::string> disable_all_interfaces();
    [[nodiscard]] std::expected<void, std::string> enable_interface(std::string_view address);

    // `service_type` in the form "_netaudio-arc._udp.local." (a trailing dot is optional).
    [[nodiscard]] std::expected<Receiver, std::string> browse(std::string_view service_type);

    // Publishes the service under `info.host_name` with `info.addresses` (A/AAAA records) and the TXT
    // record; `info.fullname` is ignored and derived. Returns the full name to unregister it by.
    [[nodiscard]] std::expected<std::string, std::string> register_service(const ServiceInfo& info);
    // Withdraws a registration (goodbye packets are sent).
    [[nodiscard]] std::expected<void, std::string> unregister(std::string_view fullname);

    // Withdraws every registration, ends every browse (their receivers get SearchStopped) and stops
    // the daemon's thread. A second call fails.
    [[nodiscard]] std::expected<void, std::string> shutdown();

private:
    struct Impl;
    explicit Daemon(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace bemlo_platform::mdns
