#pragma once
// Receive routes: the audio of one subscription (a receive channel of our device subscribed to a
// transmitter's channel) from the network into the driver device that owns the channel. A native
// route asks the transmitter for a one-channel unicast flow and decodes native Dante packets on its
// own thread; an AES67 route runs the library's AES67 receive loop. Both buffer into a jitter buffer
// and play out one packet per packet period through `poll_route_playout` into the receive router.
//
// Playout clock: a transmitter locked to the PTP leader produces (1 + r) packets per local packet
// period when the leader runs fast by r. The resampler converts each packet at 1 / (1 + r), and
// playout releases packets every period x that same ratio of local time, so the jitter buffer neither
// fills nor drains and the input ring receives exactly the local sample rate.

#include "audio_transport/router.hpp"

#include "bemlo_lib/audio/jitter.hpp"
#include "bemlo_lib/audio/resample.hpp"
#include "bemlo_lib/ptp.hpp"
#include "bemlo_lib/realtime.hpp"
#include "bemlo_lib/routing.hpp"
#include "bemlo_lib/runtime.hpp"
#include "bemlo_lib/sync.hpp"
#include "bemlo_lib/worker.hpp"

#include <asio/ip/address_v4.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <vector>

namespace bemlo_menubar::dante_service {

using audio_transport::DanteRxRouter;
using audio_transport::Instant;

// The receive side's status, as the routing thread's summary writes it once a pass (try-locking it, so
// a reader holding it only delays the summary to the next pass). Route threads never touch it: they
// count into their `RouteCounters`, which the summary adds up.
struct SubscriptionRouteStatus {
    std::optional<std::string> route_text;  // running routes' keys joined with ", "
    std::size_t resolved_routes = 0;
    std::uint64_t packets_played = 0;  // by every route since the service started, stopped ones too
    std::uint64_t start_failures = 0;
    std::uint64_t input_ring_overruns = 0;
    std::uint64_t input_ring_underruns = 0;
    // Routes that exist but carry no audio: their flow request was refused or never answered, or
    // their thread ended. "{key} ({reason})" joined with ", ".
    std::optional<std::string> failed_routes;
    friend bool operator==(const SubscriptionRouteStatus&, const SubscriptionRouteStatus&) = default;
};
using SharedRouteStatus = std::shared_ptr<bemlo_lib::sync::Mutex<SubscriptionRouteStatus>>;

[[nodiscard]] SharedRouteStatus make_route_status();

// What a route's thread reports about itself; read by the routing thread.
enum class RouteHealth : std::uint8_t {
    requested,  // native: flow request sent, no answer yet
    running,
    refused,   // native: the transmitter answered with another status
    no_reply,  // native: no answer and no audio 2 s after the request
    ended,     // the thread ended (socket failure)
};
[[nodiscard]] const char* to_string(RouteHealth health);

// What a route's real-time thread counts instead of logging; the routing thread's housekeeping reads it
// (`report`) and logs what changed. Only grows, except `health`.
struct RouteCounters {
    std::atomic<RouteHealth> health{RouteHealth::requested};
    std::atomic<std::uint64_t> packets_received{0};
    std::atomic<std::uint64_t> packets_played{0};     // into the router; never wraps in practice
    std::atomic<std::uint64_t> malformed_packets{0};  // not whole frames of the flow's format
    std::atomic<std::uint64_t> oversized_packets{0};  // more frames than the negotiated packet size
    std::atomic<std::int64_t> accepted_at_ns{-1};     // steady-clock time the flow was accepted; -1: not yet
    // The transmitter's first flow reply, written once by the route's thread before `reply_seen` is set
    // (release); read only after `reply_seen` (acquire).
    std::array<std::uint8_t, 64> reply{};
    std::size_t reply_length = 0;
    std::atomic<bool> reply_seen{false};
};
using SharedCounters = std::shared_ptr<RouteCounters>;

// The logging side of `RouteCounters`, kept by the routing thread: what it has already logged.
struct RouteReport {
    bool reply_logged = false;
    std::uint64_t malformed_packets = 0;
    std::uint64_t oversized_packets = 0;
    std::optional<Instant> last_no_audio_warning;
};
// Logs what `counters` gained since `report` was last brought up to date (at most one line per kind).
void report_route(std::uint16_t rx_channel, const std::string& peer, const RouteCounters& counters,
                  RouteReport& report, Instant now);

// Where the leader-rate steering of playout comes from: the service's PTP clock, or in virtual-clock
// runs a fixed rate.
struct PlayoutRateSource {
    std::optional<bemlo_lib::ptp::PtpClock> clock;
    std::optional<std::int64_t> fixed_rate_ppb;
    [[nodiscard]] std::optional<std::int64_t> rate_ppb() const noexcept;
};

struct RouteContext {
    std::shared_ptr<DanteRxRouter> router;
    std::optional<bemlo_lib::ptp::PtpClock> ptp;
    std::string hostname;              // normalised; the receiver name in flow requests
    asio::ip::address_v4 device_ipv4;  // where transmitters send native flows
    asio::ip::address_v4 interface;    // multicast membership of AES67 routes
    std::uint32_t receive_latency_ms = 5;
    std::uint32_t sample_rate = 48000;
};

// One route's playout, owned by its receive thread. Allocated up front; polling allocates nothing.
struct PlayoutState {
    bemlo_lib::audio::jitter::TimestampedJitterBuffer jitter;
    std::vector<float> pop_buffer;
    bemlo_lib::audio::resample::AdaptiveSincResampler resampler;
    std::vector<float> output_buffer;
    std::optional<Instant> deadline;
    double deadline_carry_ns = 0.0;  // fraction of a nanosecond the deadline owes, so rates stay exact
    std::size_t frames_per_packet;
    std::size_t channels;
    std::uint32_t sample_rate;
    std::uint16_t rx_channel;
    PlayoutRateSource rate;
    std::shared_ptr<DanteRxRouter> router;
    SharedCounters counters;  // its packets played

