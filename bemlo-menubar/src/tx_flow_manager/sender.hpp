#pragma once
// One transmit flow's sender: reads the flow's channels from the driver's output rings, cuts native
// Dante packets stamped with PTP time and sends each one 1 ms before its presentation time. It gives
// the flow up (expires it) when the receiver's keepalives stop, when no PTP leader is locked, or when
// a resource fails.
//
// `FlowSender` is the sender's logic over two seams, the leader clock (`PacingClock`) and the local
// clock with the flow's socket (`SenderPort`), so tests run it on virtual time; `spawn_tx_flow_sender`
// runs it on a thread of its own over the PTP follower and a UDP socket.
//
// The stream stays continuous: every packet advances the frame position, audio or silence, and a
// packet's PTP time is always its position divided by the sample rate. Audio leaves once one driver
// cycle (512 frames) is queued, so a driver cycle that comes a little late finds the sender still busy
// with the previous one; when the ring runs dry anyway, packets wait up to two more driver cycles past
// their send time before silence stands in for the audio (the receiver's latency absorbs the delay,
// while silence would be a click).

#include "bemlo_lib/audio/dante.hpp"
#include "bemlo_lib/audio/shm.hpp"
#include "bemlo_lib/io.hpp"
#include "bemlo_lib/ptp.hpp"
#include "bemlo_lib/realtime.hpp"
#include "bemlo_lib/worker.hpp"

#include <asio/ip/udp.hpp>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bemlo_menubar::tx_flow_manager {

using ChannelSlots = std::vector<std::optional<std::uint16_t>>;  // local transmit channel from 0 per slot
using Endpoint = asio::ip::udp::endpoint;
using Instant = bemlo_lib::ptp::Instant;

inline constexpr auto keepalive_timeout = std::chrono::seconds(4);
inline constexpr auto lock_wait = std::chrono::seconds(3);
inline constexpr std::size_t ring_read_frames = 512;
// The driver writes its mix a whole IO cycle (512 frames at most) at a time while packets leave every
// period: this much queued audio lets a late cycle arrive before the sender runs dry.
inline constexpr std::size_t ring_cushion_frames = 512;
// How long past its send time a packet waits for late audio, once streaming, before silence goes out.
inline constexpr std::size_t dry_grace_frames = 1024;
// A leader time this far ahead of the local clock, or this far behind it, is not a late packet but a
// leader that stepped: the flow restarts its frame position instead of sleeping or bursting.
inline constexpr auto max_pacing_lead = std::chrono::milliseconds(100);
inline constexpr auto max_pacing_lag = std::chrono::milliseconds(200);

// Where a sender finds the driver's output rings; tests name an arena of their own.
struct ArenaSource {
    std::string name{bemlo_lib::audio::shm::default_arena_name};
    bemlo_lib::audio::shm::ShmLayout layout{};
};

// What one sender is given.
struct SenderParams {
    Endpoint destination;
    ChannelSlots channels;
    std::uint32_t sample_rate = 48000;
    std::uint16_t fpp = 48;
    std::uint8_t bytes_per_sample = 3;
    std::uint8_t phase_slot = 0;  // spreads the start instants of flows over the packet period (of 32)
    std::optional<bemlo_lib::ptp::PtpClock> clock;
    std::string rx_flow;  // for log fields
    ArenaSource arena;
};

// What a sender's thread counts; the manager's housekeeping reads and logs it. Only grows.
struct SenderCounters {
    std::atomic<bool> expired{false};  // set (release) when the sender gave the flow up
    std::atomic<std::uint64_t> packets_sent{0};
    std::atomic<std::uint64_t> silence_packets_sent{0};
    std::atomic<std::uint64_t> send_failures{0};
    std::atomic<int> last_send_error{0};         // errno of the latest failed send
    std::atomic<std::uint64_t> late_packets{0};  // left after their presentation time
    std::atomic<std::uint64_t> leader_steps{0};  // frame position restarted after a leader step
    std::atomic<std::uint64_t> dropouts{0};      // the ring ran dry past the grace: silence for audio
};

// The leader time a sender paces on: the PTP follower in the product, a table in tests.
class PacingClock {
public:
    virtual ~PacingClock() = default;
    [[nodiscard]] virtual bool locked() const noexcept = 0;
    // Leader time now; none without a fresh sample.
    [[nodiscard]] virtual std::optional<bemlo_lib::ptp::PtpTime> now() const noexcept = 0;
    // The local instant the leader reaches `leader`; none without a fresh sample.
    [[nodiscard]] virtual std::optional<Instant> to_local(bemlo_lib::ptp::PtpTime leader) const noexcept = 0;
};

// The PTP follower as a pacing clock; an absent follower is never locked and has no time.
class PtpPacingClock final : public PacingClock {
public:
    explicit PtpPacingClock(std::optional<bemlo_lib::ptp::PtpClock> clock) : clock_(std::move(clock)) {}
    bool locked() const noexcept override;
    std::optional<bemlo_lib::ptp::PtpTime> now() const noexcept override;
    std::optional<Instant> to_local(bemlo_lib::ptp::PtpTime leader) const noexcept override;

private:
    std::optional<bemlo_lib::ptp::PtpClock> clock_;
};

// The sender's local clock, its waits and its socket.
class SenderPort {
public:
    virtual ~SenderPort() = default;
    [[nodiscard]] virtual Instant now() noexcept = 0;
    // Waits until `deadline` (a port may return earlier). False once stop was requested.
    [[nodiscard]] virtual bool wait_until(Instant deadline) noexcept = 0;
    // Sends one packet to the destination: 0, or the errno of the failure.
    [[nodiscard]] virtual int send(std::span<const std::uint8_t> packet) noexcept = 0;
    // Reads every datagram waiting; true when one of them came from the destination's host.
    [[nodiscard]] virtual bool take_keepalives() noexcept = 0;
};

