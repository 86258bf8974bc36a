#include "audio_transport/router.hpp"

#include "bemlo_lib/realtime.hpp"
#include "bemlo_lib/sync.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bemlo_menubar::audio_transport {

using bemlo_lib::audio::shm::RingDiagnostics;
using bemlo_lib::audio::shm::ShmArena;
using bemlo_lib::audio::shm::ShmDeviceMut;

namespace {

constexpr std::int64_t no_time = std::numeric_limits<std::int64_t>::min();

std::int64_t ns_of(Instant t) noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Instant instant_of(std::int64_t ns) noexcept {
    return Instant(std::chrono::nanoseconds(ns));
}

struct Side {
    std::size_t device;
    std::size_t index;  // 0 left, 1 right
};

std::optional<Side> side_of(std::uint16_t channel) noexcept {
    if (channel == 0) return std::nullopt;
    const std::size_t device = (channel - 1u) / 2u;
    if (device >= router_devices) return std::nullopt;
    return Side{device, channel % 2 == 1 ? 0u : 1u};
}

// Sample generations count deactivations and only grow; compared as a difference, so the count may wrap.
bool older(std::uint32_t generation, std::uint32_t than) noexcept {
    return static_cast<std::int32_t>(generation - than) < 0;
}

}  // namespace

struct DeviceQueues;

