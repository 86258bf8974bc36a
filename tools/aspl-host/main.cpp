// aspl-host: a stand-in audio server for BemloAudio. It loads the bundle, initializes the driver with a
// host of its own, lists the devices and streams through property calls, then starts IO on one device
// and runs IO cycles (ReadInput, then WriteMix) on the real clock or on a virtual one, playing a tone or
// a WAV file into the device's output and recording the device's input to a WAV file. Change
// notifications from the driver are printed with what the properties then answer.
//
//   aspl-host [--bundle DIR] [--device N] [--tone HZ] [--amplitude A] [--play IN.wav] [--record OUT.wav]
//             [--cycles N | --seconds S] [--frames F] [--clock real|virtual] [--volume V] [--mute]
//             [--timing OUT.txt]
//
// SIGINT or SIGTERM ends IO after the cycle in progress; what was recorded is still written.
// Exit status: 0 when every call succeeded, 1 when a plug-in call failed, 2 on a usage or file error.

#include <time.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bemlo_platform/cf_string.h"
#include "bemlo_platform/mach_time.h"
#include "host.hpp"
#include "timing.hpp"
#include "wav.hpp"

namespace {

using aspl_host::Plugin;
namespace mt = bemlo_platform::mach_time;

struct Options {
    std::string bundle = "target/bemlo-asp/BemloAudio.driver";
    unsigned device = 0;  // position in the plug-in's list of all devices
    double tone_hz = 0;
    double amplitude = 0.5;
    std::string play, record;
    long cycles = -1;
    double seconds = 0;
    unsigned frames = 512;
    std::string clock = "virtual";
    std::string timing;
    float volume = 1.0f;
    bool mute = false;
};

constexpr double rate_hz = 48000.0;

std::string format_text(const AudioStreamBasicDescription& f) {
    const bool is_float = f.mFormatID == kAudioFormatLinearPCM && (f.mFormatFlags & kAudioFormatFlagIsFloat);
    return std::to_string(f.mChannelsPerFrame) + " ch " + (is_float ? "float" : "int") +
           std::to_string(f.mBitsPerChannel) + " " + std::to_string(static_cast<long>(f.mSampleRate)) + " Hz";
}

void print_device(Plugin& plugin, AudioObjectID id) {
    const auto d = plugin.device(id);
    if (!d) {
        std::printf("device %u: error %s\n", id, aspl_host::fourcc(static_cast<uint32_t>(d.error())).c_str());
        return;
    }
    std::printf("device %u: \"%s\" uid %s alive %u", d->id, d->name.c_str(), d->uid.c_str(), d->alive);
    if (d->input) std::printf(", input stream %u (%s)", d->input->id, format_text(d->input->format).c_str());
    if (d->output)
        std::printf(", output stream %u (%s)", d->output->id, format_text(d->output->format).c_str());
    if (d->volume) std::printf(", volume %u", *d->volume);
    if (d->mute) std::printf(", mute %u", *d->mute);
    std::printf("\n");
}

std::string device_list_text(Plugin& plugin) {
    const auto list = plugin.ids(1, kAudioPlugInPropertyDeviceList);
    if (!list) return "error " + aspl_host::fourcc(static_cast<uint32_t>(list.error()));
    std::string text;
    for (const auto id : *list) text += (text.empty() ? "" : " ") + std::to_string(id);
    return text;
}

// What an audio server does on a notification: ask again.
void print_notifications(Plugin& plugin) {
    for (const auto& n : plugin.take_notifications()) {
        std::printf("notify: object %u %s -> ", n.object, aspl_host::fourcc(n.selector).c_str());
        if (n.selector == kAudioPlugInPropertyDeviceList) {
            std::printf("devices %s\n", device_list_text(plugin).c_str());
        } else {
            const auto name = plugin.text(n.object, n.selector);
            std::printf("\"%s\"\n", name ? name->c_str() : "?");
        }
    }
    std::fflush(stdout);
}

// The signal for one cycle: the WAV file (then silence), or a tone, or silence.
class Source {
public:
    Source(const Options& o, std::vector<float> file) : o_(o), file_(std::move(file)) {}
    void fill(std::vector<float>& buffer, uint64_t first_frame) const {
        for (std::size_t i = 0; i < buffer.size() / 2; ++i) {
            const auto frame = first_frame + i;
            float left = 0, right = 0;
            if (!o_.play.empty()) {
                if (2 * frame + 1 < file_.size()) left = file_[2 * frame], right = file_[2 * frame + 1];
            } else if (o_.tone_hz > 0) {
                const double phase = 2 * std::numbers::pi * o_.tone_hz * static_cast<double>(frame) / rate_hz;
                left = right = static_cast<float>(o_.amplitude * std::sin(phase));
            }
            buffer[2 * i] = left;
            buffer[2 * i + 1] = right;
        }
    }
    std::size_t file_frames() const { return file_.size() / 2; }

private:
    const Options& o_;
    std::vector<float> file_;
};

// Set by SIGINT and SIGTERM: IO stops after the cycle in progress and the recording is still written.
std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void request_stop(int) { stop_requested.store(true, std::memory_order_relaxed); }

long cycle_count(const Options& o, const Source& source) {
    if (o.cycles >= 0) return o.cycles;
    if (o.seconds > 0) return std::lround(o.seconds * rate_hz / o.frames);
    return static_cast<long>((source.file_frames() + o.frames - 1) / o.frames);
}

int start_io(Plugin& plugin, const aspl_host::DeviceInfo& device, const Options& o, long cycles,
             uint64_t& zero_host) {
    if (device.volume && plugin.set_f32(*device.volume, kAudioLevelControlPropertyScalarValue, o.volume) != 0)
        return 1;
    if (device.mute && plugin.set_u32(*device.mute, kAudioBooleanControlPropertyValue, o.mute ? 1 : 0) != 0)
        return 1;
    if (const auto status = plugin.start_io(device.id); status != 0) {
        std::printf("io: StartIO failed: %s\n", aspl_host::fourcc(static_cast<uint32_t>(status)).c_str());
        return 1;
    }
    double zero_sample = 0;
    uint64_t seed = 0;
    (void)plugin.zero_time_stamp(device.id, zero_sample, zero_host, seed);
    std::printf("io: device %u \"%s\": %ld cycles of %u frames on the %s clock, volume %g%s\n", device.id,
                device.name.c_str(), cycles, o.frames, o.clock.c_str(), o.volume, o.mute ? " muted" : "");
    std::printf("io: zero time stamp: sample time %.0f, host time %llu, seed %llu\n", zero_sample,
                static_cast<unsigned long long>(zero_host), static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    return 0;
}

// Frames at the end of an interleaved stereo buffer that are exact silence: what the plug-in fills in
// when its input ring held fewer frames than the cycle asked for.
uint32_t silent_tail_frames(const std::vector<float>& buffer) {
    std::size_t frames = buffer.size() / 2;
    while (frames > 0 && buffer[2 * frames - 2] == 0.0f && buffer[2 * frames - 1] == 0.0f) --frames;
    return static_cast<uint32_t>(buffer.size() / 2 - frames);
}

// The IO thread's state: everything it touches is allocated, and its pages touched, before the plug-in
// is loaded. Zero-filling a long run's recording takes seconds on a busy machine; done between StartIO
// and the first cycle, it left the device's input unread while senders were already playing into it.
struct IoRun {
    IoRun(const Options& o, long cycles)
        : cycles(cycles),
          recorded(o.record.empty() ? 0 : static_cast<std::size_t>(std::max(cycles, 0L)) * 2 * o.frames),
          log(!o.timing.empty() && o.clock == "real" ? static_cast<std::size_t>(std::max(cycles, 0L)) : 0) {}

    long cycles = 0;
    long cycles_run = 0;
    uint64_t zero_host = 0;
    std::int64_t origin_ns = 0;   // CLOCK_MONOTONIC when cycle 0 was due
    std::vector<float> recorded;  // cycles * frames stereo frames when recording, zero until recorded
    std::size_t recorded_samples = 0;
    aspl_host::timing::CycleLog log;
    OSStatus status = 0;
    std::atomic<bool> done{false};
};

// Sleeps until `due_ns` after `origin_ns`, or advances the virtual clock by one cycle.
void wait_for_next_cycle(const Options& o, std::int64_t origin_ns, std::int64_t due_ns) {
    if (o.clock == "virtual") {
        mt::advance_virtual_clock(static_cast<uint64_t>(o.frames * 1e9 / rate_hz));
        return;
    }
    const auto at = origin_ns + due_ns;
    const timespec wake{static_cast<time_t>(at / 1'000'000'000), static_cast<long>(at % 1'000'000'000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
    }
}

// One cycle: ReadInput into the recording, then WriteMix of the source.
OSStatus run_cycle(Plugin& plugin, const aspl_host::DeviceInfo& device, const Options& o,
                   const Source& source, IoRun& run, long k, std::vector<float>& buffer, uint32_t& silent) {
    const uint64_t first = static_cast<uint64_t>(k) * o.frames;
    AudioServerPlugInIOCycleInfo cycle{};
    cycle.mIOCycleCounter = static_cast<uint64_t>(k);
    cycle.mNominalIOBufferFrameSize = o.frames;
    cycle.mInputTime.mSampleTime = cycle.mOutputTime.mSampleTime = static_cast<double>(first);
    cycle.mInputTime.mHostTime = cycle.mOutputTime.mHostTime =
        run.zero_host + static_cast<uint64_t>(static_cast<double>(first) * 1e9 / rate_hz);
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    auto status = plugin.io(device.id, device.input->id, kAudioServerPlugInIOOperationReadInput, o.frames,
                            cycle, buffer.data());
    if (!run.recorded.empty()) {
        std::copy(buffer.begin(), buffer.end(),
                  run.recorded.begin() + static_cast<std::ptrdiff_t>(first * 2));
        run.recorded_samples = (first + o.frames) * 2;
    }
    run.cycles_run = k + 1;
    silent = silent_tail_frames(buffer);
    source.fill(buffer, first);
    if (status == 0)
        status = plugin.io(device.id, device.output->id, kAudioServerPlugInIOOperationWriteMix, o.frames,
                           cycle, buffer.data());
    return status;
}

// The IO thread: cycles until the count is done, a call fails or a stop is requested. On the real
// clock it runs as an audio server's does, at real-time priority: a busy machine does not delay it.
void io_thread(Plugin& plugin, const aspl_host::DeviceInfo& device, const Options& o, const Source& source,
               IoRun& run) {
    const bool real = o.clock == "real";
    if (real && !aspl_host::timing::make_realtime(aspl_host::timing::audio_priority))
        std::printf("io: real-time priority refused; cycles may run late on a busy machine\n");
    std::vector<float> buffer(2 * std::size_t{o.frames});
    const auto due_ns = [&o](long k) {
        return static_cast<std::int64_t>(static_cast<double>(k) * o.frames * 1e9 / rate_hz);
    };
    for (long k = 0; k < run.cycles && run.status == 0 && !stop_requested.load(); ++k) {
        const auto woke_ns = aspl_host::timing::monotonic_ns() - run.origin_ns;
        uint32_t silent = 0;
        run.status = run_cycle(plugin, device, o, source, run, k, buffer, silent);
        const auto done_ns = aspl_host::timing::monotonic_ns() - run.origin_ns;
        run.log.record({due_ns(k), woke_ns - due_ns(k), done_ns - woke_ns, silent});
        wait_for_next_cycle(o, run.origin_ns, due_ns(k + 1));
    }
    run.done.store(true);
}

// The recording, the cycle log and the watchdog's stalls, once IO has stopped.
int finish_io(Plugin& plugin, const aspl_host::DeviceInfo& device, const Options& o, IoRun& run,
              const std::optional<aspl_host::timing::Watchdogs>& watchdogs) {
    if (run.status != 0)
        std::printf("io: DoIOOperation failed: %s\n",
                    aspl_host::fourcc(static_cast<uint32_t>(run.status)).c_str());
    (void)plugin.stop_io(device.id);
    print_notifications(plugin);
    run.recorded.resize(run.recorded_samples);
    const auto& recorded = run.recorded;
    float peak = 0;
    double sum = 0;
    for (const float s : recorded) peak = std::max(peak, std::fabs(s)), sum += double{s} * s;
    const double rms = recorded.empty() ? 0 : std::sqrt(sum / static_cast<double>(recorded.size()));
    std::printf("io: played %zu frames, recorded %zu frames (peak %.4f, rms %.2f dBFS)\n",
                static_cast<std::size_t>(run.cycles_run) * o.frames, recorded.size() / 2, peak,
                rms > 0 ? 20 * std::log10(rms) : -999.0);
    if (!o.record.empty()) {
        if (const auto written = aspl_host::wav::write(o.record, {48000, recorded}); !written) {
            std::fprintf(stderr, "aspl-host: %s\n", written.error().c_str());
            return 2;
        }
        std::printf("io: recorded the input of \"%s\" to %s\n", device.name.c_str(), o.record.c_str());
    }
    if (watchdogs) {
        const auto written = aspl_host::timing::write(o.timing, o.frames, run.origin_ns, run.log, *watchdogs);
        if (!written) {
            std::fprintf(stderr, "aspl-host: %s\n", written.error().c_str());
            return 2;
        }
    }
    return run.status == 0 ? 0 : 1;
}

// IO runs on a thread of its own, as in an audio server; this thread answers the plug-in's change
// notifications meanwhile, so the IO thread never waits for the lock they are queued under.
int run_io(Plugin& plugin, const aspl_host::DeviceInfo& device, const Options& o, const Source& source,
           IoRun& run) {
    if (o.clock == "virtual") mt::use_virtual_clock(1'000'000'000);
    const bool timed = !o.timing.empty() && o.clock == "real";
    if (const int status = start_io(plugin, device, o, run.cycles, run.zero_host); status != 0) return status;
    run.origin_ns = aspl_host::timing::monotonic_ns();
    std::optional<aspl_host::timing::Watchdogs> watchdogs;
    if (timed) watchdogs.emplace(run.origin_ns, 2'000'000);
    {
        std::jthread io([&] { io_thread(plugin, device, o, source, run); });
        while (!run.done.load()) {
            print_notifications(plugin);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (watchdogs) watchdogs->stop();
    return finish_io(plugin, device, o, run, watchdogs);
}


int run(const Options& o) {
    std::vector<float> file;
    if (!o.play.empty()) {
        auto audio = aspl_host::wav::read(o.play);
        if (!audio) return std::fprintf(stderr, "aspl-host: %s\n", audio.error().c_str()), 2;
        if (audio->rate_hz != 48000)
            return std::fprintf(stderr, "aspl-host: %s: not 48000 Hz\n", o.play.c_str()), 2;
        file = std::move(audio->stereo);
    }
    const Source source(o, std::move(file));
    IoRun run(o, cycle_count(o, source));
    int status = 0;
    {
        auto plugin = Plugin::load(o.bundle);
        if (!plugin) return std::fprintf(stderr, "aspl-host: %s\n", plugin.error().c_str()), 2;
        std::printf("aspl-host: loaded %s\n", o.bundle.c_str());
        if (const auto s = plugin->initialize(); s != 0) {
            std::printf("aspl-host: Initialize failed: %s\n",
                        aspl_host::fourcc(static_cast<uint32_t>(s)).c_str());
            return 1;
        }
        const auto name = plugin->text(1, kAudioObjectPropertyName);
        const auto maker = plugin->text(1, kAudioObjectPropertyManufacturer);
        std::printf("plugin: \"%s\" by \"%s\"\n", name ? name->c_str() : "?", maker ? maker->c_str() : "?");
        const auto all = plugin->ids(1, kAudioObjectPropertyOwnedObjects);
        if (!all) return 1;
        for (const auto id : *all) print_device(*plugin, id);
        std::printf("devices: %s\n", device_list_text(*plugin).c_str());
        std::fflush(stdout);
        const bool wants_io =
            o.cycles > 0 || o.seconds > 0 || !o.play.empty() || o.tone_hz > 0 || !o.record.empty();
        if (wants_io) {
            if (o.device >= all->size())
                return std::fprintf(stderr, "aspl-host: no device %u\n", o.device), 2;
            const auto device = plugin->device((*all)[o.device]);
            if (!device || !device->input || !device->output) return 1;
            status = run_io(*plugin, *device, o, source, run);
        }
    }
    mt::use_real_clock();
    std::printf("cf: %ld strings alive\n", bemlo_platform::cf::live_objects());
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{"aspl-host: a stand-in audio server that loads the BemloAudio plug-in"};
    app.add_option("--bundle", o.bundle, "the BemloAudio.driver bundle")->capture_default_str();
    app.add_option("--device", o.device, "which device (0 to 3) runs IO")->capture_default_str();
    app.add_option("--tone", o.tone_hz, "play a sine tone of this frequency (Hz)");
    app.add_option("--amplitude", o.amplitude, "the tone's peak amplitude")->capture_default_str();
    app.add_option("--play", o.play, "play this WAV file (48000 Hz)");
    app.add_option("--record", o.record, "record the device's input to this WAV file (float32 stereo)");
    auto* cycles = app.add_option("--cycles", o.cycles, "IO cycles to run");
    app.add_option("--seconds", o.seconds, "seconds of IO to run")->excludes(cycles);
    app.add_option("--frames", o.frames, "frames per IO cycle")
        ->capture_default_str()
        ->check(CLI::Range(1u, 4096u));
    app.add_option("--clock", o.clock, "real: cycles paced in real time; virtual: as fast as possible")
        ->capture_default_str()
        ->check(CLI::IsMember({"real", "virtual"}));
    app.add_option("--volume", o.volume, "output volume scalar 0 to 1")->capture_default_str();
    app.add_flag("--mute", o.mute, "mute the output");
    app.add_option("--timing", o.timing,
                   "on the real clock: write each cycle's timing and each CPU's stalls here");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    std::signal(SIGINT, request_stop);
    std::signal(SIGTERM, request_stop);
    return run(o);
}
