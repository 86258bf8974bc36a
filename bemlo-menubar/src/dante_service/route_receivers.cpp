/*
 * Receives subscribed audio for one receive channel and hands it to the shared router through a
 * common playout path: jitter buffer, then adaptive resampler, then `router->publish` on
 * per-packet deadlines. A native Dante route binds its own socket, sends a flow request to the
 * transmitter, and runs a realtime thread that takes the reply, the audio and timed wake-ups and
 * sends keep-alives back. An AES67 route gives callbacks to a polled multicast receiver instead.
 * Both share RouteCounters with `report_route`, which another thread calls to turn the counters
 * and the stored reply into log lines. RouteHealth moves from requested to running, refused,
 * no_reply or ended as those events arrive.
 */
#include "dante_service/route_receivers.hpp"

#include "bemlo_lib/audio/dante.hpp"
#include "bemlo_lib/device/flows_control.hpp"
#include "bemlo_lib/log.hpp"
#include "bemlo_lib/network.hpp"
#include "bemlo_lib/number.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <fmt/format.h>

namespace bemlo_menubar::dante_service {

namespace dante = bemlo_lib::audio::dante;
namespace fc = bemlo_lib::device::flows_control;
namespace realtime = bemlo_lib::realtime;
using bemlo_lib::log::hex_dump;
using bemlo_lib::network::endpoint_text;
using bemlo_lib::number::frames_to_ns;
using bemlo_lib::number::saturating_add;
using bemlo_lib::routing::Aes67Route;
using bemlo_lib::routing::DanteTxChannelRoute;
using bemlo_lib::runtime::dscp_expedited;
using bemlo_lib::runtime::set_dscp;
using bemlo_lib::runtime::UdpSocket;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

namespace {

// The logger is created on the first call only (a function-local static) and copied to each
// caller.
auto service_log() {
    static const auto logger = bemlo_lib::log::logger("bemlo_menubar::dante_service");
    return logger;
}

// The keep-alive datagram that `NativeRouteLoop::on_wake` sends to the port the transmitter's
// audio comes from.
constexpr std::uint8_t keep_alive[2] = {0x13, 0x37};
// Used by `report_route`: the first no-audio warning comes 2 s after a flow was accepted, then at
// most once every 5 s.
constexpr std::chrono::seconds no_audio_first{2};
constexpr std::chrono::seconds no_audio_repeat{5};
// Floor for receive wake-ups and AES67 polls: 48 frames at 48 kHz gives half a period of 500 µs,
// kept, while 8 frames give about 83 µs, raised to 250 µs.
constexpr std::chrono::microseconds min_receive_timeout{250};

// Nanoseconds since the steady clock's epoch, the form the atomic timestamps in RouteCounters
// hold.
std::int64_t steady_ns(Instant t) {
    return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

// Playing and not yet past the newest frame stored: past it, playout would only produce silence.
bool has_frames_to_play(const bemlo_lib::audio::jitter::TimestampedJitterBuffer& jitter) noexcept {
    // Both are optional; either being empty means nothing has been stored or playout has not
    // started.
    const auto cursor = jitter.read_cursor();
    const auto newest = jitter.newest_timestamp();
    return cursor && newest && *cursor <= *newest;
}

// The native route on the receive loop every receiver shares: datagrams from its transmitter in,
// playout on the route's own deadlines and keep-alives out, from the route's thread.
class NativeRouteLoop final : public bemlo_lib::runtime::DatagramHandler {
public:
    NativeRouteLoop(int fd, NativeRoute& route, realtime::RealtimeThread& thread)
        : fd_(fd), route_(route), thread_(thread) {}
    Instant next_wakeup(Instant now) noexcept override { return route_.next_wakeup(now); }
    void on_datagram(std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint& from,
                     Instant now) noexcept override {
        const auto address = from.address();
        // A sender that is not IPv4 is passed as address 0, which `NativeRoute::on_datagram` drops
        // unless the transmitter is 0 too.
        route_.on_datagram(datagram, address.is_v4() ? address.to_v4().to_uint() : 0, from.port(), now);
    }
    void on_wake(Instant now, bool) noexcept override {
        route_.on_tick(now, &thread_);
        const auto port = route_.take_keep_alive(now);
        // None until the first audio packet has given a port, and between keep-alive deadlines.
        if (!port) return;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(*port);
        // The transmitter is kept as a host-order integer, hence the conversion.
        to.sin_addr.s_addr = htonl(route_.transmitter());
        // A lost keep-alive is sent again 250 ms later; the transmitter waits longer than that.
        (void)::sendto(fd_, keep_alive, sizeof keep_alive, 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to);
    }

private:
    int fd_;
    NativeRoute& route_;
    realtime::RealtimeThread& thread_;
};

// The native route's thread. A stop request wakes it at once.
void run_native_route(std::stop_token stop, UdpSocket socket, bemlo_lib::worker::StopWakeup wakeup,
                      NativeRoute route, SharedCounters counters) {
    // The thread is promoted with one packet's duration as its cycle period, e.g. 1 ms for 48
    // frames at 48 kHz.
    auto thread = realtime::RealtimeThread::promote(
        "bemlo-dante-rx", frames_to_ns(route.playout().frames_per_packet, route.playout().sample_rate));
    wakeup.watch(stop);
    NativeRouteLoop loop(socket.native_handle(), route, thread);
    // A datagram too long for the buffer is a packet cut short: counted with the malformed ones.
    const bemlo_lib::runtime::ErrorCounter oversized(counters, &counters->malformed_packets);
    // Runs until the stop token fires or the socket fails; each datagram and wake-up goes to
    // `loop`.
    const auto ended = bemlo_lib::runtime::receive_datagrams(socket, wakeup, loop, oversized,
                                                             asio::ip::address_v4(route.transmitter()));
    // Only a socket failure marks the route ended; after a stop request the health stays as it
    // was.
    if (!ended) {
        service_log()->warn("native Dante RX socket failed error={}", ended.error().to_string());
        counters->health.store(RouteHealth::ended);
    }
    service_log()->info("native Dante RX receiver stopped rx_channel={} packets_received={}",
                        route.playout().rx_channel, counters->packets_received.load());
    thread.end_cycle();
}

}  // namespace

SharedRouteStatus make_route_status() {
    return std::make_shared<bemlo_lib::sync::Mutex<SubscriptionRouteStatus>>(
        "subscription route status lock");
}

// The status-line text for each health; "unknown" is reached only by a value outside the enum.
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

// A fixed rate wins over the clock; with neither, none is returned and `poll_route_playout` leaves
// the resampler's ratio as it was.
std::optional<std::int64_t> PlayoutRateSource::rate_ppb() const noexcept {
    if (fixed_rate_ppb) return fixed_rate_ppb;
    if (clock) return clock->rate_ppb();
    return std::nullopt;
}

// The only failure is the resampler's; the resampler starts at ratio 1.0, the pop buffer holds one
// packet, the output buffer the resampler's largest output, and playout starts with no deadline
// and no carry.
std::expected<PlayoutState, std::string> PlayoutState::create(
    std::uint32_t sample_rate, std::size_t channels, std::size_t frames_per_packet, std::uint32_t latency_ms,
    std::uint16_t rx_channel, PlayoutRateSource rate, std::shared_ptr<DanteRxRouter> router,
    SharedCounters counters) {
    auto resampler =
        bemlo_lib::audio::resample::AdaptiveSincResampler::create(channels, frames_per_packet, 1.0);
    if (!resampler) return std::unexpected(resampler.error());
    const std::size_t out_frames = resampler->max_output_frames();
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
        std::move(counters),
    };
}

namespace {

// The fraction of a nanosecond left over is carried so deadlines do not drift: with a 1000000.4 ns
// period the first two steps add 1000000 ns and the third 1000001 ns. `p.deadline` must be set.
void advance_deadline(PlayoutState& p, double period_ns) noexcept {
    const double advance = period_ns + p.deadline_carry_ns;
    const auto whole = static_cast<std::int64_t>(advance);
    p.deadline_carry_ns = advance - static_cast<double>(whole);
    *p.deadline += nanoseconds(whole);
}

// Release packets at the rate the resampler converts them (moved gently and clamped to +-500 ppm), so
// what the jitter buffer loses is exactly what the ring gains.
double current_period_ns(const PlayoutState& p) noexcept {
    // 48 frames at 48000 Hz give 1000000 ns, times the ratio, so 1.0001 gives 1000100 ns; a rate
    // of 0 is read as 1 so the division never divides by zero.
    return static_cast<double>(p.frames_per_packet) * 1e9 / std::max<std::uint32_t>(p.sample_rate, 1) *
           p.resampler.current_ratio();
}

// The frames whose deadline has come by `now`, as far as the jitter buffer holds them.
std::size_t due_frames(const PlayoutState& p, Instant now) noexcept {
    // Counts the missed deadline plus each whole period since: 2.5 ms late at a 1 ms, 48-frame
    // period gives 3 packets, 144 frames, capped at the frames between the read cursor and the
    // newest timestamp.
    if (!p.deadline || *p.deadline > now || !has_frames_to_play(p.jitter)) return 0;
    const auto late_ns = static_cast<double>(nanoseconds(now - *p.deadline).count());
    const auto packets = static_cast<std::size_t>(late_ns / current_period_ns(p)) + 1;
    const auto buffered =
        static_cast<std::size_t>(*p.jitter.newest_timestamp() - *p.jitter.read_cursor() + 1);
    return std::min(packets * p.frames_per_packet, buffered);
}

// What a catch-up may add to the channel's input ring: its free room less a cushion's worth, which the
// routes' uneven delivery needs afterwards. None when the channel feeds no ring.
std::optional<std::size_t> catch_up_room(const PlayoutState& p) noexcept {
    // Channel 0 feeds no ring; channels share a ring in pairs, so 1 and 2 use ring 0 and 3 and 4
    // use ring 1.
    if (p.rx_channel == 0) return std::nullopt;
    const auto ring = p.router->input_diagnostics(static_cast<std::uint32_t>((p.rx_channel - 1u) / 2u));
    if (!ring) return std::nullopt;
    constexpr std::size_t limit =
        audio_transport::router_layout.ring_frames - audio_transport::ring_cushion_frames;
    // A ring already at or past the limit has no room, so a catch-up may add 0 frames.
    return ring->queued_frames < limit ? limit - ring->queued_frames : 0;
}

// After a stall, a backlog larger than the ring can take loses its oldest packets here, in one step: one
// jump in the audio. Pushed whole, the ring would drop the newest frames of packet after packet, a gap
// or a jump each, for as long as it stayed full. At least the newest due packet is kept.
void skip_what_the_ring_cannot_take(PlayoutState& p, Instant now) noexcept {
    const std::size_t due = due_frames(p, now);
    if (due <= p.frames_per_packet) return;  // on time: nothing to catch up on
    const auto room = catch_up_room(p);
    if (!room || due <= *room) return;
    const std::size_t fpp = std::max<std::size_t>(p.frames_per_packet, 1);
    // Skips enough packets to bring the backlog down to the room, rounded up, but never the last
    // due packet: with 48 frames, 480 due and room 200, (280 + 47) / 48 = 6 are skipped (the cap
    // is 479 / 48 = 9), leaving 192 frames.
    std::size_t skip = std::min((due - *room + fpp - 1) / fpp, (due - 1) / fpp);
    // Each skipped packet moves the deadline as if it had been played, so the deadline keeps pace
    // with the buffer.
    for (; skip > 0 && has_frames_to_play(p.jitter); --skip) {
        if (p.jitter.pop_into(p.pop_buffer, p.frames_per_packet) == 0) break;
        advance_deadline(p, current_period_ns(p));
    }
}

}  // namespace

void poll_route_playout(PlayoutState& p, Instant now, realtime::RealtimeThread* thread) noexcept {
    // The clock starts when the jitter buffer starts playing; the comma sets the deadline and
    // clears the carry together.
    if (p.jitter.playing() && !p.deadline) p.deadline = now, p.deadline_carry_ns = 0.0;
    skip_what_the_ring_cannot_take(p, now);
    std::size_t owed = due_frames(p, now);  // the backlog announced to the router with each packet
    // `max_packets_per_poll` bounds one call's work; packets still due wait for the next call.
    for (std::size_t i = 0; i < max_packets_per_poll; ++i) {
        if (!p.deadline || *p.deadline > now) break;
        if (!has_frames_to_play(p.jitter)) break;
        // Each packet is its own realtime cycle; AES67 routes pass no thread.
        if (thread) thread->begin_cycle();
        const std::uint64_t position = *p.jitter.read_cursor();
        const std::size_t n = p.jitter.pop_into(p.pop_buffer, p.frames_per_packet);
        // The cycle is closed before leaving so begin and end stay paired.
        if (n == 0) {
            if (thread) thread->end_cycle();
            break;
        }
        // A clock running +100 ppb fast gives a ratio of 1 / (1 + 1e-7), just under 1.
        if (const auto rate = p.rate.rate_ppb())
            p.resampler.set_clock_ratio(1.0 / (1.0 + static_cast<double>(*rate) * 1e-9));
        // The period is taken before this packet is converted, and the deadline moves by it at the
        // end of the loop.
        const double period_ns = current_period_ns(p);
        std::span<const float> block(p.pop_buffer.data(), n * p.channels);
        std::size_t frames = n;
        // Only full packets go through the resampler; a short pop, or a conversion that yields no
        // frames, is published unconverted.
        if (n == p.frames_per_packet) {
            const std::size_t m = p.resampler.process_interleaved(p.pop_buffer, p.output_buffer);
            if (m > 0) block = std::span<const float>(p.output_buffer.data(), m * p.channels), frames = m;
        }
        // The backlog shrinks by each packet popped and stops at 0 instead of wrapping.
        owed = owed > n ? owed - n : 0;
        p.router->publish(p.rx_channel, position, block, frames, p.channels, now, owed);
        // Relaxed: a count the routing thread's summary adds up; nothing is ordered by it.
        p.counters->packets_played.fetch_add(1, std::memory_order_relaxed);
        if (thread) thread->end_cycle();
        advance_deadline(p, period_ns);
    }
    // Stop the clock once the buffer ran dry; the next start plays from "now" again.
    if (p.deadline && *p.deadline <= now && !has_frames_to_play(p.jitter)) p.deadline.reset();
}

// Widens a 32-bit RTP timestamp to 64 bits using the previous widened value; the first one is
// taken as it is. From 0x1FFFFFFF0 a timestamp of 0x10 gives 0x200000010 (wrapped forward); from
// 0x200000010 a timestamp of 0xFFFFFFF0 gives 0x1FFFFFFF0 (a late packet from before the wrap). A
// step back below 0 gives 0.
std::uint64_t extend_rtp_timestamp(std::optional<std::uint64_t> previous, std::uint32_t ts) {
    if (!previous) return ts;
    const std::uint64_t prev = *previous;
    const std::uint64_t c = (prev & ~std::uint64_t{0xFFFFFFFF}) | ts;
    constexpr std::uint64_t half = std::uint64_t{1} << 31, full = std::uint64_t{1} << 32;
    if (saturating_add(c, half) < prev) return saturating_add(c, full);
    if (c > saturating_add(prev, half)) return c >= full ? c - full : 0;
    return c;
}

// `period_` is one packet's duration at the playout's rate and frames per packet, used by
// `next_wakeup`.
NativeRoute::NativeRoute(std::uint32_t transmitter, dante::DanteBitDepth depth, PlayoutState playout,
                         SharedCounters counters, Instant requested_at)
    : transmitter_(transmitter),
      depth_(depth),
      playout_(std::move(playout)),
      counters_(std::move(counters)),
      requested_at_(requested_at),
      period_(frames_to_ns(playout_.frames_per_packet, playout_.sample_rate)) {
    // Room for the samples of the largest datagram the thread reads (2048 bytes of 16-bit samples), so
    // decoding never allocates.
    decoded_.reserve(1024);
}

void NativeRoute::on_datagram(std::span<const std::uint8_t> datagram, std::uint32_t from,
                              std::uint16_t from_port, Instant now) noexcept {
    // Datagrams from any address but the transmitter's are dropped.
    if (from != transmitter_) return;
    // Datagrams of at least 10 bytes with that two-byte prefix go to the reply path, others of at
    // least 9 bytes are taken as audio, and shorter ones are dropped without being counted.
    if (datagram.size() >= 10 && datagram[0] == 0x11 && datagram[1] == 0x02) return on_reply(datagram, now);
    if (datagram.size() >= 9) on_audio(datagram, from_port);
}

void NativeRoute::on_reply(std::span<const std::uint8_t> datagram, Instant now) noexcept {
    // Only the first reply is examined; later ones change nothing.
    if (reply_examined_) return;
    reply_examined_ = true;
    const auto reply = fc::parse_reply(datagram);
    const bool accepted =
        reply && reply->opcode == fc::opcode_request_flow && reply->status == fc::status_done;
    if (accepted) {
        counters_->accepted_at_ns.store(steady_ns(now), std::memory_order_relaxed);
        // If audio already came, `on_audio` has set running; here running is set only when none
        // has.
        if (counters_->packets_received.load(std::memory_order_relaxed) == 0)
            counters_->health.store(RouteHealth::running);
    } else {
        counters_->health.store(RouteHealth::refused);
    }
    // The reply is copied, cut to the buffer's size, before the release store, so `report_route`'s
    // acquire load of `reply_seen` also sees the copy.
    counters_->reply_length = std::min(datagram.size(), counters_->reply.size());
    std::copy_n(datagram.begin(), counters_->reply_length, counters_->reply.begin());
    counters_->reply_seen.store(true, std::memory_order_release);
}

void NativeRoute::on_audio(std::span<const std::uint8_t> datagram, std::uint16_t from_port) noexcept {
    // Parsed as one channel at the route's bit depth; a failure is counted as malformed and the
    // packet dropped.
    const auto packet = dante::parse_dante_packet(datagram, 1, depth_);
    if (!packet) {
        counters_->malformed_packets.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // A packet longer than the negotiated frames is counted but still played.
    if (packet->frames > playout_.frames_per_packet)
        counters_->oversized_packets.fetch_add(1, std::memory_order_relaxed);
    decoded_.clear();
    dante::decode_dante_pcm_into(packet->payload, depth_, decoded_);
    counters_->packets_received.fetch_add(1, std::memory_order_relaxed);
    // A refused flow stays failed even if a stray packet from the transmitter arrives.
    auto health = counters_->health.load(std::memory_order_relaxed);
    if (health != RouteHealth::refused && health != RouteHealth::running)
        counters_->health.store(RouteHealth::running);
    // Stored by its position in frames at the playout's sample rate.
    playout_.jitter.push(packet->position(playout_.sample_rate), decoded_, decoded_.size());
    // On the first audio packet the keep-alive deadline goes back to the epoch, so one is sent on
    // the next wake; the port follows the audio's source port packet by packet.
    if (!audio_port_) keep_alive_due_ = Instant{};
    audio_port_ = from_port;
}

void NativeRoute::on_tick(Instant now, realtime::RealtimeThread* thread) noexcept {
    // No reply becomes `no_reply` only if nothing at all was heard within `flow_reply_deadline`
    // and the route is still requested.
    if (!reply_examined_ && counters_->packets_received.load(std::memory_order_relaxed) == 0 &&
        now - requested_at_ >= flow_reply_deadline &&
        counters_->health.load(std::memory_order_relaxed) == RouteHealth::requested)
        counters_->health.store(RouteHealth::no_reply);
    poll_route_playout(playout_, now, thread);
}

Instant NativeRoute::next_wakeup(Instant now) const noexcept {
    // Wakes at least every half period (no less than 250 µs), sooner for a playout deadline or a
    // due keep-alive; a deadline already past gives `now`, never a time before it.
    auto wake = now + std::max<nanoseconds>(period_ / 2, min_receive_timeout);
    if (playout_.deadline) wake = std::min(wake, std::max(now, *playout_.deadline));
    if (audio_port_) wake = std::min(wake, std::max(now, keep_alive_due_));
    return wake;
}

std::optional<std::uint16_t> NativeRoute::take_keep_alive(Instant now) noexcept {
    // The first keep-alive, and each one after a send, waits `keep_alive_interval`.
    if (!audio_port_ || now < keep_alive_due_) return std::nullopt;
    keep_alive_due_ = now + keep_alive_interval;
    return audio_port_;
}

void report_route(std::uint16_t rx_channel, const std::string& peer, const RouteCounters& c,
                  RouteReport& report, Instant now) {
    const auto log = service_log();
    // The stored reply is logged once per report; a refused or unreadable reply is a warning with
    // its opcode and status (0 when unreadable), an accepted one an info line.
    if (!report.reply_logged && c.reply_seen.load(std::memory_order_acquire)) {
        report.reply_logged = true;
        const auto bytes = std::span(c.reply.data(), c.reply_length);
        const auto reply = fc::parse_reply(bytes);
        if (c.health.load() == RouteHealth::refused || !reply)
            log->warn(
                "native Dante RX flow-control response was not accepted peer={} rx_channel={} "
                "opcode1={:#06x} opcode2={:#06x} response_hex={}",
                peer, rx_channel, reply ? reply->opcode : 0, reply ? reply->status : 0,
                hex_dump(bytes.data(), bytes.size(), 64));
        else
            log->info("native Dante RX flow request accepted peer={} rx_channel={} bytes={} response_hex={}",
                      peer, rx_channel, c.reply_length, hex_dump(bytes.data(), bytes.size(), 64));
    }
    // `report` holds the totals last logged, so each line gives only the packets since: a total of
    // 7 after 4 logs 3.
    if (const auto n = c.malformed_packets.load(std::memory_order_relaxed); n != report.malformed_packets) {
        log->warn("native Dante RX packets skipped peer={} rx_channel={} error=PartialFrame packets={}", peer,
                  rx_channel, n - report.malformed_packets);
        report.malformed_packets = n;
    }
    if (const auto n = c.oversized_packets.load(std::memory_order_relaxed); n != report.oversized_packets) {
        log->warn("native Dante packet exceeds negotiated FPP rx_channel={} packets={}", rx_channel,
                  n - report.oversized_packets);
        report.oversized_packets = n;
    }
    const auto accepted = c.accepted_at_ns.load(std::memory_order_relaxed);
    // A negative acceptance time is taken as not accepted; any audio packet ends the no-audio
    // warnings for good.
    if (accepted < 0 || c.packets_received.load(std::memory_order_relaxed) > 0) return;
    if (steady_ns(now) - accepted < nanoseconds(no_audio_first).count()) return;
    if (report.last_no_audio_warning && now - *report.last_no_audio_warning < no_audio_repeat) return;
    log->warn("native Dante RX flow accepted but no audio packets received rx_channel={} flows_control={}",
              rx_channel, peer);
    report.last_no_audio_warning = now;
}

std::expected<std::unique_ptr<NativeDanteReceiveRuntime>, std::string> start_native_dante_receiver_for_route(
    const DanteTxChannelRoute& route, std::uint16_t rx_channel, const RouteContext& context) {
    // Any free port; the flow request tells the transmitter to send to this port at the device's
    // IPv4 address.
    auto socket = UdpSocket::bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
    if (!socket)
        return std::unexpected(fmt::format("native Dante RX bind failed: {}", socket.error().to_string()));
    if (const auto dscp = set_dscp(socket->native_handle(), dscp_expedited); !dscp)
        return std::unexpected(fmt::format("native Dante RX DSCP failed: {}", dscp.error().to_string()));
    auto wakeup = bemlo_lib::worker::StopWakeup::create();
    if (!wakeup)
        return std::unexpected(fmt::format("native Dante RX wake-up failed: {}", wakeup.error().to_string()));
    const auto local = socket->local_endpoint();
    if (!local)
        return std::unexpected(
            fmt::format("native Dante RX local addr failed: {}", local.error().to_string()));
    const asio::ip::udp::endpoint receive(context.device_ipv4, local->port());

    const std::string flow_name = fmt::format("Input {}", rx_channel);
    // Each bit-depth step adds 8 bits: a value of 0 gives 16 and 1 gives 24.
    const std::uint32_t bits = 16 + 8 * static_cast<std::uint32_t>(route.bit_depth);
    // The request asks for the one transmitter channel the route names.
    const std::uint16_t slot[1] = {route.tx_channel_number};
    const auto request = fc::build_request_flow(1, context.hostname, flow_name, context.sample_rate, bits,
                                                route.frames_per_packet, receive, slot);
    // A transmitter that is not IPv4 becomes address 0.
    const std::uint32_t transmitter =
        route.address.address().is_v4() ? route.address.address().to_v4().to_uint() : 0;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(route.address.port());
    target.sin_addr.s_addr = htonl(transmitter);
    // An empty request counts as a failed send; `errno` is read right after `sendto`, before
    // anything can change it.
    if (request.empty() || ::sendto(socket->native_handle(), request.data(), request.size(), 0,
                                    reinterpret_cast<const sockaddr*>(&target), sizeof target) < 0) {
        const auto cause = request.empty() ? std::string("request could not be built")
                                           : bemlo_lib::io::Error::from_errno(errno).to_string();
        return std::unexpected(fmt::format("native Dante RX flow request failed: {}: target={}", cause,
                                           endpoint_text(route.address)));
    }
    const Instant requested_at = steady_clock::now();
    service_log()->info(
        "native Dante RX flow request sent rx_channel={} receive={} flows_control={} "
        "tx_channel_id={} hostname={} rx_flow_name={} sample_rate={} bits_per_sample={} fpp={} "
        "bytes={} request_hex={}",
        rx_channel, endpoint_text(receive), endpoint_text(route.address), route.tx_channel_number,
        context.hostname, flow_name, context.sample_rate, bits, route.frames_per_packet, request.size(),
        hex_dump(request.data(), request.size(), 96));
    // The router channel is activated as soon as the request is sent, before the receiver thread
    // exists.
    context.router->activate(rx_channel);

    // At least 2 frames per packet for the playout, even when the route gives fewer.
    const std::size_t frames = std::max<std::size_t>(route.frames_per_packet, 2);
    auto counters = std::make_shared<RouteCounters>();
    auto playout =
        PlayoutState::create(context.sample_rate, 1, frames, context.receive_latency_ms, rx_channel,
                             PlayoutRateSource{context.ptp, std::nullopt}, context.router, counters);
    if (!playout) return std::unexpected(fmt::format("native Dante ASRC init failed: {}", playout.error()));
    NativeRoute native(transmitter, route.bit_depth, std::move(*playout), counters, requested_at);
    // The socket, wake-up and route move into the thread; `counters` is copied into it, so the
    // runtime returned below shares them.
    auto worker = bemlo_lib::worker::Worker::start([socket = std::move(*socket), wakeup = std::move(*wakeup),
                                                    native = std::move(native),
                                                    counters](std::stop_token stop) mutable {
        run_native_route(std::move(stop), std::move(socket), std::move(wakeup), std::move(native),
                         std::move(counters));
    });
    if (!worker)
        return std::unexpected(fmt::format("native Dante RX thread failed: {}", worker.error().to_string()));
    return std::make_unique<NativeDanteReceiveRuntime>(std::move(*worker), std::move(counters), rx_channel,
                                                       endpoint_text(route.address));
}

namespace {

// Marks the route ended when the AES67 loop's thread lets go of its handler.
struct EndMarker {
    // Shared by both handler callbacks; when the last copy is released the route reads as ended.
    explicit EndMarker(SharedCounters c) : counters(std::move(c)) {}
    EndMarker(const EndMarker&) = delete;
    EndMarker& operator=(const EndMarker&) = delete;
    ~EndMarker() { counters->health.store(RouteHealth::ended); }
    SharedCounters counters;
};

struct Aes67Playout {
    PlayoutState playout;
    // The highest widened RTP timestamp so far, the reference for widening the next one.
    std::optional<std::uint64_t> last_timestamp;
};

}  // namespace

std::expected<std::unique_ptr<Aes67RouteRuntime>, std::string> start_aes67_receiver_for_route(
    const Aes67Route& route, std::uint16_t rx_channel, const RouteContext& context) {
    // A route giving 0 channels or 0 frames is treated as 1.
    const std::size_t channels = std::max<std::size_t>(route.channels, 1);
    const std::size_t frames = std::max<std::size_t>(route.frames_per_packet, 1);
    auto counters = std::make_shared<RouteCounters>();
    auto playout =
        PlayoutState::create(route.sample_rate, channels, frames, context.receive_latency_ms, rx_channel,
                             PlayoutRateSource{context.ptp, std::nullopt}, context.router, counters);
    if (!playout) return std::unexpected(fmt::format("AES67 ASRC init failed: {}", playout.error()));
    // Polls every half packet, no less often than 250 µs.
    const auto poll = std::max(
        std::chrono::duration_cast<std::chrono::microseconds>(frames_to_ns(frames, route.sample_rate) / 2),
        min_receive_timeout);
    // Channel 0 feeds no ring, so there is nothing to activate.
    if (rx_channel != 0) context.router->activate(rx_channel);

    // AES67 needs no flow request, so the route is running at once.
    counters->health.store(RouteHealth::running);
    auto state = std::make_shared<Aes67Playout>(Aes67Playout{std::move(*playout), std::nullopt});
    auto marker = std::make_shared<EndMarker>(counters);
    bemlo_lib::runtime::Aes67Handler handler{
        [state, marker](const bemlo_lib::audio::rtp::RtpReceivedPacket& packet, Instant now) {
            const auto extended = extend_rtp_timestamp(state->last_timestamp, packet.timestamp);
            // The maximum keeps the reference from moving backwards when a packet arrives late.
            state->last_timestamp = std::max(state->last_timestamp.value_or(0), extended);
            state->playout.jitter.push(extended, packet.samples, packet.frames);
            // Playout runs on each packet and on each poll tick, both on the receiver's thread.
            poll_route_playout(state->playout, now, nullptr);
        },
        [state, marker](Instant now) { poll_route_playout(state->playout, now, nullptr); },
    };
    marker.reset();  // the handler's copies alone keep it
    // Any local address on the stream's destination port; the multicast group is joined on the
    // configured interface.
    const asio::ip::udp::endpoint bind(asio::ip::address_v4::any(), route.destination.port());
    bemlo_lib::runtime::Aes67StreamFormat format{route.sample_rate, static_cast<std::uint16_t>(frames),
                                                 route.payload_type, static_cast<std::uint16_t>(channels),
                                                 route.l24};
    auto runtime = bemlo_lib::runtime::start_aes67_receiver_polled(
        bind, route.multicast_group, context.interface, format, poll, nullptr, std::move(handler));
    if (!runtime)
        return std::unexpected(fmt::format("AES67 subscription receiver start failed: {}: bind={}",
                                           runtime.error().to_string(), endpoint_text(bind)));
    return std::make_unique<Aes67RouteRuntime>(Aes67RouteRuntime{std::move(*runtime), std::move(counters)});
}

}  // namespace bemlo_menubar::dante_service
