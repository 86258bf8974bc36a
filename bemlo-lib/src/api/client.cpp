#include "bemlo_lib/api/client.hpp"

#include "bemlo_lib/text.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace bemlo_lib::api::client {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view no_tls_text = "cannot make HTTPS request because no TLS backend is configured";

// libcurl's global set-up is not safe to race with itself or with handles being made; a function-local
// static runs it exactly once, whichever thread comes first.
bool curl_ready() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

std::string shown(std::string_view url) { return text::without_credentials(url); }

bool has_credentials(std::string_view url) { return text::without_credentials(url) != url; }

FetchError fail(FetchErrorKind kind, std::string text) { return {kind, std::move(text)}; }

// Whether the URL names the https scheme, in any case, as a server's Location may write it.
bool is_https(std::string_view url) {
    return url.size() >= 8 && text::equal_ignoring_ascii_case(url.substr(0, 8), "https://");
}

// The body of one answer, refused as soon as it grows past the cap.
struct BodySink {
    std::string body;
    std::size_t cap = 0;
    bool overflowed = false;

    static std::size_t write(char* data, std::size_t size, std::size_t count, void* self) {
        auto& sink = *static_cast<BodySink*>(self);
        const std::size_t bytes = size * count;
        if (bytes > sink.cap - sink.body.size()) {
            sink.overflowed = true;
            return 0;  // anything but `bytes` makes libcurl abort the transfer
        }
        sink.body.append(data, bytes);
        return bytes;
    }
};

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// One answer of one hop: its status, its body and, for a redirect, where it points (absolute).
struct Answer {
    long status = 0;
    std::string body;
    std::optional<std::string> location;
};

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void set_options(CURL* easy, const std::string& url, const HttpLimits& limits, long budget_ms, BodySink& sink,
                 char* error_buffer) {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // Belt and braces beside the https check: nothing but plain HTTP, on the first hop or a redirect.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, to check and count each hop
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);        // time-outs without SIGALRM: other threads run
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     std::min<long>(static_cast<long>(limits.connect_timeout.count()), budget_ms));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, budget_ms);
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body_bytes));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &BodySink::write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
}

FetchError transport_error(CURLcode code, const std::string& url, const char* detail,
                           const HttpLimits& limits, bool overflowed) {
    if (overflowed || code == CURLE_FILESIZE_EXCEEDED) {
        return fail(FetchErrorKind::body_too_large,
                    fmt::format("{}: response body larger than {} bytes", shown(url), limits.max_body_bytes));
    }
    if (code == CURLE_UNSUPPORTED_PROTOCOL && is_https(url)) {
        return fail(FetchErrorKind::https_unsupported, std::string(no_tls_text));
    }
    // libcurl's own detail names hosts and ports, but a URL that carries a password gets only the
    // generic text, so nothing of what the user typed can leak through a message we did not write.
    const std::string cause = detail[0] != '\0' && !has_credentials(url) ? detail : curl_easy_strerror(code);
    const auto kind = code == CURLE_OPERATION_TIMEDOUT ? FetchErrorKind::timeout : FetchErrorKind::transport;
    return fail(kind, fmt::format("{}: {}", shown(url), cause));
}

std::expected<Answer, FetchError> get_once(CURL* easy, const std::string& url, const HttpLimits& limits,
                                           Clock::time_point deadline) {
    if (is_https(url))
        return std::unexpected(fail(FetchErrorKind::https_unsupported, std::string(no_tls_text)));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
        return std::unexpected(fail(
            FetchErrorKind::timeout,
            fmt::format("{}: request timed out after {} ms", shown(url), limits.request_timeout.count())));
    }
    BodySink sink{{}, limits.max_body_bytes, false};
    std::array<char, CURL_ERROR_SIZE> error_buffer{};
    set_options(easy, url, limits, static_cast<long>(left), sink, error_buffer.data());
    const CURLcode code = curl_easy_perform(easy);
    if (code != CURLE_OK) {
        return std::unexpected(transport_error(code, url, error_buffer.data(), limits, sink.overflowed));
    }
    Answer answer;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
    const char* location = nullptr;
    if (is_redirect(answer.status) && curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location != nullptr) {
        answer.location = location;
    }
    answer.body = std::move(sink.body);
    return answer;
}

// `first_url` is the URL asked for when a redirect led to `url` (which may name it again), else none.
FetchError status_error(const std::string& url, long status, const std::string* first_url) {
    std::string text = fmt::format("{}: status code {}", shown(url), status);
    if (first_url != nullptr) text += fmt::format(" (redirected from {})", shown(*first_url));
    return fail(FetchErrorKind::status, std::move(text));
}

