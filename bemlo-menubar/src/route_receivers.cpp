/*
 * Runs the receive side of Dante subscription routes and plays their audio out at a steady rate.
 * For a native route, start_native_dante_receiver_for_route binds a socket, sends a flow request
 * to the transmitter's flows-control address and hands a NativeReceiver to its own thread. That
 * thread tells the reply apart from audio, feeds decoded samples to a jitter buffer and records
 * route health in a shared atomic. For an AES67 route, a handler run by the library's polled
 * receiver extends RTP timestamps and feeds the same kind of buffer. Both paths drain their buffer
 * through poll_route_playout, which resamples packets and publishes them to the router.
 */
#include "route_receivers.hpp"

#include "dante_service/config.hpp"

#include "bemlo_lib/audio/dante.hpp"
#include "bemlo_lib/device/flows_control.hpp"
#include "bemlo_lib/log.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <system_error>

namespace bemlo_menubar::dante_service {

namespace dante = bemlo_lib::audio::dante;
namespace realtime = bemlo_lib::realtime;
using bemlo_lib::routing::Aes67Route;
using bemlo_lib::routing::DanteTxChannelRoute;
using bemlo_lib::runtime::StopFlag;
using bemlo_lib::runtime::UdpSocket;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

namespace {

auto service_log() {
    return bemlo_lib::log::logger("bemlo_menubar::dante_service");
}

constexpr std::uint8_t keep_alive[2] = {0x13, 0x37};
// Silence after an accepted flow is reported first after 2 s and then at most every 5 s.
constexpr std::chrono::seconds no_audio_first{2};
constexpr std::chrono::seconds no_audio_repeat{5};
// Floor for the socket and poll timeouts, so very short packet periods do not make the loops spin.
constexpr std::chrono::microseconds min_receive_timeout{250};

// Clamps at the maximum instead of wrapping: UINT64_MAX - 1 plus 5 gives UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::string hex(std::span<const std::uint8_t> bytes, std::size_t limit) {
    return hex_preview(bytes, limit);
}

std::string endpoint_text(const asio::ip::udp::endpoint& e) {
    return fmt::format("{}:{}", e.address().to_string(), e.port());
}

// Big-endian reads from raw bytes; callers check the datagram length first.
std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The native route's thread: its socket, playout and flow bookkeeping.
struct NativeReceiver {
    UdpSocket socket;
    PlayoutState playout;
    dante::DanteBitDepth depth;
    nanoseconds period;
    asio::ip::udp::endpoint receive_address;
    asio::ip::udp::endpoint flows_control;
    // Shared with the runtime handle, whose destructor sets it to end the loop in run.
    StopFlag stop;
    // Shared with the runtime handle so route health can be read from other threads.
    SharedHealth health;
    Instant requested_at;
    std::uint64_t packets_received = 0;
    // Only the first flow reply is examined; later replies are ignored.
    bool reply_examined = false;
    std::optional<Instant> accepted_at;
    std::optional<Instant> last_no_audio_warning;
    // Where keep-alive datagrams go: the source of the latest audio packet. It stays unset until
    // one arrives.
    std::optional<sockaddr_storage> keep_alive_target;
    socklen_t keep_alive_length = 0;
    Instant keep_alive_deadline;

