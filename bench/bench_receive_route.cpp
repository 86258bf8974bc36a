// The receive side of the device service:
// - a receive route from datagram to input ring, in ns per packet: RTP L24 depacketize, jitter
//   buffer, playout with the resampler at 8 channels and the router's push into a real shared-memory
//   ring (AES67), and the one-channel native route the same way; beside them GStreamer's own CPU time
//   per packet to receive and depacketize the same 8-channel stream (udpsrc ! rtpL24depay ! fakesink),
//   measured on a child process in the same run;
// - one routing pass at 64 subscriptions against a discovery snapshot of 200 devices x 64 channels.
#include "audio_transport/router.hpp"
#include "dante_service/route_receivers.hpp"
#include "dante_service/routing_thread.hpp"

#include "bemlo_lib/audio/dante.hpp"
#include "bemlo_lib/audio/rtp.hpp"

#include "allocation_counter.hpp"
#include "figures.hpp"
#include "gstreamer_receive.hpp"
#include "tone.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace {

namespace rtp = bemlo_lib::audio::rtp;
namespace dante = bemlo_lib::audio::dante;
using namespace bemlo_menubar::dante_service;
using bemlo_menubar::audio_transport::DanteRxRouter;
using std::chrono::nanoseconds;
using bemlo_bench::tone;

constexpr std::size_t fpp = 48;

struct RouterFixture {
    RouterFixture() : name("/bemlo-bench-rx-" + std::to_string(getpid())) {
        router = *DanteRxRouter::open(name);
    }
    ~RouterFixture() { shm_unlink(name.c_str()); }

    // The plug-in's side, after each packet: one IO cycle of 1024 frames every 16 packets, so the ring
    // never fills. A full ring drops what the router pushes, and the copy into it would go untimed.
    void play(std::uint64_t packet) {
        if (packet % 16 == 0) frames_read += input.read_hal_input(drained, 1024);
    }
    // Why the run timed less than a route's work, if it did: pushes the full ring dropped, or packets
    // played whose audio never reached the ring. (A short run plays nothing yet: its packets are still
    // within the route's latency.)
    [[nodiscard]] std::optional<const char*> untimed() const {
        const auto ring = input.view().input_diagnostics();
        if (ring.overrun_frames != 0) return "the input ring overran: pushes dropped frames";
        if (counters->packets_played.load() > 0 && frames_read + ring.queued_frames == 0)
            return "packets played, but no audio reached the input ring";
        return std::nullopt;
    }
    std::shared_ptr<RouteCounters> counters = std::make_shared<RouteCounters>();
    std::uint64_t frames_read = 0;

    std::string name;
    std::shared_ptr<DanteRxRouter> router;
    bemlo_lib::audio::shm::ShmArena plugin =
        *bemlo_lib::audio::shm::ShmArena::open_or_create(name, bemlo_menubar::audio_transport::router_layout);
    bemlo_lib::audio::shm::ShmDeviceMut input = *plugin.device_mut(0);
    std::vector<float> drained = std::vector<float>(2 * 1024);
};

