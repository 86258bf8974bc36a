/*
 * Runs an embedded Avahi mDNS responder on its own poll thread, browsing for service types and
 * publishing service registrations. Daemon::create builds the poll loop and a server, then starts
 * the thread. Daemon::browse pairs a BrowseQueue with a Receiver, and Avahi callbacks on the loop
 * thread push events into it. Registrations are stored and published once the server reports it is
 * running, with host address records shared by a user count. Impl state is only changed on the
 * loop thread or under the poll lock, and interface changes rebuild the server on the loop thread.
 */
#include "bemlo_platform/mdns.hpp"

#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/timeval.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

namespace bemlo_platform::mdns {

// ---------------------------------------------------------------------------------------------------
// Logging

namespace {

std::mutex log_mutex;
std::function<void(LogLevel, const std::string&)> log_handler;  // guarded by log_mutex

// The handler runs with log_mutex held, so set_log_handler waits for any call in progress. The
// handler runs on whichever thread logs, often the daemon's loop thread.
void emit_log(LogLevel level, const std::string& text) {
    std::lock_guard lock(log_mutex);
    if (log_handler) log_handler(level, text);
}

// Avahi numbers its levels from error upward, so notice and info both become info, and anything
// past info becomes debug. A null text is logged as an empty string.
void avahi_log(AvahiLogLevel level, const char* text) {
    const LogLevel ours = level <= AVAHI_LOG_ERROR ? LogLevel::error
                          : level == AVAHI_LOG_WARN ? LogLevel::warning
                          : level <= AVAHI_LOG_INFO ? LogLevel::info
                                                    : LogLevel::debug;
    emit_log(ours, text != nullptr ? text : "");
}

std::string avahi_text(int error) { return avahi_strerror(error); }

// "_netaudio-arc._udp.local." -> ("_netaudio-arc._udp", "local")
std::pair<std::string, std::string> split_service_type(std::string_view type) {
    while (type.ends_with('.')) type.remove_suffix(1);
    // Trailing dots are stripped first, so "_http._tcp.local.." becomes "_http._tcp.local" (16
    // chars) and keeps its first 10, "_http._tcp". A type with no ".local" suffix keeps its whole
    // text as the bare type and still gets the domain "local".
    if (type.ends_with(".local")) return {std::string(type.substr(0, type.size() - 6)), "local"};
    return {std::string(type), "local"};
}

// "_http._tcp" and "_http._tcp.local." both give "_http._tcp.local.", so the result can be used as
// a comparison and map key.
std::string canonical_type(std::string_view type) {
    auto [bare, domain] = split_service_type(type);
    return bare + "." + domain + ".";
}

std::string strip_dot(std::string_view name) {
    while (name.ends_with('.')) name.remove_suffix(1);
    return std::string(name);
}

std::string address_text(const AvahiAddress& address) {
    // AVAHI_ADDRESS_STR_MAX holds the longest textual address, so the print cannot be cut short.
    char buffer[AVAHI_ADDRESS_STR_MAX];
    avahi_address_snprint(buffer, sizeof buffer, &address);
    return buffer;
}

// Each entry's key and value are allocated by Avahi and freed after copying. An entry that fails
// to split is skipped. An entry with no value maps to an empty string. With duplicate keys, the
// first one seen wins because emplace never overwrites.
std::map<std::string, std::string> txt_map(AvahiStringList* list) {
    std::map<std::string, std::string> out;
    for (AvahiStringList* item = list; item != nullptr; item = avahi_string_list_get_next(item)) {
        char* key = nullptr;
        char* value = nullptr;
        size_t size = 0;
        if (avahi_string_list_get_pair(item, &key, &value, &size) < 0) continue;
        // The value is copied by its reported size, so bytes after an embedded NUL are kept.
        out.emplace(key, value != nullptr ? std::string(value, size) : std::string());
        avahi_free(key);
        avahi_free(value);
    }
    return out;
}

// A visitor that gives each event kind a one-line text for describe and logs.
struct EventText {
    std::string operator()(const SearchStarted& e) const { return "SearchStarted(" + e.service_type + ")"; }
    std::string operator()(const ServiceFound& e) const {
        return "ServiceFound(" + e.service_type + ", " + e.fullname + ")";
    }
    std::string operator()(const ServiceResolved& e) const {
        std::string addresses;
        // Joins the addresses with ", " and adds no separator before the first one.
        for (const auto& a : e.info.addresses) addresses += (addresses.empty() ? "" : ", ") + a;
        return "ServiceResolved(" + e.info.fullname + ", " + e.info.host_name + ":" +
               std::to_string(e.info.port) + ", [" + addresses + "])";
    }
    std::string operator()(const ServiceRemoved& e) const {
        return "ServiceRemoved(" + e.service_type + ", " + e.fullname + ")";
    }
    std::string operator()(const SearchStopped& e) const { return "SearchStopped(" + e.service_type + ")"; }
};

}  // namespace

// Passing an empty function turns logging off, since emit_log skips an empty handler.
void set_log_handler(std::function<void(LogLevel, const std::string&)> handler) {
    std::lock_guard lock(log_mutex);
    log_handler = std::move(handler);
}

std::string describe(const Event& event) { return std::visit(EventText{}, event); }

std::string make_fullname(std::string_view instance_name, std::string_view service_type) {
    // "Lamp" with "_http._tcp" gives "Lamp._http._tcp.local.". The instance name is used as given.
    return std::string(instance_name) + "." + canonical_type(service_type);
}

// ---------------------------------------------------------------------------------------------------
// Browse queues

// Shared by a Receiver (the consumer) and the daemon's thread (the producer).
struct BrowseQueue {
    explicit BrowseQueue(std::string type) : service_type(std::move(type)) {
        // In semaphore mode each read takes one from the counter, so the counter tracks how many
        // events are queued. On failure event_fd stays -1, which Daemon::browse rejects.
        event_fd = eventfd(0, EFD_NONBLOCK | EFD_SEMAPHORE | EFD_CLOEXEC);
    }
    ~BrowseQueue() {
        if (event_fd >= 0) close(event_fd);
    }