FetchError read_error(const json::Error& error) {
    return fail(FetchErrorKind::invalid_json, fmt::format("Failed to read JSON: {}", error.to_string()));
}

// What the poll thread remembers between polls. A large network's snapshot body takes tens of
// milliseconds to read and to turn into an inventory, and an idle DAS serves the same bytes poll after
// poll: equal bytes reuse the last result, and a poll that changed nothing publishes the same pointer.
struct PollMemory {
    std::string snapshot_body;                // what `last` was read from; empty after a failed poll
    std::shared_ptr<const DasSnapshot> last;  // the last poll's result, before any channel-data merge
};

std::shared_ptr<const DasSnapshot> publish_failure(PollMemory& memory, const std::string& text) {
    DasSnapshot failed;
    failed.status = fmt::format("DAS unavailable: {}", text);
    memory.snapshot_body.clear();
    return memory.last = std::make_shared<const DasSnapshot>(std::move(failed));
}

DasSnapshot from_response(SnapshotResponse response) {
    DasSnapshot next;
    next.inventory = discovery::DeviceInventory::from_devices(std::move(response.devices));
    next.events.reserve(response.events.size());
    for (auto& event : response.events) next.events.push_back(to_discovery_event(std::move(event)));
    return next;
}

std::shared_ptr<const DasSnapshot> poll_once(const std::string& base_url, const HttpLimits& limits,
                                             PollMemory& memory) {
    auto body = http_get(fmt::format("{}/snapshot", base_url), limits);
    if (!body) return publish_failure(memory, body.error().text);
    const bool same_body = memory.last && !memory.snapshot_body.empty() && *body == memory.snapshot_body;
    std::optional<DasSnapshot> next;
    if (!same_body) {
        auto response = read_snapshot_response(*body);
        if (!response) return publish_failure(memory, read_error(response.error()).text);
        next = from_response(std::move(*response));
    }
    auto state = fetch_das_state(base_url, limits);
    auto status = state ? fmt::format("DAS: {}", shown(base_url))
                        : fmt::format("DAS: {}; state unavailable: {}", shown(base_url), state.error());
    std::optional<DasStateResponse> state_value;
    if (state) state_value = std::move(*state);
    if (same_body && memory.last->status == status && memory.last->state == state_value) return memory.last;
    if (same_body) next = DasSnapshot{memory.last->events, {}, {}, memory.last->inventory};
    next->status = std::move(status);
    next->state = std::move(state_value);
    memory.snapshot_body = std::move(*body);
    return memory.last = std::make_shared<const DasSnapshot>(std::move(*next));
}

void poll_until_stopped(std::stop_token stop, const std::string& base_url, const PollerOptions& options,
                        sync::Mutex<std::shared_ptr<const DasSnapshot>>& shared) {
    if (stop.stop_requested()) return;
    PollMemory memory;
    for (;;) {
        auto next = poll_once(base_url, options.limits, memory);
        std::swap(*shared.lock(), next);  // the old result is freed after the lock is let go
        // Not a stoppable wait, on purpose: a stop is honoured only once the sleep is over, as for
        // a request in flight.
        std::this_thread::sleep_for(options.interval);
        if (stop.stop_requested()) return;
    }
}

}  // namespace

std::string_view to_string(FetchErrorKind kind) {
    switch (kind) {
    case FetchErrorKind::transport: return "transport";
    case FetchErrorKind::timeout: return "timeout";
    case FetchErrorKind::status: return "status";
    case FetchErrorKind::body_too_large: return "body_too_large";
    case FetchErrorKind::https_unsupported: return "https_unsupported";
    case FetchErrorKind::too_many_redirects: return "too_many_redirects";
    case FetchErrorKind::invalid_json: return "invalid_json";
    }
    return "unknown";
}

std::string normalize_base_url(std::string_view text) {
    auto url = text::trim(text);
    while (url.ends_with('/')) url.remove_suffix(1);
    if (url.starts_with("http://") || url.starts_with("https://")) return std::string(url);
    return fmt::format("http://{}", url);
}

