/*
 * Answers flows-control datagrams that ask this device to start, stop or change an outgoing audio
 * flow, and runs one sender thread for each flow it accepts. handle_packet checks the header and
 * dispatches by opcode. The request, stop and update handlers validate first, then change the flow
 * table under its lock; that table is keyed by handle and indexed by destination. A live flow is
 * always changed in the same order: stop_sender, change the fields, start_sender, then
 * write_tx_flow to mirror it into the shared device state. Each sender reads the driver's
 * shared-memory rings, interleaves the routed channels and sends UDP packets timed to PTP time. It
 * talks back only through the flow's `stop` and `expired` atomics, and expired flows are reaped on
 * the next request. run_flows_control is the coroutine that feeds the control socket into
 * handle_packet.
 */
#include "tx_flow_manager.hpp"

#include "bemlo_lib/audio/dante.hpp"
#include "bemlo_lib/device/flows_control.hpp"
#include "bemlo_lib/io.hpp"
#include "bemlo_lib/log.hpp"
#include "bemlo_lib/realtime.hpp"
#include "bemlo_lib/wire.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <fcntl.h>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <set>

namespace bemlo_menubar::tx_flow_manager {

namespace {

namespace wire = bemlo_lib::wire;

namespace shm = bemlo_lib::audio::shm;
namespace dante = bemlo_lib::audio::dante;
namespace fc = bemlo_lib::device::flows_control;
namespace rt = bemlo_lib::realtime;
using bemlo_lib::ptp::Instant;
using bemlo_lib::ptp::PtpClock;
using bemlo_lib::ptp::PtpLockState;
using bemlo_lib::ptp::PtpTime;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Feeds the two check bytes that flow_handle_for_slot derives from a slot number.
constexpr std::uint16_t handle_check_multiplier = 0x9E37;  // odd, so distinct slots give distinct checks
// Most frames taken from the primary device in one round; sizes each reader's stereo buffer and
// `interleaved_`.
constexpr std::size_t ring_read_frames = 512;
// The driver writes its mix a whole IO cycle (512 frames at most) at a time while packets leave every
// period. Audio starts leaving only once this much is queued, so one late cycle never makes the sender
// run dry mid-stream and stand silence in for audio that is on its way.
constexpr std::size_t ring_cushion_frames = 512;
// Receive buffer for keepalives; recvfrom cuts longer datagrams short, and only their sender
// address is looked at.
constexpr std::size_t keepalive_bytes = 64;
// The last stretch before a send time is spun, not slept: 5 us a packet is 0.16 of a core at 32 flows,
// where the 0.3 ms spin of a plain design would take about ten cores.
constexpr auto spin_margin = 5us;

// What a request decides about a flow besides its handle, requester and destination.
template <class Flow>
void take_request(Flow& flow, const fc::RequestFlow& request, std::uint16_t fpp, std::uint8_t bytes_per_sample) {
    // Only the fields change here. A running sender keeps the copy it was started with, so a live
    // flow must be stopped before this call and started again after it.
    flow.receiver = request.receiver;
    flow.rx_flow = request.rx_flow;
    flow.channels = request.channels;
    flow.fpp = fpp;
    flow.bytes_per_sample = bytes_per_sample;
}

// Made once on first use, under C++'s thread-safe static initialisation, and shared by the manager
// and every sender thread.
std::shared_ptr<spdlog::logger> log() {
    static const auto logger = bemlo_lib::log::logger("bemlo_menubar::tx_flow_manager");
    return logger;
}

std::string to_text(const Endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// Slots {0, none, 3} print as "[0, None, 3]".
std::string slots_text(const ChannelSlots& slots) {
    std::vector<std::string> parts;
    for (const auto& slot : slots) parts.push_back(slot ? std::to_string(*slot) : "None");
    return fmt::format("[{}]", fmt::join(parts, ", "));
}

// The body is empty for status-only replies; successful requests pass the flow handle as the body.
std::vector<std::uint8_t> reply(std::uint16_t transaction, std::uint16_t opcode, std::uint16_t status,
                                std::span<const std::uint8_t> body = {}) {
    return fc::flow_control_response(transaction, opcode, status, body);
}

// At least one channel is counted, as Sender::channels() does, so an empty slot list still costs
// one sample per frame. For example, 8 slots × 32 fpp × 3 bytes is 768 payload bytes, plus the
// header.
bool fits_one_datagram(std::size_t slots, std::uint16_t fpp, std::uint8_t bytes_per_sample) {
    const std::size_t channels = std::max<std::size_t>(slots, 1);
    return channels * fpp * bytes_per_sample + dante::header_bytes <= max_datagram_bytes;
}

// Empty slots always pass, and so does an empty list; with tx_channels 8, slot 7 passes and slot 8
// fails.
bool channel_in_range(const ChannelSlots& slots, std::uint16_t tx_channels) {
    return std::ranges::all_of(slots, [&](const auto& slot) { return !slot || *slot < tx_channels; });
}

// request_flow only passes 2, 3 or 4 (16, 24 or 32 bits divided by 8); any other value falls
// through to 24-bit.
dante::DanteBitDepth depth_of(std::uint8_t bytes_per_sample) {
    switch (bytes_per_sample) {
    case 2: return dante::DanteBitDepth::b16;
    case 4: return dante::DanteBitDepth::b32;
    default: return dante::DanteBitDepth::b24;
    }
}

// --- pacing -----------------------------------------------------------------------------------------

inline void spin_hint() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    // On other architectures no hint is emitted and the wait loop spins bare.
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Sleeps to an absolute instant, so the time spent computing before the call does not add up.
void sleep_until(Instant deadline) noexcept {
    // The absolute time goes to CLOCK_MONOTONIC, the clock steady_clock reads on Linux, so an
    // Instant's count converts straight into a timespec.
    const auto since_epoch =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch());
    // A deadline at or before the clock's epoch has already passed.
    if (since_epoch.count() <= 0) return;
    timespec ts{};
    // 12'345'678'901 ns splits into tv_sec 12 and tv_nsec 345'678'901.
    ts.tv_sec = static_cast<time_t>(since_epoch.count() / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(since_epoch.count() % 1'000'000'000);
    // clock_nanosleep returns the error instead of setting errno. Retrying with the same absolute
    // time resumes an interrupted sleep without drift. Any other error ends the sleep early, and
    // wait_until's spin covers the rest.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// --- the sender thread ------------------------------------------------------------------------------

struct DeviceReader {
    // Device number in the arena: flow slot k reads device k/2, channel k%2.
    std::uint32_t index = 0;
    std::optional<shm::ShmDevice> view;  // none: beyond the arena, reads nothing
    // Write count reached so far. It starts at the device's current count, so audio written before
    // the flow began is never sent.
    std::uint64_t cursor = 0;
    // One stereo pair per frame, interleaved: frame i channel c sits at 2*i + c.
    std::vector<float> buffer = std::vector<float>(2 * ring_read_frames);
    std::size_t frames = 0;  // read in this round
};

// Where one flow channel's samples come from: which reader in `devices_`, and which of its two
// channels.
struct SlotRoute {
    std::size_t device = 0;  // index into the flow's devices
    std::size_t channel = 0;
};

// Runs one flow on its own thread and owns its socket, readers and packetizer. It hears from the
// manager only through `s_.stop` and answers only through `s_.expired`. Setup happens in run:
// socket, arena, channel routing, PTP lock and start frame, in that order. stream then repeats
// until a stop, an expiry or silent receivers.
class Sender {
public:
    explicit Sender(SenderParams params) : s_(std::move(params)) {}

    void run() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const bemlo_lib::io::Fd socket(fd);  // closed on every way out
        // A socket that could not be made (fd below zero) also fails here; every setup failure
        // marks the flow expired so reap_expired_flows removes it.
        if (!open_socket(fd)) return expire();
        auto arena = shm::ShmArena::open_or_create(s_.arena.name, s_.arena.layout);
        // Without the arena nothing can be read, so the flow is given up.
        if (!arena) {
            log()->warn("TX flow sender could not open driver IPC destination={} error={}",
                        to_text(s_.destination), arena.error().to_string());
            return expire();
        }
        // Done before the log line so devices_text lists the readers.
        route_channels(*arena);
        log()->info(
            "TX flow sender thread started destination={} rx_flow={} local_channels={} devices={} fpp={}",
            to_text(s_.destination), s_.rx_flow, slots_text(s_.channels), devices_text(), fpp());
        // wait_for_lock marks the flow expired itself when that is due, and a stop ends the thread
        // without expiring.
        if (!wait_for_lock()) return;
        const auto start = s_.clock->now();
        if (!start) return expire();
        // The first packet is placed 1 ms (1'000'000 ns) past the clock's present time and moved
        // onto this flow's phase. At 48 kHz, PTP 10 s becomes 10.001 s, which is 480'048 frames.
        // With fpp 32 and phase 0, spread_start adds 16, giving 480'064.
        packetizer_ = dante::DantePacketizer{
            .frame_counter =
                spread_start(start_frame_counter(PtpTime::from_ns(start->to_ns() + 1'000'000), rate()), fpp(),
                             s_.phase_slot),
            .sample_rate = rate(),
            .channels = channels(),
            .bit_depth = depth_of(s_.bytes_per_sample)};
        // The timer slack is per thread, so this only tightens the sleeps of this sender.
        tighten_timer_slack();
        // The returned object brackets each send in send_paced through begin_cycle and end_cycle.
        auto realtime = rt::RealtimeThread::promote("bemlo-dante-tx", period());
        // Returns on stop, on expiry, or when receiver keepalives stop.
        stream(fd, realtime);
        log()->info("TX flow sender thread stopped destination={} packets_sent={} silence_packets_sent={}",
                    to_text(s_.destination), packets_sent_, silence_packets_sent_);
    }

private:
    // At least 1, so period() and the frame arithmetic never divide by zero.
    std::uint32_t rate() const { return std::max<std::uint32_t>(s_.sample_rate, 1); }
    // The same floor of 2 that request_flow applies to fpp.
    std::uint16_t fpp() const { return std::max<std::uint16_t>(s_.fpp, 2); }
    // At least 1, matching fits_one_datagram; a flow with no slots still sends one silent channel.
    std::uint16_t channels() const {
        return static_cast<std::uint16_t>(std::max<std::size_t>(s_.channels.size(), 1));
    }
    // fpp 32 at 48'000 Hz gives 32'000'000'000 / 48'000 = 666'666 ns.
    std::chrono::nanoseconds period() const {
        return std::chrono::nanoseconds(std::uint64_t{fpp()} * 1'000'000'000ULL / rate());
    }
    // The release store pairs with the acquire loads in reap_expired_flows and send_audio.
    void expire() { s_.expired->store(true, std::memory_order_release); }
    bool stopping() const { return s_.stop->load(std::memory_order_acquire); }

    // The zeroed address binds to any local address and port 0, which the system replaces with a
    // free port. The socket is AF_INET, so an IPv6 destination fails here.
    bool open_socket(int fd) {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
            !s_.destination.address().is_v4()) {
            // When bind failed for an IPv4 destination, the bind errno is reported. Any non-IPv4
            // destination is reported as EAFNOSUPPORT, whatever bind did.
            const int code = fd < 0 || s_.destination.address().is_v4() ? errno : EAFNOSUPPORT;
            log()->warn("TX flow sender could not bind UDP socket destination={} error={}",
                        to_text(s_.destination), bemlo_lib::io::Error::from_errno(code).to_string());
            return false;
        }
        const int tos = 184;  // DSCP 46, expedited forwarding
        // A failed TOS mark is only logged; the audio then leaves unmarked.
        if (::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0)
            log()->warn("TX flow could not set Dante audio DSCP error={}",
                        bemlo_lib::io::Error::from_errno(errno).to_string());
        // Non-blocking, so poll_keepalives can drain recvfrom down to EAGAIN without stalling the
        // send loop. A full send buffer then shows up as a logged send failure, not a wait.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
            log()->warn("TX flow sender could not enable keepalive polling destination={} error={}",
                        to_text(s_.destination), bemlo_lib::io::Error::from_errno(errno).to_string());
            return false;
        }
        // Built once. poll_keepalives also compares incoming senders against this address.
        destination_.sin_family = AF_INET;
        destination_.sin_port = htons(s_.destination.port());
        const auto bytes = s_.destination.address().to_v4().to_bytes();
        std::memcpy(&destination_.sin_addr, bytes.data(), 4);
        return true;
    }

    // The std::set sorts device numbers, so `devices_.front()` is the lowest one, which read_rings
    // treats as the primary. Slots {0, 1, 4, none} give devices {0, 2} and routes {(0,0), (0,1),
    // (1,0), none}.
    void route_channels(const shm::ShmArena& arena) {
        std::set<std::uint32_t> indexes;
        for (const auto& slot : s_.channels)
            if (slot) indexes.insert(*slot / 2);
        for (const auto index : indexes) {
            DeviceReader reader;
            reader.index = index;
            // A device the arena does not have keeps a reader with no view, so the channels routed
            // to it stay silent.
            if (auto view = arena.device(index)) {
                reader.view = *view;
                reader.cursor = view->hal_output_write_count();
            }
            devices_.push_back(std::move(reader));
        }
        for (const auto& slot : s_.channels) {
            if (!slot) {
                routes_.emplace_back();
                continue;
            }
            // This always finds a reader, because every numbered slot's device was added above.
            const auto at = std::ranges::find(devices_, std::uint32_t{*slot / 2u}, &DeviceReader::index);
            routes_.push_back(
                SlotRoute{static_cast<std::size_t>(at - devices_.begin()), std::size_t{*slot % 2u}});
        }
        // Sized once here so the streaming loop does not allocate: up to ring_read_frames
        // interleaved frames, and one packet of silence.
        interleaved_.assign(std::size_t{channels()} * ring_read_frames, 0.0f);
        silence_.assign(std::size_t{channels()} * fpp(), 0.0f);
        packet_.reserve(std::size_t{channels()} * fpp() * s_.bytes_per_sample + dante::header_bytes);
    }

    std::string devices_text() const {
        std::vector<std::uint32_t> indexes;
        for (const auto& d : devices_) indexes.push_back(d.index);
        return fmt::format("[{}]", fmt::join(indexes, ", "));
    }

    // True once the clock is locked; false when the thread should end (stopped, or expired here).
    bool wait_for_lock() {
        // lock_wait bounds the whole wait; the lock state is polled every 10 ms at most.
        const auto deadline = Clock::now() + lock_wait;
        while (!stopping()) {
            if (!s_.clock) break;  // no clock can lock later: give up at once
            if (s_.clock->snapshot().state == PtpLockState::locked) return true;
            const auto now = Clock::now();
            if (now >= deadline) break;
            // Sleeps the smaller of the time left and 10 ms, so a stop is seen within about 10 ms.
            std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, 10ms));
        }
        // A stop outranks a timeout: a flow stopped while waiting ends quietly, without being
        // marked expired.
        if (stopping()) return false;
        log()->warn("no stable PTP leader heard; refusing to start an unclocked TX flow destination={}",
                    to_text(s_.destination));
        expire();
        return false;
    }

