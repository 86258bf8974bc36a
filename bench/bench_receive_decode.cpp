// The receive decode path in ns per packet, from a datagram in memory to samples ready to publish.
// Two depths: decode only (check and decode RTP L24 or native Dante 24-bit, as the static bridge
// publishes them) and full playout (decode, jitter buffer in and out, resample at a moving ratio, as
// a receive route does). A plain copy of the same datagram runs beside them as the floor.
#include "bemlo_lib/audio/dante.hpp"
#include "bemlo_lib/audio/jitter.hpp"
#include "bemlo_lib/audio/resample.hpp"
#include "bemlo_lib/audio/rtp.hpp"

#include "figures.hpp"
#include "tone.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

namespace {

namespace rtp = bemlo_lib::audio::rtp;
namespace dante = bemlo_lib::audio::dante;
using bemlo_lib::audio::jitter::TimestampedJitterBuffer;
using bemlo_lib::audio::resample::AdaptiveSincResampler;
using bemlo_bench::tone;

// At the 48000 Hz rate the playout uses, 48 frames is 1 ms of audio, and it is the step both stamp
// functions advance by per packet.
constexpr std::size_t frames_per_packet = 48;

// Payload type 96 must match the type the RTP depacketizers below are built with.
std::vector<std::uint8_t> rtp_datagram(std::size_t channels) {
    std::vector<std::uint8_t> datagram;
    rtp::RtpHeader{.timestamp = 0, .ssrc = 1, .sequence = 0, .payload_type = 96}.write(datagram);
    rtp::encode_pcm(tone(channels, frames_per_packet), true, datagram);
    return datagram;
}

// Rewrites the header's sequence and timestamp so every packet is new to the jitter buffer.
void stamp(std::vector<std::uint8_t>& datagram, std::uint32_t n) {
    // The sequence goes into bytes 2–3 and the timestamp into bytes 4–7, both big-endian, with the
    // sequence cut to 16 bits. For example, n = 300 writes sequence bytes 0x01 0x2C and timestamp
    // 14400.
    const std::uint32_t timestamp = n * frames_per_packet;
    datagram[2] = static_cast<std::uint8_t>(n >> 8);
    datagram[3] = static_cast<std::uint8_t>(n);
    for (int i = 0; i < 4; ++i) datagram[4 + i] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * i));
}

// Takes samples after decode through the rest of a receive route: jitter buffer push, a pop of one
// packet's frames, then resampling.
struct Playout {
    // The published buffer is sized from resampler.max_output_frames(), so resampler must stay
    // declared before published; members initialise in declaration order.
    explicit Playout(std::size_t channels)
        : buffer(48000, channels, 5),
          resampler(*AdaptiveSincResampler::create(channels, frames_per_packet, 1.0)),
          block(channels * frames_per_packet),
          published(channels * resampler.max_output_frames()) {}

    // The ratio swings between 0.9996 and 1.0004. Its period is 2π·500 ≈ 3142 packets, about 3.1 s
    // at 1 ms per packet; for example, n = 785 gives a sine of about 1 and a ratio of about
    // 1.0004.
    void play(std::uint64_t timestamp, std::span<const float> samples, std::size_t frames, std::uint32_t n) {
        buffer.push(timestamp, samples, frames);
        buffer.pop_into(block, frames_per_packet);
        resampler.set_clock_ratio(1.0 + 0.0004 * std::sin(static_cast<double>(n) / 500.0));
        benchmark::DoNotOptimize(resampler.process_interleaved(block, published));
    }

    TimestampedJitterBuffer buffer;
    AdaptiveSincResampler resampler;
    std::vector<float> block, published;
};

// Only the depacketizer's check and decode are inside the loop; stamping is a few byte stores.
void BM_Aes67Decode(benchmark::State& state) {
    const auto channels = static_cast<std::size_t>(state.range(0));
    auto datagram = rtp_datagram(channels);
    rtp::RtpDepacketizer depacketizer(96, static_cast<std::uint16_t>(channels), true);
    std::vector<float> decoded;
    // For 8 channels of 48 frames that is 384 floats, so the reserve keeps decoding from
    // reallocating in the timed loop.
    decoded.reserve(1024);
    std::uint32_t n = 0;
    for (auto _ : state) {
        stamp(datagram, n++);
        // A failed decode ends the loop, so a broken datagram cannot yield a fast but empty
        // figure.
        if (!bemlo_bench::require(state, depacketizer.receive_packet_into(datagram, decoded).has_value(),
                                  "a datagram did not decode"))
            break;
    }
    state.SetItemsProcessed(state.iterations());
}

