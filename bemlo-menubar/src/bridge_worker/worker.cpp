/*
 * Runs the static bridge. Each receiver gets its own driver writer for device 0 and passes each
 * decoded packet into it, counting packets and refusals. Each transmit thread polls device 0's
 * output ring, cuts stereo packets with an AES67 or Dante builder and sends them with a raw
 * sendto. BridgeWorker::start brings the pieces up in order: AES67 receiver, Dante receiver, SAP
 * announcer, then the transmit threads. Runtimes that had started unwind when a later one fails. A
 * transmit thread's failures never fail the start; they only raise tx_errors in the
 * BridgeWorkerStats that every thread shares and summary reads.
 */
#include "bridge_worker/worker.hpp"

#include "audio_transport/driver_ipc.hpp"

#include "bemlo_lib/audio/dante.hpp"
#include "bemlo_lib/number.hpp"
#include "bemlo_lib/realtime.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstring>
#include <span>
#include <vector>

namespace bemlo_menubar::bridge_worker {

namespace {

namespace runtime = bemlo_lib::runtime;
namespace rtp = bemlo_lib::audio::rtp;
namespace dante = bemlo_lib::audio::dante;
using bemlo_lib::audio::shm::ShmArena;
using bemlo_menubar::audio_transport::BemloDriverIpc;
using bemlo_menubar::audio_transport::router_layout;

// An idle pass waits this long before checking the ring again, so a thread with no new audio does
// not spin.
constexpr auto idle_sleep = std::chrono::milliseconds(2);

// This is the time one configured packet spans at the sample rate; for example, 48 frames at 48000
// Hz is 1 ms. A frame count of 0 is treated as 1, and the real-time promotion receives this
// period.
std::chrono::nanoseconds packet_period(const BridgeWorkerConfig& config) {
    return bemlo_lib::number::frames_to_ns(std::max<std::uint16_t>(config.frames_per_packet, 1),
                                           config.sample_rate);
}

bool is_ipv4_multicast(const Endpoint& endpoint) {
    return endpoint.address().is_v4() && endpoint.address().to_v4().is_multicast();
}

void count(const runtime::ErrorCounter& counter) {
    counter->fetch_add(1, std::memory_order_relaxed);
}

// --- Receiving ------------------------------------------------------------------------------------

// What both receive callbacks share: the driver writer of one receiver and the counters.
struct ReceiveSink {
    BemloDriverIpc ipc;
    std::shared_ptr<BridgeWorkerStats> stats;