    // Both clocks start now. A receiver gets a full keepalive_timeout to send its first keepalive,
    // and the first empty round sends silence at once.
    void stream(int fd, rt::RealtimeThread& realtime) {
        last_keepalive_ = Clock::now();
        silence_due_ = last_keepalive_;
        while (!stopping()) {
            const auto now = poll_keepalives(fd);
            if (now - last_keepalive_ >= keepalive_timeout) {
                expire();
                log()->info("TX flow expired after receiver keepalives stopped destination={} timeout_ms={}",
                            to_text(s_.destination), std::chrono::milliseconds(keepalive_timeout).count());
                return;
            }
            // Audio goes out when the primary device yielded frames; otherwise silence goes out on
            // its own schedule.
            const std::size_t frames = read_rings();
            const bool go_on =
                frames > 0 ? send_audio(fd, realtime, frames) : send_silence(fd, realtime, now);
            // False after a stop, an expiry, or a packet the clock could not place.
            if (!go_on) return;
        }
    }

    // Any datagram from the flow's destination host is a keepalive; others are read and ignored, so a
    // third party cannot keep a stream aimed elsewhere alive.
    Instant poll_keepalives(int fd) {
        std::array<std::uint8_t, keepalive_bytes> buffer{};
        for (;;) {
            sockaddr_in from{};
            socklen_t from_length = sizeof from;
            const auto got = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                        reinterpret_cast<sockaddr*>(&from), &from_length);
            // Any error ends this drain. EAGAIN is the normal end; EINTR simply waits for the next
            // round; other errors are logged every round they occur.
            if (got < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    log()->warn("TX flow keepalive receive failed destination={} error={}",
                                to_text(s_.destination), bemlo_lib::io::Error::from_errno(errno).to_string());
                break;
            }
            // Only the address is compared, not the port, so any socket on the destination host
            // counts.
            if (from.sin_family == AF_INET && from.sin_addr.s_addr == destination_.sin_addr.s_addr)
                last_keepalive_ = Clock::now();
        }
        // Fresh time taken after the drain, so the timeout check in stream sees the newest
        // keepalive against the present.
        return Clock::now();
    }

