#include "tx_flow_manager/sender.hpp"

#include "bemlo_lib/io.hpp"
#include "bemlo_lib/log.hpp"
#include "bemlo_lib/network.hpp"
#include "bemlo_lib/number.hpp"
#include "bemlo_lib/runtime.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

namespace bemlo_menubar::tx_flow_manager {

namespace {

namespace shm = bemlo_lib::audio::shm;
namespace dante = bemlo_lib::audio::dante;
namespace rt = bemlo_lib::realtime;
using bemlo_lib::number::frames_to_ns;
using bemlo_lib::ptp::PtpTime;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t keepalive_bytes = 64;
// The last stretch before a send time is spun, not slept: 5 us a packet is 0.16 of a core at 32 flows,
// where the 0.3 ms spin of a plain design would take about ten cores.
constexpr auto spin_margin = 5us;
// A packet leaves this long before its presentation time on the leader's clock.
constexpr auto send_lead = 1ms;
// While the ring is dry, how often to look for audio again (the ring has no wake-up of its own).
constexpr auto dry_poll = 1ms;
constexpr auto lock_poll = 10ms;

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = bemlo_lib::log::logger("bemlo_menubar::tx_flow_manager");
    return logger;
}

dante::DanteBitDepth depth_of(std::uint8_t bytes_per_sample) {
    switch (bytes_per_sample) {
        case 2:
            return dante::DanteBitDepth::b16;
        case 4:
            return dante::DanteBitDepth::b32;
        default:
            return dante::DanteBitDepth::b24;
    }
}

inline void spin_hint() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Binds the flow's socket on 0.0.0.0 with DSCP 46 (a refused type of service is only logged).
std::optional<bemlo_lib::io::Fd> open_socket(const SenderParams& params) {
    bemlo_lib::io::Fd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (!socket.valid() || ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
        !params.destination.address().is_v4()) {
        const int code = !socket.valid() || params.destination.address().is_v4() ? errno : EAFNOSUPPORT;
        log()->warn("TX flow sender could not bind UDP socket destination={} error={}",
                    bemlo_lib::network::endpoint_text(params.destination),
                    bemlo_lib::io::Error::from_errno(code).to_string());
        return std::nullopt;
    }
    namespace runtime = bemlo_lib::runtime;
    if (const auto dscp = runtime::set_dscp(socket.get(), runtime::dscp_expedited); !dscp)
        log()->warn("TX flow could not set Dante audio DSCP error={}", dscp.error().to_string());
    return socket;
}

sockaddr_in socket_address(const Endpoint& destination) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(destination.port());
    const auto bytes = destination.address().to_v4().to_bytes();
    std::memcpy(&address.sin_addr, bytes.data(), 4);
    return address;
}

const char* end_text(SenderEnd end) {
    switch (end) {
        case SenderEnd::stopped:
            return "stopped";
        case SenderEnd::keepalives_lost:
            return "keepalives lost";
        case SenderEnd::no_lock:
            return "no PTP lock";
        case SenderEnd::clock_lost:
            return "PTP time lost";
    }
    return "unknown";
}

