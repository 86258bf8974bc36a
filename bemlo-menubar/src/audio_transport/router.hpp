#pragma once
// The one writer of an arena's input rings in this process. The device service's routes publish mono,
// position-stamped samples per receive channel: channel n feeds side (n - 1) % 2 of driver device
// (n - 1) / 2, and the router pairs a device's two sides into stereo frames. The static bridge's
// receivers write whole blocks of frames into a device through the same router (`BemloDriverIpc`), so
// the bridge and the routes never both write one ring.
//
// Nobody waits. Each real-time thread hands its audio over through a lock-free queue of its own, then
// writes the device's ring itself unless another thread is writing it; that thread takes everything
// handed over meanwhile along before it lets go. So a ring has one writer at a time, and a real-time
// thread never waits for another. The routing thread, of ordinary priority, only records its activate
// and deactivate in atomics beside the queues: the next real-time hand-over applies them, so no
// real-time thread ever waits for it either.

#include "audio_transport/handoff.hpp"

#include "bemlo_lib/audio/shm.hpp"
#include "bemlo_lib/io.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace bemlo_menubar::audio_transport {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::size_t router_devices = 4;
inline constexpr std::size_t channel_queue_entries = handoff_entries;
inline constexpr std::size_t interleave_capacity = 8192;
inline constexpr std::chrono::milliseconds freshness_window{200};
// How long after its latest delivery a side may hold its partner's unmatched samples back so the two
// are written as pairs: about the cushion the ring is topped up to after running short, so a route
// thread woken late on a busy machine costs its partner nothing while the ring still plays. Shorter
// waits turned every such late wake-up into silence in the late route. A side that has not delivered
// yet holds nothing back, and one that stalled or ended only this long.
inline constexpr std::chrono::milliseconds pair_wait{20};
// What the input ring is topped up to, silence first, after the plug-in found it short: the plug-in
// takes whole IO cycles (512 frames and more) while receivers deliver a packet at a time, so a ring kept
// at the edge of empty would underrun on every late packet.
inline constexpr std::size_t ring_cushion_frames = 1024;
// Block writers a device takes: the static bridge's two receivers (AES67 and Dante).
inline constexpr std::size_t block_writers_per_device = 2;
inline constexpr bemlo_lib::audio::shm::ShmLayout router_layout{4, 2, 4096, 48000};

struct DeviceWriter;

// Shared by everything in the process that writes the arena's input rings: the routing thread and the
// route threads of the device service, the static bridge's receivers. Channel 0 and channels of device
// 4 and above are ignored everywhere. No operation waits.
class DanteRxRouter {
public:
    // The process's router of the arena `name` (its layout: `router_layout`), opened or created when
    // nobody in the process holds it. The arena's error is returned unchanged.
    [[nodiscard]] static std::expected<std::shared_ptr<DanteRxRouter>, bemlo_lib::io::Error> open(
        std::string_view name = bemlo_lib::audio::shm::default_arena_name);

    // Routing thread: the channel's side is live from `now` on, whether or not samples follow. Takes
    // effect at the device's next hand-over (a publish on either side, a bridge block).
    void activate(std::uint16_t channel, Instant now = std::chrono::steady_clock::now()) noexcept;
    // Routing thread: empties the channel's side and leaves it silent until it is activated or published
    // to again; samples its stopped route handed over before are dropped, the other side plays on alone.
    // Takes effect at the device's next hand-over, as `activate`.
    void deactivate(std::uint16_t channel) noexcept;
    // Real-time, one route thread per channel: queues the first sample of each `stride`-wide frame at
    // positions position, position + 1, ... and writes the device's ring if nobody else is.
    // `frames_to_follow`: the backlog the route delivers right after these (catching up after a stall),
    // which a ring that ran short takes in place of silence.
    void publish(std::uint16_t channel, std::uint64_t position, std::span<const float> samples,
                 std::size_t frames, std::size_t stride, Instant now = std::chrono::steady_clock::now(),
                 std::size_t frames_to_follow = 0) noexcept;
    // Any thread: the device's input-ring counters, read from the arena as they stand; none for a device
    // outside it. Its overruns count every frame handed over that the router could not deliver.
    [[nodiscard]] std::optional<bemlo_lib::audio::shm::RingDiagnostics> input_diagnostics(
        std::uint32_t device) const noexcept;

    // One of the device's block writers for the calling thread alone, until released. Errors, naming the
    // device: `invalid_input` when it lies outside the arena, `already_exists` when it has none free.
    [[nodiscard]] std::expected<std::size_t, bemlo_lib::io::Error> claim_block_writer(std::uint32_t device);
    void release_block_writer(std::uint32_t device, std::size_t writer) noexcept;
    // Real-time, from the writer's thread: `frames` frames of `channels` interleaved channels (the
    // first two kept, a missing second one silent) after the device's earlier audio, and the ring
    // written if nobody else is writing it. `frames_to_follow` as for `publish`.
    void publish_block(std::uint32_t device, std::size_t writer, std::span<const float> samples,
                       std::size_t frames, std::size_t channels, std::size_t frames_to_follow,
                       Instant now = std::chrono::steady_clock::now()) noexcept;

    // `before_write`, when set, is called by each thread about to write a device's ring, with the device:
    // tests stop a writer there.
    explicit DanteRxRouter(bemlo_lib::audio::shm::ShmArena arena,
                           std::function<void(std::size_t device)> before_write = {});
    ~DanteRxRouter();
    DanteRxRouter(const DanteRxRouter&) = delete;
    DanteRxRouter& operator=(const DanteRxRouter&) = delete;

private:
    // The device has something new for its writer (a writer busy now takes another round).
    void mark_pending(std::size_t device) noexcept;
    void hand_over(std::size_t device, Instant now) noexcept;
    // Frames handed over that will never reach the device's ring, added to its overrun count.
    void count_lost(std::size_t device, std::size_t frames) noexcept;
    void serve(std::size_t device, Instant now) noexcept;

    bemlo_lib::audio::shm::ShmArena arena_;
    std::unique_ptr<DeviceWriter[]> devices_;  // router_devices of them
    std::function<void(std::size_t device)> before_write_;
};

}  // namespace bemlo_menubar::audio_transport