    // Real-time: the frames of the primary device, and as many of the others' as there are. Nothing
    // while a cushion is building up (at the start and after the ring ran dry).
    std::size_t read_rings() noexcept {
        // With the cursor at 10'000, a write count of 10'400 (400 unread) still returns nothing;
        // at 10'512 the cushion is complete and reading resumes.
        if (cushioning_) {
            const auto& primary = devices_.empty() ? nullptr : &devices_.front();
            // No primary reader, or a primary the arena lacks, keeps this at zero, so the flow
            // sends only silence.
            if (primary == nullptr || !primary->view) return 0;
            if (primary->view->hal_output_write_count() - primary->cursor < ring_cushion_frames) return 0;
            cushioning_ = false;
        }
        std::size_t primary = 0;
        for (std::size_t i = 0; i < devices_.size(); ++i) {
            auto& d = devices_[i];
            d.frames = 0;
            if (!d.view) continue;
            // Other devices read at most what the primary got, so every channel in a packet covers
            // the same frames. A device with fewer frames leaves its tail silent, because
            // send_audio checks `d.frames > i`.
            const std::size_t want = i == 0 ? ring_read_frames : primary;
            if (want == 0) continue;
            // Returns the frames copied into `d.buffer` and the cursor to resume from next round.
            const auto [frames, cursor] = d.view->read_hal_output_since_into(d.cursor, want, d.buffer);
            d.frames = frames;
            d.cursor = cursor;
            if (i == 0) primary = frames;
        }
        return devices_.empty() ? 0 : primary;
    }