// The flow's UDP socket (bound, non-blocking) on the monotonic clock: waits end at their deadline (a
// ppoll, then a spin of a few microseconds) or at once when stop is requested on the token given to
// `watch`; keepalives that arrive meanwhile are read and kept for `take_keepalives`.
class SocketSenderPort final : public SenderPort {
public:
    SocketSenderPort(bemlo_lib::io::Fd socket, sockaddr_in destination, bemlo_lib::worker::StopWakeup wakeup);
    // Call once, on the thread that waits.
    void watch(std::stop_token stop);

    Instant now() noexcept override;
    bool wait_until(Instant deadline) noexcept override;
    int send(std::span<const std::uint8_t> packet) noexcept override;
    bool take_keepalives() noexcept override;

private:
    bemlo_lib::io::Fd socket_;
    sockaddr_in destination_;
    bemlo_lib::worker::StopWakeup wakeup_;
    bool stopped_ = false;
    bool heard_ = false;  // a keepalive was read during a wait, not yet taken

    [[nodiscard]] bool drain_keepalives() noexcept;
};

// Why a sender ended.
enum class SenderEnd {
    stopped,          // asked to
    keepalives_lost,  // no keepalive for 4 s
    no_lock,          // no locked PTP leader within 3 s (or no clock at all)
    clock_lost,       // the clock had no time for a packet
};

// The sender's logic, owned by its thread. All buffers are allocated by the constructor.
class FlowSender {
public:
    FlowSender(const SenderParams& params, const bemlo_lib::audio::shm::ShmArena& arena, PacingClock& clock,
               SenderPort& port, SenderCounters& counters);

    // Waits for PTP lock, then streams until stopped or expired; sets `counters.expired` unless stopped.
    SenderEnd run();

    [[nodiscard]] std::vector<std::uint32_t> devices() const;

private:
    struct DeviceReader {
        std::uint32_t index = 0;
        std::optional<bemlo_lib::audio::shm::ShmDevice> view;  // none: beyond the arena, reads nothing
        std::uint64_t cursor = 0;
        std::vector<float> buffer = std::vector<float>(2 * ring_read_frames);
        std::size_t frames = 0;  // read in this round
    };
    struct SlotRoute {
        std::size_t device = 0;  // index into devices_
        std::size_t channel = 0;
    };
    enum class Step { go_on, stopped, clock_lost };

    [[nodiscard]] std::optional<SenderEnd> wait_for_lock();
    [[nodiscard]] bool restart_position();
    [[nodiscard]] SenderEnd stream();
    [[nodiscard]] std::size_t read_rings() noexcept;
    void skip_to_cushion() noexcept;
    [[nodiscard]] Step send_audio(std::size_t frames) noexcept;
    [[nodiscard]] Step idle() noexcept;
    [[nodiscard]] std::optional<Instant> send_time() noexcept;
    [[nodiscard]] Step send_paced(std::span<const float> samples, std::size_t frames,
                                  std::atomic<std::uint64_t>& sent) noexcept;

    std::uint32_t sample_rate_;
    std::uint16_t fpp_;
    std::uint16_t channels_;
    std::uint8_t phase_slot_;
    PacingClock& clock_;
    SenderPort& port_;
    SenderCounters& counters_;
    std::vector<DeviceReader> devices_;
    std::vector<std::optional<SlotRoute>> routes_;
    std::vector<float> interleaved_;
    std::vector<float> silence_;
    std::vector<std::uint8_t> packet_;
    bemlo_lib::audio::dante::DantePacketizer packetizer_;
    std::optional<bemlo_lib::realtime::RealtimeThread> realtime_;  // promoted once streaming starts
    Instant last_keepalive_{};
    bool cushioning_ = true;  // at the start and after the ring ran dry: wait for a cushion of audio
    bool ran_dry_ = false;    // silence went out for audio the driver owed: skip what it delivers late
};

// Starts the (unnamed) sender thread; dropping or stopping the returned worker wakes the sender's
// waits at once. The thread sets `counters->expired` when it gives the flow up. Start-up failures
// (socket, arena) expire the flow with a warning; a thread that cannot start expires it too.
[[nodiscard]] bemlo_lib::worker::Worker spawn_tx_flow_sender(SenderParams params,
                                                             std::shared_ptr<SenderCounters> counters);

// The position of the first frame of a flow that starts at leader time `start`: seconds x rate
// (saturating) + nanoseconds x rate / 10^9.
[[nodiscard]] std::uint64_t start_frame_counter(bemlo_lib::ptp::PtpTime start,
                                                std::uint32_t sample_rate) noexcept;

// `frame` moved forward (by less than `fpp`) to the next position whose offset within a packet grid
// is `phase_slot` 32nds of a packet, so flows started together do not all wake at once.
[[nodiscard]] std::uint64_t spread_start(std::uint64_t frame, std::uint16_t fpp,
                                         std::uint8_t phase_slot) noexcept;

// "[0, None, 3]": a flow's channel slots as the log fields show them.
[[nodiscard]] std::string slots_text(const ChannelSlots& slots);

// Makes the calling thread's timed sleeps end on time rather than up to 50 us late (the default
// timer slack). One system call; pacing threads make it once before their loop.
void tighten_timer_slack() noexcept;

}  // namespace bemlo_menubar::tx_flow_manager
