/*
 * Carries received audio from receive channels into the stereo input rings of driver devices in
 * shared memory. A channel number picks a device and a side. Each publish, holding the router's
 * lock, queues the samples on that side and then flushes the device. The flush clears stale sides
 * and pairs fresh sides by stream position, or by arrival order when their timelines are
 * unrelated. A side that is fresh alone is written beside silence. The resulting interleave buffer
 * goes into the device's ring under a per-device mutex, which is also the one BemloDriverIpc takes
 * when it writes whole interleaved blocks.
 */
#include "audio_transport.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <utility>

namespace bemlo_menubar::audio_transport {

using bemlo_lib::audio::shm::RingDiagnostics;
using bemlo_lib::audio::shm::ShmArena;

namespace {

struct Side {
    std::size_t device;
    bool left;
};

std::optional<Side> side_of(std::uint16_t channel) {
    if (channel == 0) return std::nullopt;
    // Channels are 1-based, two per device: channel 3 gives (3 - 1) / 2 = device 1, and 3 is odd,
    // so left; channel 4 is device 1, right; channel 0 and channels past the last device give
    // nothing.
    const std::size_t device = (channel - 1u) / 2u;
    if (device >= router_devices) return std::nullopt;
    return Side{device, channel % 2 == 1};
}

ChannelQueue& queue_of(RouterState& state, Side side) {
    auto& d = state.devices[side.device];
    return side.left ? d.left : d.right;
}

void append_frame(DeviceQueues& d, float left, float right) {
    // A frame that does not fit in the interleave buffer is skipped silently.
    if (d.interleave_len + 2 > d.interleave.size()) return;
    d.interleave[d.interleave_len++] = left;
    d.interleave[d.interleave_len++] = right;
}

// Two routes on unrelated timelines (an AES67 stream's random RTP origin beside a native flow's PTP
// seconds) can never meet at one position; such sides are paired in arrival order instead, since
// both are played out on the same local clock.
bool timelines_unrelated(const ChannelQueue& l, const ChannelQueue& r) {
    // Example: front positions 1000 and 1000 + channel_queue_entries differ by the queue's whole
    // capacity, so they count as unrelated.
    const auto a = l.front().position, b = r.front().position;
    return (a > b ? a - b : b - a) >= channel_queue_entries;
}

void pair_sides(DeviceQueues& d) {
    auto& l = d.left;
    auto& r = d.right;
    if (!l.empty() && !r.empty() && timelines_unrelated(l, r)) {
        while (!l.empty() && !r.empty()) {
            append_frame(d, l.front().sample, r.front().sample);
            l.pop(), r.pop();
        }
        return;
    }
    // Pops the lower front until both fronts stand at one position; a position that only one side
    // holds is discarded, never written alone.
    while (!l.empty() && !r.empty() && l.front().position != r.front().position)
        (l.front().position < r.front().position ? l : r).pop();
    // Pairs while positions match; the first mismatch ends the loop, and what is left stays queued
    // for the next flush.
    while (!l.empty() && !r.empty() && l.front().position == r.front().position) {
        append_frame(d, l.front().sample, r.front().sample);
        l.pop(), r.pop();
    }
}

}  // namespace

std::mutex& input_ring_writer_lock(std::uint32_t device) {
    // One mutex per device for the process, taken by both the router's flush and BemloDriverIpc.
    // Indices wrap modulo router_devices, so any device number maps to some lock.
    static std::array<std::mutex, router_devices> locks;
    return locks[device % router_devices];
}

void ChannelQueue::push(TimedSample s) noexcept {
    // A full queue drops its oldest entry to make room, so the newest samples always stay.
    if (size_ == ring_.size()) pop();
    ring_[(head_ + size_) % ring_.size()] = s;
    ++size_;
}

void ChannelQueue::pop() noexcept {
    if (size_ == 0) return;
    head_ = (head_ + 1) % ring_.size();
    --size_;
}

bool ChannelQueue::fresh(Instant now) const noexcept {
    if (!active) return false;
    // The last sample's time counts if there is one, else the activation time. A reference later
    // than `now` counts as fresh. An inactive side is neither fresh nor stale.
    const auto reference = last_sample_time ? last_sample_time : activation_time;
    return reference && (*reference > now || now - *reference < freshness_window);
}

bool ChannelQueue::stale(Instant now) const noexcept {
    if (!active) return false;
    const auto reference = last_sample_time ? last_sample_time : activation_time;
    return !reference || (*reference <= now && now - *reference >= freshness_window);
}

void RouterState::flush_device(std::size_t device, Instant now) {
    if (device >= router_devices) return;
    auto& d = devices[device];
    // Stale sides are emptied before freshness is judged, so their leftover samples never reach
    // the ring.
    if (d.left.stale(now)) d.left.clear();
    if (d.right.stale(now)) d.right.clear();
    const bool left = d.left.fresh(now), right = d.right.fresh(now);
    // The interleave buffer holds only this flush's frames.
    d.interleave_len = 0;
    if (left && right) {
        pair_sides(d);
    } else if (left) {
        for (; !d.left.empty(); d.left.pop()) append_frame(d, d.left.front().sample, 0.0f);
    } else if (right) {
        for (; !d.right.empty(); d.right.pop()) append_frame(d, 0.0f, d.right.front().sample);
    }
    // Fewer than one whole stereo frame: nothing is published and the underrun count is left as it
    // was.
    if (d.interleave_len < 2) return;
    auto ring = arena.device_mut(static_cast<std::uint32_t>(device));
    if (!ring) return;
    std::lock_guard writer(input_ring_writer_lock(static_cast<std::uint32_t>(device)));
    // The ring's underrun count moved since our last push, so the plug-in ran short; a cushion of
    // silence goes in ahead of the new frames.
    if (ring->view().input_diagnostics().underrun_frames != d.underruns_seen) {
        static const std::array<float, 2 * ring_cushion_frames> silence{};
        (void)ring->publish_hal_input(silence, ring_cushion_frames, 2);
    }
    (void)ring->publish_hal_input(std::span<const float>(d.interleave.data(), d.interleave_len),
                                  d.interleave_len / 2, 2);
    // Recorded after the push, so only underruns after it trigger the next cushion.
    d.underruns_seen = ring->view().input_diagnostics().underrun_frames;
}

DanteRxRouter::DanteRxRouter(ShmArena arena)
    : state_("Dante RX router lock", std::make_unique<RouterState>(RouterState{{}, std::move(arena)})) {}

std::expected<std::shared_ptr<DanteRxRouter>, bemlo_lib::io::Error> DanteRxRouter::open(
    std::string_view name) {
    auto arena = ShmArena::open_or_create(name, router_layout);
    if (!arena) return std::unexpected(arena.error());
    return std::make_shared<DanteRxRouter>(std::move(*arena));
}

void DanteRxRouter::activate(std::uint16_t channel, Instant now) {
    const auto side = side_of(channel);
    if (!side) return;
    // If the lock is not obtained, the call does nothing.
    auto state = state_.lock_or_skip();
    if (!state) return;
    auto& q = queue_of(***state, *side);
    q.active = true;
    q.activation_time = now;
}

void DanteRxRouter::deactivate(std::uint16_t channel, Instant now) {
    const auto side = side_of(channel);
    if (!side) return;
    auto state = state_.lock_or_skip();
    if (!state) return;
    auto& q = queue_of(***state, *side);
    // Deactivation resets the side completely (inactive, empty, no times), then flushes so the
    // partner side carries on alone.
    q = ChannelQueue();
    (**state)->flush_device(side->device, now);
}

void DanteRxRouter::publish(std::uint16_t channel, std::uint64_t position, std::span<const float> samples,
                            std::size_t frames, std::size_t stride, Instant now) {
    const auto side = side_of(channel);
    if (!side) return;
    auto state = state_.lock_or_skip();
    if (!state) return;
    auto& q = queue_of(***state, *side);
    // A stride of 0 is taken as 1.
    stride = std::max<std::size_t>(stride, 1);
    // Example: 96 samples, stride 2, 64 frames gives min(48, 64) = 48 samples, positions
    // `position` through `position` + 47.
    const std::size_t count = std::min(samples.size() / stride, frames);
    q.active = true;
    for (std::size_t i = 0; i < count; ++i) q.push({position + i, samples[i * stride]});
    q.last_sample_time = now;
    (**state)->flush_device(side->device, now);
}

std::optional<RingDiagnostics> DanteRxRouter::input_diagnostics(std::uint32_t device) {
    auto state = state_.lock_or_skip();
    if (!state) return std::nullopt;
    const auto& arena = (**state)->arena;
    // Devices are checked against the arena's own layout, not router_devices.
    if (device >= arena.layout().devices) return std::nullopt;
    const auto view = arena.device(device);
    if (!view) return std::nullopt;
    return view->input_diagnostics();
}

std::expected<BemloDriverIpc, bemlo_lib::io::Error> BemloDriverIpc::create(std::uint32_t device,
                                                                           std::string_view name) {
    auto arena = ShmArena::open_or_create(name, router_layout);
    if (!arena) return std::unexpected(arena.error());
    return BemloDriverIpc(std::move(*arena), device, std::string(name));
}

void BemloDriverIpc::publish_dante_input(std::span<const float> samples, std::size_t frames,
                                         std::size_t channels) {
    // Each call opens or creates the arena by the stored name again; a failure, or a device
    // outside the arena, drops the block without a report.
    auto arena = ShmArena::open_or_create(name_, router_layout);
    if (!arena) return;
    if (device_ >= arena->layout().devices) return;
    auto ring = arena->device_mut(device_);
    if (!ring) return;
    // The same per-device lock as flush_device, so this block and a router flush never interleave
    // in the ring.
    std::lock_guard writer(input_ring_writer_lock(device_));
    (void)ring->publish_hal_input(samples, frames, channels);
}

}  // namespace bemlo_menubar::audio_transport