    void run();
    void on_timeout(Instant now);
    void on_reply(std::span<const std::uint8_t> datagram, const std::string& peer, Instant now);
    void on_audio(std::span<const std::uint8_t> datagram, const sockaddr_storage& from, socklen_t from_len,
                  const std::string& peer, std::vector<float>& decoded);
    bool from_transmitter(const sockaddr_storage& from) const;
};

bool NativeReceiver::from_transmitter(const sockaddr_storage& from) const {
    // Only IPv4 senders whose address equals the flows-control address count. The port is not
    // compared, so replies and audio may come from different ports.
    if (from.ss_family != AF_INET) return false;
    const auto& in = reinterpret_cast<const sockaddr_in&>(from);
    return flows_control.address().is_v4() &&
           ntohl(in.sin_addr.s_addr) == flows_control.address().to_v4().to_uint();
}

void NativeReceiver::on_timeout(Instant now) {
    // Warns only after the flow was accepted, only while no audio has arrived, and only once at
    // least no_audio_first has passed.
    if (!accepted_at || packets_received > 0 || now - *accepted_at < no_audio_first) return;
    if (last_no_audio_warning && now - *last_no_audio_warning < no_audio_repeat) return;
    service_log()->warn(
        "native Dante RX flow accepted but no audio packets received rx_channel={} receive={} "
        "flows_control={}",
        playout.rx_channel, endpoint_text(receive_address), endpoint_text(flows_control));
    last_no_audio_warning = now;
}

void NativeReceiver::on_reply(std::span<const std::uint8_t> datagram, const std::string& peer, Instant now) {
    if (reply_examined) return;
    reply_examined = true;
    // The tested fields sit at bytes 6-7 and 8-9; the caller guarantees at least 10 bytes. Only
    // opcode 0x0100 with status 0x0001 counts as acceptance; anything else marks the route
    // refused.
    const auto opcode = be16(&datagram[6]), status = be16(&datagram[8]);
    if (opcode == 0x0100 && status == 0x0001) {
        accepted_at = now;
        // Health moves to running here only if no audio arrived before the reply.
        if (packets_received == 0) health->store(RouteHealth::running);
        service_log()->info(
            "native Dante RX flow request accepted peer={} rx_channel={} bytes={} response_hex={}", peer,
            playout.rx_channel, datagram.size(), hex(datagram, 64));
        return;
    }
    health->store(RouteHealth::refused);
    service_log()->warn(
        "native Dante RX flow-control response was not accepted peer={} rx_channel={} "
        "opcode1={:#06x} opcode2={:#06x} response_hex={}",
        peer, playout.rx_channel, opcode, status, hex(datagram, 64));
}

void NativeReceiver::on_audio(std::span<const std::uint8_t> datagram, const sockaddr_storage& from,
                              socklen_t from_len, const std::string& peer, std::vector<float>& decoded) {
    const std::size_t width = dante::bytes_per_sample(depth);
    // The first 9 bytes are header, and the caller ensures at least 9. With a 3-byte sample width,
    // 144 payload bytes give 48 frames, while 145 bytes are logged and dropped.
    const std::size_t payload = datagram.size() - 9;
    if (payload % width != 0) {
        service_log()->warn("native Dante RX packet skipped peer={} error={} bytes={} packet_hex={}", peer,
                            dante::to_string(dante::DanteReceiveError{
                                dante::DanteReceiveError::Kind::partial_frame, payload, width}),
                            datagram.size(), hex(datagram, 64));
        return;
    }
    const std::size_t frames = payload / width;
    // The first header field is scaled by the sample rate and the second is added: 10 and 240 at
    // 48000 Hz give position 480240.
    const std::uint64_t position =
        std::uint64_t{be32(&datagram[1])} * playout.sample_rate + be32(&datagram[5]);
    decoded.clear();
    // decoded is reused across packets and cleared first so it holds only this packet's samples.
    dante::decode_dante_pcm_into(datagram.subspan(9), depth, decoded);
    packets_received = saturating_add(packets_received, 1);
    // A refused flow stays failed even if a stray packet from the transmitter arrives.
    if (health->load() != RouteHealth::refused) health->store(RouteHealth::running);
    playout.jitter.push(position, decoded, frames);
    // Keep-alives follow the latest audio source, including its port.
    keep_alive_target = from;
    keep_alive_length = from_len;
    // An oversize packet is still pushed whole; only a warning is logged.
    if (frames > playout.frames_per_packet)
        service_log()->warn("native Dante packet exceeds negotiated FPP rx_channel={} frames={} capacity={}",
                            playout.rx_channel, frames, playout.frames_per_packet);
}

void NativeReceiver::run() {
    // Promoted with the packet period as its cycle length; the same handle times each playout
    // cycle in poll_route_playout.
    auto thread = realtime::RealtimeThread::promote("bemlo-dante-rx", period);
    std::array<std::uint8_t, 2048> buffer{};
    std::vector<float> decoded;
    decoded.reserve(1024);
    // Replaces the deadline set at construction, counting from when the thread actually starts.
    keep_alive_deadline = steady_clock::now() + keep_alive_interval;
    const int fd = socket.native_handle();
    while (!stop->load(std::memory_order_relaxed)) {
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        // Blocks at most the receive timeout set at start, so the stop flag is checked at least
        // that often.
        const ssize_t n =
            ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        // errno is saved at once, before later calls can change it.
        const int error = errno;
        const Instant now = steady_clock::now();
        // A timeout or interrupt is routine; any other error ends the route for good.
        if (n < 0 && error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
            service_log()->warn("native Dante RX socket failed error={}",
                                bemlo_lib::io::Error::from_errno(error).to_string());
            health->store(RouteHealth::ended);
            break;
        }
        if (n < 0) {
            on_timeout(now);
        } else if (from_transmitter(from)) {
            // Only the resolved transmitter may answer or stream: a spoofed reply could otherwise end
            // the route and a spoofed packet inject audio.
            const auto datagram = std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n));
            const auto peer = endpoint_text(asio::ip::udp::endpoint(
                asio::ip::address_v4(ntohl(reinterpret_cast<sockaddr_in&>(from).sin_addr.s_addr)),
                ntohs(reinterpret_cast<sockaddr_in&>(from).sin_port)));
            // A flow reply is recognised by at least 10 bytes beginning 0x11 0x02. The continue
            // skips this pass's deadline check and playout poll.
            if (datagram.size() >= 10 && datagram[0] == 0x11 && datagram[1] == 0x02) {
                on_reply(datagram, peer, now);
                continue;
            }
            if (datagram.size() >= 9) on_audio(datagram, from, from_len, peer, decoded);
        }
        // If neither a reply nor any audio arrives within flow_reply_deadline of the request, a
        // still-requested route turns to no_reply. A later accepted reply can still set it
        // running.
        if (!reply_examined && packets_received == 0 && now - requested_at >= flow_reply_deadline &&
            health->load() == RouteHealth::requested)
            health->store(RouteHealth::no_reply);
        // Playout is polled on every pass, timeout or not, so buffered audio keeps flowing between
        // packets.
        poll_route_playout(playout, now, &thread);
        // Keep-alives start only after audio has arrived and repeat every keep_alive_interval.
        if (keep_alive_target && now >= keep_alive_deadline) {
            (void)::sendto(fd, keep_alive, sizeof keep_alive, 0,
                           reinterpret_cast<const sockaddr*>(&*keep_alive_target), keep_alive_length);
            keep_alive_deadline = now + keep_alive_interval;
        }
    }
    service_log()->info("native Dante RX receiver stopped rx_channel={} packets_received={}",
                        playout.rx_channel, packets_received);
    thread.end_cycle();
}

