// arena-demo: two processes exchanging audio through one device of the shared-memory arena, paced in
// 10 ms cycles at 48 kHz as the audio server would.
//
//   arena-demo driver  [--name NAME] [--device D] [--seconds S]   the plug-in's IO: writes a tone pair into
//                                                                  the output ring, plays the input ring
//   arena-demo network [--name NAME] [--device D] [--seconds S]   bemlo-menubar's side: appends another
//                                                                  tone pair to the input ring, follows the
//                                                                  output ring with its own cursor
//   arena-demo status  [--name NAME]                               the header and every ring's counters
//
// Each signal is a function of the frame's position in its ring, so the receiving process checks every
// sample it gets against the exact value the other process computed. Exit status 1 on a mismatch or
// when nothing moved, 2 on a usage or arena error.

#include "bemlo_lib/audio/shm.hpp"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace shm = bemlo_lib::audio::shm;

constexpr std::size_t channels = 2;
constexpr std::size_t cycle_frames = 480;  // 10 ms at 48 kHz
constexpr long cycle_ns = 10'000'000;

struct Options {
    std::string role;
    std::string name{shm::default_arena_name};
    std::uint32_t device = 0;
    double seconds = 2.0;
};

// A tone per channel; frame `position` of the ring always carries the same samples.
struct ToneSignal {
    double left_hz;
    double right_hz;
    [[nodiscard]] float sample(std::uint64_t position, std::size_t channel) const {
        const double hz = channel == 0 ? left_hz : right_hz;
        const double phase = std::fmod(static_cast<double>(position) * hz / 48'000.0, 1.0);
        return static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * phase));
    }
    void fill(std::uint64_t first, std::size_t frames, std::vector<float>& out) const {
        out.resize(frames * channels);
        for (std::size_t f = 0; f < frames; ++f)
            for (std::size_t c = 0; c < channels; ++c) out[f * channels + c] = sample(first + f, c);
    }
    // Counts the frames that differ from the signal at their positions.
    [[nodiscard]] std::uint64_t mismatches(std::uint64_t first, std::span<const float> frames) const {
        std::uint64_t wrong = 0;
        for (std::size_t f = 0; f < frames.size() / channels; ++f)
            for (std::size_t c = 0; c < channels; ++c)
                if (frames[f * channels + c] != sample(first + f, c)) {
                    ++wrong;
                    break;
                }
        return wrong;
    }
};

constexpr ToneSignal output_signal{440.0, 660.0};   // what "applications play" into the device
constexpr ToneSignal input_signal{1000.0, 1500.0};  // what "the network" delivers to the device

class Pacer {  // wakes every 10 ms on the monotonic clock, without drift
public:
    Pacer() { ::clock_gettime(CLOCK_MONOTONIC, &next_); }
    void wait() {
        next_.tv_nsec += cycle_ns;
        if (next_.tv_nsec >= 1'000'000'000) {
            next_.tv_nsec -= 1'000'000'000;
            ++next_.tv_sec;
        }
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next_, nullptr) != 0) {
        }
    }

private:
    timespec next_{};
};

std::uint64_t host_time_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

int run_driver(shm::ShmDeviceMut device, const Options& options) {
    const auto cycles = static_cast<std::uint64_t>(options.seconds * 100.0);
    std::uint64_t output_position = shm::load_counters(device.output_header()).write;
    std::uint64_t input_position =
        shm::load_counters(device.input_header()).read;  // we are its only consumer
    std::vector<float> block, played(cycle_frames * channels);
    std::uint64_t written = 0, taken = 0, wrong = 0, silent_cycles = 0;
    Pacer pacer;
    for (std::uint64_t cycle = 0; cycle < cycles; ++cycle) {
        const double sample_time = static_cast<double>(cycle * cycle_frames);
        device.publish_timing_anchor(true, shm::timing_anchor_for_cycle(sample_time, host_time_ns()));
        output_signal.fill(output_position, cycle_frames, block);
        const std::size_t stored = device.write_hal_output(block, cycle_frames);
        output_position += stored;
        written += stored;

        device.publish_timing_anchor(false, shm::timing_anchor_for_cycle(sample_time, host_time_ns()));
        const std::size_t got = device.read_hal_input(played, cycle_frames);
        std::fill(played.begin() + static_cast<std::ptrdiff_t>(got * channels), played.end(), 0.0f);
        wrong +=
            input_signal.mismatches(input_position, std::span<const float>(played).first(got * channels));
        input_position += got;
        taken += got;
        if (got < cycle_frames) ++silent_cycles;
        pacer.wait();
    }
    std::printf("driver:  device %u: wrote %llu frames into the output ring in %llu cycles\n", options.device,
                static_cast<unsigned long long>(written), static_cast<unsigned long long>(cycles));
    std::printf("driver:  took %llu frames from the input ring (%llu cycles padded with silence)\n",
                static_cast<unsigned long long>(taken), static_cast<unsigned long long>(silent_cycles));
    std::printf(
        "driver:  input check: %llu of %llu frames differ from the network's 1000/1500 Hz tones: %s\n",
        static_cast<unsigned long long>(wrong), static_cast<unsigned long long>(taken),
        wrong == 0 && taken > 0 ? "OK" : "FAILED");
    return wrong == 0 && taken > 0 ? 0 : 1;
}

