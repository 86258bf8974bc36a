/*
 * Runs UDP receivers for Dante and AES67 audio, and a periodic SAP announcer, each on its own
 * worker thread. A receiver's start function binds a UdpSocket and sets its receive time-out; an
 * AES67 receiver may also join a multicast group. start_loop then moves the socket, a stop wake-up
 * and the handler into a worker thread that calls run_receiver. run_receiver promotes that thread
 * to real time and calls receive_datagrams, which waits on both the socket and the stop wake-up.
 * It drains ready datagrams through read_datagrams into the protocol's DatagramHandler and calls
 * on_wake after each wait. The announcer builds one SAP datagram up front and resends it from a
 * periodic worker.
 */
#include "bemlo_lib/runtime.hpp"

#include "bemlo_lib/log.hpp"
#include "bemlo_lib/number.hpp"
#include "bemlo_lib/realtime.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace bemlo_lib::runtime {

namespace {

using Clock = std::chrono::steady_clock;

// Takes errno as it stands, so callers must call it right after the failing system call, before
// anything else can overwrite errno.
io::Error last_os_error() {
    return io::Error::from_errno(errno);
}

// The option length passed is sizeof the value's own type, so T must be exactly the type the
// kernel expects for that option, such as int, ip_mreq or timeval; call sites write int{1} for
// this reason.
template <class T>
std::expected<void, io::Error> set_option(int fd, int level, int name, const T& value) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return std::unexpected(last_os_error());
    return {};
}

// Requires an IPv4 endpoint, because to_v4 refuses any other address; start_aes67_sap_announcer
// checks the destination's family before calling this. Port and address are stored in network byte
// order.
sockaddr_in to_sockaddr(const asio::ip::udp::endpoint& endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port());
    address.sin_addr.s_addr = htonl(endpoint.address().to_v4().to_uint());
    return address;
}

// The largest datagram a receiver decodes; read_datagrams counts and drops longer ones.
constexpr std::size_t receive_buffer_bytes = 2048;

std::shared_ptr<spdlog::logger> runtime_log() {
    return log::logger("bemlo_lib::runtime");
}

// A null counter means the caller keeps no tally. Relaxed order suffices because the value is only
// a count and orders nothing else.
void count(const ErrorCounter& errors) {
    if (errors) errors->fetch_add(1, std::memory_order_relaxed);
}

// Reads what the socket holds, up to `max_datagrams_per_wake` datagrams, into `handler`.
// Real-time: one recvfrom call per datagram. MSG_TRUNC makes the kernel report a longer datagram's
// real length, so a datagram cut to the buffer is told apart from a short one instead of being decoded
// in part. MSG_DONTWAIT: a readiness the kernel took back (say on a bad checksum) must not block the
// loop past a stop request.
std::expected<void, io::Error> read_datagrams(int fd, std::array<std::uint8_t, receive_buffer_bytes>& buffer,
                                              DatagramHandler& handler, const ErrorCounter& oversized,
                                              const std::optional<asio::ip::address>& only_from) noexcept {
    // The cap hands control back to receive_datagrams' wait, which checks the stop wake-up before
    // the socket, so a flooding sender cannot hold the thread past a stop request. Datagrams left
    // over keep the socket readable for the next wait.
    for (int i = 0; i < max_datagrams_per_wake; ++i) {
        asio::ip::udp::endpoint from;
        auto from_length = static_cast<socklen_t>(from.capacity());
        const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT, from.data(),
                                     &from_length);
        if (n < 0) {
            // An empty queue or an interrupted call ends this wake normally, not as a failure.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {};
            return std::unexpected(last_os_error());
        }
        from.resize(from_length);  // never above the capacity passed in: cannot throw
        // Datagrams from other senders are dropped silently, before the size check, and are not
        // counted.
        if (only_from && from.address() != *only_from) continue;
        const auto length = static_cast<std::size_t>(n);
        // With MSG_TRUNC, n is the datagram's full length. A 3000-byte datagram gives n = 3000 >
        // 2048, so it is counted and skipped, while a 2048-byte one is still delivered.
        if (length > buffer.size()) {
            count(oversized);
            continue;
        }
        handler.on_datagram(std::span<const std::uint8_t>(buffer.data(), length), from, Clock::now());
    }
    return {};
}