    // Real-time. A packet without frames carries nothing to play and no channel count to derive: it is
    // refused like any other unusable datagram. `position`: the stream position of its first frame.
    void operator()(std::span<const float> samples, std::size_t frames, std::uint64_t position,
                    runtime::Instant now) noexcept {
        // The early return also keeps the channel division below from dividing by zero.
        if (frames == 0) return count(stats->rx_errors);
        // The channel count is derived per packet: 96 samples over 48 frames gives 2 channels. The
        // count is floored at 1 when there are fewer samples than frames.
        ipc.publish_dante_input(samples, frames, std::max<std::size_t>(samples.size() / frames, 1), position,
                                now);
        stats->packets_received.fetch_add(1, std::memory_order_relaxed);
    }
};

std::expected<std::shared_ptr<ReceiveSink>, std::string> open_sink(
    const BridgeWorkerConfig& config, const BridgeEnvironment& environment,
    const std::shared_ptr<BridgeWorkerStats>& stats) {
    // Each receiver opens its own writer for device 0 of the arena, at the configured sample rate.
    auto ipc = BemloDriverIpc::create(0, environment.arena_name, config.sample_rate);
    if (!ipc) return std::unexpected("driver IPC open failed: " + ipc.error().to_string());
    return std::make_shared<ReceiveSink>(ReceiveSink{std::move(*ipc), stats});
}

std::expected<runtime::Aes67ReceiveRuntime, std::string> start_aes67_rx(
    const BridgeWorkerConfig& config, const BridgeEnvironment& environment,
    const std::shared_ptr<BridgeWorkerStats>& stats) {
    auto sink = open_sink(config, environment, stats);
    if (!sink) return std::unexpected(sink.error());
    const runtime::Aes67StreamFormat format{
        config.sample_rate, std::max<std::uint16_t>(config.frames_per_packet, 1), config.payload_type,
        std::max<std::uint16_t>(config.channels, 1), true};
    auto started = runtime::start_aes67_receiver(
        *config.aes67_in, config.aes67_in_group, config.interface, format, stats->rx_errors,
        [sink = std::move(*sink)](const rtp::RtpReceivedPacket& packet, runtime::Instant now) {
            (*sink)(packet.samples, packet.frames, packet.timestamp, now);
        });
    if (!started) return std::unexpected("AES67 receiver start failed: " + started.error().to_string());
    return std::move(*started);
}

std::expected<runtime::DanteReceiveRuntime, std::string> start_dante_rx(
    const BridgeWorkerConfig& config, const BridgeEnvironment& environment,
    const std::shared_ptr<BridgeWorkerStats>& stats) {
    auto sink = open_sink(config, environment, stats);
    if (!sink) return std::unexpected(sink.error());
    const runtime::DanteStreamFormat format{config.sample_rate, std::max<std::uint16_t>(config.channels, 1),
                                            std::max<std::uint16_t>(config.frames_per_packet, 1),
                                            config.bit_depth};
    auto started = runtime::start_dante_receiver(
        *config.dante_in, format, stats->rx_errors,
        [sink = std::move(*sink)](std::span<const float> samples, std::size_t frames,
                                  std::uint64_t position) {
            (*sink)(samples, frames, position, std::chrono::steady_clock::now());
        });
    if (!started) return std::unexpected("Dante receiver start failed: " + started.error().to_string());
    return std::move(*started);
}

// --- Transmitting ---------------------------------------------------------------------------------

// What differs between the two transmit threads.
struct TransmitPlan {
    const char* realtime_name;
    std::uint8_t dscp;
    std::optional<int> multicast_ttl;  // set on the socket; failure ignored
    std::size_t min_frames;            // a pass with fewer new frames sends nothing
    std::size_t max_frames;
    std::size_t packet_capacity;
};

struct TransmitContext {
    Endpoint destination;
    std::string arena_name;
    std::chrono::nanoseconds period;
    std::shared_ptr<BridgeWorkerStats> stats;
};

// A destination in the form sendto takes; an IPv6 one cannot be reached from the IPv4 socket, so its
// sends fail and are counted, as configured.
struct Destination {
    // The endpoint is copied once into sendto's form, so the per-packet loop makes no Asio calls.
    sockaddr_storage address{};
    socklen_t length = 0;