    // "{prefix} ASRC init failed: {}" is the caller's; this returns the resampler's text.
    [[nodiscard]] static std::expected<PlayoutState, std::string> create(
        std::uint32_t sample_rate, std::size_t channels, std::size_t frames_per_packet,
        std::uint32_t latency_ms, std::uint16_t rx_channel, PlayoutRateSource rate,
        std::shared_ptr<DanteRxRouter> router, SharedCounters counters);
};

inline constexpr std::size_t max_packets_per_poll = 32;

// Real-time: plays the packets whose deadline has come, at most 32, counting each in the route's
// counters; `thread` may be null (the AES67 loop's thread runs its own cycles). A backlog after a stall
// that would leave the input ring with less than a cushion's worth of room loses its oldest packets
// first, in one step.
void poll_route_playout(PlayoutState& playout, Instant now,
                        bemlo_lib::realtime::RealtimeThread* thread) noexcept;

inline constexpr std::chrono::milliseconds keep_alive_interval{250};
inline constexpr std::chrono::seconds flow_reply_deadline{2};

// One native route's receive logic, owned by its thread: the transmitter's replies and audio in,
// playout and keep-alives out. Sockets and time are the caller's, so tests drive it on virtual time.
// Real-time: no call allocates, locks (beyond the router's) or logs.
class NativeRoute {
public:
    NativeRoute(std::uint32_t transmitter, bemlo_lib::audio::dante::DanteBitDepth depth, PlayoutState playout,
                SharedCounters counters, Instant requested_at);