// How long a loop of the library waits for a datagram before its idle callback: the socket's receive
// time-out, as the deadline `next_wakeup` gives.
class TimeoutFromSocket {
public:
    // A time-out too long for the worker clock's duration is left unset, which makes the loop wait
    // without limit.
    explicit TimeoutFromSocket(std::optional<std::chrono::microseconds> receive_timeout) {
        constexpr auto longest =
            std::chrono::duration_cast<std::chrono::microseconds>(worker::Clock::duration::max());
        if (receive_timeout && *receive_timeout < longest) timeout_ = *receive_timeout;
    }
    Instant after(Instant now) const noexcept {
        // The comparison keeps now + timeout from overflowing. A time-out reaching past
        // Instant::max() yields Instant::max(), which receive_datagrams turns into an unlimited
        // wait.
        return timeout_ && *timeout_ < Instant::max() - now ? now + *timeout_ : Instant::max();
    }

private:
    std::optional<Clock::duration> timeout_;  // none: wait without limit
};

// The Dante receiver's turn: decode each datagram, hand it on in one real-time cycle.
class DanteLoop final : public DatagramHandler {
public:
    static constexpr const char* thread_name = "bemlo-dante-rx";
    static constexpr const char* protocol = "Dante";

    DanteLoop(DanteStreamFormat format, const ErrorCounter& errors, DanteHandler& handler,
              realtime::RealtimeThread& thread, TimeoutFromSocket timeout)
        : format_(format), errors_(errors), handler_(handler), thread_(thread), timeout_(timeout) {
        decoded_.reserve(1024);  // more samples than a 2048-byte datagram carries: no growth per packet
    }
    Instant next_wakeup(Instant now) noexcept override { return timeout_.after(now); }
    void on_datagram(std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint&,
                     Instant) noexcept override {
        // A datagram that does not parse for the stream's channel count and bit depth is counted
        // in errors and dropped.
        const auto packet = audio::dante::parse_dante_packet(datagram, format_.channels, format_.bit_depth);
        if (!packet) return count(errors_);
        audio::dante::decode_dante_pcm_into(packet->payload, format_.bit_depth, decoded_);
        // Only the handler call sits inside the real-time cycle; parsing and decoding happen
        // before begin_cycle.
        thread_.begin_cycle();
        // The handler gets the decoded samples, the packet's frame count and its position at the
        // stream's sample rate. An empty handler is skipped.
        if (handler_) handler_(decoded_, packet->frames, packet->position(format_.sample_rate));
        thread_.end_cycle();
    }
    // Dante has no idle work, so neither a time-out nor a wake after reading does anything.
    void on_wake(Instant, bool) noexcept override {}

private:
    DanteStreamFormat format_;
    const ErrorCounter& errors_;
    DanteHandler& handler_;
    realtime::RealtimeThread& thread_;
    TimeoutFromSocket timeout_;
    std::vector<float> decoded_;
};

// The AES67 receiver's turn: depacketize each datagram; a time-out is the idle callback. It runs no
// real-time cycles itself: the handler does when it has any.
class Aes67Loop final : public DatagramHandler {
public:
    static constexpr const char* thread_name = "bemlo-aes67-rx";
    static constexpr const char* protocol = "AES67";

    // The real-time thread is accepted only to match run_receiver's constructor call; it is not
    // kept.
    Aes67Loop(Aes67StreamFormat format, const ErrorCounter& errors, Aes67Handler& handler,
              realtime::RealtimeThread&, TimeoutFromSocket timeout)
        : depacketizer_(format.payload_type, format.channels, format.l24),
          errors_(errors),
          handler_(handler),
          timeout_(timeout) {
        decoded_.reserve(1024);
    }
    Instant next_wakeup(Instant now) noexcept override { return timeout_.after(now); }
    void on_datagram(std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint&,
                     Instant now) noexcept override {
        // Samples go into decoded_, whose capacity the constructor reserved. A packet the
        // depacketizer rejects is counted in errors.
        const auto packet = depacketizer_.receive_packet_into(datagram, decoded_);
        if (!packet) return count(errors_);
        // now is the time read_datagrams took just after receiving this datagram, not the time of
        // this call.
        if (handler_.on_packet) handler_.on_packet(*packet, now);
    }
    void on_wake(Instant now, bool timed_out) noexcept override {
        // Only a wait that reached its deadline with nothing to read counts as idle; a wake after
        // reading never calls on_idle.
        if (timed_out && handler_.on_idle) handler_.on_idle(now);
    }

private:
    audio::rtp::RtpDepacketizer depacketizer_;
    const ErrorCounter& errors_;
    Aes67Handler& handler_;
    TimeoutFromSocket timeout_;
    std::vector<float> decoded_;
};