int run_network(shm::ShmDeviceMut device, const Options& options) {
    const shm::ShmDevice reader = device.view();
    // The device is running once the plug-in side has pushed output; wait up to 5 s for that.
    const std::uint64_t sequence_at_start = reader.hal_output_sequence();
    for (int i = 0; i < 500 && reader.hal_output_sequence() == sequence_at_start; ++i) Pacer().wait();
    if (reader.hal_output_sequence() == sequence_at_start) {
        std::fprintf(stderr, "network: the driver side never wrote output\n");
        return 1;
    }
    const auto cycles = static_cast<std::uint64_t>(options.seconds * 100.0);
    // Like a transmit sender: only audio played from now on.
    std::uint64_t cursor = reader.hal_output_write_count();
    std::uint64_t input_position = shm::load_counters(device.input_header()).write;  // we are its only writer
    std::vector<float> block, received(1024 * channels);
    std::uint64_t appended = 0, read = 0, wrong = 0, jumped = 0;
    auto follow_output = [&] {
        for (;;) {
            const auto [n, next] = reader.read_hal_output_since_into(cursor, 1024, received);
            if (next - n > cursor) jumped += next - n - cursor;
            wrong += output_signal.mismatches(next - n, std::span<const float>(received).first(n * channels));
            read += n;
            cursor = next;
            if (n == 0) return;
        }
    };
    Pacer pacer;
    for (std::uint64_t cycle = 0; cycle < cycles; ++cycle) {
        input_signal.fill(input_position, cycle_frames, block);
        const std::size_t stored = device.publish_hal_input(block, cycle_frames, channels);
        input_position += stored;
        appended += stored;
        follow_output();
        pacer.wait();
    }
    pacer.wait();
    follow_output();
    std::printf("network: appended %llu frames to the input ring (%llu dropped by a full ring)\n",
                static_cast<unsigned long long>(appended),
                static_cast<unsigned long long>(cycles * cycle_frames - appended));
    std::printf("network: read %llu frames from the output ring by cursor (%llu skipped by falling behind)\n",
                static_cast<unsigned long long>(read), static_cast<unsigned long long>(jumped));
    std::printf("network: output check: %llu of %llu frames differ from the driver's 440/660 Hz tones: %s\n",
                static_cast<unsigned long long>(wrong), static_cast<unsigned long long>(read),
                wrong == 0 && read > 0 ? "OK" : "FAILED");
    return wrong == 0 && read > 0 ? 0 : 1;
}

void print_ring(const char* label, const shm::RingHeader& header) {
    const shm::RingCounters c = shm::load_counters(header);
    std::printf("  %-6s write %8llu  read %8llu  pushes %6llu  overrun %6llu  underrun %6llu\n", label,
                static_cast<unsigned long long>(c.write), static_cast<unsigned long long>(c.read),
                static_cast<unsigned long long>(c.push_sequence), static_cast<unsigned long long>(c.overrun),
                static_cast<unsigned long long>(c.underrun));
}

int run_status(const shm::ShmArena& arena, const Options& options) {
    const auto bytes = arena.bytes();
    shm::ArenaHeader header{};
    std::memcpy(&header, bytes.data(), sizeof header);
    char magic[9] = {};
    for (int i = 0; i < 8; ++i) magic[i] = static_cast<char>(header.magic >> (56 - 8 * i));
    std::printf(
        "arena %s: %zu bytes, magic \"%s\", version %u, %u devices x %u channels x %u frames at %u Hz\n",
        options.name.c_str(), bytes.size(), magic, header.version, header.devices, header.channels,
        header.ring_frames, header.sample_rate);
    for (std::uint32_t d = 0; d < arena.layout().devices; ++d) {
        const auto device = arena.device(d);
        if (!device) continue;
        const shm::RingDiagnostics diagnostics = device->input_diagnostics();
        std::printf("device %u (input queued %llu):\n", d,
                    static_cast<unsigned long long>(diagnostics.queued_frames));
        print_ring("output", device->output_header());
        print_ring("input", device->input_header());
    }
    return 0;
}

std::optional<Options> parse(int argc, char** argv) {
    if (argc < 2) return std::nullopt;
    Options options;
    options.role = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        const std::string_view value = argv[i + 1];
        if (flag == "--name") {
            options.name = value;
        } else if (flag == "--device") {
            if (std::from_chars(value.begin(), value.end(), options.device).ec != std::errc{})
                return std::nullopt;
        } else if (flag == "--seconds") {
            if (std::from_chars(value.begin(), value.end(), options.seconds).ec != std::errc{} ||
                !(options.seconds > 0 && options.seconds <= 3600))
                return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    if (argc % 2 != 0) return std::nullopt;  // a flag without its value
    if (options.role != "driver" && options.role != "network" && options.role != "status")
        return std::nullopt;
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: arena-demo driver|network|status [--name NAME] [--device D] [--seconds S]\n");
        return 2;
    }
    auto arena = shm::ShmArena::open_or_create(options->name, shm::ShmLayout{});
    if (!arena) {
        std::fprintf(stderr, "arena-demo: %s\n", arena.error().to_string().c_str());
        return 2;
    }
    if (options->role == "status") return run_status(*arena, *options);
    auto device = arena->device_mut(options->device);
    if (!device) {
        std::fprintf(stderr, "arena-demo: %s\n", device.error().to_string().c_str());
        return 2;
    }
    return options->role == "driver" ? run_driver(*device, *options) : run_network(*device, *options);
}
