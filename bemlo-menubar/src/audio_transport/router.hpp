#pragma once
// Writers of received network audio into the input rings of the virtual sound card's devices.
// `DanteRxRouter` is the device service's: receive channel n feeds side (n - 1) % 2 of driver device
// (n - 1) / 2; routes publish mono, position-stamped samples and the router pairs a device's two sides
// into stereo frames. `BemloDriverIpc` is the static bridge's: whole interleaved blocks into one device.
//
// An input ring has one writer at a time: both writers take `input_ring_writer_lock` of the device
// around every push, so the router and the bridge never race on a ring's write counter.
//
// Route threads never wait on the router: `publish` hands its samples over through a lock-free
// single-producer queue of the channel, then flushes the device only if nobody else holds the router;
// whoever holds it serves every device with staged samples before letting go, so no samples are left
// behind.

#include "bemlo_lib/audio/shm.hpp"
#include "bemlo_lib/io.hpp"
#include "bemlo_lib/sync.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bemlo_menubar::audio_transport {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::size_t router_devices = 4;
inline constexpr std::size_t channel_queue_entries = 4096;
// Queues find an entry's slot by mask: a division per sample was most of the router's cost.
static_assert((channel_queue_entries & (channel_queue_entries - 1)) == 0);
inline constexpr std::size_t channel_queue_mask = channel_queue_entries - 1;
inline constexpr std::size_t interleave_capacity = 8192;
inline constexpr std::chrono::milliseconds freshness_window{200};
// How long after its latest delivery a side may hold its partner's unmatched samples back so the two
// are written as pairs: about the cushion the ring is topped up to after running short, so a route
// thread woken late on a busy machine costs its partner nothing while the ring still plays. Shorter
// waits turned every such late wake-up into silence in the late route. A side that has not delivered
// yet holds nothing back, and one that stalled or ended only this long.
inline constexpr std::chrono::milliseconds pair_wait{20};
// What the input ring is topped up to, silence first, after the plug-in found it short: the plug-in
// takes whole IO cycles (512 frames and more) while routes deliver a packet at a time, so a ring kept
// at the edge of empty would underrun on every late packet.
inline constexpr std::size_t ring_cushion_frames = 1024;
inline constexpr bemlo_lib::audio::shm::ShmLayout router_layout{4, 2, 4096, 48000};

// The process-wide writer lock of driver device `device`'s input ring (indexes wrap at 4).
[[nodiscard]] std::mutex& input_ring_writer_lock(std::uint32_t device);

struct TimedSample {
    std::uint64_t position = 0;  // on the sending route's timeline
    float sample = 0.0f;
};

struct DeviceQueues;