// A receiver thread's body: promoted with a one-packet period, it runs `Loop` until a stop request or a
// socket failure, which is counted and logged once. Drops `handler` (and with it what the caller
// captured) when the loop ends, on the receiver thread.
template <class Loop, class Format, class Handler>
void run_receiver(const UdpSocket& socket, const worker::StopWakeup& wakeup, Format format,
                  const ErrorCounter& errors, Handler handler) {
    // The period is one packet's duration. frames_per_packet is raised to at least 1 so that a
    // format with 0 frames still gives a non-zero period.
    auto thread = realtime::RealtimeThread::promote(
        Loop::thread_name,
        number::frames_to_ns(std::max<std::uint16_t>(format.frames_per_packet, 1), format.sample_rate));
    // The loop keeps references to the handler and the thread, both locals of this frame, so it
    // must not outlive this call.
    Loop loop(format, errors, handler, thread, TimeoutFromSocket(socket.receive_timeout()));
    // errors also serves as the oversized counter, so truncated and undecodable datagrams share
    // one tally. A stop request returns success and logs nothing.
    if (const auto ended = receive_datagrams(socket, wakeup, loop, errors); !ended) {
        count(errors);
        runtime_log()->warn("{} receive failed: {}", Loop::protocol, ended.error().to_string());
    }
}

// Starts `run` on a receiver thread that owns the socket, the stop wake-up and the handler.
template <class Format, class Handler, class Run>
std::expected<worker::Worker, io::Error> start_loop(UdpSocket socket, Format format, ErrorCounter errors,
                                                    Handler handler, Run run) {
    // The eventfd is made before the thread starts, so failing to create it is returned to the
    // caller.
    auto wakeup = worker::StopWakeup::create();
    if (!wakeup) return std::unexpected(wakeup.error());
    // A thread that cannot start is logged and aborts the process, so the wake-up's creation is
    // the only failure this returns.
    return worker::Worker::start_or_abort(
        [socket = std::move(socket), wakeup = std::move(*wakeup), format, errors = std::move(errors),
         handler = std::move(handler), run](std::stop_token stop) mutable {
            // The callback is registered before the loop runs. A stop already requested still
            // signals at once, because a stop_callback on a stopped token runs immediately.
            wakeup.watch(std::move(stop));
            run(socket, wakeup, format, errors, std::move(handler));
        },
        "bemlo_lib::runtime", "receiver");
}

}  // namespace