    explicit Destination(const Endpoint& endpoint) {
        std::memcpy(&address, endpoint.data(), endpoint.size());
        length = static_cast<socklen_t>(endpoint.size());
    }
};

// Sleeps 2 ms, resuming after a signal for the rest of the time.
void sleep_idle() noexcept {
    timespec rest{0, std::chrono::nanoseconds(idle_sleep).count()};
    // `rest` receives the time still left, so an interrupted sleep resumes for the remainder. Any
    // other error ends the wait early.
    while (::nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

std::optional<runtime::UdpSocket> open_transmit_socket(const TransmitPlan& plan,
                                                       const TransmitContext& context) {
    // The socket is bound to an ephemeral port on every IPv4 address. A bind failure is counted,
    // and the thread then ends without sending.
    auto socket = runtime::UdpSocket::bind(Endpoint(asio::ip::address_v4::any(), 0));
    if (!socket) {
        count(context.stats->tx_errors);
        return std::nullopt;
    }
    const int fd = socket->native_handle();
    // A DSCP failure is counted, but the thread keeps sending without the marking.
    if (!runtime::set_dscp(fd, plan.dscp)) count(context.stats->tx_errors);
    if (plan.multicast_ttl)
        (void)::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &*plan.multicast_ttl,
                           sizeof *plan.multicast_ttl);
    return std::move(*socket);
}

// One pass's audio: at least `min_frames` new frames (at most `max_frames`) copied into `samples`, or 0.
// Real-time: reads the ring's counters and copies, nothing else.
std::size_t take_frames(const bemlo_lib::audio::shm::ShmDevice& device, std::uint64_t& cursor,
                        const TransmitPlan& plan, std::span<float> samples) noexcept {
    const auto written = device.hal_output_write_count();
    // Fewer than `min_frames` new frames means nothing is sent. When the write count is below the
    // cursor, the check is skipped and the read decides. Either way, the cursor becomes the `next`
    // value the read returns.
    if (written >= cursor && written - cursor < plan.min_frames) return 0;
    const auto [frames, next] = device.read_hal_output_since_into(cursor, plan.max_frames, samples);
    cursor = next;
    return frames;
}

// The loop of steps common to both threads: `build(samples, frames, packet)` writes one packet.
// Real-time per packet: ring copy, packet build into reserved storage, one sendto, relaxed counters.
template <class Build>
void transmit_loop(std::stop_token stop, const runtime::UdpSocket& socket, const ShmArena& arena,
                   const TransmitPlan& plan, const TransmitContext& context, Build build) {
    auto thread = bemlo_lib::realtime::RealtimeThread::promote(plan.realtime_name, context.period);
    const auto device = arena.device(0);
    // The cursor starts at the current write count, so the thread sends only audio written after
    // it started, not old ring contents.
    std::uint64_t cursor = device ? device->hal_output_write_count() : 0;
    // The buffer holds the largest stereo read: 2 × 512 floats.
    std::vector<float> samples(2 * max_transmit_frames);
    std::vector<std::uint8_t> packet;
    packet.reserve(plan.packet_capacity);
    const Destination to(context.destination);
    while (!stop.stop_requested()) {
        // Without device 0, every pass is idle until a stop is requested, and the thread never
        // sends.
        const auto frames = device ? take_frames(*device, cursor, plan, samples) : 0;
        if (frames == 0) {
            sleep_idle();
            continue;
        }
        // The cycle brackets only packet work, never the idle sleep.
        thread.begin_cycle();
        build(std::span<const float>(samples.data(), 2 * frames), frames, packet);
        const auto sent = ::sendto(socket.native_handle(), packet.data(), packet.size(), 0,
                                   reinterpret_cast<const sockaddr*>(&to.address), to.length);
        // A failed send is counted and the loop goes on, so one unreachable destination never
        // stops the thread.
        if (sent < 0)
            count(context.stats->tx_errors);
        else
            context.stats->packets_sent.fetch_add(1, std::memory_order_relaxed);
        thread.end_cycle();
    }
}

template <class Build>
void run_transmit(std::stop_token stop, const TransmitPlan& plan, const TransmitContext& context,
                  Build build) {
    const auto socket = open_transmit_socket(plan, context);
    if (!socket) return;
    // A missing arena is counted and ends this thread only. The worker object and its other
    // threads keep running.
    const auto arena = ShmArena::open_or_create(context.arena_name, router_layout);
    if (!arena) return count(context.stats->tx_errors);
    transmit_loop(std::move(stop), *socket, *arena, plan, context, std::move(build));
}

TransmitPlan aes67_plan(const BridgeWorkerConfig& config) {
    // Minimum and maximum are both the packet size, so every AES67 packet carries exactly the
    // announced frame count. Capacity is the 12-byte RTP header plus 512 stereo frames of 3 bytes
    // per sample, 3084 bytes in all.
    const auto frames = packet_frames(config);
    std::optional<int> ttl;
    // Linux refuses a TTL above 255 and would leave the stream at TTL 1 while the SDP announces more.
    if (is_ipv4_multicast(*config.aes67_out))
        ttl = static_cast<int>(std::min<std::uint32_t>(config.ttl, 255));
    return {"bemlo-legacy-aes67-tx", runtime::dscp_af41, ttl, frames, frames,
            12 + 2 * max_transmit_frames * 3};
}

void run_aes67_transmit(std::stop_token stop, const BridgeWorkerConfig& config,
                        const TransmitContext& context) {
    // The header is captured by reference and lives across every packet of the thread. The
    // sequence and timestamp carry from one build to the next.
    rtp::RtpHeader header{0, bridge_ssrc, 0, config.payload_type, false};
    run_transmit(
        std::move(stop), aes67_plan(config), context,
        [&header](std::span<const float> samples, std::size_t frames, std::vector<std::uint8_t>& packet) {
            packet.clear();
            header.write(packet);
            rtp::encode_pcm(samples, true, packet);
            // Advanced for a failed send too: the receiver sees the loss as a gap.
            header.sequence = static_cast<std::uint16_t>(header.sequence + 1);
            // The RTP clock advances by frames sent: 48-frame packets give timestamps of 0, 48, 96
            // and so on.
            header.timestamp += static_cast<std::uint32_t>(frames);
        });
}

void run_dante_transmit(std::stop_token stop, const BridgeWorkerConfig& config,
                        const TransmitContext& context) {
    // A Dante pass sends any number of new frames from 1 up to packet_frames. Capacity is the
    // Dante header plus 512 stereo frames at the configured sample width.
    const TransmitPlan plan{
        "bemlo-legacy-dante-tx",
        runtime::dscp_expedited,
        std::nullopt,
        1,
        packet_frames(config),
        dante::header_bytes + 2 * max_transmit_frames * dante::bytes_per_sample(config.bit_depth)};
    dante::DantePacketizer packetizer{0, config.sample_rate, 2, config.bit_depth};
    run_transmit(
        std::move(stop), plan, context,
        [&packetizer](std::span<const float> samples, std::size_t frames, std::vector<std::uint8_t>& packet) {
            packetizer.build_packet_into(samples, frames, packet);
        });
}

// A thread the system refuses is counted like the thread's own failures: the rest of the bridge runs.
template <class Body>
std::optional<bemlo_lib::worker::Worker> spawn_transmit(const std::shared_ptr<BridgeWorkerStats>& stats,
                                                        Body body) {
    // A thread that could not start is counted, and the caller stores an empty optional.
    auto started = bemlo_lib::worker::Worker::start(std::move(body));
    if (!started) {
        count(stats->tx_errors);
        return std::nullopt;
    }
    return std::move(*started);
}

std::expected<runtime::SapAnnouncer, std::string> start_sap(const BridgeWorkerConfig& config,
                                                            const BridgeEnvironment& environment) {
    runtime::SapAnnouncerConfig sap;
    sap.session_name = config.session_name;
    sap.destination = *config.aes67_out;
    // The stream comes from transmitted_stream, the same source the transmit thread's packet size
    // uses, so the SDP matches the packets.
    sap.stream = transmitted_stream(config);
    sap.origin = config.origin_ip;
    // The configured TTL is passed through as read.
    sap.ttl = config.ttl;
    sap.sap_destination = environment.sap_destination;
    auto announcer = runtime::start_aes67_sap_announcer(std::move(sap));
    if (!announcer) return std::unexpected("SAP announcer start failed: " + announcer.error().to_string());
    return std::move(*announcer);
}

}  // namespace

std::size_t packet_frames(const BridgeWorkerConfig& config) {
    // The configured frame count is clamped: 0 becomes 1, and 1000 becomes 512.
    return std::clamp<std::size_t>(config.frames_per_packet, 1, max_transmit_frames);
}

rtp::SdpStreamFormat transmitted_stream(const BridgeWorkerConfig& config) {
    // The frame count comes from packet_frames, which aes67_plan uses as both its minimum and its
    // maximum, so the announced and sent packet sizes agree.
    return {config.sample_rate,  1,   2, static_cast<std::uint16_t>(packet_frames(config)),
            config.payload_type, true};
}

std::expected<std::optional<BridgeWorker>, std::string> BridgeWorker::start(BridgeWorkerConfig config,
                                                                            BridgeEnvironment environment) {
    // With no endpoint, this returns no worker without allocating stats or opening anything.
    if (!config.has_endpoint()) return std::nullopt;
    auto stats = std::make_shared<BridgeWorkerStats>();
    // Runtimes held here until the end stop and join on every early return, newest first.
    std::optional<runtime::Aes67ReceiveRuntime> aes67_rx;
    std::optional<runtime::DanteReceiveRuntime> dante_rx;
    std::optional<runtime::SapAnnouncer> sap;
    if (config.aes67_in) {
        auto started = start_aes67_rx(config, environment, stats);
        if (!started) return std::unexpected(started.error());
        aes67_rx = std::move(*started);
    }
    if (config.dante_in) {
        auto started = start_dante_rx(config, environment, stats);
        if (!started) return std::unexpected(started.error());
        dante_rx = std::move(*started);
    }
    // SAP starts only for an IPv4 multicast AES67 output with SAP enabled. A unicast or IPv6
    // output is sent without an announcement.
    if (config.aes67_out && is_ipv4_multicast(*config.aes67_out) && config.sap) {
        auto started = start_sap(config, environment);
        if (!started) return std::unexpected(started.error());
        sap = std::move(*started);
    }
    // The transmit threads start only after the worker owns the configuration and runtimes. Their
    // failures land in tx_errors, and start still succeeds.
    BridgeWorker worker(std::move(config), stats);
    worker.aes67_rx_ = std::move(aes67_rx);
    worker.dante_rx_ = std::move(dante_rx);
    worker.sap_announcer_ = std::move(sap);
    worker.start_transmitters(environment);
    return std::optional<BridgeWorker>(std::move(worker));
}

void BridgeWorker::start_transmitters(const BridgeEnvironment& environment) {
    const auto& config = config_;
    if (config.aes67_out) {
        const TransmitContext context{*config.aes67_out, environment.arena_name, packet_period(config),
                                      stats_};
        // The lambda copies config and context by value, because the worker is moved into the
        // returned optional and references to its members would not follow it.
        aes67_tx_ = spawn_transmit(stats_, [config, context](std::stop_token stop) {
            run_aes67_transmit(std::move(stop), config, context);
        });
    }
    if (config.dante_out) {
        const TransmitContext context{*config.dante_out, environment.arena_name, packet_period(config),
                                      stats_};
        dante_tx_ = spawn_transmit(stats_, [config, context](std::stop_token stop) {
            run_dante_transmit(std::move(stop), config, context);
        });
    }
}

std::string BridgeWorker::summary() const {
    // The two error counters are summed into one figure. The reads are independent, so the counts
    // can come from slightly different moments.
    const auto errors = stats_->tx_errors->load(std::memory_order_relaxed) +
                        stats_->rx_errors->load(std::memory_order_relaxed);
    return fmt::format("Static bridge worker: out={} in={} sap={} sent={} recv={} errors={}",
                       format_transport_endpoint(config_.dante_out, config_.aes67_out),
                       format_transport_endpoint(config_.dante_in, config_.aes67_in),
                       sap_announcer_ ? "on" : "off", stats_->packets_sent.load(std::memory_order_relaxed),
                       stats_->packets_received.load(std::memory_order_relaxed), errors);
}

}  // namespace bemlo_menubar::bridge_worker