    // Events pushed after end are dropped, so SearchStopped is always the last event. Signalling
    // happens after the lock is released.
    void push(Event event) {
        {
            std::lock_guard lock(mutex);
            if (ended) return;
            events.push_back(std::move(event));
        }
        signal();
    }
    // Runs at most once: it appends a single SearchStopped and closes the queue for good.
    void end() {
        {
            std::lock_guard lock(mutex);
            if (ended) return;
            events.push_back(SearchStopped{service_type});
            ended = true;
        }
        signal();
    }
    // Returns nullopt when empty and takes one count off the eventfd per event removed.
    std::optional<Event> pop() {
        std::lock_guard lock(mutex);
        if (events.empty()) return std::nullopt;
        Event e = std::move(events.front());
        events.pop_front();
        std::uint64_t one = 0;
        // The counter mirrors the queue length, so the fd stays readable exactly while events wait.
        if (event_fd >= 0) (void)!read(event_fd, &one, sizeof one);
        return e;
    }

    const std::string service_type;
    int event_fd = -1;
    std::atomic<bool> abandoned{false};  // the receiver was dropped; the daemon frees the browse
    std::mutex mutex;
    // Signalled on every push and on end. recv_timeout waits on it under mutex.
    std::condition_variable ready;
    std::deque<Event> events;  // guarded by mutex
    bool ended = false;        // guarded by mutex

private:
    // Raises the eventfd counter by one to match the event just queued, and wakes every waiter in
    // recv_timeout.
    void signal() {
        const std::uint64_t one = 1;
        if (event_fd >= 0) (void)!write(event_fd, &one, sizeof one);
        ready.notify_all();
    }
};

Receiver::Receiver(std::shared_ptr<BrowseQueue> queue) : queue_(std::move(queue)) {}
// A moved-from Receiver has no queue, so its destructor marks nothing abandoned and its calls
// return empty or closed.
Receiver::Receiver(Receiver&&) noexcept = default;
// The queue this Receiver held is marked abandoned before it takes over the other one, just as its
// destructor would do.
Receiver& Receiver::operator=(Receiver&& other) noexcept {
    if (this != &other) {
        if (queue_) queue_->abandoned.store(true);
        queue_ = std::move(other.queue_);
    }
    return *this;
}
// Only sets a flag. The daemon frees the browser and resolvers on its next Daemon::browse call or
// at shutdown.
Receiver::~Receiver() {
    if (queue_) queue_->abandoned.store(true);
}

// Does not block; returns nullopt when nothing waits.
std::optional<Event> Receiver::try_recv() { return queue_ ? queue_->pop() : std::nullopt; }

// Waits until an event is queued, the queue has ended, or the timeout passes. The predicate covers
// spurious wakeups. The lock is dropped before pop, so the result can still be nullopt on timeout
// or on an ended, drained queue.
std::optional<Event> Receiver::recv_timeout(std::chrono::milliseconds timeout) {
    if (!queue_) return std::nullopt;
    {
        std::unique_lock lock(queue_->mutex);
        queue_->ready.wait_for(lock, timeout, [this] { return !queue_->events.empty() || queue_->ended; });
    }
    return queue_->pop();
}

// Lets callers poll or select: the descriptor reads ready exactly while events wait. Returns -1
// without a queue.
int Receiver::fd() const { return queue_ ? queue_->event_fd : -1; }

// True only once SearchStopped and everything before it has been taken, or when there is no queue.
bool Receiver::closed() {
    if (!queue_) return true;
    std::lock_guard lock(queue_->mutex);
    return queue_->ended && queue_->events.empty();
}

// ---------------------------------------------------------------------------------------------------
// The daemon

namespace {

// The latest resolver answer for one interface and protocol pair.
struct Resolution {
    AvahiSServiceResolver* resolver = nullptr;
    // Empty when the resolver reported no address.
    std::optional<std::string> address;
    std::string host_name;
    std::uint16_t port = 0;
    std::map<std::string, std::string> txt;
};

// One instance name seen by a browse, with one resolver per interface and protocol it was seen on.
struct Tracked {
    std::map<std::pair<AvahiIfIndex, AvahiProtocol>, Resolution> on;
    // The last ServiceResolved pushed for this instance. It suppresses repeats and, with an empty
    // on, keeps a second ServiceFound from being sent.
    std::optional<ServiceInfo> last_sent;
};

struct Browse {
    std::shared_ptr<BrowseQueue> queue;
    AvahiSServiceBrowser* browser = nullptr;
    std::map<std::string, Tracked> services;  // by instance name
    // Points at Impl::server rather than copying it, so callbacks see the replacement server after
    // a restart.
    AvahiServer* const* server = nullptr;  // the owning daemon's current server
};

// Address records for one host name, shared by every registration that names that host.
struct HostRecords {
    AvahiSEntryGroup* group = nullptr;
    std::vector<std::string> addresses;
    // Registrations using this host. release_host frees the records when it drops to zero.
    int users = 0;
};

struct Registration {
    ServiceInfo info;
    // Null while the registration is still pending, before the server runs, after a failed
    // publish, or after a restart. publish_pending retries these.
    AvahiSEntryGroup* group = nullptr;
};

}  // namespace

// Everything below `poll` is touched only on the daemon's thread or under the poll's lock.
struct Daemon::Impl {
    AvahiThreadedPoll* poll = nullptr;
    AvahiServer* server = nullptr;
    bool running = false;  // the server reached its running state: records can be published
    // When set, the server only uses the interfaces listed in allowed_interfaces.
    bool restricted = false;
    std::set<std::string> allowed_interfaces;
    // Held by unique_ptr so each Browse keeps its address, which Avahi callbacks receive as their
    // user data.
    std::vector<std::unique_ptr<Browse>> browses;
    std::map<std::string, HostRecords> hosts;  // by host name without the trailing dot
    std::map<std::string, Registration> registrations;  // by full name
    bool shut_down = false;

