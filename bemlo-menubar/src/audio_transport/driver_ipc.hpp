#pragma once
// The static bridge's writer into one driver device's input ring. It hands its receiver's blocks to the
// arena's router, the ring's one writer in the process, so the bridge and the device service's routes
// never both write a ring, with or without each other.

#include "audio_transport/router.hpp"

#include "bemlo_lib/io.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace bemlo_menubar::audio_transport {

// How much of a stream was already due when one of its packets arrived: a receive thread that stalled
// reads the packets held up meanwhile one after another, each behind the stream's clock by the audio
// that came after it. The stream's clock is its packets' positions, from the latest packet that came on
// time; each such packet takes over as the reference, so a sender whose clock runs slow against ours
// never looks behind. Positions are compared modulo 2^32 (an RTP timestamp's range). Real-time.
class StreamBacklog {
public:
    explicit StreamBacklog(std::uint32_t rate_hz) noexcept : rate_hz_(std::max<std::uint32_t>(rate_hz, 1)) {}
    // The frames after this packet's `frames` that were due by `now`, 0 for a packet on time. A packet
    // that looks more than a second behind (or ahead) starts the stream's clock again: its timeline
    // jumped.
    [[nodiscard]] std::size_t frames_after(std::uint64_t position, std::size_t frames, Instant now) noexcept;

private:
    std::uint32_t rate_hz_;
    std::optional<std::pair<Instant, std::uint32_t>> reference_;  // an on-time packet: arrival, position
};

// One receive thread's writer into device `device`: not thread-safe, one per thread. Move-only;
// dropping it frees its place at the device (two per device).
class BemloDriverIpc {
public:
    // Opens (or creates) the arena through its router and takes one of the device's two places. Errors,
    // the caller's to report ("driver IPC open failed: {}"): the arena's, unchanged; `invalid_input` for a
    // device outside the arena; `already_exists` when both of its places are taken. `stream_rate_hz` is
    // the rate of the positions the writer is given.
    [[nodiscard]] static std::expected<BemloDriverIpc, bemlo_lib::io::Error> create(
        std::uint32_t device, std::string_view name = bemlo_lib::audio::shm::default_arena_name,
        std::uint32_t stream_rate_hz = 48000);

    BemloDriverIpc(BemloDriverIpc&& other) noexcept;
    BemloDriverIpc& operator=(BemloDriverIpc&& other) noexcept;
    BemloDriverIpc(const BemloDriverIpc&) = delete;
    BemloDriverIpc& operator=(const BemloDriverIpc&) = delete;
    ~BemloDriverIpc();

    // Real-time: `frames` frames of `channels` interleaved channels into the device's input ring, the
    // first two channels kept and a missing second one silent. `position` (the stream position of the
    // first frame, read at `now`) tells how much of the stream is still to come after a stall: a ring the
    // plug-in found short takes that backlog in place of silence, and of a backlog it cannot take with a
    // cushion's worth of room to spare the oldest packets are dropped. A full ring drops the audio.
    void publish_dante_input(std::span<const float> samples, std::size_t frames, std::size_t channels,
                             std::uint64_t position, Instant now = std::chrono::steady_clock::now()) noexcept;

    [[nodiscard]] std::uint32_t device() const { return device_; }

private:
    BemloDriverIpc(std::shared_ptr<DanteRxRouter> router, std::uint32_t device,
                   std::size_t slot, std::uint32_t stream_rate_hz)
        : router_(std::move(router)), device_(device), slot_(slot), backlog_(stream_rate_hz) {}

    std::shared_ptr<DanteRxRouter> router_;
    std::uint32_t device_;
    std::optional<std::size_t> slot_;  // the device's block writer this one holds; none once moved from
    StreamBacklog backlog_;
};

}  // namespace bemlo_menubar::audio_transport