void run_sender_thread(std::stop_token stop, SenderParams params, std::shared_ptr<SenderCounters> counters,
                       std::optional<bemlo_lib::worker::StopWakeup> wakeup) {
    const auto expire = [&] { counters->expired.store(true, std::memory_order_release); };
    const auto destination = bemlo_lib::network::endpoint_text(params.destination);
    auto socket = open_socket(params);
    if (!socket || !wakeup) return expire();
    auto arena = shm::ShmArena::open_or_create(params.arena.name, params.arena.layout);
    if (!arena) {
        log()->warn("TX flow sender could not open driver IPC destination={} error={}", destination,
                    arena.error().to_string());
        return expire();
    }
    if (!params.clock) {  // no follower can lock later: give up at once rather than after the wait
        log()->warn("no stable PTP leader heard; refusing to start an unclocked TX flow destination={}",
                    destination);
        return expire();
    }
    SocketSenderPort port(std::move(*socket), socket_address(params.destination), std::move(*wakeup));
    port.watch(stop);
    PtpPacingClock clock(std::move(params.clock));
    FlowSender sender(params, *arena, clock, port, *counters);
    log()->info(
        "TX flow sender thread started destination={} rx_flow={} local_channels={} devices=[{}] fpp={}",
        destination, params.rx_flow, slots_text(params.channels), fmt::join(sender.devices(), ", "),
        std::max<std::uint16_t>(params.fpp, 2));
    tighten_timer_slack();
    const auto end = sender.run();
    if (end == SenderEnd::no_lock)
        log()->warn("no stable PTP leader heard; refusing to start an unclocked TX flow destination={}",
                    destination);
    if (end == SenderEnd::keepalives_lost)
        log()->info("TX flow expired after receiver keepalives stopped destination={} timeout_ms={}",
                    destination, std::chrono::milliseconds(keepalive_timeout).count());
    log()->info(
        "TX flow sender thread stopped destination={} packets_sent={} silence_packets_sent={} reason={}",
        destination, counters->packets_sent.load(), counters->silence_packets_sent.load(), end_text(end));
}

}  // namespace

SocketSenderPort::SocketSenderPort(bemlo_lib::io::Fd socket, sockaddr_in destination,
                                   bemlo_lib::worker::StopWakeup wakeup)
    : socket_(std::move(socket)), destination_(destination), wakeup_(std::move(wakeup)) {}

void SocketSenderPort::watch(std::stop_token stop) {
    wakeup_.watch(std::move(stop));
}

Instant SocketSenderPort::now() noexcept {
    return Clock::now();
}

bool SocketSenderPort::wait_until(Instant deadline) noexcept {
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) return !stopped_;
        if (deadline - now <= spin_margin) {
            while (Clock::now() < deadline) spin_hint();
            return !stopped_;
        }
        const auto ready =
            bemlo_lib::worker::wait_readable(socket_.get(), wakeup_, deadline - now - spin_margin);
        if (ready && *ready == bemlo_lib::worker::Readiness::stopped) return !(stopped_ = true);
        // A keepalive arrived: read it now, or the socket stays readable and the wait turns into a spin.
        if (ready && *ready == bemlo_lib::worker::Readiness::readable) heard_ |= drain_keepalives();
    }
}

int SocketSenderPort::send(std::span<const std::uint8_t> packet) noexcept {
    const auto sent = ::sendto(socket_.get(), packet.data(), packet.size(), 0,
                               reinterpret_cast<const sockaddr*>(&destination_), sizeof destination_);
    return sent < 0 ? errno : 0;
}

bool SocketSenderPort::take_keepalives() noexcept {
    const bool heard = heard_ || drain_keepalives();
    heard_ = false;
    return heard;
}

// Any datagram from the flow's destination host is a keepalive; others are read and ignored, so a third
// party cannot keep a stream aimed elsewhere alive.
bool SocketSenderPort::drain_keepalives() noexcept {
    std::array<std::uint8_t, keepalive_bytes> buffer{};
    bool heard = false;
    for (;;) {
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        const auto got = ::recvfrom(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr*>(&from), &from_length);
        if (got < 0) return heard;
        heard |= from.sin_family == AF_INET && from.sin_addr.s_addr == destination_.sin_addr.s_addr;
    }
}

bool PtpPacingClock::locked() const noexcept {
    return clock_ && clock_->snapshot().state == bemlo_lib::ptp::PtpLockState::locked;
}

std::optional<PtpTime> PtpPacingClock::now() const noexcept {
    return clock_ ? clock_->now() : std::nullopt;
}

std::optional<Instant> PtpPacingClock::to_local(PtpTime leader) const noexcept {
    return clock_ ? clock_->to_local(leader) : std::nullopt;
}