    // Avahi runs its callbacks on the loop thread with this lock held, so holding it serializes
    // with every callback.
    struct Lock {
        explicit Lock(AvahiThreadedPoll* p) : poll(p) { avahi_threaded_poll_lock(poll); }
        ~Lock() { avahi_threaded_poll_unlock(poll); }
        AvahiThreadedPoll* poll;
    };

    std::expected<void, std::string> start_server();
    void stop_server();
    std::expected<void, std::string> restart_on_loop();
    void start_browser(Browse& browse);
    void free_browse_objects(Browse& browse);
    void drop_abandoned_browses();
    std::expected<void, std::string> publish(Registration& registration);
    void publish_pending();
    void release_host(const std::string& host);

    // Static trampolines for Avahi. The user data is the Impl for server and group callbacks and
    // the Browse for browser and resolver callbacks.
    static void on_server(AvahiServer* s, AvahiServerState state, void* self);
    static void on_group(AvahiServer*, AvahiSEntryGroup*, AvahiEntryGroupState state, void* self);
    static void on_browse(AvahiSServiceBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent, const char*,
                          const char*, const char*, AvahiLookupResultFlags, void*);
    static void on_resolve(AvahiSServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent,
                           const char*, const char*, const char*, const char*, const AvahiAddress*, uint16_t,
                           AvahiStringList*, AvahiLookupResultFlags, void*);
};

namespace {

// A host name for the responder itself. It publishes no records of its own, but every daemon in a
// process (and on the link) still needs a distinct one to avoid probing conflicts.
std::string responder_host_name() {
    static std::atomic<unsigned> counter{0};
    // The process id keeps names apart between processes, and the counter keeps them apart between
    // daemons in one process.
    return "bemlo-mdns-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

}  // namespace

// Builds a fresh server from the current interface settings and restarts every kept browse on it.
// create calls it before the loop thread starts, and restart_on_loop calls it on that thread.
std::expected<void, std::string> Daemon::Impl::start_server() {
    AvahiServerConfig config;
    avahi_server_config_init(&config);
    const std::string host = responder_host_name();
    // Duplicated with Avahi's allocator because avahi_server_config_free releases it below.
    config.host_name = avahi_strdup(host.c_str());
    config.use_ipv4 = 1;
    config.use_ipv6 = 0;  // the devices we speak to are IPv4-only
    config.publish_hinfo = 0;
    config.publish_addresses = 0;  // our registrations bring their own host records
    config.publish_workstation = 0;
    config.publish_domain = 0;
    config.disallow_other_stacks = 0;  // several responders share 5353 in one process
    config.enable_wide_area = 0;
    config.allow_point_to_point = 1;
    // The placeholder goes in first so that, with nothing else allowed, the list is still
    // non-empty.
    if (restricted) {
        // An allow list naming no real interface disables them all.
        config.allow_interfaces = avahi_string_list_add(nullptr, "bemlo-no-interface");
        for (const auto& name : allowed_interfaces)
            config.allow_interfaces = avahi_string_list_add(config.allow_interfaces, name.c_str());
    }
    int error = 0;
    // Cleared so publish_pending waits for this server's own running state.
    running = false;
    // on_server can run inside this call, before server is assigned, which on_server handles
    // itself.
    server = avahi_server_new(avahi_threaded_poll_get(poll), &config, &Impl::on_server, this, &error);
    avahi_server_config_free(&config);
    if (server == nullptr) return std::unexpected("mDNS responder could not start: " + avahi_text(error));
    // stop_server has already cleared the tracked instances, so instances seen again on the new
    // server get a fresh ServiceFound.
    for (auto& browse : browses) start_browser(*browse);
    return {};
}

// Frees resolvers and browsers, then entry groups, then the server. Registrations and host entries
// are kept with null groups, so publish recreates them on the next server.
void Daemon::Impl::stop_server() {
    for (auto& browse : browses) free_browse_objects(*browse);
    for (auto& [name, registration] : registrations) {
        if (registration.group != nullptr) avahi_s_entry_group_free(registration.group);
        registration.group = nullptr;
    }
    for (auto& [name, host] : hosts) {
        if (host.group != nullptr) avahi_s_entry_group_free(host.group);
        host.group = nullptr;
    }
    if (server != nullptr) avahi_server_free(server);
    server = nullptr;
    running = false;
}

// Trap: a new responder opens sockets, and libavahi's poll loop must index their watches before it
// dispatches again. Restarting from another thread, even under the loop's lock, can land between the
// loop's poll() and its dispatch, which then meets an unindexed watch and aborts. So the restart runs
// as a due timeout on the loop's own thread while the caller waits.
std::expected<void, std::string> Daemon::Impl::restart_on_loop() {
    // Job lives on the caller's stack. The caller blocks until done is set, so the loop's pointer
    // to it stays valid for the whole run.
    struct Job {
        Impl* impl = nullptr;
        const AvahiPoll* api = nullptr;
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;              // guarded by mutex
        std::expected<void, std::string> result;  // written on the loop, read after done
    };
    Job job;
    job.impl = this;
    job.api = avahi_threaded_poll_get(poll);
    {
        Lock lock(poll);
        timeval due{};
        // A zero delay makes the timeout due now, so the loop runs it on its next pass.
        avahi_elapse_time(&due, 0, 0);
        const auto run = [](AvahiTimeout* timeout, void* data) {
            auto& j = *static_cast<Job*>(data);
            // Freed first, so the job runs only once.
            j.api->timeout_free(timeout);
            j.impl->stop_server();
            j.result = j.impl->start_server();
            std::lock_guard done_lock(j.mutex);
            j.done = true;
            j.finished.notify_all();
        };
        // If scheduling fails, nothing was restarted and the old server stays in place.
        if (job.api->timeout_new(job.api, &due, run, &job) == nullptr)
            return std::unexpected(std::string("mDNS responder could not schedule its restart"));
    }
    // The poll lock is already released here. The loop thread holds it while running the timeout,
    // so waiting while holding it would never finish.
    std::unique_lock wait(job.mutex);
    job.finished.wait(wait, [&job] { return job.done; });
    return job.result;
}

// Browses IPv4 on all interfaces and passes the Browse as user data. On failure browser is left
// null for the caller to check.
void Daemon::Impl::start_browser(Browse& browse) {
    const auto [type, domain] = split_service_type(browse.queue->service_type);
    browse.browser = avahi_s_service_browser_new(server, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, type.c_str(),
                                                 domain.c_str(), AvahiLookupFlags(0), &Impl::on_browse, &browse);
}

void Daemon::Impl::free_browse_objects(Browse& browse) {
    for (auto& [name, tracked] : browse.services)
        for (auto& [key, resolution] : tracked.on)
            if (resolution.resolver != nullptr) avahi_s_service_resolver_free(resolution.resolver);
    // Dropping tracked instances pushes no ServiceRemoved events.
    browse.services.clear();
    if (browse.browser != nullptr) avahi_s_service_browser_free(browse.browser);
    browse.browser = nullptr;
}

// Destroying the Browse drops the daemon's share of the queue, so the queue is freed once no
// Receiver holds it.
void Daemon::Impl::drop_abandoned_browses() {
    std::erase_if(browses, [this](const std::unique_ptr<Browse>& b) {
        if (!b->queue->abandoned.load()) return false;
        free_browse_objects(*b);
        return true;
    });
}

// The host's address group is built once and shared by every registration on that host. After
// that, each registration gets its own group with one IPv4 service record that points at the host.
// Errors come back as text.
std::expected<void, std::string> Daemon::Impl::publish(Registration& registration) {
    const ServiceInfo& info = registration.info;
    const std::string host = strip_dot(info.host_name);
    HostRecords& records = hosts[host];
    if (records.group == nullptr) {
        records.group = avahi_s_entry_group_new(server, &Impl::on_group, this);
        if (records.group == nullptr) return std::unexpected(avahi_text(avahi_server_errno(server)));
        for (const auto& text : records.addresses) {
            AvahiAddress address;
            if (avahi_address_parse(text.c_str(), AVAHI_PROTO_UNSPEC, &address) == nullptr)
                return std::unexpected("invalid address " + text);
            // No reverse (PTR) record: the address belongs to the machine, which may publish its own.
            const int rc = avahi_server_add_address(server, records.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                    AVAHI_PUBLISH_NO_REVERSE, host.c_str(), &address);
            if (rc < 0) return std::unexpected("host " + host + " address " + text + ": " + avahi_text(rc));
        }
        // A host with no addresses keeps an empty, uncommitted group, and its services rely on the
        // host being resolvable elsewhere.
        if (!records.addresses.empty()) {
            const int rc = avahi_s_entry_group_commit(records.group);
            if (rc < 0) return std::unexpected("host " + host + ": " + avahi_text(rc));
        }
    }
    registration.group = avahi_s_entry_group_new(server, &Impl::on_group, this);
    if (registration.group == nullptr) return std::unexpected(avahi_text(avahi_server_errno(server)));
    AvahiStringList* txt = nullptr;
    // Uses arbitrary-byte pairs so a value can hold any bytes, including NUL.
    for (const auto& [key, value] : info.txt)
        txt = avahi_string_list_add_pair_arbitrary(txt, key.c_str(), reinterpret_cast<const uint8_t*>(value.data()),
                                                   value.size());
    const auto [type, domain] = split_service_type(info.service_type);
    int rc = avahi_server_add_service_strlst(server, registration.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                             AvahiPublishFlags(0), info.instance_name.c_str(), type.c_str(),
                                             domain.c_str(), host.c_str(), info.port, txt);
    // The list is freed right after the add call, whether or not that call succeeded.
    avahi_string_list_free(txt);
    if (rc >= 0) rc = avahi_s_entry_group_commit(registration.group);
    // The group is freed and nulled, so the registration counts as pending again and
    // publish_pending retries it on the next running server.
    if (rc < 0) {
        avahi_s_entry_group_free(registration.group);
        registration.group = nullptr;
        return std::unexpected(info.instance_name + ": " + avahi_text(rc));
    }
    return {};
}

// Runs when the server reaches running. Failures are only logged, and those registrations stay
// pending.
void Daemon::Impl::publish_pending() {
    for (auto& [name, registration] : registrations) {
        if (registration.group != nullptr) continue;
        if (auto published = publish(registration); !published)
            emit_log(LogLevel::warning, "mDNS registration of " + name + " failed: " + published.error());
    }
}

// An unknown host is ignored. Otherwise the count drops, and at zero the host's records are
// withdrawn and its entry erased.
void Daemon::Impl::release_host(const std::string& host) {
    const auto it = hosts.find(host);
    if (it == hosts.end() || --it->second.users > 0) return;
    if (it->second.group != nullptr) avahi_s_entry_group_free(it->second.group);
    hosts.erase(it);
}

void Daemon::Impl::on_server(AvahiServer* s, AvahiServerState state, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (impl->server == nullptr) impl->server = s;  // the first call comes from inside avahi_server_new
    // Collision and failure are only logged. The server is not rebuilt here.
    if (state == AVAHI_SERVER_RUNNING) {
        impl->running = true;
        impl->publish_pending();
    } else if (state == AVAHI_SERVER_COLLISION) {
        emit_log(LogLevel::warning, "mDNS responder host name collision");
    } else if (state == AVAHI_SERVER_FAILURE) {
        emit_log(LogLevel::error, "mDNS responder failed: " + avahi_text(avahi_server_errno(s)));
    }
}

// Only logs. The group is kept, so publish_pending does not retry a registration that collided.
void Daemon::Impl::on_group(AvahiServer*, AvahiSEntryGroup*, AvahiEntryGroupState state, void*) {
    if (state == AVAHI_ENTRY_GROUP_COLLISION)
        emit_log(LogLevel::warning, "mDNS name collision: a registered service or host name is taken");
    else if (state == AVAHI_ENTRY_GROUP_FAILURE)
        emit_log(LogLevel::warning, "mDNS registration failed");
}

void Daemon::Impl::on_browse(AvahiSServiceBrowser*, AvahiIfIndex iface, AvahiProtocol protocol,
                             AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                             AvahiLookupResultFlags, void* self) {
    auto& browse = *static_cast<Browse*>(self);
    // Read through the pointer so a resolver started after a restart uses the current server.
    AvahiServer* server = *browse.server;
    const std::string& service_type = browse.queue->service_type;
    switch (event) {
        case AVAHI_BROWSER_NEW: {
            Tracked& tracked = browse.services[name];
            // Announces an instance once, even when it shows up on several interfaces. For
            // example, seen on eth0 then on wlan0 it gives one ServiceFound and two resolvers.
            if (tracked.on.empty() && !tracked.last_sent)
                browse.queue->push(ServiceFound{service_type, make_fullname(name, service_type)});
            Resolution& resolution = tracked.on[{iface, protocol}];
            // A repeated NEW for the same interface and protocol does not start a second resolver.
            if (resolution.resolver == nullptr)
                resolution.resolver = avahi_s_service_resolver_new(server, iface, protocol, name, type, domain,
                                                                   protocol, AvahiLookupFlags(0),
                                                                   &Impl::on_resolve, &browse);
            break;
        }
        case AVAHI_BROWSER_REMOVE: {
            const auto it = browse.services.find(name);
            if (it == browse.services.end()) break;
            const auto on = it->second.on.find({iface, protocol});
            if (on != it->second.on.end()) {
                if (on->second.resolver != nullptr) avahi_s_service_resolver_free(on->second.resolver);
                it->second.on.erase(on);
            }
            // ServiceRemoved comes only when the last interface and protocol pair is gone. A later
            // NEW then announces the instance again.
            if (it->second.on.empty()) {
                browse.queue->push(ServiceRemoved{service_type, make_fullname(name, service_type)});
                browse.services.erase(it);
            }
            break;
        }
        // Ends the queue, so the Receiver sees SearchStopped. The Browse stays listed until its
        // Receiver is dropped.
        case AVAHI_BROWSER_FAILURE:
            emit_log(LogLevel::warning, "mDNS browse for " + service_type + " failed: " +
                                            avahi_text(avahi_server_errno(server)));
            browse.queue->end();
            break;
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
        case AVAHI_BROWSER_ALL_FOR_NOW:
            break;
    }
}

void Daemon::Impl::on_resolve(AvahiSServiceResolver*, AvahiIfIndex iface, AvahiProtocol protocol,
                              AvahiResolverEvent event, const char* name, const char*, const char*,
                              const char* host_name, const AvahiAddress* address, uint16_t port,
                              AvahiStringList* txt, AvahiLookupResultFlags, void* self) {
    auto& browse = *static_cast<Browse*>(self);
    if (event != AVAHI_RESOLVER_FOUND) return;  // a failed resolve keeps what we knew; removal comes by browse
    const auto it = browse.services.find(name);
    // Answers for an instance no longer tracked are ignored.
    if (it == browse.services.end()) return;
    Tracked& tracked = it->second;
    Resolution& resolution = tracked.on[{iface, protocol}];
    resolution.address = address != nullptr ? std::optional(address_text(*address)) : std::nullopt;
    // "lamp.local" becomes "lamp.local.".
    resolution.host_name = host_name != nullptr ? std::string(host_name) + "." : std::string();
    resolution.port = port;
    resolution.txt = txt_map(txt);

    // The newest answer gives host, port and TXT; the addresses are those of every interface.
    ServiceInfo info;
    info.service_type = browse.queue->service_type;
    info.instance_name = name;
    info.fullname = make_fullname(name, info.service_type);
    info.host_name = resolution.host_name;
    info.port = port;
    info.txt = resolution.txt;
    for (const auto& [key, r] : tracked.on)
        if (r.address) info.addresses.push_back(*r.address);
    // Sorting and removing duplicates puts an address seen on two interfaces in once and gives a
    // fixed order, so the comparison below only reacts to real changes.
    std::sort(info.addresses.begin(), info.addresses.end());
    info.addresses.erase(std::unique(info.addresses.begin(), info.addresses.end()), info.addresses.end());
    // An answer that changes nothing pushes no event.
    if (tracked.last_sent == info) return;
    tracked.last_sent = info;
    browse.queue->push(ServiceResolved{std::move(info)});
}

Daemon::Daemon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Daemon::Daemon(Daemon&&) noexcept = default;
// The Daemon being overwritten is shut down first, so its thread and server do not outlive it.
Daemon& Daemon::operator=(Daemon&& other) noexcept {
    if (this != &other) {
        if (impl_ && !impl_->shut_down) (void)shutdown();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

Daemon::~Daemon() {
    if (impl_ && !impl_->shut_down) (void)shutdown();
}

// Order matters: poll loop, then server, then thread. The server is built before the loop runs, so
// no lock is needed. Each failure undoes the earlier steps.
std::expected<Daemon, std::string> Daemon::create() {
    static std::once_flag log_once;
    // Avahi's log hook is process-wide, so it is installed only on the first create.
    std::call_once(log_once, [] { avahi_set_log_function(&avahi_log); });
    auto impl = std::make_unique<Impl>();
    impl->poll = avahi_threaded_poll_new();
    if (impl->poll == nullptr) return std::unexpected(std::string("mDNS responder could not create its event loop"));
    if (auto started = impl->start_server(); !started) {
        avahi_threaded_poll_free(impl->poll);
        return std::unexpected(started.error());
    }
    if (avahi_threaded_poll_start(impl->poll) < 0) {
        impl->stop_server();
        avahi_threaded_poll_free(impl->poll);
        return std::unexpected(std::string("mDNS responder could not start its thread"));
    }
    return Daemon(std::move(impl));
}

namespace {

// The name of the host interface that carries `address`, if any.
std::optional<std::string> interface_with_address(std::string_view address) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (ifaddrs* item = list; item != nullptr && !found; item = item->ifa_next) {
        if (item->ifa_addr == nullptr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (item->ifa_addr->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(item->ifa_addr)->sin_addr, text, sizeof text);
        else if (item->ifa_addr->sa_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(item->ifa_addr)->sin6_addr, text, sizeof text);
        else
            continue;
        if (address == text) found = item->ifa_name;
    }
    freeifaddrs(list);
    return found;
}

}  // namespace

// Leaves only the placeholder in the allow list, then rebuilds the server. The responder keeps
// running but uses no interface.
std::expected<void, std::string> Daemon::disable_all_interfaces() {
    if (!impl_ || impl_->shut_down) return std::unexpected(std::string("mDNS daemon is shut down"));
    {
        Impl::Lock lock(impl_->poll);
        impl_->restricted = true;
        impl_->allowed_interfaces.clear();
    }
    // Called after the lock is released, because restart_on_loop takes the lock itself.
    return impl_->restart_on_loop();
}

// Finds the interface by address first. When no restriction is set, or the interface is already
// allowed, it returns at once with no restart.
std::expected<void, std::string> Daemon::enable_interface(std::string_view address) {
    if (!impl_ || impl_->shut_down) return std::unexpected(std::string("mDNS daemon is shut down"));
    const auto name = interface_with_address(address);
    if (!name) return std::unexpected("no host interface has address " + std::string(address));
    {
        Impl::Lock lock(impl_->poll);
        if (!impl_->restricted || impl_->allowed_interfaces.contains(*name)) return {};
        impl_->allowed_interfaces.insert(*name);
    }
    return impl_->restart_on_loop();
}

// Validates the type, then, under the poll lock, starts a browser on the current server. On
// failure the queue is discarded and no Receiver is made.
std::expected<Receiver, std::string> Daemon::browse(std::string_view service_type) {
    if (!impl_ || impl_->shut_down) return std::unexpected(std::string("mDNS daemon is shut down"));
    if (split_service_type(service_type).first.empty())
        return std::unexpected("invalid service type \"" + std::string(service_type) + "\"");
    auto queue = std::make_shared<BrowseQueue>(canonical_type(service_type));
    if (queue->event_fd < 0) return std::unexpected(std::string("mDNS browse: no event descriptor left"));
    Impl::Lock lock(impl_->poll);
    // The only place abandoned browses are reclaimed before shutdown.
    impl_->drop_abandoned_browses();
    auto browse = std::make_unique<Browse>();
    browse->queue = queue;
    // Impl is owned on the heap and does not move when the Daemon moves, so this pointer stays
    // valid.
    browse->server = &impl_->server;
    impl_->start_browser(*browse);
    if (browse->browser == nullptr)
        return std::unexpected("mDNS browse for " + queue->service_type + " failed: " +
                               avahi_text(avahi_server_errno(impl_->server)));
    // SearchStarted is the first event in every queue.
    queue->push(SearchStarted{queue->service_type});
    impl_->browses.push_back(std::move(browse));
    return Receiver(queue);
}

// Registers a service under its full name. If the server is not running yet, the registration is
// stored as pending, published later, and the full name is still returned.
std::expected<std::string, std::string> Daemon::register_service(const ServiceInfo& info) {
    if (!impl_ || impl_->shut_down) return std::unexpected(std::string("mDNS daemon is shut down"));
    if (info.instance_name.empty() || split_service_type(info.service_type).first.empty())
        return std::unexpected(std::string("a service needs an instance name and a service type"));
    if (strip_dot(info.host_name).empty()) return std::unexpected(std::string("a service needs a host name"));
    for (const auto& text : info.addresses) {
        AvahiAddress parsed;
        if (avahi_address_parse(text.c_str(), AVAHI_PROTO_UNSPEC, &parsed) == nullptr)
            return std::unexpected("invalid address \"" + text + "\"");
    }
    Registration registration;
    registration.info = info;
    registration.info.service_type = canonical_type(info.service_type);
    registration.info.fullname = make_fullname(info.instance_name, info.service_type);
    // Addresses are sorted so two registrations of one host match whatever order they list them
    // in.
    std::sort(registration.info.addresses.begin(), registration.info.addresses.end());
    const std::string fullname = registration.info.fullname;
    const std::string host = strip_dot(info.host_name);

    Impl::Lock lock(impl_->poll);
    // Checked before the host entry is touched, so a duplicate leaves the user count unchanged.
    if (impl_->registrations.contains(fullname)) return std::unexpected(fullname + " is already registered");
    auto [host_it, new_host] = impl_->hosts.try_emplace(host);
    // The first registration of a host sets its addresses. Later ones must give the same sorted
    // list.
    if (new_host) {
        host_it->second.addresses = registration.info.addresses;
    } else if (host_it->second.addresses != registration.info.addresses) {
        return std::unexpected("host " + host + " is already registered with other addresses");
    }
    ++host_it->second.users;
    auto& stored = impl_->registrations.emplace(fullname, std::move(registration)).first->second;
    if (impl_->running) {
        if (auto published = impl_->publish(stored); !published) {
            // A failed immediate publish undoes both the stored registration and its host count.
            impl_->registrations.erase(fullname);
            impl_->release_host(host);
            return std::unexpected(published.error());
        }
    }
    return fullname;
}

std::expected<void, std::string> Daemon::unregister(std::string_view fullname) {
    if (!impl_ || impl_->shut_down) return std::unexpected(std::string("mDNS daemon is shut down"));
    Impl::Lock lock(impl_->poll);
    const auto it = impl_->registrations.find(std::string(fullname));
    if (it == impl_->registrations.end()) return std::unexpected(std::string(fullname) + " is not registered");
    if (it->second.group != nullptr) avahi_s_entry_group_free(it->second.group);  // sends the goodbye
    const std::string host = strip_dot(it->second.info.host_name);
    impl_->registrations.erase(it);
    // Withdraws the host's address records when this was its last registration.
    impl_->release_host(host);
    return {};
}

// Stops the server and ends every queue under the lock, so Receivers can still drain up to
// SearchStopped. Then it stops and frees the loop outside the lock, since stopping waits for the
// loop thread, which needs that lock. A second call returns an error.
std::expected<void, std::string> Daemon::shutdown() {
    if (!impl_ || impl_->shut_down) return std::unexpected(std::string("mDNS daemon is already shut down"));
    {
        Impl::Lock lock(impl_->poll);
        impl_->stop_server();
        for (auto& browse : impl_->browses) browse->queue->end();
        impl_->browses.clear();
        impl_->registrations.clear();
        impl_->hosts.clear();
        impl_->shut_down = true;
    }
    avahi_threaded_poll_stop(impl_->poll);
    avahi_threaded_poll_free(impl_->poll);
    impl_->poll = nullptr;
    return {};
}

}  // namespace bemlo_platform::mdns