// A fixed-capacity FIFO of timed samples; pushing into a full queue drops the oldest entry.
class ChannelQueue {
public:
    ChannelQueue() : ring_(channel_queue_entries) {}
    void push(TimedSample s) noexcept;
    // As many single pushes would.
    void push_run(std::span<const TimedSample> samples) noexcept;
    // Appends every entry as a frame of `d`'s interleave buffer, on the left or the right with silence
    // beside it, while the buffer has room; empties the queue.
    void take_into(DeviceQueues& d, bool left) noexcept;
    [[nodiscard]] const TimedSample& front() const noexcept { return ring_[head_]; }
    void pop() noexcept;
    void clear() noexcept { head_ = 0, size_ = 0; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

    std::optional<Instant> last_sample_time;
    std::optional<Instant> activation_time;
    bool active = false;
    float last_written = 0.0f;  // this side of the device's latest frame in the ring

    // Delivered less than `pair_wait` before `now`: its partner waits for it.
    [[nodiscard]] bool holds(Instant now) const noexcept;

    // Active, and its last sample (else its activation) lies less than 200 ms before `now`.
    [[nodiscard]] bool fresh(Instant now) const noexcept;
    // Active with no reference time, or one 200 ms or more before `now`.
    [[nodiscard]] bool stale(Instant now) const noexcept;

private:
    std::vector<TimedSample> ring_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

// One channel's samples on their way from its route thread (the only producer) to the thread that
// flushes the device (the consumer, holding the router). Lock-free; acquire/release on the counters.
class StagingQueue {
public:
    StagingQueue() : ring_(channel_queue_entries) {}
    // Producer: the samples that fit; false when some were dropped because the queue was full.
    bool push(std::uint64_t position, std::span<const float> samples, std::size_t count,
              std::size_t stride) noexcept;
    // Consumer: moves everything staged into `queue`.
    void drain_into(ChannelQueue& queue) noexcept;
    // Consumer: discards everything staged.
    void discard() noexcept {
        read_.store(write_.load(std::memory_order_acquire), std::memory_order_release);
    }

    // The time of the latest publish (steady-clock nanoseconds), stored after the samples.
    std::atomic<std::int64_t> published_at_ns{0};
    std::atomic<bool> published{false};  // set by a publish, cleared by the consumer
    // The latest publish's backlog: frames its route is about to deliver right after it. Stored before
    // `published`, which orders it for the consumer.
    std::atomic<std::size_t> frames_to_follow{0};

private:
    std::vector<TimedSample> ring_;
    std::atomic<std::uint64_t> write_{0};  // producer's; release after the entries it covers
    std::atomic<std::uint64_t> read_{0};   // consumer's; release after it is done with the entries
};

struct DeviceQueues {
    ChannelQueue left;
    ChannelQueue right;
    std::vector<float> interleave = std::vector<float>(interleave_capacity);
    std::size_t interleave_len = 0;
    // The position of the latest frame written from a side's queue: on one timeline, a position at or
    // below it is gone for both sides.
    std::optional<std::uint64_t> written_through;
    std::uint64_t underruns_seen = 0;  // the ring's underrun count after our last push
    bool primed = false;               // audio was pushed since the device's routes began
    std::size_t frames_to_follow = 0;  // the backlog the publishes being flushed announced
};

struct RouterState {
    std::array<DeviceQueues, router_devices> devices;
    bemlo_lib::audio::shm::ShmArena arena;

    // With the router held: drops stale queues, pairs what is fresh and pushes it to the ring.
    void flush_device(std::size_t device, Instant now);
    // Real-time: the interleave buffer into the ring, after the cushion the ring needs, never past full.
    void push_to_ring(DeviceQueues& d, bemlo_lib::audio::shm::ShmDeviceMut& ring) noexcept;
};

// Shared by the routing thread and every route thread. Channel 0 and channels of device 4 and above are
// ignored everywhere. `publish` never waits (real-time route threads); `activate` and `deactivate`, on
// the routing thread, wait for the router's holder to let go; `input_diagnostics` reads the ring's
// counters without holding the router.
class DanteRxRouter {
public:
    // Opens or creates the arena `name` with the router's layout; its error is returned unchanged.
    [[nodiscard]] static std::expected<std::shared_ptr<DanteRxRouter>, bemlo_lib::io::Error> open(
        std::string_view name = bemlo_lib::audio::shm::default_arena_name);

    void activate(std::uint16_t channel, Instant now = std::chrono::steady_clock::now());
    void deactivate(std::uint16_t channel, Instant now = std::chrono::steady_clock::now());
    // Real-time: queues the first sample of each `stride`-wide frame at positions position, position +
    // 1, ... then flushes the channel's device, here or (when another thread holds the router) there.
    // `frames_to_follow`: the backlog the route delivers right after these (catching up after a stall),
    // which a ring that ran short takes in place of silence.
    void publish(std::uint16_t channel, std::uint64_t position, std::span<const float> samples,
                 std::size_t frames, std::size_t stride, Instant now = std::chrono::steady_clock::now(),
                 std::size_t frames_to_follow = 0);
    [[nodiscard]] std::optional<bemlo_lib::audio::shm::RingDiagnostics> input_diagnostics(
        std::uint32_t device);

    explicit DanteRxRouter(bemlo_lib::audio::shm::ShmArena arena);

private:
    [[nodiscard]] bool try_hold() noexcept;
    void hold() noexcept;
    // Lets go of the router, then serves what was staged meanwhile if nobody else took it.
    void release(Instant now) noexcept;
    void serve_staged(Instant now) noexcept;

    std::unique_ptr<RouterState> state_;  // touched only while held
    std::array<StagingQueue, 2 * router_devices> staging_;
    std::atomic<bool> held_{false};
    std::atomic<int> waiters_{0};  // threads blocked in `hold`
};

// The static bridge's writer into one fixed driver device: one per receive thread, holding its arena
// mapping for its whole life.
class BemloDriverIpc {
public:
    // Opens (or creates) the arena; its error is the caller's to report ("driver IPC open failed: {}").
    [[nodiscard]] static std::expected<BemloDriverIpc, bemlo_lib::io::Error> create(
        std::uint32_t device, std::string_view name = bemlo_lib::audio::shm::default_arena_name);

    // Real-time apart from the device's writer lock: pushes `frames` frames of `channels` interleaved
    // channels into the device's input ring, the first channels kept and missing ones silent, after a
    // cushion of silence when the plug-in found the ring short since the last push. A device outside the
    // arena and a full ring drop the audio. Not thread-safe: one writer per thread.
    void publish_dante_input(std::span<const float> samples, std::size_t frames,
                             std::size_t channels) noexcept;

    [[nodiscard]] std::uint32_t device() const { return device_; }

private:
    BemloDriverIpc(bemlo_lib::audio::shm::ShmArena arena, std::uint32_t device);
    void refill_cushion(bemlo_lib::audio::shm::ShmDeviceMut& ring) noexcept;
    bemlo_lib::audio::shm::ShmArena arena_;
    std::uint32_t device_;
    std::vector<float> adapted_;  // channel-adapted frames, so a push never allocates
    std::uint64_t underruns_seen_ = 0;  // the ring's underrun count after our last push
};

}  // namespace bemlo_menubar::audio_transport
