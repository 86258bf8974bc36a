#include "audio_transport/router.hpp"

#include "bemlo_lib/realtime.hpp"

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
    const std::size_t device = (channel - 1u) / 2u;
    if (device >= router_devices) return std::nullopt;
    return Side{device, channel % 2 == 1};
}

ChannelQueue& queue_of(RouterState& state, Side side) {
    auto& d = state.devices[side.device];
    return side.left ? d.left : d.right;
}

// Silence into a stereo ring after the plug-in found it short, up to the cushion, counting the
// `coming` frames (queued or about to be written) as already there: silence never goes on top of audio.
void top_up_to_cushion(bemlo_lib::audio::shm::ShmDeviceMut& ring, std::size_t coming) noexcept {
    static const std::array<float, 2 * ring_cushion_frames> silence{};
    if (coming < ring_cushion_frames) (void)ring.publish_hal_input(silence, ring_cushion_frames - coming, 2);
}

void append_frame(DeviceQueues& d, float left, float right) {
    if (d.interleave_len + 2 > d.interleave.size()) return;
    d.interleave[d.interleave_len++] = left;
    d.interleave[d.interleave_len++] = right;
    d.left.last_written = left;
    d.right.last_written = right;
}

// Two routes on unrelated timelines (an AES67 stream's random RTP origin beside a native flow's PTP
// seconds) can never meet at one position; such sides are paired in arrival order instead, since
// both are played out on the same local clock.
bool unrelated(std::uint64_t a, std::uint64_t b) {
    return (a > b ? a - b : b - a) >= channel_queue_entries;
}

bool timelines_unrelated(const ChannelQueue& l, const ChannelQueue& r) {
    return unrelated(l.front().position, r.front().position);
}

// The ring cannot take a frame back: positions already written on this timeline are late for both.
void drop_written(ChannelQueue& q, std::optional<std::uint64_t> written_through) {
    while (written_through && !q.empty() && q.front().position <= *written_through &&
           !unrelated(q.front().position, *written_through))
        q.pop();
}

// The front of one side, at a position its partner lacks: the partner has not started there, or
// skipped it. A partner short of just this one position (a resampled packet one frame short) keeps its
// last sample; otherwise it is silent.
void write_alone(DeviceQueues& d, bool left) {
    auto& side = left ? d.left : d.right;
    const auto& partner = left ? d.right : d.left;
    const auto at = side.front();
    const bool one_short = !partner.empty() && partner.front().position == at.position + 1;
    const float other = one_short ? partner.last_written : 0.0f;
    append_frame(d, left ? at.sample : other, left ? other : at.sample);
    d.written_through = at.position;
    side.pop();
}

void pair_by_position(DeviceQueues& d) {
    auto& l = d.left;
    auto& r = d.right;
    drop_written(l, d.written_through);
    drop_written(r, d.written_through);
    while (!l.empty() && !r.empty()) {
        const auto a = l.front().position, b = r.front().position;
        if (a != b) {
            write_alone(d, a < b);
            continue;
        }
        append_frame(d, l.front().sample, r.front().sample);
        d.written_through = a;
        l.pop(), r.pop();
    }
}

// Both sides live: what both delivered goes out as pairs; what only one side has waits for the other
// only while the other keeps delivering, so a route that has not started, stalled or ended never
// interrupts its partner.
void pair_sides(DeviceQueues& d, Instant now) {
    auto& l = d.left;
    auto& r = d.right;
    if (!l.empty() && !r.empty() && timelines_unrelated(l, r)) {
        while (!l.empty() && !r.empty()) {
            append_frame(d, l.front().sample, r.front().sample);
            l.pop(), r.pop();
        }
    } else {
        pair_by_position(d);
    }
    if (!l.empty() && !r.holds(now)) l.take_into(d, true);
    if (!r.empty() && !l.holds(now)) r.take_into(d, false);
}

}  // namespace

std::mutex& input_ring_writer_lock(std::uint32_t device) {
    static std::array<std::mutex, router_devices> locks;
    return locks[device % router_devices];
}

void ChannelQueue::push(TimedSample s) noexcept {
    if (size_ == channel_queue_entries) pop();
    ring_[(head_ + size_) & channel_queue_mask] = s;
    ++size_;
}