// Playing and not yet past the newest frame stored: past it, playout would only produce silence.
bool has_frames_to_play(const bemlo_lib::audio::jitter::TimestampedJitterBuffer& jitter) {
    // Both the read cursor and the newest timestamp must exist; a cursor equal to newest still has
    // a frame left.
    const auto cursor = jitter.read_cursor();
    const auto newest = jitter.newest_timestamp();
    return cursor && newest && *cursor <= *newest;
}

}  // namespace

SharedRouteStatus make_route_status() {
    return std::make_shared<bemlo_lib::sync::Mutex<SubscriptionRouteStatus>>(
        "subscription route status lock");
}

const char* to_string(RouteHealth health) {
    switch (health) {
        case RouteHealth::requested:
            return "flow requested";
        case RouteHealth::running:
            return "running";
        case RouteHealth::refused:
            return "flow refused";
        case RouteHealth::no_reply:
            return "no flow reply";
        case RouteHealth::ended:
            return "receiver ended";
    }
    return "unknown";
}

std::optional<std::int64_t> PlayoutRateSource::rate_ppb() const noexcept {
    // A fixed rate wins over the clock; with neither, the resampler's ratio is left as it was.
    if (fixed_rate_ppb) return fixed_rate_ppb;
    if (clock) return clock->snapshot().rate_ppb;
    return std::nullopt;
}

std::expected<PlayoutState, std::string> PlayoutState::create(
    std::uint32_t sample_rate, std::size_t channels, std::size_t frames_per_packet, std::uint32_t latency_ms,
    std::uint16_t rx_channel, PlayoutRateSource rate, std::shared_ptr<DanteRxRouter> router,
    SharedRouteStatus status) {
    auto resampler =
        bemlo_lib::audio::resample::AdaptiveSincResampler::create(channels, frames_per_packet, 1.0);
    if (!resampler) return std::unexpected(resampler.error());
    // The output buffer is sized for the most frames one resampler call can produce.
    const std::size_t out_frames = resampler->max_output_frames();
    // Fields in declaration order: the jitter buffer, a pop buffer of channels x
    // frames_per_packet, the resampler, the output buffer, no deadline and zero carry, then the
    // sizes, rate, router and status.
    return PlayoutState{
        bemlo_lib::audio::jitter::TimestampedJitterBuffer(sample_rate, channels, latency_ms),
        std::vector<float>(channels * frames_per_packet),
        std::move(*resampler),
        std::vector<float>(channels * out_frames),
        std::nullopt,
        0.0,
        frames_per_packet,
        channels,
        sample_rate,
        rx_channel,
        std::move(rate),
        std::move(router),
        std::move(status),
    };
}