    bool send_audio(int fd, rt::RealtimeThread& realtime, std::size_t frames) {
        // Resetting this means that once audio runs dry, the first silence packet is due at once.
        silence_due_ = Clock::now();
        const std::size_t ch = channels();
        // Frame-major interleave: with 3 channels, frame 2 channel 1 lands at index 2*3+1 = 7.
        // Unrouted channels and channels beyond `routes_` get 0.
        for (std::size_t i = 0; i < frames; ++i) {
            for (std::size_t c = 0; c < ch; ++c) {
                float sample = 0.0f;
                if (c < routes_.size() && routes_[c]) {
                    const auto& d = devices_[routes_[c]->device];
                    if (d.frames > i) sample = d.buffer[2 * i + routes_[c]->channel];
                }
                interleaved_[i * ch + c] = sample;
            }
        }
        // Cut into packets of fpp frames, with the last one possibly shorter: 512 frames at fpp 48
        // make ten packets of 48 and one of 32.
        for (std::size_t offset = 0; offset < frames; offset += fpp()) {
            const std::size_t count = std::min<std::size_t>(fpp(), frames - offset);
            if (!send_paced(fd, realtime, std::span(interleaved_).subspan(offset * ch, count * ch), count,
                            packets_sent_, "TX flow packet send failed"))
                return false;
        }
        // Checked once per batch, so a stop or expiry is seen after at most ring_read_frames
        // frames.
        return !s_.expired->load(std::memory_order_acquire) && !stopping();
    }

    bool send_silence(int fd, rt::RealtimeThread& realtime, Instant now) {
        // Sleeps at most 2 ms and returns, so the loop checks the rings and keepalives again
        // before the silence is due.
        if (now < silence_due_) {
            std::this_thread::sleep_for(std::min<Clock::duration>(silence_due_ - now, 2ms));
            return true;
        }
        if (!send_paced(fd, realtime, silence_, fpp(), silence_packets_sent_, "TX flow silence send failed"))
            return false;
        cushioning_ = true;  // the ring ran dry: queue a cushion again before audio resumes
        silence_due_ += period();
        // More than 64 periods behind (about 42.7 ms at 666'666 ns a period), the schedule
        // restarts one period from now instead of catching up in a burst.
        if (Clock::now() > silence_due_ + 64 * period()) silence_due_ = Clock::now() + period();
        return true;
    }

    // False when the clock has no time for the packet: the flow has expired.
    bool send_paced(int fd, rt::RealtimeThread& realtime, std::span<const float> samples, std::size_t frames,
                    std::uint64_t& sent, const char* failure) {
        // Blocks until the packet's time. It fails when there is no clock, or when the clock
        // cannot map the frame position to local time.
        if (!pace_packet(s_.clock, packetizer_.frame_counter, rate())) {
            expire();
            return false;
        }
        // Only building and sending are bracketed; the pacing wait lies outside the cycle.
        realtime.begin_cycle();
        packetizer_.build_packet_into(samples, frames, packet_);
        const auto result = ::sendto(fd, packet_.data(), packet_.size(), 0,
                                     reinterpret_cast<const sockaddr*>(&destination_), sizeof destination_);
        // errno is saved at once, before end_cycle and the logging can change it.
        const int code = errno;
        realtime.end_cycle();
        // A failed send is only logged and the flow goes on; `sent` counts successful sends only.
        if (result < 0)
            log()->warn("{} destination={} error={}", failure, to_text(s_.destination),
                        bemlo_lib::io::Error::from_errno(code).to_string());
        else
            ++sent;
        return true;
    }

    // A private copy; the `stop` and `expired` flags inside are shared with the manager's flow
    // entry.
    SenderParams s_;
    // Filled by open_socket; used by sendto and by the keepalive address match.
    sockaddr_in destination_{};
    std::vector<DeviceReader> devices_;
    std::vector<std::optional<SlotRoute>> routes_;
    std::vector<float> interleaved_;
    std::vector<float> silence_;
    std::vector<std::uint8_t> packet_;
    // Its frame_counter is the PTP frame position of the next packet; pace_packet waits on it.
    dante::DantePacketizer packetizer_;
    Instant last_keepalive_;
    // When the next silence packet may leave; it moves forward one period per silence packet.
    Instant silence_due_;
    // Starts set, so the first audio waits for a full cushion.
    bool cushioning_ = true;
    std::uint64_t packets_sent_ = 0;
    std::uint64_t silence_packets_sent_ = 0;
};

}  // namespace