void ChannelQueue::push_run(std::span<const TimedSample> samples) noexcept {
    // Only the newest entries stay when more come than the queue holds, as single pushes would leave.
    if (samples.size() >= channel_queue_entries) {
        samples = samples.last(channel_queue_entries);
        head_ = 0, size_ = 0;
    }
    if (const std::size_t total = size_ + samples.size(); total > channel_queue_entries) {
        const std::size_t dropped = total - channel_queue_entries;
        head_ = (head_ + dropped) & channel_queue_mask;
        size_ -= dropped;
    }
    std::size_t at = (head_ + size_) & channel_queue_mask;
    for (std::size_t done = 0; done < samples.size(); at = 0) {
        const std::size_t run = std::min(samples.size() - done, channel_queue_entries - at);
        std::copy_n(samples.data() + done, run, ring_.data() + at);
        done += run;
    }
    size_ += samples.size();
}

void ChannelQueue::take_into(DeviceQueues& d, bool left) noexcept {
    // One side alone: its samples beside silence, as many as the interleave buffer holds; the rest drop.
    const std::size_t frames = std::min(size_, (d.interleave.size() - d.interleave_len) / 2);
    float* out = d.interleave.data() + d.interleave_len;
    for (std::size_t k = 0; k < frames; ++k) {
        const float sample = ring_[(head_ + k) & channel_queue_mask].sample;
        out[2 * k] = left ? sample : 0.0f;
        out[2 * k + 1] = left ? 0.0f : sample;
    }
    d.interleave_len += 2 * frames;
    if (frames > 0) {
        const float last = out[2 * frames - (left ? 2 : 1)];
        (left ? d.left : d.right).last_written = last;
        (left ? d.right : d.left).last_written = 0.0f;
        d.written_through = ring_[(head_ + frames - 1) & channel_queue_mask].position;
    }
    clear();
}

void ChannelQueue::pop() noexcept {
    if (size_ == 0) return;
    head_ = (head_ + 1) & channel_queue_mask;
    --size_;
}

bool ChannelQueue::fresh(Instant now) const noexcept {
    if (!active) return false;
    const auto reference = last_sample_time ? last_sample_time : activation_time;
    return reference && (*reference > now || now - *reference < freshness_window);
}

bool ChannelQueue::holds(Instant now) const noexcept {
    return last_sample_time && (*last_sample_time > now || now - *last_sample_time < pair_wait);
}

bool ChannelQueue::stale(Instant now) const noexcept {
    if (!active) return false;
    const auto reference = last_sample_time ? last_sample_time : activation_time;
    return !reference || (*reference <= now && now - *reference >= freshness_window);
}

bool StagingQueue::push(std::uint64_t position, std::span<const float> samples, std::size_t count,
                        std::size_t stride) noexcept {
    const auto read = read_.load(std::memory_order_acquire);
    auto write = write_.load(std::memory_order_relaxed);
    const std::size_t room = channel_queue_entries - static_cast<std::size_t>(write - read);
    for (std::size_t i = 0; i < count && i < room; ++i, ++write)
        ring_[write & channel_queue_mask] = TimedSample{position + i, samples[i * stride]};
    write_.store(write, std::memory_order_release);  // the entries above are visible to the consumer
    return count <= room;
}

void StagingQueue::drain_into(ChannelQueue& queue) noexcept {
    const auto write = write_.load(std::memory_order_acquire);
    auto read = read_.load(std::memory_order_relaxed);
    // In at most two runs: the staged entries up to the ring's end, then those from its start.
    while (read != write) {
        const std::size_t at = static_cast<std::size_t>(read & channel_queue_mask);
        const std::size_t run = std::min<std::size_t>(write - read, channel_queue_entries - at);
        queue.push_run(std::span<const TimedSample>(ring_.data() + at, run));
        read += run;
    }
    read_.store(read, std::memory_order_release);  // the producer may reuse these entries
}

void RouterState::flush_device(std::size_t device, Instant now) {
    if (device >= router_devices) return;
    auto& d = devices[device];
    if (d.left.stale(now)) d.left.clear();
    if (d.right.stale(now)) d.right.clear();
    const bool left = d.left.fresh(now), right = d.right.fresh(now);
    d.interleave_len = 0;
    if (left && right) {
        pair_sides(d, now);
    } else if (left) {
        d.left.take_into(d, true);
    } else if (right) {
        d.right.take_into(d, false);
    }
    if (d.interleave_len < 2) return;
    auto ring = arena.device_mut(static_cast<std::uint32_t>(device));
    if (!ring) return;
    std::lock_guard writer(input_ring_writer_lock(static_cast<std::uint32_t>(device)));
    push_to_ring(d, *ring);
    d.underruns_seen = ring->view().input_diagnostics().underrun_frames;
    d.primed = true;
}