FlowSender::FlowSender(const SenderParams& params, const shm::ShmArena& arena, PacingClock& clock,
                       SenderPort& port, SenderCounters& counters)
    : sample_rate_(std::max<std::uint32_t>(params.sample_rate, 1)),
      fpp_(std::max<std::uint16_t>(params.fpp, 2)),
      channels_(static_cast<std::uint16_t>(std::max<std::size_t>(params.channels.size(), 1))),
      phase_slot_(params.phase_slot),
      clock_(clock),
      port_(port),
      counters_(counters) {
    std::set<std::uint32_t> indexes;
    for (const auto& slot : params.channels)
        if (slot) indexes.insert(*slot / 2u);
    for (const auto index : indexes) {
        DeviceReader reader;
        reader.index = index;
        if (auto view = arena.device(index))
            reader.view = *view, reader.cursor = view->hal_output_write_count();
        devices_.push_back(std::move(reader));
    }
    for (const auto& slot : params.channels) {
        if (!slot) {
            routes_.emplace_back();
            continue;
        }
        const auto at = std::ranges::find(devices_, std::uint32_t{*slot / 2u}, &DeviceReader::index);
        routes_.push_back(
            SlotRoute{static_cast<std::size_t>(at - devices_.begin()), std::size_t{*slot % 2u}});
    }
    interleaved_.assign(std::size_t{channels_} * ring_read_frames, 0.0f);
    silence_.assign(std::size_t{channels_} * fpp_, 0.0f);
    packet_.reserve(std::size_t{channels_} * fpp_ * params.bytes_per_sample + dante::header_bytes);
    packetizer_ = dante::DantePacketizer{.frame_counter = 0,
                                         .sample_rate = sample_rate_,
                                         .channels = channels_,
                                         .bit_depth = depth_of(params.bytes_per_sample)};
}

std::vector<std::uint32_t> FlowSender::devices() const {
    std::vector<std::uint32_t> indexes;
    for (const auto& d : devices_) indexes.push_back(d.index);
    return indexes;
}

SenderEnd FlowSender::run() {
    const auto end = [&] {
        if (const auto failed = wait_for_lock()) return *failed;
        if (!restart_position()) return SenderEnd::clock_lost;
        realtime_.emplace(rt::RealtimeThread::promote("bemlo-dante-tx", frames_to_ns(fpp_, sample_rate_)));
        return stream();
    }();
    if (end != SenderEnd::stopped) counters_.expired.store(true, std::memory_order_release);
    if (realtime_) realtime_->end_cycle();
    return end;
}

// None once the clock is locked; otherwise why the sender ends (stopped, or 3 s without lock).
std::optional<SenderEnd> FlowSender::wait_for_lock() {
    const auto deadline = port_.now() + lock_wait;
    for (;;) {
        if (clock_.locked()) return std::nullopt;
        const auto now = port_.now();
        if (now >= deadline) return SenderEnd::no_lock;
        if (!port_.wait_until(std::min(deadline, now + lock_poll))) return SenderEnd::stopped;
    }
}

// The next packet starts 1 ms after the leader's now (moved onto this flow's phase of the packet grid).
bool FlowSender::restart_position() {
    const auto now = clock_.now();
    if (!now) return false;
    packetizer_.frame_counter = spread_start(
        start_frame_counter(PtpTime::from_ns(now->to_ns() + 1'000'000), sample_rate_), fpp_, phase_slot_);
    return true;
}

SenderEnd FlowSender::stream() {
    last_keepalive_ = port_.now();
    for (;;) {
        const auto now = port_.now();
        if (port_.take_keepalives()) last_keepalive_ = now;
        if (now - last_keepalive_ >= keepalive_timeout) return SenderEnd::keepalives_lost;
        const std::size_t frames = read_rings();
        const auto step = frames > 0 ? send_audio(frames) : idle();
        if (step == Step::stopped) return SenderEnd::stopped;
        if (step == Step::clock_lost) return SenderEnd::clock_lost;
    }
}