// Bytes 0–2 are zero and byte 3 is the slot; the last two bytes are the check, with bit 0 forced
// on so it is never zero. Slot 0 gives check 0x0001; slot 1 gives 0x9E37. Byte 3 is what
// request_flow tests for a taken slot, and what start_sender passes as phase_slot.
FlowHandle flow_handle_for_slot(std::uint8_t slot) noexcept {
    const auto check = static_cast<std::uint16_t>((slot * handle_check_multiplier) & 0xFFFF) | 1u;
    return {0, 0, 0, slot, static_cast<std::uint8_t>(check >> 8), static_cast<std::uint8_t>(check & 0xFF)};
}

std::string handle_text(const FlowHandle& handle) {
    return bemlo_lib::log::hex_dump(handle.data(), handle.size());
}

// The thread owns its Sender, which is built, run and destroyed inside it.
std::thread spawn_tx_flow_sender(SenderParams params) {
    return std::thread([params = std::move(params)]() mutable { Sender(std::move(params)).run(); });
}

// The frame's leader time is frame × 1e9 / rate in 128 bits, so large frame counts cannot
// overflow. Frame 480'064 at 48 kHz gives 10'001'333'333 ns. That time is mapped to local time and
// the send is aimed 1 ms before it.
bool pace_packet(const std::optional<PtpClock>& clock, std::uint64_t frame_position,
                 std::uint32_t sample_rate) noexcept {
    if (!clock) return false;
    const auto leader_ns = static_cast<unsigned __int128>(frame_position) * 1'000'000'000u /
                           std::max<std::uint32_t>(sample_rate, 1);
    const auto local = clock->to_local(PtpTime::from_ns(leader_ns));
    if (!local) return false;
    // The 1 ms lead is skipped when subtracting it would pass below the smallest representable
    // Instant.
    const bool representable = local->time_since_epoch() >= Instant::duration::min() + 1ms;
    const Instant target = representable ? *local - 1ms : *local;
    // A packet already more than 100 us past its target still goes out, but the miss is counted.
    if (Clock::now() > target + 100us) rt::DEADLINE_MISSES.fetch_add(1, std::memory_order_relaxed);
    wait_until(target);
    return true;
}

// A target 300 us away sleeps until 5 us before it and spins the last 5 us; a target already
// passed returns at once.
void wait_until(Instant target) noexcept {
    const auto now = Clock::now();
    if (now >= target) return;
    if (target - now > spin_margin) sleep_until(target - spin_margin);
    while (Clock::now() < target) spin_hint();
}

// A 1 ns slack lets the calling thread's sleeps end close to their deadline.
void tighten_timer_slack() noexcept { (void)prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0); }

// Whole seconds × rate are computed in 128 bits, plus the rate's share of the nanoseconds. 10 s
// and 1'000'000 ns at 48'000 Hz give 480'000 + 48 = 480'048. Results past UINT64_MAX saturate.
std::uint64_t start_frame_counter(PtpTime start, std::uint32_t sample_rate) noexcept {
    const auto whole = static_cast<unsigned __int128>(start.seconds) * sample_rate;
    const auto part = std::uint64_t{start.nanoseconds} * sample_rate / 1'000'000'000u;
    const auto sum = whole + part;
    return sum > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(sum);
}

// Rounds up to the next frame whose offset within a packet equals this slot's phase, spreading
// flows across a packet period. Phase 0 and fpp 32: 480'048 % 32 = 16, so 16 frames are added,
// giving 480'064. If adding would overflow, the frame is returned unchanged.
std::uint64_t spread_start(std::uint64_t frame, std::uint16_t fpp, std::uint8_t phase_slot) noexcept {
    if (fpp == 0) return frame;
    const std::uint64_t phase = std::uint64_t{phase_slot % max_flows} * fpp / max_flows;
    const std::uint64_t ahead = (phase + fpp - frame % fpp) % fpp;
    return frame > UINT64_MAX - ahead ? frame : frame + ahead;
}

// --- the manager ------------------------------------------------------------------------------------

std::shared_ptr<TxFlowManager> TxFlowManager::create(std::uint32_t sample_rate, std::uint16_t tx_channels,
                                                     bemlo_lib::device::state::DeviceState state,
                                                     asio::ip::address_v4 interface) {
    // Without a clock the manager still accepts requests. Each sender then finds no clock in
    // wait_for_lock and expires at once.
    auto clock = PtpClock::start(interface.to_bytes());
    std::optional<PtpClock> kept;
    if (clock)
        kept = std::move(*clock);
    else
        log()->warn("PTP follower failed to start; TX flows will remain stopped error={}",
                    clock.error().to_string());
    return std::make_shared<TxFlowManager>(sample_rate, tx_channels, std::move(state), std::move(kept));
}

TxFlowManager::TxFlowManager(std::uint32_t sample_rate, std::uint16_t tx_channels,
                             bemlo_lib::device::state::DeviceState state, std::optional<PtpClock> clock,
                             ArenaSource arena)
    : state_(std::move(state)),
      clock_(std::move(clock)),
      sample_rate_(sample_rate),
      tx_channels_(tx_channels),
      arena_(std::move(arena)) {}

// All stops are signalled before any join, so the senders wind down together rather than one after
// another. The device-state mirror is cleared after the table lock is released.
TxFlowManager::~TxFlowManager() {
    stopped_.store(true);
    {
        auto table = table_.lock();
        for (auto& [handle, flow] : table->flows) flow.stop->store(true, std::memory_order_release);
        for (auto& [handle, flow] : table->flows)
            if (flow.sender.joinable()) flow.sender.join();
        table->flows.clear();
        table->by_destination.clear();
    }
    state_.tx_flows->lock()->clear();
}

std::size_t TxFlowManager::active_flows() { return table_.lock()->flows.size(); }