void RouterState::push_to_ring(DeviceQueues& d, bemlo_lib::audio::shm::ShmDeviceMut& ring) noexcept {
    const auto before = ring.view().input_diagnostics();
    std::size_t frames = d.interleave_len / 2;
    if (before.underrun_frames != d.underruns_seen) {
        // The plug-in found the ring short: the audio it missed is gone. Top the ring up to the cushion
        // with silence, counting what is queued, these frames and the backlog the route is about to
        // deliver: after a stall the backlog is the cushion, and silence on top of it overfilled the ring.
        if (d.primed) bemlo_lib::realtime::DEADLINE_MISSES.fetch_add(1, std::memory_order_relaxed);
        top_up_to_cushion(ring, before.queued_frames + frames + d.frames_to_follow);
    }
    // The plug-in only ever frees room, so what fits now still fits when the push lands. Of a write that
    // does not fit, the oldest frames go: the ring would drop the newest, and every later packet would
    // then find it full too and break the audio again.
    const auto queued = ring.view().input_diagnostics().queued_frames;
    const std::size_t room = ring.layout().ring_frames > queued ? ring.layout().ring_frames - queued : 0;
    const std::size_t dropped = frames > room ? frames - room : 0;
    // Still frames lost to a full ring: the ring's own count reports them (relaxed, a statistic only).
    if (dropped > 0)
        std::atomic_ref(ring.input_header().overrun).fetch_add(dropped, std::memory_order_relaxed);
    frames -= dropped;
    (void)ring.publish_hal_input(std::span<const float>(d.interleave.data() + 2 * dropped, 2 * frames),
                                 frames, 2);
}

DanteRxRouter::DanteRxRouter(ShmArena arena)
    : state_(std::make_unique<RouterState>(RouterState{{}, std::move(arena)})) {}

std::expected<std::shared_ptr<DanteRxRouter>, bemlo_lib::io::Error> DanteRxRouter::open(
    std::string_view name) {
    auto arena = ShmArena::open_or_create(name, router_layout);
    if (!arena) return std::unexpected(arena.error());
    return std::make_shared<DanteRxRouter>(std::move(*arena));
}

bool DanteRxRouter::try_hold() noexcept {
    bool expected = false;
    return held_.compare_exchange_strong(expected, true, std::memory_order_acquire,
                                         std::memory_order_relaxed);
}

void DanteRxRouter::hold() noexcept {
    while (!try_hold()) {
        waiters_.fetch_add(1, std::memory_order_seq_cst);
        held_.wait(true, std::memory_order_seq_cst);
        waiters_.fetch_sub(1, std::memory_order_seq_cst);
    }
}

void DanteRxRouter::release(Instant now) noexcept {
    for (;;) {
        held_.store(false, std::memory_order_seq_cst);
        // Only the routing thread ever waits: route threads skip the wake-up call when nobody does.
        if (waiters_.load(std::memory_order_seq_cst) > 0) held_.notify_all();
        // A publisher that failed to take the router staged its samples before trying: it is served
        // here unless someone else took the router since.
        const bool pending = std::ranges::any_of(
            staging_, [](const StagingQueue& q) { return q.published.load(std::memory_order_seq_cst); });
        if (!pending || !try_hold()) return;
        serve_staged(now);
    }
}

void DanteRxRouter::serve_staged(Instant now) noexcept {
    for (std::size_t device = 0; device < router_devices; ++device) {
        bool any = false;
        std::size_t follow = 0;
        for (std::size_t side = 0; side < 2; ++side) {
            auto& staged = staging_[2 * device + side];
            // A plain load first: an exchange is a locked instruction, and most sides have nothing.
            if (!staged.published.load(std::memory_order_seq_cst) ||
                !staged.published.exchange(false, std::memory_order_seq_cst))
                continue;
            auto& q = side == 0 ? state_->devices[device].left : state_->devices[device].right;
            staged.drain_into(q);
            q.active = true;
            q.last_sample_time = Instant(std::chrono::nanoseconds(staged.published_at_ns.load()));
            follow = std::max(follow, staged.frames_to_follow.load(std::memory_order_relaxed));
            any = true;
        }
        state_->devices[device].frames_to_follow = follow;
        if (any) state_->flush_device(device, now);
    }
}

void DanteRxRouter::activate(std::uint16_t channel, Instant now) {
    const auto side = side_of(channel);
    if (!side) return;
    hold();
    auto& q = queue_of(*state_, *side);
    q.active = true;
    q.activation_time = now;
    release(now);
}

void DanteRxRouter::deactivate(std::uint16_t channel, Instant now) {
    const auto side = side_of(channel);
    if (!side) return;
    hold();
    auto& staged = staging_[2 * side->device + (side->left ? 0 : 1)];
    staged.published.store(false);
    staged.discard();
    queue_of(*state_, *side) = ChannelQueue();
    auto& d = state_->devices[side->device];
    if (!d.left.active && !d.right.active) d.primed = false;
    d.frames_to_follow = 0;
    state_->flush_device(side->device, now);
    release(now);
}

