// The running PTP follower: its sockets, kernel receive stamps and the two threads that feed the model.
#include "bemlo_lib/ptp.hpp"

#include "bemlo_lib/log.hpp"
#include "bemlo_lib/realtime.hpp"
#include "bemlo_lib/runtime.hpp"
#include "bemlo_lib/sync.hpp"
#include "bemlo_lib/worker.hpp"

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
#include <cstring>
#include <string>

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

std::expected<PtpSocket, io::Error> open_multicast_socket(std::uint16_t port, Ipv4Address interface,
                                                          std::uint8_t dscp) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return std::unexpected(io::Error::from_errno(errno));
    PtpSocket socket(fd);  // closes the descriptor on every early return below
    const int on = 1;
    // A datagram reported readable can still be gone when read (a bad checksum found late); the receive
    // then gives up after this instead of holding the thread past a stop.
    const timeval timeout{0, 250'000};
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

ClockPair read_clock_pair() noexcept {
    ClockPair pair;
    auto window = Instant::duration::max();
    for (int attempt = 0; attempt < 4 && window > std::chrono::microseconds(20); ++attempt) {
        const Instant before = std::chrono::steady_clock::now();
        timespec wall{};
        ::clock_gettime(CLOCK_REALTIME, &wall);
        const Instant after = std::chrono::steady_clock::now();
        if (after - before < window) {
            window = after - before;
            // A real-time clock set before 1970 can carry no stamp over: 0 is older than every stamp,
            // so each arrival is then the local time.
            pair = {before + window / 2, wall.tv_sec >= 0 ? ns_of(wall) : 0};
        }
    }
    return pair;
}

std::expected<Received, io::Error> recv_timestamped(const PtpSocket& socket,
                                                    std::span<std::uint8_t, receive_buffer_size> buffer,
                                                    ClockPair (*clocks)() noexcept) {
    iovec vec{buffer.data(), buffer.size()};
    alignas(cmsghdr) unsigned char control[64];
    msghdr msg{};
    msg.msg_iov = &vec;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t length = ::recvmsg(socket.fd(), &msg, 0);
    if (length < 0) return std::unexpected(io::Error::from_errno(errno));

    // The kernel stamps on the real-time clock; the stamp's age is carried over to the monotonic one.
    const ClockPair now = clocks();
    Instant arrival = now.local;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        if (c->cmsg_len < CMSG_LEN(sizeof(timespec))) break;
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        if (stamp.tv_sec >= 0) arrival = map_kernel_stamp(now.local, now.stamp_clock_ns, ns_of(stamp), 1, 1);
        break;
    }
    return Received{static_cast<std::size_t>(length), arrival};
}

void PublishedSample::publish(const FreshSample& sample, void (*half_written)()) noexcept {
    const auto n = latest_.load(std::memory_order_relaxed) + 1;  // ours alone: one writer at a time
    auto& slot = slots_[n % 2];
    slot.stamp.store(2 * n - 1, std::memory_order_relaxed);
    // Release: a reader that sees any field below also sees the odd stamp when it looks again.
    std::atomic_thread_fence(std::memory_order_release);
    slot.rate_ratio.store(sample.rate_ratio, std::memory_order_relaxed);
    slot.leader_seconds.store(sample.anchor_leader.seconds, std::memory_order_relaxed);
    if (half_written != nullptr) half_written();
    slot.leader_nanoseconds.store(sample.anchor_leader.nanoseconds, std::memory_order_relaxed);
    slot.local_ns.store(sample.anchor_local.time_since_epoch().count(), std::memory_order_relaxed);
    slot.stamp.store(2 * n, std::memory_order_release);  // every field before the even stamp
    latest_.store(n, std::memory_order_release);         // the whole slot before readers are sent to it
}

std::optional<FreshSample> PublishedSample::fresh(Instant now) const noexcept {
    // A try fails only when the writer wrote the slot read from again, which takes a second whole
    // publication during the read: readers never wait on a writer stopped halfway, as a single sequence
    // lock made them (spinning on the writer's core kept it from running).
    constexpr int tries = 4;
    for (int attempt = 0; attempt < tries; ++attempt) {
        // Acquire: pairs with the publication's last store, so the slot's stamp and fields are seen.
        const auto n = latest_.load(std::memory_order_acquire);
        if (n == 0) return std::nullopt;  // nothing published yet
        const auto& slot = slots_[n % 2];
        if (slot.stamp.load(std::memory_order_acquire) != 2 * n) continue;
        const FreshSample sample{slot.rate_ratio.load(std::memory_order_relaxed),
                                 PtpTime{slot.leader_seconds.load(std::memory_order_relaxed),
                                         slot.leader_nanoseconds.load(std::memory_order_relaxed)},
                                 Instant(Instant::duration(slot.local_ns.load(std::memory_order_relaxed)))};
        std::atomic_thread_fence(std::memory_order_acquire);  // the fields before the second look
        if (slot.stamp.load(std::memory_order_relaxed) != 2 * n) continue;
        if (now - sample.anchor_local >= fresh_sample_age) return std::nullopt;
        return sample;
    }
    return std::nullopt;
}

struct PtpClock::Shared {
    Shared(Instant creation, Uuid uuid, PtpPorts ports)
        : model("ptp clock lock", ClockModel(creation, uuid)), ports(ports) {}

    sync::Mutex<ClockModel> model;
    PublishedSample published;  // written under `model`'s lock after each message
    PtpPorts ports;
};

