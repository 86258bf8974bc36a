// The running PTP follower: its sockets, kernel receive stamps and the two threads that feed the model.
#include "bemlo_lib/ptp.hpp"

#include "bemlo_lib/log.hpp"
#include "bemlo_lib/realtime.hpp"
#include "bemlo_lib/runtime.hpp"
#include "bemlo_lib/sync.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <ctime>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <string>
#include <thread>

namespace bemlo_lib::ptp {

namespace {

constexpr std::uint8_t event_dscp = 56;
constexpr std::uint8_t general_dscp = 46;

std::shared_ptr<spdlog::logger> ptp_log() {
    return log::logger("bemlo_lib::ptp");
}

in_addr to_in_addr(Ipv4Address a) {
    in_addr out{};
    std::memcpy(&out.s_addr, a.data(), 4);  // already in network order
    return out;
}

std::string to_text(Ipv4Address a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

// Runs `step` and turns a failing system call into the socket's error.
template <class F>
std::expected<void, io::Error> check(F&& step) {
    if (step() < 0) return std::unexpected(io::Error::from_errno(errno));
    return {};
}

std::uint64_t ns_of(const timespec& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

// EINTR joins the time-outs: a signal delivered to the process must not end the clock's threads.
bool is_normal_receive_error(const io::Error& e) {
    return e.os_code == EAGAIN || e.os_code == EWOULDBLOCK || e.os_code == ETIMEDOUT || e.os_code == EINTR;
}

}  // namespace

std::optional<Ipv4Address> parse_ipv4(std::string_view text) noexcept {
    Ipv4Address out{};
    std::size_t pos = 0;
    for (std::size_t octet = 0; octet < 4; ++octet) {
        if (octet > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        const std::size_t start = pos;
        while (pos < text.size() && pos - start < 4 && text[pos] >= '0' && text[pos] <= '9') ++pos;
        const std::size_t digits = pos - start;
        if (digits == 0 || digits > 3 || (digits > 1 && text[start] == '0')) return std::nullopt;
        unsigned value = 0;
        std::from_chars(text.data() + start, text.data() + pos, value);
        if (value > 255) return std::nullopt;
        out[octet] = static_cast<std::uint8_t>(value);
    }
    if (pos != text.size()) return std::nullopt;
    return out;
}

std::expected<PtpSocket, io::Error> open_multicast_socket(std::uint16_t port, Ipv4Address interface,
                                                          std::uint8_t dscp) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return std::unexpected(io::Error::from_errno(errno));
    PtpSocket socket(fd);  // closes the descriptor on every early return below
    const int on = 1;
    const timeval timeout{0, 250'000};  // lets the threads see their stop flag
    const ip_mreq membership{to_in_addr(ptp_group), to_in_addr(interface)};
    const in_addr sending_interface = to_in_addr(interface);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);

    auto r = check([&] { return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on); });
    if (r) r = check([&] { return ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on); });
    // Sockets are born blocking; nothing to switch.
    if (r) r = check([&] { return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout); });
    if (r) r = runtime::set_dscp(fd, dscp);
    if (!r) return std::unexpected(r.error());
    // Without kernel stamps the arrival is the time the receive returned: worse, but still a clock.
    (void)::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    r = check(
        [&] { return ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership); });
    if (r && interface != Ipv4Address{}) {
        r = check([&] {
            return ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &sending_interface,
                                sizeof sending_interface);
        });
    }
    if (r) r = check([&] { return ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local); });
    if (!r) return std::unexpected(r.error());
    return socket;
}

Instant map_kernel_stamp(Instant now, std::uint64_t clock_now, std::uint64_t stamp, std::uint32_t numer,
                         std::uint32_t denom) noexcept {
    if (stamp > clock_now || denom == 0) return now;
    const auto age_ns = static_cast<unsigned __int128>(clock_now - stamp) * numer / denom;
    const __int128 at = static_cast<__int128>(now.time_since_epoch().count()) - static_cast<__int128>(age_ns);
    if (at < INT64_MIN) return now;
    return Instant(std::chrono::nanoseconds(static_cast<std::int64_t>(at)));
}