void DanteRxRouter::publish(std::uint16_t channel, std::uint64_t position, std::span<const float> samples,
                            std::size_t frames, std::size_t stride, Instant now,
                            std::size_t frames_to_follow) {
    const auto side = side_of(channel);
    if (!side) return;
    stride = std::max<std::size_t>(stride, 1);
    std::size_t count = std::min(samples.size() / stride, frames);
    // More than a queue holds at once: only the newest can stay, as pushing them one by one would leave.
    const std::size_t skipped = count > channel_queue_entries ? count - channel_queue_entries : 0;
    count -= skipped;
    auto& staged = staging_[2 * side->device + (side->left ? 0 : 1)];
    (void)staged.push(position + skipped, samples.subspan(skipped * stride), count, stride);
    staged.frames_to_follow.store(frames_to_follow, std::memory_order_relaxed);
    staged.published_at_ns.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count(),
        std::memory_order_relaxed);
    staged.published.store(true, std::memory_order_seq_cst);
    if (!try_hold()) return;  // the holder serves it when it lets go
    serve_staged(now);
    release(now);
}

// Without holding the router: the ring's counters are atomics, and a routing thread preempted while it
// held the router would hold up every route's audio.
std::optional<RingDiagnostics> DanteRxRouter::input_diagnostics(std::uint32_t device) {
    const auto& arena = state_->arena;  // set when the router opened, never changed
    if (device >= arena.layout().devices) return std::nullopt;
    const auto view = arena.device(device);
    if (!view) return std::nullopt;
    return view->input_diagnostics();
}

namespace {

constexpr std::size_t adapt_chunk_frames = 1024;  // a whole 2048-byte datagram of mono L16 at most

}  // namespace

BemloDriverIpc::BemloDriverIpc(ShmArena arena, std::uint32_t device)
    : arena_(std::move(arena)), device_(device), adapted_(adapt_chunk_frames * arena_.layout().channels) {}

std::expected<BemloDriverIpc, bemlo_lib::io::Error> BemloDriverIpc::create(std::uint32_t device,
                                                                           std::string_view name) {
    auto arena = ShmArena::open_or_create(name, router_layout);
    if (!arena) return std::unexpected(arena.error());
    return BemloDriverIpc(std::move(*arena), device);
}

void BemloDriverIpc::publish_dante_input(std::span<const float> samples, std::size_t frames,
                                         std::size_t channels) noexcept {
    // Checked first: the view's error for a bad index is a text, built on the heap.
    if (device_ >= arena_.layout().devices) return;
    auto ring = arena_.device_mut(device_);
    if (!ring) return;
    const std::size_t from = std::max<std::size_t>(channels, 1), to = arena_.layout().channels;
    frames = std::min(samples.size() / from, frames);
    std::lock_guard writer(input_ring_writer_lock(device_));
    refill_cushion(*ring);
    if (from == to || to == 0) {
        (void)ring->publish_hal_input(samples, frames, to);
        underruns_seen_ = ring->view().input_diagnostics().underrun_frames;
        return;
    }
    // The ring's own adaptation allocates per call; this one reuses the writer's buffer, a chunk at a time.
    const std::size_t kept = std::min(from, to);
    for (std::size_t done = 0; done < frames;) {
        const std::size_t chunk = std::min(frames - done, adapt_chunk_frames);
        std::fill_n(adapted_.begin(), chunk * to, 0.0f);
        for (std::size_t f = 0; f < chunk; ++f)
            std::copy_n(samples.data() + (done + f) * from, kept, adapted_.begin() + f * to);
        (void)ring->publish_hal_input(std::span<const float>(adapted_.data(), chunk * to), chunk, to);
        done += chunk;
    }
    underruns_seen_ = ring->view().input_diagnostics().underrun_frames;
}

// Packets arrive one at a time while the plug-in takes whole IO cycles: a ring kept at the edge of
// empty would come up short on every cycle that a packet is late. After the plug-in found it short,
// silence tops it up to the cushion (never on top of what is queued, which would only add latency).
void BemloDriverIpc::refill_cushion(bemlo_lib::audio::shm::ShmDeviceMut& ring) noexcept {
    const auto before = ring.view().input_diagnostics();
    if (before.underrun_frames == underruns_seen_ || ring.layout().channels != 2) return;
    top_up_to_cushion(ring, before.queued_frames);
}

}  // namespace bemlo_menubar::audio_transport
