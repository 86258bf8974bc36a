#pragma once
// The console's client of a DAS endpoint: blocking HTTP GETs of "{base}/snapshot" and of the device
// state ("{base}/api/das", else "{base}/das"), and the poller thread that repeats them and keeps the
// last result for the console to copy. Plain HTTP only, every request bounded in time and size.

#include "bemlo_lib/api.hpp"
#include "bemlo_lib/arc/protocol.hpp"
#include "bemlo_lib/discovery/inventory.hpp"
#include "bemlo_lib/discovery/records.hpp"
#include "bemlo_lib/sync.hpp"
#include "bemlo_lib/worker.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bemlo_lib::api::client {

// Bounds on one GET, redirects included, so a server that stalls or never ends its body cannot hold
// the poller (and the console's exit, which waits for it) for longer than `request_timeout`.
struct HttpLimits {
    std::chrono::milliseconds connect_timeout{2000};   // per connection
    std::chrono::milliseconds request_timeout{10000};  // the whole GET, every redirect hop included
    std::size_t max_body_bytes = std::size_t{32} << 20;
    int max_redirects = 5;
};

enum class FetchErrorKind {
    transport,           // no answer: refused, unreachable, name not resolved, reset, malformed
    timeout,             // the connection or the whole request took longer than its limit
    status,              // an answer with status 400 or above
    body_too_large,      // the body passed max_body_bytes; refused before it was all read
    https_unsupported,   // an https URL, given or redirected to: this client has no TLS
    too_many_redirects,  // more than max_redirects hops
    invalid_json,        // the body is not the document expected
};

[[nodiscard]] std::string_view to_string(FetchErrorKind kind);

// A failed request. `text` is the one line the console shows: it names the URL (without any user-info)
// and the cause, "http://host/snapshot: status code 500 (redirected from http://old/snapshot)".
struct FetchError {
    FetchErrorKind kind = FetchErrorKind::transport;
    std::string text;
};

// White space trimmed, trailing slashes removed, and "http://" put in front unless the text starts
// with "http://" or "https://" (exact case). "" gives "http://".
[[nodiscard]] std::string normalize_base_url(std::string_view text);

// One GET of `url` with redirects followed (301, 302, 303, 307, 308 with a Location, http only); the
// body of the final answer. An answer under 400 that is no redirect is a success. Blocking; any thread.
[[nodiscard]] std::expected<std::string, FetchError> http_get(std::string_view url,
                                                              const HttpLimits& limits = {});

// One GET of `url` read as a DasStateResponse.
[[nodiscard]] std::expected<DasStateResponse, FetchError> fetch_das_state_at(std::string_view url,
                                                                             const HttpLimits& limits = {});

// "{base}/api/das", else "{base}/das"; when both fail, "/api/das: {}; /das fallback: {}" with both texts.
[[nodiscard]] std::expected<DasStateResponse, std::string> fetch_das_state(std::string_view base_url,
                                                                           const HttpLimits& limits = {});

// What one successful snapshot request gave: the server's events in its order, the state (or why it
// could not be had) and the devices by key (of two with one key the later wins).
struct DasFetch {
    std::vector<discovery::DiscoveryEvent> events;
    std::expected<DasStateResponse, std::string> state;
    discovery::DeviceInventory inventory;
};

// GET "{base}/snapshot", then the state requests. Fails only when the snapshot request does.
[[nodiscard]] std::expected<DasFetch, FetchError> fetch_das_snapshot(std::string_view base_url,
                                                                     const HttpLimits& limits = {});

// An event of the server's log as the console's event list holds it: kind "removed" and "warning"
// (exact case) are told apart, any other is resolved; the severity is dropped.
[[nodiscard]] discovery::DiscoveryEvent to_discovery_event(ApiEvent event);

// The last poll's result. Each poll replaces all four together; a failed poll leaves no trace of an
// earlier one.
struct DasSnapshot {
    std::vector<discovery::DiscoveryEvent> events;
    std::string status;  // "DAS: {url}", "DAS unavailable: {}", "DAS: {url}; state unavailable: {}"
    std::optional<DasStateResponse> state;
    discovery::DeviceInventory inventory;
};

struct PollerOptions {
    HttpLimits limits;
    std::chrono::milliseconds interval{1000};  // from the end of one poll to the start of the next
};

// Polls a DAS endpoint on a thread of its own: snapshot, then state, then a sleep of `interval`, until
// dropped. Polls never overlap. A stop is looked at before the first poll and after each sleep only,
// so dropping the poller waits for the poll in flight (at most `limits.request_timeout` per request)
// and the rest of the sleep. Thread: created, read and dropped from any threads; the snapshot lock is
// held only to swap in a poll's result, to copy it out or to merge channel data, never over a request.
// A poisoned snapshot lock aborts with "DAS snapshot lock poisoned".
class DasPoller {
public:
    // `base_url` as the user typed it; it is normalised. The first snapshot, until the first poll
    // ends: status "DAS: {url}", nothing else. Aborts with "failed to spawn thread" when the system
    // refuses a thread.
    [[nodiscard]] static DasPoller start(std::string_view base_url, PollerOptions options = {});

    // A deep copy of the last poll's result.
    [[nodiscard]] DasSnapshot snapshot() const;
    // The last poll's result itself, immutable and shared; never null. A poll that read the same
    // bytes as the one before, with the same state and status, leaves the same pointer in place, so
    // readers tell "nothing new" by comparing pointers.
    [[nodiscard]] std::shared_ptr<const DasSnapshot> shared_snapshot() const;

    // Merges channel data read over ARC into the snapshot's inventory, until the next poll replaces it.
    void upsert_channel_metadata(const discovery::DanteService& service,
                                 arc::protocol::ChannelMetadata metadata);

private:
    using SharedSnapshot = sync::Mutex<std::shared_ptr<const DasSnapshot>>;
    DasPoller(std::shared_ptr<SharedSnapshot> snapshot, worker::Worker thread)
        : snapshot_(std::move(snapshot)), thread_(std::move(thread)) {}

    std::shared_ptr<SharedSnapshot> snapshot_;  // shared with the thread, which writes it
    worker::Worker thread_;  // declared last: dropped (stop requested, joined) before the snapshot
};

}  // namespace bemlo_lib::api::client