// The header must carry the two marker bytes, with the transaction at offset 4 and the opcode at
// 6. A non-zero word at 8 marks a response, which is never answered. Every reply echoes the
// transaction and opcode.
std::optional<std::vector<std::uint8_t>> TxFlowManager::handle_packet(std::span<const std::uint8_t> datagram,
                                                                      const Endpoint& peer) {
    datagrams_.fetch_add(1, std::memory_order_relaxed);
    if (datagram.size() < 10 || datagram[0] != fc::marker[0] || datagram[1] != fc::marker[1]) {
        log()->warn("ignored flows-control packet peer={} error=InvalidHeader bytes={}", to_text(peer),
                    datagram.size());
        return std::nullopt;
    }
    const auto transaction = wire::u16_at(datagram, 4);
    const auto opcode = wire::u16_at(datagram, 6);
    if (wire::u16_at(datagram, 8) != 0) {
        log()->warn("ignored flows-control response packet peer={} opcode1={} opcode2={}", to_text(peer),
                    opcode, wire::u16_at(datagram, 8));
        return std::nullopt;
    }
    switch (opcode) {
    case opcode_request_flow: return request_flow(datagram, peer, transaction, opcode);
    case opcode_stop_flow: return stop_flow(datagram, peer, transaction, opcode);
    case opcode_update_flow: return update_flow(datagram, peer, transaction, opcode);
    default:
        log()->warn("unsupported flows-control opcode peer={} opcode={}", to_text(peer), opcode);
        return std::nullopt;
    }
}

// Every check runs before the table is touched, and each rejection answers with its own status.
// Expired flows are reaped before the lookup so their slots and destinations are free again.
std::vector<std::uint8_t> TxFlowManager::request_flow(std::span<const std::uint8_t> datagram,
                                                      const Endpoint& peer, std::uint16_t transaction,
                                                      std::uint16_t opcode) {
    const auto request = fc::parse_request_flow(datagram);
    if (!request) {
        log()->warn("flow request parse failed peer={} error={}", to_text(peer),
                    fc::to_string(request.error()));
        return reply(transaction, opcode, status_bad_request);
    }
    if (request->sample_rate != sample_rate_) {
        log()->warn("flow request sample rate mismatch peer={} requested={} device={}", to_text(peer),
                    request->sample_rate, sample_rate_);
        return reply(transaction, opcode, status_unsupported);
    }
    if (!channel_in_range(request->channels, tx_channels_)) {
        log()->warn("flow request channel out of range peer={} channels={} tx_channel_count={}",
                    to_text(peer), slots_text(request->channels), tx_channels_);
        return reply(transaction, opcode, status_bad_request);
    }
    if (request->bit_depth != 16 && request->bit_depth != 24 && request->bit_depth != 32) {
        log()->warn("flow request unsupported bit depth peer={} bits={}", to_text(peer), request->bit_depth);
        return reply(transaction, opcode, status_unsupported);
    }
    const auto bytes_per_sample = static_cast<std::uint8_t>(request->bit_depth / 8);
    // The same floor of 2 the sender applies, so the size check below matches what will actually
    // be sent.
    const auto fpp = std::max<std::uint16_t>(request->fpp, 2);
    if (!fits_one_datagram(request->channels.size(), fpp, bytes_per_sample)) {
        log()->warn("flow request exceeds one datagram peer={} channels={} fpp={} bytes_per_sample={}",
                    to_text(peer), request->channels.size(), fpp, bytes_per_sample);
        return reply(transaction, opcode, status_bad_request);
    }
    // Called before table_ is locked here, since reap_expired_flows takes that lock itself.
    reap_expired_flows();

    auto table = table_.lock();
    // One flow per destination: a request for a destination already served changes that flow in
    // place and keeps its handle.
    const auto existing = table->by_destination.find(request->destination);
    if (existing != table->by_destination.end()) {
        auto& flow = table->flows.at(existing->second);
        const bool same = flow.channels == request->channels && flow.fpp == fpp &&
                          flow.bytes_per_sample == bytes_per_sample && flow.receiver == request->receiver &&
                          flow.rx_flow == request->rx_flow;
        // A retransmitted request names the flow it already has, even when the table is full.
        if (!same) {
            if (table->flows.size() >= max_flows) {
                log()->warn("flow request rejected peer={} code={:#06x}", to_text(peer), status_table_full);
                return reply(transaction, opcode, status_table_full);
            }
            log()->info(
                "TX flow updated for existing destination peer={} destination={} existing={} "
                "old_channels={} new_channels={} old_fpp={} new_fpp={}",
                to_text(peer), to_text(flow.destination), handle_text(flow.handle), slots_text(flow.channels),
                slots_text(request->channels), flow.fpp, fpp);
            // Stop before changing, start after: the old sender must be gone before its flow's
            // fields change.
            stop_sender(flow);
            take_request(flow, *request, fpp, bytes_per_sample);
            start_sender(flow);
            write_tx_flow(flow);
        }
        log()->info("TX flow already active for destination peer={} destination={} existing={}",
                    to_text(peer), to_text(flow.destination), handle_text(flow.handle));
        return reply(transaction, opcode, status_done, flow.handle);
    }
    if (table->flows.size() >= max_flows) {
        log()->warn("flow request rejected peer={} code={:#06x}", to_text(peer), status_table_full);
        return reply(transaction, opcode, status_table_full);
    }
    std::optional<FlowHandle> handle;
    // next_slot_ moves round-robin, so a freed slot is not handed out again at once; next_slot_ at
    // 33 tries slot 1 first.
    for (std::size_t attempt = 0; attempt < max_flows && !handle; ++attempt) {
        const auto slot = static_cast<std::uint8_t>(next_slot_.fetch_add(1) % max_flows);
        const bool taken =
            std::ranges::any_of(table->flows, [&](const auto& entry) { return entry.first[3] == slot; });
        if (!taken) handle = flow_handle_for_slot(slot);
    }
    assert(handle);  // fewer than 32 flows leave a slot free
    ActiveTxFlow flow;
    flow.handle = *handle;
    flow.peer = peer;
    flow.destination = request->destination;
    take_request(flow, *request, fpp, bytes_per_sample);
    start_sender(flow);
    write_tx_flow(flow);
    // The index and the table change under the same lock, so neither is ever seen without the
    // other.
    table->by_destination[flow.destination] = flow.handle;
    // The local `flow` is moved from here on; the reference into the map is used instead.
    auto& stored = table->flows.emplace(flow.handle, std::move(flow)).first->second;
    log()->info(
        "TX flow started peer={} receiver={} rx_flow={} destination={} local_channels={} fpp={} "
        "bytes_per_sample={} active_tx_flows={}",
        to_text(peer), stored.receiver, stored.rx_flow, to_text(stored.destination),
        slots_text(stored.channels), stored.fpp, stored.bytes_per_sample, table->flows.size());
    return reply(transaction, opcode, status_done, stored.handle);
}