// A fixed-capacity FIFO of one side's timed samples, touched only by the device's writer; pushing into
// a full queue drops the oldest entries.
class ChannelQueue {
public:
    ChannelQueue() : ring_(channel_queue_entries) {}
    // Returns how many entries it dropped.
    [[nodiscard]] std::size_t push_run(std::span<const TimedSample> samples) noexcept;
    // Appends every entry as a frame of `d`'s interleave buffer, on the left or the right with silence
    // beside it, while the buffer has room; empties the queue.
    void take_into(DeviceQueues& d, bool left) noexcept;
    [[nodiscard]] const TimedSample& front() const noexcept { return ring_[head_]; }
    void pop() noexcept;
    void clear() noexcept { head_ = 0, size_ = 0; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    // Back to a side deactivated `to_generation` times: empty, silent, no times.
    void reset(std::uint32_t to_generation) noexcept;

    // Delivered less than `pair_wait` before `now`: its partner waits for it.
    [[nodiscard]] bool holds(Instant now) const noexcept;
    // Active, and its last sample (else its activation) lies less than 200 ms before `now`.
    [[nodiscard]] bool fresh(Instant now) const noexcept;
    // Active with no reference time, or one 200 ms or more before `now`.
    [[nodiscard]] bool stale(Instant now) const noexcept;

    std::optional<Instant> last_sample_time;
    std::optional<Instant> activation_time;
    bool active = false;
    float last_written = 0.0f;  // this side of the device's latest frame in the ring
    // What was last taken over from the side's controls: its deactivations, its latest activation.
    std::uint32_t generation = 0;
    std::int64_t activation_seen_ns = no_time;

private:
    std::vector<TimedSample> ring_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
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
    bool primed = false;               // a route's audio was pushed since the device's routes began
    // Frames of this round that found no room in a queue or the interleave buffer: counted with the
    // ring's overruns.
    std::size_t dropped_frames = 0;
};

// One side of a device as its threads hand it over: samples from the channel's route thread, activate
// and deactivate from the routing thread (recorded here, applied by the next real-time hand-over).
struct SideInput {
    SampleHandoff samples;
    // The latest publish, stored before `published` (release), which orders them for the writer.
    std::atomic<std::int64_t> published_at_ns{0};
    std::atomic<std::size_t> frames_to_follow{0};
    std::atomic<std::uint32_t> published_generation{0};
    std::atomic<bool> published{false};  // set by a publish, cleared by the writer
    std::atomic<std::uint32_t> generation{0};            // deactivations so far
    std::atomic<std::int64_t> activated_at_ns{no_time};  // the latest activation; none after a deactivation
};

struct BlockInput {
    FrameHandoff frames;
    std::atomic<bool> claimed{false};
    std::atomic<std::size_t> frames_to_follow{0};  // the latest block's backlog
};

struct DeviceWriter {
    // Set while a thread writes the ring; only that thread touches `queues` and the ring's write side.
    std::atomic<bool> writing{false};
    // Something was handed over since the writer last looked. Only ever exchanged: see `mark_pending`.
    std::atomic<bool> pending{false};
    std::array<SideInput, 2> sides;    // left, right
    std::array<BlockInput, block_writers_per_device> blocks;
    DeviceQueues queues;
    std::optional<ShmDeviceMut> ring;  // the arena's view of the device; it never changes
};

namespace {

// Silence into a stereo ring after the plug-in found it short, up to the cushion, counting the
// `coming` frames (queued or about to be written) as already there: silence never goes on top of audio.
void top_up_to_cushion(ShmDeviceMut& ring, std::size_t coming) noexcept {
    static const std::array<float, 2 * ring_cushion_frames> silence{};
    if (coming < ring_cushion_frames) (void)ring.publish_hal_input(silence, ring_cushion_frames - coming, 2);
}

void append_frame(DeviceQueues& d, float left, float right) noexcept {
    if (d.interleave_len + 2 > d.interleave.size()) {
        ++d.dropped_frames;
        return;
    }
    d.interleave[d.interleave_len++] = left;
    d.interleave[d.interleave_len++] = right;
    d.left.last_written = left;
    d.right.last_written = right;
}

// Two routes on unrelated timelines (an AES67 stream's random RTP origin beside a native flow's PTP
// seconds) can never meet at one position; such sides are paired in arrival order instead, since
// both are played out on the same local clock.
bool unrelated(std::uint64_t a, std::uint64_t b) noexcept {
    return (a > b ? a - b : b - a) >= channel_queue_entries;
}

bool timelines_unrelated(const ChannelQueue& l, const ChannelQueue& r) noexcept {
    return unrelated(l.front().position, r.front().position);
}

// The ring cannot take a frame back: positions already written on this timeline are late for both.
void drop_written(ChannelQueue& q, std::optional<std::uint64_t> written_through) noexcept {
    while (written_through && !q.empty() && q.front().position <= *written_through &&
           !unrelated(q.front().position, *written_through))
        q.pop();
}

// The front of one side, at a position its partner lacks: the partner has not started there, or
// skipped it. A partner short of just this one position (a resampled packet one frame short) keeps its
// last sample; otherwise it is silent.
void write_alone(DeviceQueues& d, bool left) noexcept {
    auto& side = left ? d.left : d.right;
    const auto& partner = left ? d.right : d.left;
    const auto at = side.front();
    const bool one_short = !partner.empty() && partner.front().position == at.position + 1;
    const float other = one_short ? partner.last_written : 0.0f;
    append_frame(d, left ? at.sample : other, left ? other : at.sample);
    d.written_through = at.position;
    side.pop();
}

void pair_by_position(DeviceQueues& d) noexcept {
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
void pair_sides(DeviceQueues& d, Instant now) noexcept {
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

// Drops stale sides and appends what the fresh ones have, paired where both are, to the interleave buffer.
void pair_fresh_sides(DeviceQueues& d, Instant now) noexcept {
    if (d.left.stale(now)) d.left.clear();
    if (d.right.stale(now)) d.right.clear();
    const bool left = d.left.fresh(now), right = d.right.fresh(now);
    if (left && right) {
        pair_sides(d, now);
    } else if (left) {
        d.left.take_into(d, true);
    } else if (right) {
        d.right.take_into(d, false);
    }
}

// The side's controls as the routing thread last set them; true when it was deactivated since.
bool take_controls(SideInput& in, ChannelQueue& q) noexcept {
    // Acquire: pairs with deactivate's release, so the activation read below is none or a later one,
    // never one from before the deactivation.
    const auto generation = in.generation.load(std::memory_order_acquire);
    const bool deactivated = generation != q.generation;
    if (deactivated) q.reset(generation);
    // Relaxed: a plain value; the latest activation or deactivation wins, whichever the writer sees.
    const auto activated_at = in.activated_at_ns.load(std::memory_order_relaxed);
    if (activated_at != q.activation_seen_ns) {
        q.activation_seen_ns = activated_at;
        if (activated_at != no_time) q.active = true, q.activation_time = instant_of(activated_at);
    }
    return deactivated;
}

// Moves the side's handed-over samples into its queue: those of a route stopped since are dropped, and
// a deactivation that came after `take_controls` looked is taken first. True when one was. Samples of the
// live route that the queue had no room for go to `d.dropped_frames`.
bool take_samples(SideInput& in, ChannelQueue& q, DeviceQueues& d) noexcept {
    bool deactivated = false;
    in.samples.drain([&](std::span<const TimedSample> run) {
        while (!run.empty()) {
            if (older(q.generation, run.front().generation)) {
                // Handed over after a deactivation this writer has not seen. The count read now is at
                // least the sample's, since its route read it before handing the sample over; the reset
                // only guarantees that this loop moves on.
                (void)take_controls(in, q);
                if (older(q.generation, run.front().generation)) q.reset(run.front().generation);
                deactivated = true;
                continue;
            }
            // Generations never fall along the queue: the stopped routes' samples come first, and a run
            // that ends in the current generation holds nothing else after them.
            const bool stopped = older(run.front().generation, q.generation);
            const auto other = [&](const TimedSample& s) {
                return stopped ? !older(s.generation, q.generation) : s.generation != q.generation;
            };
            const std::size_t n =
                !stopped && !other(run.back())
                    ? run.size()
                    : static_cast<std::size_t>(std::ranges::find_if(run, other) - run.begin());
            if (!stopped) d.dropped_frames += q.push_run(run.first(n));
            run = run.subspan(n);
        }
    });
    return deactivated;
}

// Frames handed over that never reach the ring, added to its overrun count, which the plug-in's own
// drops go to: the status reports one figure (relaxed, a statistic only).
void count_overrun(ShmDeviceMut& ring, std::size_t frames) noexcept {
    std::atomic_ref(ring.input_header().overrun).fetch_add(frames, std::memory_order_relaxed);
}

// The interleave buffer into the ring, after the cushion the ring needs, never past full. Real-time.
void push_to_ring(DeviceQueues& d, ShmDeviceMut& ring, std::size_t frames_to_follow) noexcept {
    const auto before = ring.view().input_diagnostics();
    std::size_t frames = d.interleave_len / 2;
    if (before.underrun_frames != d.underruns_seen) {
        // The plug-in found the ring short: the audio it missed is gone. Top the ring up to the cushion
        // with silence, counting what is queued, these frames and the backlog the receiver is about to
        // deliver: after a stall the backlog is the cushion, and silence on top of it overfilled the ring.
        if (d.primed) bemlo_lib::realtime::DEADLINE_MISSES.fetch_add(1, std::memory_order_relaxed);
        top_up_to_cushion(ring, before.queued_frames + frames + frames_to_follow);
    }
    // The plug-in only ever frees room, so what fits now still fits when the push lands. Of a write that
    // does not fit, the oldest frames go: the ring would drop the newest, and every later packet would
    // then find it full too and break the audio again.
    const auto queued = ring.view().input_diagnostics().queued_frames;
    const std::size_t room = ring.layout().ring_frames > queued ? ring.layout().ring_frames - queued : 0;
    const std::size_t dropped = frames > room ? frames - room : 0;
    // Still frames lost to a full ring: the ring's own count reports them.
    if (dropped > 0) count_overrun(ring, dropped);
    frames -= dropped;
    (void)ring.publish_hal_input(std::span<const float>(d.interleave.data() + 2 * dropped, 2 * frames),
                                 frames, 2);
    d.underruns_seen = ring.view().input_diagnostics().underrun_frames;
}

// The process's routers by arena name, so every writer of an arena's rings shares one.
bemlo_lib::sync::Mutex<std::map<std::string, std::weak_ptr<DanteRxRouter>, std::less<>>>& routers() {
    static bemlo_lib::sync::Mutex<std::map<std::string, std::weak_ptr<DanteRxRouter>, std::less<>>> open(
        "receive routers lock");
    return open;
}

}  // namespace

std::size_t ChannelQueue::push_run(std::span<const TimedSample> samples) noexcept {
    // Only the newest entries stay when more come than the queue holds, as single pushes would leave.
    const std::size_t total = size_ + samples.size();
    const std::size_t dropped = total > channel_queue_entries ? total - channel_queue_entries : 0;
    if (samples.size() >= channel_queue_entries) {
        samples = samples.last(channel_queue_entries);
        head_ = 0, size_ = 0;
    } else if (dropped > 0) {
        head_ = (head_ + dropped) & handoff_mask;
        size_ -= dropped;
    }
    std::size_t at = (head_ + size_) & handoff_mask;
    for (std::size_t done = 0; done < samples.size(); at = 0) {
        const std::size_t run = std::min(samples.size() - done, channel_queue_entries - at);
        std::copy_n(samples.data() + done, run, ring_.data() + at);
        done += run;
    }
    size_ += samples.size();
    return dropped;
}

void ChannelQueue::take_into(DeviceQueues& d, bool left) noexcept {
    // One side alone: its samples beside silence, as many as the interleave buffer holds; the rest drop,
    // counted.
    const std::size_t frames = std::min(size_, (d.interleave.size() - d.interleave_len) / 2);
    d.dropped_frames += size_ - frames;
    float* out = d.interleave.data() + d.interleave_len;
    for (std::size_t k = 0; k < frames; ++k) {
        const float sample = ring_[(head_ + k) & handoff_mask].sample;
        out[2 * k] = left ? sample : 0.0f;
        out[2 * k + 1] = left ? 0.0f : sample;
    }
    d.interleave_len += 2 * frames;
    if (frames > 0) {
        const float last = out[2 * frames - (left ? 2 : 1)];
        (left ? d.left : d.right).last_written = last;
        (left ? d.right : d.left).last_written = 0.0f;
        d.written_through = ring_[(head_ + frames - 1) & handoff_mask].position;
    }
    clear();
}

void ChannelQueue::pop() noexcept {
    if (size_ == 0) return;
    head_ = (head_ + 1) & handoff_mask;
    --size_;
}

void ChannelQueue::reset(std::uint32_t to_generation) noexcept {
    clear();
    last_sample_time.reset();
    activation_time.reset();
    active = false;
    last_written = 0.0f;
    generation = to_generation;
    activation_seen_ns = no_time;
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

DanteRxRouter::DanteRxRouter(ShmArena arena, std::function<void(std::size_t device)> before_write)
    : arena_(std::move(arena)),
      devices_(std::make_unique<DeviceWriter[]>(router_devices)),
      before_write_(std::move(before_write)) {
    for (std::uint32_t d = 0; d < router_devices; ++d)
        if (auto ring = arena_.device_mut(d)) devices_[d].ring.emplace(*ring);
}

DanteRxRouter::~DanteRxRouter() = default;

std::expected<std::shared_ptr<DanteRxRouter>, bemlo_lib::io::Error> DanteRxRouter::open(
    std::string_view name) {
    auto known = routers().lock();
    std::erase_if(*known, [](const auto& entry) { return entry.second.expired(); });
    if (const auto found = known->find(name); found != known->end())
        if (auto router = found->second.lock()) return router;
    auto arena = ShmArena::open_or_create(name, router_layout);
    if (!arena) return std::unexpected(arena.error());
    auto router = std::make_shared<DanteRxRouter>(std::move(*arena));
    known->insert_or_assign(std::string(name), router);
    return router;
}

void DanteRxRouter::mark_pending(std::size_t device) noexcept {
    // Set and cleared only by exchanges, never by a plain store. Every change of the flag is then a
    // read-modify-write, so the changes after this one form its release sequence, and the writer's
    // clearing exchange, which reads the latest change, synchronises with every thread that set the flag
    // before it: what they handed over (a queue's entries, stored release; the flags beside them,
    // relaxed) is visible to its look. A plain store would cut the sequence, leaving the writer
    // synchronised with that store's thread only, reading the others' queues as they were.
    (void)devices_[device].pending.exchange(true, std::memory_order_seq_cst);
}

void DanteRxRouter::hand_over(std::size_t device, Instant now) noexcept {
    auto& w = devices_[device];
    // Seq_cst here, on `writing` and in the letting go below: of a thread that hands over while another
    // writes and that writer letting go, at least one sees the other (the pending flag, or a free
    // device), so nothing handed over is left behind. A round again after letting go takes along what
    // others handed over while this thread wrote; they hand over a packet at a time, a packet period
    // apart, so a second round is rare and a third needs hand-overs racing each round's end.
    mark_pending(device);
    for (;;) {
        bool idle = false;
        if (!w.writing.compare_exchange_strong(idle, true, std::memory_order_seq_cst)) return;
        serve(device, now);
        w.writing.store(false, std::memory_order_seq_cst);
        if (!w.pending.load(std::memory_order_seq_cst)) return;
    }
}

void DanteRxRouter::serve(std::size_t device, Instant now) noexcept {
    auto& w = devices_[device];
    auto& d = w.queues;
    if (before_write_) before_write_(device);
    d.dropped_frames = 0;
    // Cleared before looking: whatever is handed over after it sets it again for the next round, and
    // what came before is seen below (see `mark_pending`).
    (void)w.pending.exchange(false, std::memory_order_seq_cst);
    bool sides_changed = false, deactivated = false;
    std::size_t follow = 0;
    for (std::size_t s = 0; s < 2; ++s) {
        auto& in = w.sides[s];
        auto& q = s == 0 ? d.left : d.right;
        deactivated |= take_controls(in, q);
        // Acquire: pairs with the publish's release, so its time, backlog and samples are seen. A plain
        // load first: the exchange is a locked instruction, and most rounds find one side quiet.
        const bool published = in.published.load(std::memory_order_relaxed) &&
                               in.published.exchange(false, std::memory_order_acquire);
        deactivated |= take_samples(in, q, d);
        if (published && in.published_generation.load(std::memory_order_relaxed) == q.generation) {
            q.active = true;
            q.last_sample_time = instant_of(in.published_at_ns.load(std::memory_order_relaxed));
            follow = std::max(follow, in.frames_to_follow.load(std::memory_order_relaxed));
            sides_changed = true;
        }
    }
    if (deactivated && !d.left.active && !d.right.active) d.primed = false;
    d.interleave_len = 0;
    if (sides_changed || deactivated) pair_fresh_sides(d, now);
    if (d.dropped_frames > 0) count_lost(device, d.dropped_frames);
    const bool from_routes = d.interleave_len >= 2;
    for (auto& block : w.blocks) {
        if (block.frames.empty()) continue;
        follow = std::max(follow, block.frames_to_follow.load(std::memory_order_relaxed));
        const std::span<float> room(d.interleave.data() + d.interleave_len,
                                    d.interleave.size() - d.interleave_len);
        d.interleave_len += 2 * block.frames.take(room);
        // What did not fit goes in the next round, as if handed over just now.
        if (!block.frames.empty()) mark_pending(device);
    }
    if (d.interleave_len < 2 || !w.ring) return;
    push_to_ring(d, *w.ring, follow);
    if (from_routes) d.primed = true;
}

// The routing thread never writes a ring: preempted while writing, at its ordinary priority, it would
// hold every route of the device behind it. It records the change; the next real-time hand-over applies
// it, and a writer busy now takes it in another round.
void DanteRxRouter::activate(std::uint16_t channel, Instant now) noexcept {
    const auto side = side_of(channel);
    if (!side) return;
    devices_[side->device].sides[side->index].activated_at_ns.store(ns_of(now), std::memory_order_relaxed);
    mark_pending(side->device);
}

void DanteRxRouter::deactivate(std::uint16_t channel) noexcept {
    const auto side = side_of(channel);
    if (!side) return;
    auto& in = devices_[side->device].sides[side->index];
    in.activated_at_ns.store(no_time, std::memory_order_relaxed);
    // Release: the writer that sees the new count sees the cleared activation with it.
    in.generation.fetch_add(1, std::memory_order_release);
    mark_pending(side->device);
}

void DanteRxRouter::publish(std::uint16_t channel, std::uint64_t position, std::span<const float> samples,
                            std::size_t frames, std::size_t stride, Instant now,
                            std::size_t frames_to_follow) noexcept {
    const auto side = side_of(channel);
    if (!side) return;
    stride = std::max<std::size_t>(stride, 1);
    std::size_t count = std::min(samples.size() / stride, frames);
    // More than a queue holds at once: only the newest can stay, as pushing them one by one would leave.
    const std::size_t skipped = count > channel_queue_entries ? count - channel_queue_entries : 0;
    count -= skipped;
    auto& in = devices_[side->device].sides[side->index];
    // Relaxed: a deactivation that happens before this publish (its route started after it) is seen
    // anyway; one racing with it may tag these samples either way.
    const auto generation = in.generation.load(std::memory_order_relaxed);
    const auto newest = samples.subspan(skipped * stride);
    const std::size_t lost = skipped + in.samples.push(position + skipped, newest, count, stride, generation);
    if (lost > 0) count_lost(side->device, lost);
    in.published_at_ns.store(ns_of(now), std::memory_order_relaxed);
    in.frames_to_follow.store(frames_to_follow, std::memory_order_relaxed);
    in.published_generation.store(generation, std::memory_order_relaxed);
    // Release: the three stores above are seen by the writer that sees this flag.
    in.published.store(true, std::memory_order_release);
    hand_over(side->device, now);
}

// Real-time, from any thread: the ring's overrun count is an atomic, so a producer adds what it could not
// hand over without being the device's writer.
void DanteRxRouter::count_lost(std::size_t device, std::size_t frames) noexcept {
    if (auto& ring = devices_[device].ring) count_overrun(*ring, frames);
}

// Without writing: the ring's counters are atomics, and a writer preempted while it wrote would hold up
// every reader of them.
std::optional<RingDiagnostics> DanteRxRouter::input_diagnostics(std::uint32_t device) const noexcept {
    if (device >= router_devices || !devices_[device].ring) return std::nullopt;
    return devices_[device].ring->view().input_diagnostics();
}

std::expected<std::size_t, bemlo_lib::io::Error> DanteRxRouter::claim_block_writer(std::uint32_t device) {
    using bemlo_lib::io::Error;
    using bemlo_lib::io::ErrorKind;
    if (device >= router_devices || !devices_[device].ring)
        return std::unexpected(Error::make(
            ErrorKind::invalid_input, fmt::format("driver device {} is not in the shared memory", device)));
    for (std::size_t k = 0; k < block_writers_per_device; ++k) {
        bool free = false;
        // Acq_rel: a writer released by another thread is handed to this one whole.
        if (devices_[device].blocks[k].claimed.compare_exchange_strong(free, true, std::memory_order_acq_rel))
            return k;
    }
    return std::unexpected(Error::make(
        ErrorKind::already_exists,
        fmt::format("driver device {} already has {} writers", device, block_writers_per_device)));
}

void DanteRxRouter::release_block_writer(std::uint32_t device, std::size_t writer) noexcept {
    devices_[device].blocks[writer].claimed.store(false, std::memory_order_release);
}

void DanteRxRouter::publish_block(std::uint32_t device, std::size_t writer, std::span<const float> samples,
                                  std::size_t frames, std::size_t channels, std::size_t frames_to_follow,
                                  Instant now) noexcept {
    auto& block = devices_[device].blocks[writer];
    // Relaxed: the hand-over's exchange on the pending flag orders it before the writer's look.
    block.frames_to_follow.store(frames_to_follow, std::memory_order_relaxed);
    if (const std::size_t lost = block.frames.push(samples, frames, channels); lost > 0)
        count_lost(device, lost);
    hand_over(device, now);
}

}  // namespace bemlo_menubar::audio_transport