// Real-time: the frames of the primary device, and as many of the others' as there are. Nothing
// while a cushion is building up.
std::size_t FlowSender::read_rings() noexcept {
    if (devices_.empty() || !devices_.front().view) return 0;
    const auto& first = devices_.front();
    const std::uint64_t queued = first.view->hal_output_write_count() - first.cursor;
    // Audio queued this long trails the flow for good (the flow only ever sends at the leader's pace):
    // after the leader's time moved back, say. A ring this close to full overruns at the next late
    // cycle, and at every one after it, a click each time; one jump now instead.
    const std::uint64_t ring = first.view->layout().ring_frames;
    bool skip = ring > 2 * ring_read_frames + ring_cushion_frames && queued > ring - 2 * ring_read_frames;
    if (cushioning_) {
        if (queued < ring_cushion_frames) return 0;
        cushioning_ = false;
        // The driver, held up by its host, delivers the cycles it owes at once, after silence already
        // went out in their place: that audio would trail the flow for good. (At the start nothing
        // went out in place of audio: what was written after the cursor was set is sent, as far as the
        // ring holds it.)
        skip |= std::exchange(ran_dry_, false);
    }
    if (skip) skip_to_cushion();
    std::size_t primary = 0;
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        auto& d = devices_[i];
        d.frames = 0;
        const std::size_t want = i == 0 ? ring_read_frames : primary;
        if (!d.view || want == 0) continue;
        const auto [frames, cursor] = d.view->read_hal_output_since_into(d.cursor, want, d.buffer);
        d.frames = frames;
        d.cursor = cursor;
        if (i == 0) primary = frames;
    }
    return primary;
}

// Real-time: moves every device's cursor past all but the newest cushion of its audio.
void FlowSender::skip_to_cushion() noexcept {
    for (auto& d : devices_) {
        if (!d.view) continue;
        const std::uint64_t written = d.view->hal_output_write_count();
        if (written > ring_cushion_frames) d.cursor = std::max(d.cursor, written - ring_cushion_frames);
    }
}

// Real-time: interleaves the frames read into the flow's slots and sends them, each packet paced.
FlowSender::Step FlowSender::send_audio(std::size_t frames) noexcept {
    for (std::size_t i = 0; i < frames; ++i) {
        for (std::size_t c = 0; c < channels_; ++c) {
            float sample = 0.0f;
            if (c < routes_.size() && routes_[c]) {
                const auto& d = devices_[routes_[c]->device];
                if (d.frames > i) sample = d.buffer[2 * i + routes_[c]->channel];
            }
            interleaved_[i * channels_ + c] = sample;
        }
    }
    for (std::size_t offset = 0; offset < frames; offset += fpp_) {
        const std::size_t count = std::min<std::size_t>(fpp_, frames - offset);
        const auto step = send_paced(std::span(interleaved_).subspan(offset * channels_, count * channels_),
                                     count, counters_.packets_sent);
        if (step != Step::go_on) return step;
    }
    return Step::go_on;
}

// Real-time: the ring has nothing to read. While a cushion builds up the stream goes on with silence
// at its own pace; once streaming, the next packet may wait two driver cycles past its send time for
// audio before silence takes its place.
FlowSender::Step FlowSender::idle() noexcept {
    const auto due = send_time();
    if (!due) return Step::clock_lost;
    const auto now = port_.now();
    const auto grace =
        cushioning_ ? Instant::duration::zero() : frames_to_ns(dry_grace_frames, sample_rate_);
    if (now < *due + grace)
        return port_.wait_until(std::min(*due + grace, now + dry_poll)) ? Step::go_on : Step::stopped;
    if (!cushioning_) {
        counters_.dropouts.fetch_add(1, std::memory_order_relaxed);
        ran_dry_ = true;
    }
    cushioning_ = true;  // the ring ran dry: queue a cushion again before audio resumes
    return send_paced(silence_, fpp_, counters_.silence_packets_sent);
}