void poll_route_playout(PlayoutState& p, Instant now, realtime::RealtimeThread* thread) {
    // At 48 frames and 48000 Hz the nominal period is 1000000 ns and half of it 500000 ns. A zero
    // sample rate is treated as 1 so the division never divides by zero.
    const double nominal_period_ns =
        static_cast<double>(p.frames_per_packet) * 1e9 / std::max<std::uint32_t>(p.sample_rate, 1);
    const auto half = nanoseconds(static_cast<std::int64_t>(nominal_period_ns / 2));
    // The deadline starts at now the first time the buffer reports playing.
    if (p.jitter.playing() && !p.deadline) p.deadline = now, p.deadline_carry_ns = 0.0;
    // Catches up at most max_packets_per_poll packets per call when deadlines have piled up.
    for (std::size_t i = 0; i < max_packets_per_poll; ++i) {
        if (!p.deadline || *p.deadline > now) break;
        if (!has_frames_to_play(p.jitter)) break;
        // Lateness beyond half a period counts as a deadline miss in the shared counter.
        if (now > *p.deadline + half) realtime::DEADLINE_MISSES.fetch_add(1, std::memory_order_relaxed);
        if (thread) thread->begin_cycle();
        const std::uint64_t position = *p.jitter.read_cursor();
        const std::size_t n = p.jitter.pop_into(p.pop_buffer, p.frames_per_packet);
        if (n == 0) {
            if (thread) thread->end_cycle();
            break;
        }
        if (const auto rate = p.rate.rate_ppb())
            p.resampler.set_clock_ratio(1.0 / (1.0 + static_cast<double>(*rate) * 1e-9));
        // Release packets at the rate the resampler converts them (moved gently and clamped to
        // +-500 ppm), so what the jitter buffer loses is exactly what the ring gains.
        const double period_ns = nominal_period_ns * p.resampler.current_ratio();
        std::span<const float> block(p.pop_buffer.data(), n * p.channels);
        std::size_t frames = n;
        // Only full packets go through the resampler. A short pop, or a call that yields no
        // frames, is published unresampled.
        if (n == p.frames_per_packet) {
            const std::size_t m = p.resampler.process_interleaved(p.pop_buffer, p.output_buffer);
            if (m > 0) block = std::span<const float>(p.output_buffer.data(), m * p.channels), frames = m;
        }
        p.router->publish(p.rx_channel, position, block, frames, p.channels, now);
        try_update_status(*p.status, [](SubscriptionRouteStatus& s) {
            s.packets_played = saturating_add(s.packets_played, 1);
        });
        if (thread) thread->end_cycle();
        // Fractional nanoseconds carry over: 1000000.4 ns advances the deadline by 1000000 and
        // keeps 0.4 for the next packet, so rounding never drifts.
        const double advance = period_ns + p.deadline_carry_ns;
        const auto whole = static_cast<std::int64_t>(advance);
        p.deadline_carry_ns = advance - static_cast<double>(whole);
        *p.deadline += nanoseconds(whole);
    }
    // Stop the clock once the buffer ran dry; the next start plays from "now" again.
    if (p.deadline && *p.deadline <= now && !has_frames_to_play(p.jitter)) p.deadline.reset();
}

// Widens a 32-bit RTP timestamp to 64 bits by choosing the wrap nearest the previous value. With
// previous 0x1FFFFFFF0 and ts 0x10, the candidate 0x100000010 lies more than 2^31 behind, so
// 0x200000010 is returned. With previous 0x200000010 and ts 0xFFFFFFF0, the candidate 0x2FFFFFFF0
// lies more than 2^31 ahead, so 0x1FFFFFFF0 is returned. A too-far-ahead candidate below 2^32
// gives 0.
std::uint64_t extend_rtp_timestamp(std::optional<std::uint64_t> previous, std::uint32_t ts) {
    if (!previous) return ts;
    const std::uint64_t prev = *previous;
    const std::uint64_t c = (prev & ~std::uint64_t{0xFFFFFFFF}) | ts;
    constexpr std::uint64_t half = std::uint64_t{1} << 31, full = std::uint64_t{1} << 32;
    if (saturating_add(c, half) < prev) return saturating_add(c, full);
    if (c > saturating_add(prev, half)) return c >= full ? c - full : 0;
    return c;
}