// An unknown handle passes, so the caller can report it as unknown itself. Only the peer's address
// is compared with the destination's, not its port.
bool TxFlowManager::peer_may_change(const FlowHandle& handle, const Endpoint& peer) {
    auto table = table_.lock();
    const auto found = table->flows.find(handle);
    if (found == table->flows.end() || found->second.destination.address() == peer.address()) return true;
    log()->warn(
        "flows-control change refused: peer is not the flow's destination peer={} handle={} destination={}",
        to_text(peer), handle_text(handle), to_text(found->second.destination));
    return false;
}

std::vector<std::uint8_t> TxFlowManager::stop_flow(std::span<const std::uint8_t> datagram,
                                                   const Endpoint& peer, std::uint16_t transaction,
                                                   std::uint16_t opcode) {
    // The handle occupies bytes 10 to 15, so 16 bytes is the minimum.
    if (datagram.size() < 16) {
        log()->warn("stop flow parse failed peer={} error=PayloadTooShort", to_text(peer));
        return reply(transaction, opcode, status_bad_request);
    }
    FlowHandle handle{};
    std::ranges::copy(datagram.subspan(10, 6), handle.begin());
    if (!peer_may_change(handle, peer)) return reply(transaction, opcode, status_bad_request);
    if (remove_flow(peer, handle)) return reply(transaction, opcode, status_done);
    log()->warn("stop flow for unknown handle peer={} handle={}", to_text(peer), handle_text(handle));
    return reply(transaction, opcode, status_bad_request);
}

std::vector<std::uint8_t> TxFlowManager::update_flow(std::span<const std::uint8_t> datagram,
                                                     const Endpoint& peer, std::uint16_t transaction,
                                                     std::uint16_t opcode) {
    // Layout: handle at 10–15, slot count at 16, then count 16-bit slot values from 18. Two slots
    // therefore need 18 + 2×2 = 22 bytes.
    if (datagram.size() <= 17) return reply(transaction, opcode, status_bad_request);
    const std::size_t count = wire::u16_at(datagram, 16);
    if (count == 0 || datagram.size() - 10 < 2 * count + 8)
        return reply(transaction, opcode, status_bad_request);
    FlowHandle handle{};
    std::ranges::copy(datagram.subspan(10, 6), handle.begin());
    ChannelSlots slots;
    for (std::size_t i = 0; i < count; ++i) {
        const auto k = wire::u16_at(datagram, 18 + 2 * i);
        // 0 means an empty slot; any other k means channel k-1, so 1 names channel 0.
        slots.push_back(k == 0 ? std::nullopt : std::optional<std::uint16_t>(k - 1));
    }
    if (!channel_in_range(slots, tx_channels_)) return reply(transaction, opcode, status_bad_request);
    if (!peer_may_change(handle, peer)) return reply(transaction, opcode, status_bad_request);
    // Clearing every slot stops the flow instead of sending pure silence.
    if (std::ranges::none_of(slots, [](const auto& slot) { return slot.has_value(); })) {
        if (!remove_flow(peer, handle)) return reply(transaction, opcode, status_bad_request);
        log()->info("TX flow removed after all channel slots were cleared peer={} handle={}", to_text(peer),
                    handle_text(handle));
        return reply(transaction, opcode, status_done);
    }
    {
        // Scoped so the lock is released before update_flow_channels takes it again. An unknown
        // handle passes here and is reported when that call returns false.
        auto table = table_.lock();
        const auto found = table->flows.find(handle);
        if (found != table->flows.end() &&
            !fits_one_datagram(slots.size(), found->second.fpp, found->second.bytes_per_sample)) {
            log()->warn("flow update exceeds one datagram peer={} handle={} channels={}", to_text(peer),
                        handle_text(handle), slots.size());
            return reply(transaction, opcode, status_bad_request);
        }
    }
    if (update_flow_channels(handle, slots)) {
        log()->info("TX flow channels updated peer={} handle={} channels={}", to_text(peer),
                    handle_text(handle), slots_text(slots));
        return reply(transaction, opcode, status_done);
    }
    log()->warn("update flow for unknown handle peer={} handle={}", to_text(peer), handle_text(handle));
    return reply(transaction, opcode, status_bad_request);
}

// The flow is taken out under the lock, but its sender is joined after the lock is released. Other
// table users then do not wait on the join.
bool TxFlowManager::remove_flow(const Endpoint& peer, const FlowHandle& handle) {
    ActiveTxFlow flow;
    {
        auto table = table_.lock();
        auto node = table->flows.extract(handle);
        if (node.empty()) return false;
        flow = std::move(node.mapped());
        // Dropped together with the flow, so a request arriving meanwhile never finds a dangling entry.
        const auto indexed = table->by_destination.find(flow.destination);
        // The index entry is erased only while it still names this handle.
        if (indexed != table->by_destination.end() && indexed->second == handle)
            table->by_destination.erase(indexed);
    }
    log()->info("TX flow stopped peer={} destination={} rx_flow={}", to_text(peer), to_text(flow.destination),
                flow.rx_flow);
    stop_sender(flow);
    state_.tx_flows->lock()->erase(handle);
    return true;
}

// Only the slot list changes; fpp, depth, destination and handle stay, and by_destination needs no
// update.
bool TxFlowManager::update_flow_channels(const FlowHandle& handle, const ChannelSlots& channels) {
    auto table = table_.lock();
    const auto found = table->flows.find(handle);
    if (found == table->flows.end()) return false;
    auto& flow = found->second;
    stop_sender(flow);
    flow.channels = channels;
    start_sender(flow);
    write_tx_flow(flow);
    return true;
}