void BM_Aes67RouteDatagramToRing(benchmark::State& state) {
    const std::size_t channels = 8;
    RouterFixture fixture;
    auto playout = *PlayoutState::create(48000, channels, fpp, 5, 1, {}, fixture.router, fixture.counters);
    playout.rate.fixed_rate_ppb = 20'000;
    rtp::RtpDepacketizer depacketizer(96, channels, true);
    std::vector<std::uint8_t> datagram;
    rtp::RtpHeader{.timestamp = 0, .ssrc = 1, .sequence = 0, .payload_type = 96}.write(datagram);
    rtp::encode_pcm(tone(channels, fpp), true, datagram);
    std::vector<float> decoded;
    decoded.reserve(channels * fpp);
    const auto t0 = std::chrono::steady_clock::now();
    std::uint32_t n = 0;
    for (auto _ : state) {
        const std::uint32_t ts = n * fpp;
        datagram[2] = static_cast<std::uint8_t>(n >> 8), datagram[3] = static_cast<std::uint8_t>(n);
        for (int i = 0; i < 4; ++i) datagram[4 + i] = static_cast<std::uint8_t>(ts >> (24 - 8 * i));
        const auto packet = depacketizer.receive_packet_into(datagram, decoded);
        if (!bemlo_bench::require(state, packet.has_value(), "a datagram did not decode")) break;
        playout.jitter.push(packet->timestamp, packet->samples, packet->frames);
        poll_route_playout(playout, t0 + nanoseconds(1'000'000ll * n), nullptr);
        fixture.play(++n);
    }
    if (const auto why = fixture.untimed(); !bemlo_bench::require(state, !why, why.value_or(""))) return;
    state.SetItemsProcessed(state.iterations());
    state.counters["ns_per_packet"] = benchmark::Counter(
        static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Aes67RouteDatagramToRing);

void BM_NativeRouteDatagramToRing(benchmark::State& state) {
    RouterFixture fixture;
    auto playout = *PlayoutState::create(48000, 1, fpp, 5, 1, {}, fixture.router, fixture.counters);
    playout.rate.fixed_rate_ppb = 20'000;
    // Built once, as the transmitter would; each packet only moves the header's position on.
    dante::DantePacketizer packetizer;
    std::vector<std::uint8_t> datagram;
    packetizer.build_packet_into(tone(1, fpp), fpp, datagram);
    std::vector<float> decoded;
    decoded.reserve(1024);
    const auto t0 = std::chrono::steady_clock::now();
    std::uint64_t n = 0;
    std::uint32_t seconds = 0, frames = 0;
    const auto allocations_before = bemlo_bench::allocations();
    for (auto _ : state) {
        for (int i = 0; i < 4; ++i) {
            datagram[1 + i] = static_cast<std::uint8_t>(seconds >> (24 - 8 * i));
            datagram[5 + i] = static_cast<std::uint8_t>(frames >> (24 - 8 * i));
        }
        const auto packet = dante::parse_dante_packet(datagram, 1, dante::DanteBitDepth::b24);
        if (!bemlo_bench::require(state, packet.has_value(), "a datagram did not parse")) break;
        dante::decode_dante_pcm_into(packet->payload, dante::DanteBitDepth::b24, decoded);
        playout.jitter.push(packet->position(48000), decoded, decoded.size());
        poll_route_playout(playout, t0 + nanoseconds(1'000'000ll * static_cast<std::int64_t>(n)), nullptr);
        fixture.play(++n);
        if ((frames += fpp) >= 48000) frames -= 48000, ++seconds;
    }
    if (const auto why = fixture.untimed(); !bemlo_bench::require(state, !why, why.value_or(""))) return;
    state.SetItemsProcessed(state.iterations());
    state.counters["allocations_per_packet"] =
        static_cast<double>(bemlo_bench::allocations() - allocations_before) /
        static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_NativeRouteDatagramToRing);

void BM_GStreamerReceiveCpu(benchmark::State& state) { (void)bemlo_bench::measure_gstreamer_receive(state); }
BENCHMARK(BM_GStreamerReceiveCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 200 devices of 64 channel services each; 64 subscriptions to channels spread over them.
bemlo_lib::discovery::DeviceInventory big_inventory() {
    using bemlo_lib::discovery::DanteService;
    using Tag = bemlo_lib::discovery::DanteServiceKind::Tag;
    std::vector<bemlo_lib::discovery::DanteDevice> devices;
    for (int d = 0; d < 200; ++d) {
        bemlo_lib::discovery::DanteDevice device;
        device.device.name = fmt::format("Box {}", d);
        device.key = fmt::format("box-{}.local", d);
        const auto address = asio::ip::make_address(fmt::format("10.1.{}.{}", d / 200, d % 200 + 1));
        for (int c = 1; c <= 64; ++c) {
            DanteService s;
            s.kind = Tag::channel;
            s.instance_name = fmt::format("{:02}@Box {}", c, d);
            s.fullname = s.instance_name + "._netaudio-chan._udp.local.";
            s.port = 4455;
            s.addresses = {address};
            s.properties = {{"id", std::to_string(c)}};
            device.services.push_back(std::move(s));
        }
        devices.push_back(std::move(device));
    }
    return bemlo_lib::discovery::DeviceInventory::from_devices(std::move(devices));
}

struct NullRoute final : RouteHandle {
    RouteHealth health() const override { return RouteHealth::running; }
    std::uint64_t packets_played() const override { return 0; }
    void stop() override {}
    void report(Instant) override {}
};

void BM_RoutingPass64Subscriptions(benchmark::State& state) {
    const auto inventory = big_inventory();
    auto device = bemlo_lib::device::state::DeviceState::with_meta({{}, {}, 64, 8}, {});
    for (std::uint16_t rx = 1; rx <= 64; ++rx)
        (*device.subscriptions->lock())[rx] = {fmt::format("{:02}", rx), fmt::format("Box {}", rx * 3)};
    RoutingSeams seams;
    seams.snapshot = [&] { return inventory; };
    seams.query_channel_metadata = [](const auto&, std::uint16_t, auto) {
        return bemlo_lib::arc::client::Result<bemlo_lib::arc::protocol::ChannelMetadata>(
            std::unexpected(bemlo_lib::arc::client::ArcError::Kind::timeout));
    };
    seams.upsert_channel_metadata = [](const auto&, auto) {};
    seams.start_route =
        [](const ResolvedReceiveRoute&) -> std::expected<std::unique_ptr<RouteHandle>, std::string> {
        return std::make_unique<NullRoute>();
    };
    seams.deactivate = [](std::uint16_t) {};
    seams.input_diagnostics = [](std::uint32_t) {
        return std::optional<bemlo_lib::audio::shm::RingDiagnostics>({});
    };
    RoutingPass pass(device, make_route_status(), std::move(seams));
    const auto now = std::chrono::steady_clock::now();
    pass.run(now);  // starts the 64 routes; the timed passes find them all running
    // A pass that started fewer routes times a smaller job.
    if (!bemlo_bench::require(state, pass.route_keys().size() == 64, "the pass did not start every route"))
        return;
    for (auto _ : state) pass.run(now);
    state.counters["routes"] = static_cast<double>(pass.route_keys().size());
}
BENCHMARK(BM_RoutingPass64Subscriptions)->Unit(benchmark::kMicrosecond);

}  // namespace