std::expected<std::string, FetchError> http_get(std::string_view url, const HttpLimits& limits) {
    const std::string first(url);
    if (!curl_ready()) return std::unexpected(fail(FetchErrorKind::transport, "HTTP client failed to start"));
    Easy easy(curl_easy_init());
    if (!easy) return std::unexpected(fail(FetchErrorKind::transport, "HTTP client failed to start"));
    const auto deadline = Clock::now() + limits.request_timeout;
    std::string current = first;
    for (int redirects = 0;; ++redirects) {
        auto answer = get_once(easy.get(), current, limits, deadline);
        if (!answer) return std::unexpected(std::move(answer.error()));
        if (!answer->location) {
            const std::string* redirected_from = redirects > 0 ? &first : nullptr;
            if (answer->status >= 400) {
                return std::unexpected(status_error(current, answer->status, redirected_from));
            }
            return std::move(answer->body);
        }
        if (redirects == limits.max_redirects) {
            return std::unexpected(fail(FetchErrorKind::too_many_redirects,
                                        fmt::format("{}: more than {} redirects", shown(first), redirects)));
        }
        current = std::move(*answer->location);
    }
}

std::expected<DasStateResponse, FetchError> fetch_das_state_at(std::string_view url,
                                                               const HttpLimits& limits) {
    auto body = http_get(url, limits);
    if (!body) return std::unexpected(std::move(body.error()));
    auto state = read_das_state_response(*body);
    if (!state) return std::unexpected(read_error(state.error()));
    return std::move(*state);
}

std::expected<DasStateResponse, std::string> fetch_das_state(std::string_view base_url,
                                                             const HttpLimits& limits) {
    auto primary = fetch_das_state_at(fmt::format("{}/api/das", base_url), limits);
    if (primary) return std::move(*primary);
    auto fallback = fetch_das_state_at(fmt::format("{}/das", base_url), limits);
    if (fallback) return std::move(*fallback);
    return std::unexpected(
        fmt::format("/api/das: {}; /das fallback: {}", primary.error().text, fallback.error().text));
}

std::expected<DasFetch, FetchError> fetch_das_snapshot(std::string_view base_url, const HttpLimits& limits) {
    auto body = http_get(fmt::format("{}/snapshot", base_url), limits);
    if (!body) return std::unexpected(std::move(body.error()));
    auto snapshot = read_snapshot_response(*body);
    if (!snapshot) return std::unexpected(read_error(snapshot.error()));
    body->clear();
    body->shrink_to_fit();  // up to the body cap: not kept through the state requests
    auto converted = from_response(std::move(*snapshot));
    return DasFetch{std::move(converted.events), fetch_das_state(base_url, limits),
                    std::move(converted.inventory)};
}

discovery::DiscoveryEvent to_discovery_event(ApiEvent event) {
    using discovery::DiscoveryEventKind;
    discovery::DiscoveryEvent converted;
    converted.service_type = std::move(event.service_type);
    converted.text = std::move(event.text);
    converted.device = std::move(event.device_name);
    converted.timestamp.seconds = static_cast<std::int64_t>(event.timestamp_unix_ms / 1000);
    converted.timestamp.nanoseconds = static_cast<std::uint32_t>(event.timestamp_unix_ms % 1000 * 1'000'000);
    converted.kind = event.kind == "removed"   ? DiscoveryEventKind::removed
                     : event.kind == "warning" ? DiscoveryEventKind::warning
                                               : DiscoveryEventKind::resolved;
    return converted;
}

DasPoller DasPoller::start(std::string_view base_url, PollerOptions options) {
    std::string url = normalize_base_url(base_url);
    DasSnapshot initial;
    initial.status = fmt::format("DAS: {}", shown(url));
    auto snapshot = std::make_shared<SharedSnapshot>("DAS snapshot lock",
                                                     std::make_shared<const DasSnapshot>(std::move(initial)));
    auto thread = worker::Worker::start([url = std::move(url), options, snapshot](std::stop_token stop) {
        poll_until_stopped(stop, url, options, *snapshot);
    });
    if (!thread) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
    return DasPoller(std::move(snapshot), std::move(*thread));
}

DasSnapshot DasPoller::snapshot() const { return *shared_snapshot(); }

std::shared_ptr<const DasSnapshot> DasPoller::shared_snapshot() const { return snapshot_->copy(); }

// Readers may hold the published snapshot: the merge goes into a copy that replaces it.
void DasPoller::upsert_channel_metadata(const discovery::DanteService& service,
                                        arc::protocol::ChannelMetadata metadata) {
    std::shared_ptr<const DasSnapshot> old;  // declared first: freed after the lock is let go
    auto current = snapshot_->lock();
    auto merged = std::make_shared<DasSnapshot>(**current);
    if (!merged->inventory.upsert_channel_metadata(service, std::move(metadata))) return;
    old = std::exchange(*current, std::move(merged));
}

}  // namespace bemlo_lib::api::client