// Locks table_ and then state_.tx_flows. That is the order request_flow and update_flow_channels
// use when they call write_tx_flow under the table lock.
void TxFlowManager::reap_expired_flows() {
    auto table = table_.lock();
    auto tx_flows = state_.tx_flows->lock();
    for (auto it = table->flows.begin(); it != table->flows.end();) {
        auto& flow = it->second;
        if (!flow.expired->load(std::memory_order_acquire)) {
            ++it;
            continue;
        }
        // A sender that set `expired` has returned or is about to, so this join does not wait
        // long.
        if (flow.sender.joinable()) flow.sender.join();
        log()->info("expired TX flow removed destination={} rx_flow={}", to_text(flow.destination),
                    flow.rx_flow);
        table->by_destination.erase(flow.destination);
        tx_flows->erase(flow.handle);
        it = table->flows.erase(it);
    }
}

// Fresh flags on every start, so a stop meant for the previous sender cannot end the new one, and
// an old expiry cannot mark it.
void TxFlowManager::start_sender(ActiveTxFlow& flow) {
    flow.stop = std::make_shared<std::atomic<bool>>(false);
    flow.expired = std::make_shared<std::atomic<bool>>(false);
    flow.sender = spawn_tx_flow_sender(SenderParams{.destination = flow.destination,
                                                  .channels = flow.channels,
                                                  .sample_rate = sample_rate_,
                                                  .fpp = flow.fpp,
                                                  .bytes_per_sample = flow.bytes_per_sample,
                                                  .phase_slot = flow.handle[3],
                                                  .clock = clock_,
                                                  .stop = flow.stop,
                                                  .expired = flow.expired,
                                                  .rx_flow = flow.rx_flow,
                                                  .arena = arena_});
}

// Works on a flow that never started: a null `stop` and an empty thread are both skipped. It
// blocks until the sender thread has returned.
void TxFlowManager::stop_sender(ActiveTxFlow& flow) {
    if (flow.stop) flow.stop->store(true, std::memory_order_release);
    if (flow.sender.joinable()) flow.sender.join();
}

// Mirrors the flow into the shared device state under that state's own lock, replacing any entry
// with the same handle.
void TxFlowManager::write_tx_flow(const ActiveTxFlow& flow) {
    (*state_.tx_flows->lock())[flow.handle] =
        bemlo_lib::device::state::TxFlow{.handle = flow.handle,
                                         .receiver = flow.receiver,
                                         .rx_flow = flow.rx_flow,
                                         .channels = flow.channels,
                                         .destination = flow.destination,
                                         .fpp = flow.fpp,
                                         .bytes_per_sample = flow.bytes_per_sample};
}

// --- the flows-control task -------------------------------------------------------------------------

bool is_peer_error(const std::error_code& error) noexcept {
    // Only system-category errors are considered. The codes listed are ones one peer or a passing
    // network state can cause; the loop logs those and goes on, and any other error ends the task.
    if (error.category() != std::system_category() && error.category() != asio::system_category())
        return false;
    switch (error.value()) {
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
    case ENOBUFS:
    case EAGAIN:
    case EINTR:
    case EPERM:
    case EACCES:
    case EMSGSIZE:
    case EADDRNOTAVAIL: return true;
    default: return false;
    }
}

// Returns the error text when the socket fails for good, and nothing when `stop` is set. The 100
// ms timer bounds how long a stop takes to be seen.
asio::awaitable<std::optional<std::string>> run_flows_control(asio::ip::udp::socket& socket,
                                                              std::shared_ptr<std::atomic<bool>> stop,
                                                              std::shared_ptr<TxFlowManager> manager) {
    using namespace asio::experimental::awaitable_operators;
    constexpr auto with_error = asio::experimental::as_tuple(asio::use_awaitable);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::array<std::uint8_t, 2048> buffer{};
    const auto fail = [](const std::error_code& error) {
        const auto text = error.message();
        std::fprintf(stderr, "Bemlo flows control stopped: %s\n", text.c_str());
        return std::optional<std::string>(text);
    };
    std::error_code error;
    // Non-blocking, so receive_from after a wake returns would_block instead of hanging when no
    // datagram is there.
    socket.non_blocking(true, error);
    if (error) co_return fail(error);
    while (!stop->load()) {
        timer.expires_after(100ms);
        // Whichever operation finishes first cancels the other; index 1 means the timer fired with
        // nothing to read.
        auto woke = co_await (socket.async_wait(asio::ip::udp::socket::wait_read, with_error) ||
                              timer.async_wait(with_error));
        if (woke.index() == 1) continue;
        // operation_aborted only means the timer won the race and the read wait was cancelled.
        if (const auto [waited] = std::get<0>(woke); waited && waited != asio::error::operation_aborted)
            co_return fail(waited);
        buffer.fill(0);
        Endpoint from;
        // Datagrams longer than the 2048-byte buffer arrive cut short.
        const auto length = socket.receive_from(asio::buffer(buffer), from, 0, error);
        if (error == asio::error::would_block || error == asio::error::try_again) continue;
        if (error) {
            if (!is_peer_error(error)) co_return fail(error);
            log()->warn("flows-control receive failed error={}", error.message());
            continue;
        }
        // Runs on this coroutine, so a request that joins a sender holds up the socket until the
        // join returns.
        const auto answer = manager->handle_packet(std::span(buffer.data(), length), from);
        // No reply means the datagram was ignored.
        if (!answer || answer->empty()) continue;
        socket.send_to(asio::buffer(*answer), from, 0, error);
        if (error) {
            if (!is_peer_error(error)) co_return fail(error);
            log()->warn("flows-control reply failed peer={} error={}", to_text(from), error.message());
        }
    }
    co_return std::nullopt;
}

}  // namespace bemlo_menubar::tx_flow_manager