// Real-time: the local instant the next packet is to leave, 1 ms before its presentation time. A leader
// that stepped (the next packet absurdly far ahead or behind) restarts the frame position first.
std::optional<Instant> FlowSender::send_time() noexcept {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto leader_ns =
            static_cast<unsigned __int128>(packetizer_.frame_counter) * 1'000'000'000u / sample_rate_;
        const auto local = clock_.to_local(PtpTime::from_ns(leader_ns));
        if (!local) return std::nullopt;
        const auto now = port_.now();
        if (*local - send_lead <= now + max_pacing_lead && *local >= now - max_pacing_lag)
            return *local - send_lead;
        counters_.leader_steps.fetch_add(1, std::memory_order_relaxed);
        if (!restart_position()) return std::nullopt;
    }
    return std::nullopt;
}

// Real-time: waits for the packet's send time (late packets go at once), then builds and sends it.
FlowSender::Step FlowSender::send_paced(std::span<const float> samples, std::size_t frames,
                                        std::atomic<std::uint64_t>& sent) noexcept {
    const auto due = send_time();
    if (!due) return Step::clock_lost;
    while (port_.now() < *due)
        if (!port_.wait_until(*due)) return Step::stopped;
    if (port_.now() >
        *due + send_lead) {  // after its presentation time: the receiver may have played past it
        counters_.late_packets.fetch_add(1, std::memory_order_relaxed);
        rt::DEADLINE_MISSES.fetch_add(1, std::memory_order_relaxed);
    }
    if (realtime_) realtime_->begin_cycle();
    packetizer_.build_packet_into(samples, frames, packet_);
    const int error = port_.send(packet_);
    if (realtime_) realtime_->end_cycle();
    if (error != 0) {
        counters_.send_failures.fetch_add(1, std::memory_order_relaxed);
        counters_.last_send_error.store(error, std::memory_order_relaxed);
    } else {
        sent.fetch_add(1, std::memory_order_relaxed);
    }
    return Step::go_on;
}

bemlo_lib::worker::Worker spawn_tx_flow_sender(SenderParams params,
                                               std::shared_ptr<SenderCounters> counters) {
    // Made here so that a process out of descriptors expires the flow instead of losing the wake-up.
    auto wakeup = bemlo_lib::worker::StopWakeup::create();
    std::optional<bemlo_lib::worker::StopWakeup> wake;
    if (wakeup) wake.emplace(std::move(*wakeup));
    auto worker = bemlo_lib::worker::Worker::start(
        [params = std::move(params), counters, wake = std::move(wake)](std::stop_token stop) mutable {
            run_sender_thread(std::move(stop), std::move(params), std::move(counters), std::move(wake));
        });
    if (!worker) {
        counters->expired.store(true, std::memory_order_release);
        return {};
    }
    return std::move(*worker);
}

std::string slots_text(const ChannelSlots& slots) {
    std::vector<std::string> parts;
    for (const auto& slot : slots) parts.push_back(slot ? std::to_string(*slot) : "None");
    return fmt::format("[{}]", fmt::join(parts, ", "));
}

void tighten_timer_slack() noexcept {
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
}

std::uint64_t start_frame_counter(PtpTime start, std::uint32_t sample_rate) noexcept {
    const auto whole = static_cast<unsigned __int128>(start.seconds) * sample_rate;
    const auto part = std::uint64_t{start.nanoseconds} * sample_rate / 1'000'000'000u;
    const auto sum = whole + part;
    return sum > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(sum);
}

std::uint64_t spread_start(std::uint64_t frame, std::uint16_t fpp, std::uint8_t phase_slot) noexcept {
    constexpr std::uint64_t phases = 32;
    if (fpp == 0) return frame;
    const std::uint64_t phase = std::uint64_t{phase_slot % phases} * fpp / phases;
    const std::uint64_t ahead = (phase + fpp - frame % fpp) % fpp;
    return frame > UINT64_MAX - ahead ? frame : frame + ahead;
}

}  // namespace bemlo_menubar::tx_flow_manager