    // One datagram from `from` (IPv4 address in host order). Only the resolved transmitter may answer
    // or stream: a spoofed reply could otherwise end the route and a spoofed packet inject audio.
    void on_datagram(std::span<const std::uint8_t> datagram, std::uint32_t from, std::uint16_t from_port,
                     Instant now) noexcept;
    // Plays what is due and notices a flow request nobody answered. Each packet played is one cycle of
    // `thread` (the route thread's work interval; null in tests).
    void on_tick(Instant now, bemlo_lib::realtime::RealtimeThread* thread = nullptr) noexcept;
    // The latest instant the thread should call `on_tick` again: the next playout deadline, the next
    // keep-alive, and at most half a packet (at least 250 us) from now.
    [[nodiscard]] Instant next_wakeup(Instant now) const noexcept;
    // The transmitter's audio port when a keep-alive is due at `now` (then the next one is due 250 ms
    // later); none before the first audio packet.
    [[nodiscard]] std::optional<std::uint16_t> take_keep_alive(Instant now) noexcept;

    [[nodiscard]] const PlayoutState& playout() const noexcept { return playout_; }
    [[nodiscard]] std::uint32_t transmitter() const noexcept { return transmitter_; }

private:
    void on_reply(std::span<const std::uint8_t> datagram, Instant now) noexcept;
    void on_audio(std::span<const std::uint8_t> datagram, std::uint16_t from_port) noexcept;

    std::uint32_t transmitter_;
    bemlo_lib::audio::dante::DanteBitDepth depth_;
    PlayoutState playout_;
    SharedCounters counters_;
    Instant requested_at_;
    std::chrono::nanoseconds period_;
    std::vector<float> decoded_;
    bool reply_examined_ = false;
    std::optional<std::uint16_t> audio_port_;  // where keep-alives go: the source of the latest audio
    Instant keep_alive_due_{};
};

// A native route's running thread. Dropping it stops the thread (at once) and joins it.
class NativeDanteReceiveRuntime {
public:
    NativeDanteReceiveRuntime(bemlo_lib::worker::Worker worker, SharedCounters counters,
                              std::uint16_t rx_channel, std::string transmitter)
        : worker_(std::move(worker)),
          counters_(std::move(counters)),
          rx_channel_(rx_channel),
          transmitter_(std::move(transmitter)) {}
    [[nodiscard]] RouteHealth health() const { return counters_->health.load(); }
    [[nodiscard]] std::uint64_t packets_played() const {
        return counters_->packets_played.load(std::memory_order_relaxed);
    }
    // Housekeeping, on the routing thread: logs what the route's thread counted since the last call.
    void report(Instant now) { report_route(rx_channel_, transmitter_, *counters_, report_, now); }
    // Stops the thread at once and waits for it; the counts are final afterwards.
    void stop() {
        worker_.request_stop();
        worker_.join();
    }

private:
    bemlo_lib::worker::Worker worker_;
    SharedCounters counters_;
    std::uint16_t rx_channel_;
    std::string transmitter_;
    RouteReport report_;
};

// An AES67 route: the library's receive runtime and the counters its handler keeps.
struct Aes67RouteRuntime {
    bemlo_lib::runtime::Aes67ReceiveRuntime runtime;
    SharedCounters counters;
    [[nodiscard]] RouteHealth health() const { return counters->health.load(); }
    [[nodiscard]] std::uint64_t packets_played() const {
        return counters->packets_played.load(std::memory_order_relaxed);
    }
    void report(Instant) {}  // the AES67 loop counts its own errors
    void stop() {
        runtime.request_stop();
        runtime.join();
    }
};

[[nodiscard]] std::expected<std::unique_ptr<NativeDanteReceiveRuntime>, std::string>
start_native_dante_receiver_for_route(const bemlo_lib::routing::DanteTxChannelRoute& route,
                                      std::uint16_t rx_channel, const RouteContext& context);

[[nodiscard]] std::expected<std::unique_ptr<Aes67RouteRuntime>, std::string> start_aes67_receiver_for_route(
    const bemlo_lib::routing::Aes67Route& route, std::uint16_t rx_channel, const RouteContext& context);

// The 64-bit timeline of a 32-bit RTP timestamp that may wrap, given the previous extended value.
[[nodiscard]] std::uint64_t extend_rtp_timestamp(std::optional<std::uint64_t> previous, std::uint32_t ts);

}  // namespace bemlo_menubar::dante_service