// Joined, not detached: the stop request wakes both threads in their wait at once, so the last handle's
// drop costs a wake-up and leaves nothing of the clock running, its sockets closed.
class PtpClock::Holder {
public:
    Holder(std::unique_ptr<Shared> shared, worker::Worker event, worker::Worker general)
        : shared_(std::move(shared)), event_(std::move(event)), general_(std::move(general)) {}
    Shared& shared() const { return *shared_; }

private:
    std::unique_ptr<Shared> shared_;
    // Declared after `shared_`: both threads are stopped and joined before the state they use goes.
    worker::Worker event_;
    worker::Worker general_;
};

namespace {

// How long a thread waits for a datagram before it looks again whether a Delay_Req is due.
constexpr auto receive_wait = std::chrono::milliseconds(250);

void send_delay_req(const PtpSocket& socket, std::uint16_t port,
                    const std::array<std::uint8_t, delay_req_size>& req) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr = to_in_addr(ptp_group);
    // A lost Delay_Req only delays the next path measurement by a second.
    (void)::sendto(socket.fd(), req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

bool socket_failed(const char* name, const io::Error& error) {
    ptp_log()->warn("ptp {} socket failed: {}", name, error.to_string());
    return false;
}

// Waits up to `receive_wait` for a datagram on `socket` and receives it into `buffer` and `received`
// (unset after a time-out). False when the thread should end: stop was requested, or the socket
// failed (logged under `name`).
bool wait_and_receive(const PtpSocket& socket, const worker::StopWakeup& wakeup, const char* name,
                      std::span<std::uint8_t, receive_buffer_size> buffer,
                      std::optional<Received>& received) {
    received.reset();
    const auto ready = worker::wait_readable(socket.fd(), wakeup, receive_wait);
    if (!ready) return socket_failed(name, ready.error());
    if (*ready == worker::Readiness::stopped) return false;
    if (*ready == worker::Readiness::timed_out) return true;
    const auto got = recv_timestamped(socket, buffer);
    if (got) {
        received = *got;
        return true;
    }
    return is_normal_receive_error(got.error()) || socket_failed(name, got.error());
}

void run_event_thread(PtpClock::Shared& shared, const PtpSocket& socket, const worker::StopWakeup& wakeup) {
    std::array<std::uint8_t, receive_buffer_size> buffer{};
    std::optional<Received> received;
    while (wait_and_receive(socket, wakeup, "event", buffer, received)) {
        if (received) {
            const std::span<const std::uint8_t> datagram(buffer.data(), received->length);
            auto model = shared.model.lock();
            model->on_event_message(datagram, received->arrival);
            if (const auto sample = model->latest_sample()) shared.published.publish(*sample);
        }
        const Instant now = std::chrono::steady_clock::now();
        const auto req = shared.model.lock()->take_due_delay_req(now);
        if (req) send_delay_req(socket, shared.ports.event, *req);
    }
}

void run_general_thread(PtpClock::Shared& shared, const PtpSocket& socket, const worker::StopWakeup& wakeup) {
    std::array<std::uint8_t, receive_buffer_size> buffer{};
    std::optional<Received> received;
    while (wait_and_receive(socket, wakeup, "general", buffer, received)) {
        if (!received) continue;
        auto model = shared.model.lock();
        model->on_general_message(std::span(buffer.data(), received->length));
        if (const auto sample = model->latest_sample()) shared.published.publish(*sample);
    }
}

// Starts `body` on a thread named `name` that owns `socket` and closes it when it ends.
// Both threads wait on the network, never on a period: QoS is all they need, no work interval.
std::expected<worker::Worker, io::Error> start_thread(
    const char* name, void (*body)(PtpClock::Shared&, const PtpSocket&, const worker::StopWakeup&),
    PtpClock::Shared& shared, PtpSocket socket) {
    auto wakeup = worker::StopWakeup::create();
    if (!wakeup) return std::unexpected(wakeup.error());
    return worker::Worker::start([name, body, &shared, socket = std::move(socket),
                                  wakeup = std::move(*wakeup)](std::stop_token stop) mutable {
        wakeup.watch(std::move(stop));
        ::pthread_setname_np(::pthread_self(), name);
        realtime::promote_qos_only();
        body(shared, socket, wakeup);
    });
}

}  // namespace

std::expected<PtpClock, io::Error> PtpClock::start(Ipv4Address interface, PtpPorts ports) {
    auto event_socket = open_multicast_socket(ports.event, interface, event_dscp);
    if (!event_socket) return std::unexpected(event_socket.error());
    auto general_socket = open_multicast_socket(ports.general, interface, general_dscp);
    if (!general_socket) return std::unexpected(general_socket.error());
    auto shared = std::make_unique<Shared>(std::chrono::steady_clock::now(),
                                           own_uuid(static_cast<std::uint32_t>(::getpid())), ports);
    // On a failure below, the thread already started is stopped and joined before `shared` goes.
    auto event = start_thread("ptp-event", run_event_thread, *shared, std::move(*event_socket));
    if (!event) return std::unexpected(event.error());
    auto general = start_thread("ptp-general", run_general_thread, *shared, std::move(*general_socket));
    if (!general) return std::unexpected(general.error());
    ptp_log()->info("ptp clock started on {} (ports {}/{})", to_text(interface), ports.event, ports.general);
    return PtpClock(std::make_shared<Holder>(std::move(shared), std::move(*event), std::move(*general)));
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