NativeDanteReceiveRuntime::~NativeDanteReceiveRuntime() {
    // The flag is set before joining, so the loop ends within one receive timeout.
    if (stop_) stop_->store(true);
    if (thread_.joinable()) thread_.join();
}

std::expected<std::unique_ptr<NativeDanteReceiveRuntime>, std::string> start_native_dante_receiver_for_route(
    const DanteTxChannelRoute& route, std::uint16_t rx_channel, const RouteContext& context) {
    // Port 0 lets the system choose; the chosen port goes into the flow request as the receive
    // address.
    auto socket = UdpSocket::bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
    if (!socket)
        return std::unexpected(fmt::format("native Dante RX bind failed: {}", socket.error().to_string()));
    const int tos = 184;
    if (::setsockopt(socket->native_handle(), IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0)
        return std::unexpected(fmt::format("native Dante RX DSCP failed: {}",
                                           bemlo_lib::io::Error::from_errno(errno).to_string()));
    // At least 2 frames, so a zero frames_per_packet still gives a non-zero period. For example,
    // 48 frames at 48000 Hz give 1 ms and a 500 µs receive timeout.
    const std::size_t frames = std::max<std::size_t>(route.frames_per_packet, 2);
    const auto period = nanoseconds(static_cast<std::int64_t>(
        frames * 1'000'000'000ull / std::max<std::uint32_t>(context.sample_rate, 1)));
    const auto timeout =
        std::max(std::chrono::duration_cast<std::chrono::microseconds>(period / 2), min_receive_timeout);
    if (auto r = socket->set_receive_timeout(timeout); !r)
        return std::unexpected(fmt::format("native Dante RX timeout failed: {}", r.error().to_string()));
    const auto local = socket->local_endpoint();
    if (!local)
        return std::unexpected(
            fmt::format("native Dante RX local addr failed: {}", local.error().to_string()));
    const asio::ip::udp::endpoint receive(context.device_ipv4, local->port());

    const std::string flow_name = fmt::format("Input {}", rx_channel);
    // An underlying bit-depth value of 1 gives 24 bits.
    const std::uint32_t bits = 16 + 8 * static_cast<std::uint32_t>(route.bit_depth);
    const std::uint16_t slot[1] = {route.tx_channel_number};
    const auto request = bemlo_lib::device::flows_control::build_request_flow(
        1, context.hostname, flow_name, context.sample_rate, bits, route.frames_per_packet, receive, slot);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(route.address.port());
    target.sin_addr.s_addr =
        htonl(route.address.address().is_v4() ? route.address.address().to_v4().to_uint() : 0);
    if (request.empty() || ::sendto(socket->native_handle(), request.data(), request.size(), 0,
                                    reinterpret_cast<const sockaddr*>(&target), sizeof target) < 0) {
        const auto cause = request.empty() ? std::string("request could not be built")
                                           : bemlo_lib::io::Error::from_errno(errno).to_string();
        return std::unexpected(fmt::format("native Dante RX flow request failed: {}: target={}", cause,
                                           endpoint_text(route.address)));
    }
    // The no-reply deadline counts from the moment the request was sent.
    const Instant requested_at = steady_clock::now();
    service_log()->info(
        "native Dante RX flow request sent rx_channel={} receive={} flows_control={} "
        "tx_channel_id={} hostname={} rx_flow_name={} sample_rate={} bits_per_sample={} fpp={} "
        "bytes={} request_hex={}",
        rx_channel, endpoint_text(receive), endpoint_text(route.address), route.tx_channel_number,
        context.hostname, flow_name, context.sample_rate, bits, route.frames_per_packet, request.size(),
        hex(request, 96));
    context.router->activate(rx_channel);

    auto playout =
        PlayoutState::create(context.sample_rate, 1, frames, context.receive_latency_ms, rx_channel,
                             PlayoutRateSource{context.ptp, std::nullopt}, context.router, context.status);
    if (!playout) return std::unexpected(fmt::format("native Dante ASRC init failed: {}", playout.error()));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto health = std::make_shared<std::atomic<RouteHealth>>(RouteHealth::requested);
    // Aggregate order follows the struct: nothing received, no reply seen, and a keep-alive
    // deadline at the request time until run resets it.
    auto receiver = std::make_unique<NativeReceiver>(NativeReceiver{
        std::move(*socket), std::move(*playout), route.bit_depth, period, receive, route.address, stop,
        health, requested_at, 0, false, std::nullopt, std::nullopt, std::nullopt, 0, requested_at});
    // The thread owns the receiver; only stop and health stay shared with the returned runtime.
    std::thread thread([receiver = std::move(receiver)] { receiver->run(); });
    return std::make_unique<NativeDanteReceiveRuntime>(std::move(stop), std::move(thread), std::move(health));
}

namespace {

// Marks the route ended when the AES67 loop's thread lets go of its handler.
struct EndMarker {
    explicit EndMarker(SharedHealth h) : health(std::move(h)) {}
    EndMarker(const EndMarker&) = delete;
    EndMarker& operator=(const EndMarker&) = delete;
    // Whichever handler copy is destroyed last triggers this store.
    ~EndMarker() { health->store(RouteHealth::ended); }
    SharedHealth health;
};

struct Aes67Playout {
    PlayoutState playout;
    std::optional<std::uint64_t> last_timestamp;
};

}  // namespace

std::expected<std::unique_ptr<Aes67RouteRuntime>, std::string> start_aes67_receiver_for_route(
    const Aes67Route& route, std::uint16_t rx_channel, const RouteContext& context) {
    // Zero channels or frames are raised to 1 so buffers and periods stay non-empty.
    const std::size_t channels = std::max<std::size_t>(route.channels, 1);
    const std::size_t frames = std::max<std::size_t>(route.frames_per_packet, 1);
    auto playout =
        PlayoutState::create(route.sample_rate, channels, frames, context.receive_latency_ms, rx_channel,
                             PlayoutRateSource{context.ptp, std::nullopt}, context.router, context.status);
    if (!playout) return std::unexpected(fmt::format("AES67 ASRC init failed: {}", playout.error()));
    const auto poll = std::max(
        std::chrono::duration_cast<std::chrono::microseconds>(
            nanoseconds(frames * 1'000'000'000ull / std::max<std::uint32_t>(route.sample_rate, 1)) / 2),
        min_receive_timeout);
    // rx_channel 0 is not activated on the router.
    if (rx_channel != 0) context.router->activate(rx_channel);

    // Starts as running, since there is no flow request to wait for.
    auto health = std::make_shared<std::atomic<RouteHealth>>(RouteHealth::running);
    auto state = std::make_shared<Aes67Playout>(Aes67Playout{std::move(*playout), std::nullopt});
    auto marker = std::make_shared<EndMarker>(health);
    bemlo_lib::runtime::Aes67Handler handler{
        [state, marker](const bemlo_lib::audio::rtp::RtpReceivedPacket& packet, Instant now) {
            const auto extended = extend_rtp_timestamp(state->last_timestamp, packet.timestamp);
            // The max keeps the reference from moving back when an older packet arrives late.
            state->last_timestamp = std::max(state->last_timestamp.value_or(0), extended);
            state->playout.jitter.push(extended, packet.samples, packet.frames);
            poll_route_playout(state->playout, now, nullptr);
        },
        [state, marker](Instant now) { poll_route_playout(state->playout, now, nullptr); },
    };
    marker.reset();  // the handler's copies alone keep it
    const asio::ip::udp::endpoint bind(asio::ip::address_v4::any(), route.destination.port());
    bemlo_lib::runtime::Aes67StreamFormat format{route.sample_rate, static_cast<std::uint16_t>(frames),
                                                 route.payload_type, static_cast<std::uint16_t>(channels),
                                                 route.l24};
    auto runtime = bemlo_lib::runtime::start_aes67_receiver_polled(
        bind, route.multicast_group, context.interface, format, poll, nullptr, std::move(handler));
    if (!runtime)
        return std::unexpected(fmt::format("AES67 subscription receiver start failed: {}: bind={}",
                                           runtime.error().to_string(), endpoint_text(bind)));
    return std::make_unique<Aes67RouteRuntime>(Aes67RouteRuntime{std::move(*runtime), std::move(health)});
}

}  // namespace bemlo_menubar::dante_service
