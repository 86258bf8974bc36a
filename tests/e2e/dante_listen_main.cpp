// Receives native Dante audio with the project's own receive runtime for a number of seconds (or until
// SIGTERM or SIGINT) and writes it to a float32 WAV file. Prints "listening on PORT" once its socket is
// bound, so a scene can hold its sender back until then, and at the end "dante: N packets, F frames,
// G gaps, first position P", where a gap is a packet whose position is not where the previous one ended.
// Test tooling, not a product.
//   bemlo-e2e-dante-listen PORT SECONDS CHANNELS BITS OUT.wav
#include "program.hpp"

#include "bemlo_lib/number.hpp"
#include "bemlo_lib/runtime.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using bemlo_lib::audio::dante::DanteBitDepth;

struct Received {
    std::vector<float> samples;
    std::size_t packets = 0;
    std::size_t gaps = 0;
    std::optional<std::uint64_t> first, next;
};

void put(std::ofstream& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>(value >> (8 * i)));
}

void write_wav(const std::string& path, const std::vector<float>& samples, std::uint16_t channels) {
    std::ofstream out(path, std::ios::binary);
    const auto data = static_cast<std::uint32_t>(samples.size() * 4);
    out.write("RIFF", 4), put(out, 36 + data, 4), out.write("WAVEfmt ", 8), put(out, 16, 4);
    put(out, 3, 2), put(out, channels, 2), put(out, 48000, 4), put(out, 48000 * 4 * channels, 4);
    put(out, 4 * channels, 2), put(out, 32, 2), out.write("data", 4), put(out, data, 4);
    out.write(reinterpret_cast<const char*>(samples.data()), data);
}

}  // namespace

int main(int argc, char** argv) {
    const bemlo_e2e::Program program(/*realtime=*/false);
    namespace number = bemlo_lib::number;
    const auto usage = [] {
        std::fprintf(stderr, "usage: bemlo-e2e-dante-listen PORT SECONDS CHANNELS BITS OUT.wav\n");
        return 2;
    };
    if (argc != 6) return usage();
    const auto port = number::parse_unsigned<std::uint16_t>(argv[1]);
    const auto seconds = number::parse_float(argv[2]);
    const auto channels = number::parse_unsigned<std::uint16_t>(argv[3]);
    const auto bits = number::parse_unsigned<std::uint16_t>(argv[4]);
    if (!port || !seconds || !(*seconds >= 0 && *seconds <= 86'400) || !channels || *channels == 0 || !bits ||
        (*bits != 16 && *bits != 24 && *bits != 32))
        return usage();
    const auto depth =
        *bits == 16 ? DanteBitDepth::b16 : *bits == 32 ? DanteBitDepth::b32 : DanteBitDepth::b24;
    auto received = std::make_shared<Received>();
    auto errors = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto runtime = bemlo_lib::runtime::start_dante_receiver(
        asio::ip::udp::endpoint(asio::ip::address_v4::any(), *port), {48000, *channels, 48, depth}, errors,
        [received](std::span<const float> samples, std::size_t frames, std::uint64_t position) {
            auto& r = *received;
            if (r.next && position != *r.next) ++r.gaps;
            if (!r.first) r.first = position;
            r.next = position + frames;
            ++r.packets;
            r.samples.insert(r.samples.end(), samples.begin(), samples.end());
        });
    if (!runtime) {
        std::fprintf(stderr, "dante listen: %s\n", runtime.error().to_string().c_str());
        return 1;
    }
    std::printf("listening on %u\n", static_cast<unsigned>(*port));
    std::fflush(stdout);
    (void)program.stopped_within(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(*seconds)));
    runtime->request_stop();
    runtime->join();  // the handler is done with `received`
    write_wav(argv[5], received->samples, *channels);
    std::printf("dante: %zu packets, %zu frames, %zu gaps, first position %llu, errors %llu\n",
                received->packets, received->samples.size() / *channels, received->gaps,
                static_cast<unsigned long long>(received->first.value_or(0)),
                static_cast<unsigned long long>(errors->load()));
    return 0;
}