std::expected<Received, io::Error> recv_timestamped(const PtpSocket& socket,
                                                    std::span<std::uint8_t, receive_buffer_size> buffer) {
    iovec vec{buffer.data(), buffer.size()};
    alignas(cmsghdr) unsigned char control[64];
    msghdr msg{};
    msg.msg_iov = &vec;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t length = ::recvmsg(socket.fd(), &msg, 0);
    if (length < 0) return std::unexpected(io::Error::from_errno(errno));

    // The kernel stamps on the real-time clock; the stamp's age is carried over to the monotonic
    // clock. The wall clock is read between two monotonic reads and matched to their midpoint; a
    // preemption that widens the window would shift every arrival, so a wide window is read again.
    Instant now{};
    timespec wall{};
    auto window = Instant::duration::max();
    for (int attempt = 0; attempt < 4 && window > std::chrono::microseconds(20); ++attempt) {
        const Instant before = std::chrono::steady_clock::now();
        timespec read{};
        ::clock_gettime(CLOCK_REALTIME, &read);
        const Instant after = std::chrono::steady_clock::now();
        if (after - before < window) {
            window = after - before;
            now = before + window / 2;
            wall = read;
        }
    }
    Instant arrival = now;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        if (c->cmsg_len < CMSG_LEN(sizeof(timespec))) break;
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        if (stamp.tv_sec >= 0 && wall.tv_sec >= 0)
            arrival = map_kernel_stamp(now, ns_of(wall), ns_of(stamp), 1, 1);
        break;
    }
    return Received{static_cast<std::size_t>(length), arrival};
}

// The model's latest sample, published by the clock's threads for readers that must not wait on the
// clock's lock (real-time threads). A sequence lock: the writers (both under the model's lock, so one
// at a time) make the sequence odd, store the fields, make it even again; a reader retries while it
// saw an odd sequence or a different one after copying.
class PublishedSample {
public:
    void publish(const FreshSample& sample) noexcept {
        const auto seq = seq_.load(std::memory_order_relaxed);
        seq_.store(seq + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);  // the odd sequence before any field
        rate_ratio_.store(sample.rate_ratio, std::memory_order_relaxed);
        leader_seconds_.store(sample.anchor_leader.seconds, std::memory_order_relaxed);
        leader_nanoseconds_.store(sample.anchor_leader.nanoseconds, std::memory_order_relaxed);
        local_ns_.store(sample.anchor_local.time_since_epoch().count(), std::memory_order_relaxed);
        seq_.store(seq + 2, std::memory_order_release);  // every field before the even sequence
    }

    // The sample when its anchor is younger than 2 s at `now` (or lies ahead of it).
    std::optional<FreshSample> fresh(Instant now) const noexcept {
        for (;;) {
            const auto before = seq_.load(std::memory_order_acquire);
            if (before == 0) return std::nullopt;  // nothing published yet
            if (before % 2 != 0) continue;
            const FreshSample sample{
                rate_ratio_.load(std::memory_order_relaxed),
                PtpTime{leader_seconds_.load(std::memory_order_relaxed),
                        leader_nanoseconds_.load(std::memory_order_relaxed)},
                Instant(Instant::duration(local_ns_.load(std::memory_order_relaxed)))};
            std::atomic_thread_fence(std::memory_order_acquire);  // the fields before the second look
            if (seq_.load(std::memory_order_relaxed) != before) continue;
            if (now - sample.anchor_local >= fresh_sample_age) return std::nullopt;
            return sample;
        }
    }

private:
    std::atomic<std::uint64_t> seq_{0};
    std::atomic<double> rate_ratio_{1.0};
    std::atomic<std::uint64_t> leader_seconds_{0};
    std::atomic<std::uint32_t> leader_nanoseconds_{0};
    std::atomic<Instant::rep> local_ns_{0};
    static_assert(std::atomic<double>::is_always_lock_free && std::atomic<Instant::rep>::is_always_lock_free);
};

struct PtpClock::Shared {
    Shared(Instant creation, Uuid uuid, PtpSocket event, PtpSocket general, PtpPorts ports)
        : model("ptp clock lock", ClockModel(creation, uuid)),
          event_socket(std::move(event)),
          general_socket(std::move(general)),
          ports(ports) {}

    sync::Mutex<ClockModel> model;
    PublishedSample published;  // written under `model`'s lock after each message
    std::atomic<bool> stop{false};
    PtpSocket event_socket;    // used by "ptp-event" only
    PtpSocket general_socket;  // used by "ptp-general" only
    PtpPorts ports;
};