std::vector<std::uint8_t> dante_datagram(std::size_t channels) {
    dante::DantePacketizer packetizer{.channels = static_cast<std::uint16_t>(channels)};
    std::vector<std::uint8_t> datagram;
    packetizer.build_packet_into(tone(channels, frames_per_packet), frames_per_packet, datagram);
    return datagram;
}

// Moves the frame-within-second field on by one packet.
void stamp_dante(std::vector<std::uint8_t>& datagram, std::uint32_t n) {
    // The frame offset wraps every 1000 packets (one second at 48 per packet): n = 1000 gives
    // 48000 % 48000 = 0. It is written big-endian into bytes 5–8.
    const std::uint32_t frame = (n * frames_per_packet) % 48000;
    for (int i = 0; i < 4; ++i) datagram[5 + i] = static_cast<std::uint8_t>(frame >> (24 - 8 * i));
}

void BM_DanteDecode(benchmark::State& state) {
    const auto channels = static_cast<std::size_t>(state.range(0));
    auto datagram = dante_datagram(channels);
    std::vector<float> decoded;
    decoded.reserve(1024);
    std::uint32_t n = 0;
    for (auto _ : state) {
        stamp_dante(datagram, n++);
        const auto packet = dante::parse_dante_packet(datagram, static_cast<std::uint16_t>(channels),
                                                      dante::DanteBitDepth::b24);
        if (!bemlo_bench::require(state, packet.has_value(), "a datagram did not parse")) break;
        // Parsing only locates the payload; conversion to floats is this separate call, and both
        // are timed.
        dante::decode_dante_pcm_into(packet->payload, dante::DanteBitDepth::b24, decoded);
        benchmark::DoNotOptimize(decoded.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Aes67DatagramToPublished(benchmark::State& state) {
    const auto channels = static_cast<std::size_t>(state.range(0));
    auto datagram = rtp_datagram(channels);
    rtp::RtpDepacketizer depacketizer(96, static_cast<std::uint16_t>(channels), true);
    Playout playout(channels);
    std::vector<float> decoded;
    decoded.reserve(1024);
    std::uint32_t n = 0;
    for (auto _ : state) {
        // n is advanced only after play, so the stamp and the resampler's ratio for one packet use
        // the same count.
        stamp(datagram, n);
        const auto packet = depacketizer.receive_packet_into(datagram, decoded);
        if (!bemlo_bench::require(state, packet.has_value(), "a datagram did not decode")) break;
        playout.play(packet->timestamp, packet->samples, packet->frames, n++);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_DanteDatagramToPublished(benchmark::State& state) {
    const auto channels = static_cast<std::size_t>(state.range(0));
    auto datagram = dante_datagram(channels);
    Playout playout(channels);
    std::vector<float> decoded;
    decoded.reserve(1024);
    std::uint32_t n = 0;
    for (auto _ : state) {
        stamp_dante(datagram, n);
        const auto packet = dante::parse_dante_packet(datagram, static_cast<std::uint16_t>(channels),
                                                      dante::DanteBitDepth::b24);
        if (!bemlo_bench::require(state, packet.has_value(), "a datagram did not parse")) break;
        dante::decode_dante_pcm_into(packet->payload, dante::DanteBitDepth::b24, decoded);
        // The packet's position at 48000 Hz stands in for the RTP timestamp as the jitter buffer's
        // key.
        playout.play(packet->position(48000), decoded, packet->frames, n++);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PlainCopyOfDatagram(benchmark::State& state) {
    const auto channels = static_cast<std::size_t>(state.range(0));
    const auto datagram = rtp_datagram(channels);
    std::vector<std::uint8_t> copy(datagram.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), datagram.data(), datagram.size());
        benchmark::DoNotOptimize(copy.data());
        // ClobberMemory keeps the compiler from dropping or merging the repeated copies.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

// Each benchmark runs at 2 and 8 channels, so the per-channel share of each stage can be read off.
BENCHMARK(BM_Aes67Decode)->Arg(2)->Arg(8);
BENCHMARK(BM_DanteDecode)->Arg(2)->Arg(8);
BENCHMARK(BM_Aes67DatagramToPublished)->Arg(2)->Arg(8);
BENCHMARK(BM_DanteDatagramToPublished)->Arg(2)->Arg(8);
BENCHMARK(BM_PlainCopyOfDatagram)->Arg(2)->Arg(8);

}  // namespace