std::expected<UdpSocket, io::Error> UdpSocket::bind(const asio::ip::udp::endpoint& local, bool shared_port) {
    UdpSocket socket(::socket(local.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.fd_.get() < 0) return std::unexpected(last_os_error());
    // SO_REUSEADDR must be set before bind to take effect. It lets several receivers of one
    // multicast group share its port.
    if (shared_port) {
        if (auto r = set_option(socket.fd_.get(), SOL_SOCKET, SO_REUSEADDR, int{1}); !r)
            return std::unexpected(r.error());
    }
    // asio's endpoint holds the sockaddr_in or sockaddr_in6 the family needs.
    if (::bind(socket.fd_.get(), local.data(), static_cast<socklen_t>(local.size())) != 0)
        return std::unexpected(last_os_error());
    return socket;
}

std::expected<void, io::Error> UdpSocket::join_multicast(asio::ip::address_v4 group,
                                                         asio::ip::address_v4 interface) {
#ifdef IP_MULTICAST_ALL
    // Turned off so that the socket receives only the groups it joined itself, not every group
    // that other sockets on the same port joined. Where the option does not exist, this step is
    // left out.
    if (auto r = set_option(fd_.get(), IPPROTO_IP, IP_MULTICAST_ALL, int{0}); !r) return r;
#endif
    ip_mreq request{};
    request.imr_multiaddr.s_addr = htonl(group.to_uint());
    request.imr_interface.s_addr = htonl(interface.to_uint());
    return set_option(fd_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, request);
}

// Clamped to at least 1 us because a zero SO_RCVTIMEO means block forever; 1'500'000 us gives
// timeval {1, 500000}. The value is stored only after the kernel accepts it, and TimeoutFromSocket
// reads it later.
std::expected<void, io::Error> UdpSocket::set_receive_timeout(std::chrono::microseconds timeout) {
    const auto us = std::max<std::chrono::microseconds::rep>(timeout.count(), 1);
    const timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
    if (auto r = set_option(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, tv); !r) return r;
    receive_timeout_ = std::chrono::microseconds(us);
    return {};
}

std::expected<asio::ip::udp::endpoint, io::Error> UdpSocket::local_endpoint() const {
    asio::ip::udp::endpoint local;
    socklen_t length = static_cast<socklen_t>(local.capacity());
    if (::getsockname(fd_.get(), local.data(), &length) != 0) return std::unexpected(last_os_error());
    local.resize(length);
    return local;
}

std::expected<void, io::Error> set_dscp(int fd, std::uint8_t dscp) noexcept {
    // DSCP sits in the upper six bits of the TOS byte. dscp 46 gives 46 << 2 = 184; any bits above
    // the sixth are masked away first.
    return set_option(fd, IPPROTO_IP, IP_TOS, int{(dscp & 0x3f) << 2});
}

// Returns success only on a stop request; a failed wait or read returns its error. The buffer
// lives on this thread's stack for the whole run.
std::expected<void, io::Error> receive_datagrams(const UdpSocket& socket, const worker::StopWakeup& wakeup,
                                                 DatagramHandler& handler, const ErrorCounter& oversized,
                                                 const std::optional<asio::ip::address>& only_from) noexcept {
    std::array<std::uint8_t, receive_buffer_bytes> buffer{};
    for (;;) {
        const auto now = Clock::now();
        const auto deadline = handler.next_wakeup(now);
        // Instant::max() means no deadline and becomes the worker clock's maximum, which
        // wait_readable treats as no limit. A deadline already passed gives a negative time-out,
        // which wait_readable raises to zero.
        const auto timeout = deadline == Instant::max() ? worker::Clock::duration::max() : deadline - now;
        const auto ready = worker::wait_readable(socket.native_handle(), wakeup, timeout);
        if (!ready) return std::unexpected(ready.error());
        if (*ready == worker::Readiness::stopped) return {};
        if (*ready == worker::Readiness::readable) {
            auto read = read_datagrams(socket.native_handle(), buffer, handler, oversized, only_from);
            if (!read) return read;
        }
        // Runs after every wake except a stop. timed_out is true only when the wait reached its
        // deadline; after a read it is false.
        handler.on_wake(Clock::now(), *ready == worker::Readiness::timed_out);
    }
}

std::expected<DanteReceiveRuntime, io::Error> start_dante_receiver(
    const asio::ip::udp::endpoint& bind_address, DanteStreamFormat format, ErrorCounter errors,
    DanteHandler handler) {
    auto socket = UdpSocket::bind(bind_address);
    if (!socket) return std::unexpected(socket.error());
    // 100 ms bounds each wait; DanteLoop does nothing on a time-out.
    if (auto r = socket->set_receive_timeout(std::chrono::milliseconds(100)); !r)
        return std::unexpected(r.error());
    return start_dante_receiver(std::move(*socket), format, std::move(errors), std::move(handler));
}

std::expected<DanteReceiveRuntime, io::Error> start_dante_receiver(UdpSocket socket, DanteStreamFormat format,
                                                                  ErrorCounter errors, DanteHandler handler) {
    return start_loop(std::move(socket), format, std::move(errors), std::move(handler),
                      run_receiver<DanteLoop, DanteStreamFormat, DanteHandler>);
}

std::expected<Aes67ReceiveRuntime, io::Error> start_aes67_receiver_polled(
    const asio::ip::udp::endpoint& bind_address, std::optional<asio::ip::address_v4> multicast_group,
    asio::ip::address_v4 interface, Aes67StreamFormat format, std::chrono::microseconds poll_interval,
    ErrorCounter errors, Aes67Handler handler) {
    // Port sharing is requested only for multicast, where several sockets may listen on the same
    // group and port.
    auto socket = UdpSocket::bind(bind_address, multicast_group.has_value());
    if (!socket) return std::unexpected(socket.error());
    // Poll intervals under 100 us are raised to 100 us, so 20 us becomes 100 us. This time-out
    // sets how often on_idle can run.
    const auto timeout = std::max(poll_interval, std::chrono::microseconds(100));
    if (auto r = socket->set_receive_timeout(timeout); !r) return std::unexpected(r.error());
    if (multicast_group) {
        if (auto r = socket->join_multicast(*multicast_group, interface); !r)
            return std::unexpected(r.error());
    }
    return start_aes67_receiver(std::move(*socket), format, std::move(errors), std::move(handler));
}

std::expected<Aes67ReceiveRuntime, io::Error> start_aes67_receiver(
    const asio::ip::udp::endpoint& bind_address, std::optional<asio::ip::address_v4> multicast_group,
    asio::ip::address_v4 interface, Aes67StreamFormat format, ErrorCounter errors,
    std::function<void(const audio::rtp::RtpReceivedPacket& packet, Instant now)> on_packet) {
    // Wraps a packet-only callback in an Aes67Handler with no idle callback, polling every 100 ms.
    return start_aes67_receiver_polled(bind_address, multicast_group, interface, format,
                                       std::chrono::milliseconds(100), std::move(errors),
                                       Aes67Handler{std::move(on_packet), {}});
}

std::expected<Aes67ReceiveRuntime, io::Error> start_aes67_receiver(UdpSocket socket, Aes67StreamFormat format,
                                                                  ErrorCounter errors, Aes67Handler handler) {
    return start_loop(std::move(socket), format, std::move(errors), std::move(handler),
                      run_receiver<Aes67Loop, Aes67StreamFormat, Aes67Handler>);
}

std::vector<std::uint8_t> sap_announcement(const SapAnnouncerConfig& config) {
    // A TTL above 255 is held to 255, so 300 becomes 255. This matches the TTL the announcer sets
    // on its socket, so the SDP and the packets agree.
    const auto ttl = static_cast<std::uint8_t>(std::min<std::uint32_t>(config.ttl, 255));
    const std::string text =
        audio::rtp::sdp(config.stream, config.session_name, config.origin.to_string(),
                        config.destination.address().to_string(), config.destination.port(), ttl);
    // sizeof counts the terminating zero, so 16 bytes are inserted.
    static constexpr char payload_type[] = "application/sdp";  // sent with its terminating zero

    std::vector<std::uint8_t> datagram;
    // 24 covers the 4 fixed header bytes, a 4-byte IPv4 origin and the 16-byte payload type; a
    // longer origin only makes the vector grow.
    datagram.reserve(24 + text.size());
    datagram.push_back(0x20);
    datagram.push_back(0);
    // The SDP text's length fills these two bytes, high byte first; only its low 16 bits fit.
    datagram.push_back(static_cast<std::uint8_t>(text.size() >> 8));
    datagram.push_back(static_cast<std::uint8_t>(text.size()));
    for (const auto byte : config.origin.to_bytes()) datagram.push_back(byte);
    datagram.insert(datagram.end(), payload_type, payload_type + sizeof payload_type);
    datagram.insert(datagram.end(), text.begin(), text.end());
    return datagram;
}

std::expected<SapAnnouncer, io::Error> start_aes67_sap_announcer(SapAnnouncerConfig config) {
    if (!config.sap_destination.address().is_v4())
        return std::unexpected(io::Error::make(io::ErrorKind::invalid_input, "sap destination is not IPv4"));
    // Any local address and a kernel-chosen port, because this socket only sends.
    auto socket = UdpSocket::bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
    if (!socket) return std::unexpected(socket.error());
    const int fd = socket->native_handle();
    if (auto r = set_dscp(fd, dscp_best_effort); !r) return std::unexpected(r.error());
    // Linux refuses a TTL above 255 and would leave announcements at TTL 1 while the SDP claims more.
    const int ttl = static_cast<int>(std::min<std::uint32_t>(config.ttl, 255));
    if (auto r = set_option(fd, IPPROTO_IP, IP_MULTICAST_TTL, ttl); !r) return std::unexpected(r.error());

    // A zero or negative interval becomes one second, since start_periodic needs a positive
    // period.
    const auto interval = config.interval <= std::chrono::nanoseconds::zero()
                              ? Clock::duration(std::chrono::seconds(1))
                              : std::chrono::duration_cast<Clock::duration>(config.interval);
    // The datagram is built once and moved into the tick together with the socket and the
    // destination. start_periodic calls the tick once at start, then on a fixed grid of intervals.
    auto announcer = worker::Worker::start_periodic(
        interval, [socket = std::move(*socket), datagram = sap_announcement(config),
                   to = to_sockaddr(config.sap_destination)] {
            // A lost announcement is repeated at the next interval; nobody waits on this one.
            (void)::sendto(socket.native_handle(), datagram.data(), datagram.size(), 0,
                           reinterpret_cast<const sockaddr*>(&to), sizeof to);
        });
    // Only a failed thread start reaches this point; its error is rewrapped with kind other.
    if (!announcer)
        return std::unexpected(io::Error::make(io::ErrorKind::other,
                                               "sap announcer thread: " + announcer.error().to_string()));
    return std::move(*announcer);
}

}  // namespace bemlo_lib::runtime