class PtpClock::Holder {
public:
    explicit Holder(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() { shared_->stop.store(true); }
    Shared& shared() const { return *shared_; }

private:
    std::shared_ptr<Shared> shared_;
};

namespace {

void send_delay_req(const PtpClock::Shared& shared, const std::array<std::uint8_t, delay_req_size>& req) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(shared.ports.event);
    to.sin_addr = to_in_addr(ptp_group);
    // A lost Delay_Req only delays the next path measurement by a second.
    (void)::sendto(shared.event_socket.fd(), req.data(), req.size(), 0,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void run_event_thread(std::shared_ptr<PtpClock::Shared> shared) {
    std::array<std::uint8_t, receive_buffer_size> buffer{};
    while (!shared->stop.load()) {
        const auto received = recv_timestamped(shared->event_socket, buffer);
        if (!received && !is_normal_receive_error(received.error())) {
            ptp_log()->warn("ptp event socket failed: {}", received.error().to_string());
            return;
        }
        if (received) {
            const std::span<const std::uint8_t> datagram(buffer.data(), received->length);
            auto model = shared->model.lock();
            model->on_event_message(datagram, received->arrival);
            if (const auto sample = model->latest_sample()) shared->published.publish(*sample);
        }
        const Instant now = std::chrono::steady_clock::now();
        const auto req = shared->model.lock()->take_due_delay_req(now);
        if (req) send_delay_req(*shared, *req);
    }
}

void run_general_thread(std::shared_ptr<PtpClock::Shared> shared) {
    std::array<std::uint8_t, receive_buffer_size> buffer{};
    while (!shared->stop.load()) {
        const auto received = recv_timestamped(shared->general_socket, buffer);
        if (!received && !is_normal_receive_error(received.error())) {
            ptp_log()->warn("ptp general socket failed: {}", received.error().to_string());
            return;
        }
        if (received) {
            auto model = shared->model.lock();
            model->on_general_message(std::span(buffer.data(), received->length));
            if (const auto sample = model->latest_sample()) shared->published.publish(*sample);
        }
    }
}

// Both threads wait on the network, never on a period: QoS is all they need, no work interval.
std::expected<void, io::Error> start_detached(const char* name,
                                              void (*body)(std::shared_ptr<PtpClock::Shared>),
                                              std::shared_ptr<PtpClock::Shared> shared) {
    std::thread thread;
    try {
        thread = std::thread([name, body, shared = std::move(shared)]() mutable {
            ::pthread_setname_np(::pthread_self(), name);
            realtime::promote_qos_only();
            body(std::move(shared));
        });
    } catch (const std::system_error& e) {
        return std::unexpected(io::Error::from_errno(e.code().value()));
    }
    thread.detach();
    return {};
}

}  // namespace

std::expected<PtpClock, io::Error> PtpClock::start(Ipv4Address interface, PtpPorts ports) {
    auto event = open_multicast_socket(ports.event, interface, event_dscp);
    if (!event) return std::unexpected(event.error());
    auto general = open_multicast_socket(ports.general, interface, general_dscp);
    if (!general) return std::unexpected(general.error());
    auto shared = std::make_shared<Shared>(std::chrono::steady_clock::now(),
                                           own_uuid(static_cast<std::uint32_t>(::getpid())),
                                           std::move(*event), std::move(*general), ports);
    auto holder = std::make_shared<Holder>(shared);
    if (auto r = start_detached("ptp-event", run_event_thread, shared); !r) return std::unexpected(r.error());
    if (auto r = start_detached("ptp-general", run_general_thread, shared); !r)
        return std::unexpected(r.error());
    ptp_log()->info("ptp clock started on {} (ports {}/{})", to_text(interface), ports.event, ports.general);
    return PtpClock(std::move(holder));
}

std::optional<PtpTime> PtpClock::now() const noexcept {
    const Instant local = std::chrono::steady_clock::now();
    const auto sample = holder_->shared().published.fresh(local);
    if (!sample) return std::nullopt;
    return leader_time_at(*sample, local);
}

std::optional<Instant> PtpClock::to_local(PtpTime leader) const noexcept {
    const auto sample = holder_->shared().published.fresh(std::chrono::steady_clock::now());
    if (!sample) return std::nullopt;
    return local_time_of(*sample, leader);
}

std::optional<std::int64_t> PtpClock::rate_ppb() const noexcept {
    const auto sample = holder_->shared().published.fresh(std::chrono::steady_clock::now());
    if (!sample) return std::nullopt;
    return static_cast<std::int64_t>(std::clamp((sample->rate_ratio - 1.0) * 1e9, -9.2e18, 9.2e18));
}

PtpClockSnapshot PtpClock::snapshot() const noexcept {
    const Instant local = std::chrono::steady_clock::now();
    return holder_->shared().model.lock()->snapshot(local);
}

}  // namespace bemlo_lib::ptp
