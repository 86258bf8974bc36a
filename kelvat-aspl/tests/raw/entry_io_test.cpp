// StartIO, StopIO, GetZeroTimeStamp and DoIOOperation over the two-device test driver.
#include "kelvat_aspl/raw/entry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "../test_driver.hpp"

namespace {

using namespace kelvat_aspl;
using kelvat_aspl_test::AsplTest;
using kelvat_aspl_test::Plugin;
namespace mt = bemlo_platform::mach_time;

// Object IDs of the test driver's two devices. The lifecycle table below shows that IDs 3 and 6
// act on A, and 8 and 9 on B.
constexpr AudioObjectID dev_a = 2, dev_b = 7;
// ReadInput and WriteMix are the only two operations the entry hands to the driver, as the tests
// below show.
constexpr uint32_t read_op = kAudioServerPlugInIOOperationReadInput;
constexpr uint32_t write_op = kAudioServerPlugInIOOperationWriteMix;

// Reads a device's 'goin' property. value starts at 99, so a call that writes nothing shows up as
// a wrong flag rather than a false 0.
uint32_t running_flag(const Plugin& plugin, AudioObjectID device) {
    const AudioObjectPropertyAddress address{kAudioDevicePropertyDeviceIsRunning,
                                             kAudioObjectPropertyScopeGlobal, 0};
    uint32_t value = 99, size = 0;
    EXPECT_EQ(plugin.vt().GetPropertyData(plugin.ref(), device, 0, &address, 0, nullptr, 4, &size, &value),
              0);
    return value;
}

// The out pointers default to null, which the entry accepts. A zero result means the device is
// running.
OSStatus zero_time_stamp(const Plugin& plugin, AudioObjectID device, double* sample = nullptr,
                         uint64_t* host = nullptr, uint64_t* seed = nullptr) {
    return plugin.vt().GetZeroTimeStamp(plugin.ref(), device, 0, sample, host, seed);
}

// Builds cycle info whose output host time is one tick after the input host time. The probe's last
// host time then tells which of the two times the entry passed on.
AudioServerPlugInIOCycleInfo cycle_at(double input_time, double output_time, uint64_t host = 0) {
    AudioServerPlugInIOCycleInfo info{};
    info.mInputTime.mSampleTime = input_time;
    info.mInputTime.mHostTime = host;
    info.mOutputTime.mSampleTime = output_time;
    info.mOutputTime.mHostTime = host + 1;
    return info;
}

// Client ID and stream ID are both 0 and the secondary buffer is null, so only the main buffer
// takes part.
OSStatus do_io(const Plugin& plugin, AudioObjectID device, uint32_t operation, uint32_t frames,
               const AudioServerPlugInIOCycleInfo* cycle, float* buffer) {
    return plugin.vt().DoIOOperation(plugin.ref(), device, 0, 0, operation, frames, cycle, buffer, nullptr);
}

// The two calls a lifecycle step can make.
enum class Op { start, stop };

// One StartIO or StopIO call, its wanted status, both devices' running flags, and the driver state
// after it.
struct Step {
    Op op;
    AudioObjectID device;
    OSStatus want;
    uint32_t running_a, running_b;  // the devices' 'goin' after the step
    driver::State state_after;
};

// With initialize false the plugin stays uninitialised, so StartIO must be refused.
struct LifecycleCase {
    const char* name;
    bool initialize;
    std::vector<Step> steps;
};

using S = driver::State;
// The raw status for a call made in the wrong state.
constexpr OSStatus nope = kAudioHardwareIllegalOperationError;

class EntryIo : public AsplTest {};

TEST_F(EntryIo, LifecycleOverTwoDevices) {
    // The ID cases show that a stream or control ID acts on the device that owns it. An ID that no
    // object has falls back to device A.
    const std::vector<LifecycleCase> cases = {
        {"StartBeforeInitialize", false, {{Op::start, dev_a, nope, 0, 0, S::uninitialized}}},
        {"TwoClientsOnOneDevice",
         true,
         {{Op::start, dev_a, 0, 1, 0, S::running},
          {Op::start, dev_a, 0, 1, 0, S::running},
          {Op::stop, dev_a, 0, 1, 0, S::running},
          {Op::stop, dev_a, 0, 0, 0, S::initialized},
          {Op::stop, dev_a, nope, 0, 0, S::initialized}}},
        {"DriverRunsUntilBothDevicesStop",
         true,
         {{Op::start, dev_a, 0, 1, 0, S::running},
          {Op::start, dev_b, 0, 1, 1, S::running},
          {Op::stop, dev_a, 0, 0, 1, S::running},
          {Op::stop, dev_b, 0, 0, 0, S::initialized}}},
        // An unmatched StopIO on B must leave A, which still has its client, running.
        {"UnmatchedStopOnOtherDevice",
         true,
         {{Op::start, dev_a, 0, 1, 0, S::running},
          {Op::stop, dev_b, nope, 1, 0, S::running},
          {Op::stop, dev_a, 0, 0, 0, S::initialized}}},
        {"StreamAndControlIdsSelectTheirDevice",
         true,
         {{Op::start, 8, 0, 0, 1, S::running},
          {Op::start, 6, 0, 1, 1, S::running},
          {Op::stop, 9, 0, 1, 0, S::running},
          {Op::stop, 3, 0, 0, 0, S::initialized}}},
        {"UnknownIdSelectsTheFirstDevice",
         true,
         {{Op::start, 99, 0, 1, 0, S::running}, {Op::stop, dev_a, 0, 0, 0, S::initialized}}},
    };
    // Each case gets a fresh plugin, so no client count carries over between cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Plugin plugin;
        if (c.initialize) {
            ASSERT_EQ(plugin.initialize(), 0);
        }
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& step = c.steps[i];
            // Each StartIO adds a client and each StopIO removes one. A StopIO with no client left
            // is refused.
            EXPECT_EQ(step.op == Op::start ? plugin.start(step.device) : plugin.stop(step.device), step.want);
            EXPECT_EQ(running_flag(plugin, dev_a), step.running_a);
            EXPECT_EQ(running_flag(plugin, dev_b), step.running_b);
            // The driver keeps running while any device has a client. Only the last stop across
            // both devices returns it to initialized.
            EXPECT_EQ(plugin.raw().runtime.driver->state(), step.state_after);
            // GetZeroTimeStamp succeeds exactly when the device reports running.
            EXPECT_EQ(zero_time_stamp(plugin, dev_a) == 0, step.running_a == 1);
            EXPECT_EQ(zero_time_stamp(plugin, dev_b) == 0, step.running_b == 1);
        }
    }
}

// The refused StopIO on B must not stop the driver under A. Both IO operations on A still succeed
// afterwards.
TEST_F(EntryIo, UnmatchedStopLeavesTheOtherDevicesIoWorking) {
    Plugin plugin;
    ASSERT_EQ(plugin.initialize(), 0);
    ASSERT_EQ(plugin.start(dev_a), 0);
    EXPECT_EQ(plugin.stop(dev_b), nope);
    float buffer[64] = {};
    const auto cycle = cycle_at(0, 0);
    EXPECT_EQ(do_io(plugin, dev_a, write_op, 32, &cycle, buffer), 0);
    EXPECT_EQ(do_io(plugin, dev_a, read_op, 32, &cycle, buffer), 0);
}

// Mach timebase fraction: ticks times numer over denom gives nanoseconds.
struct Timebase {
    uint32_t numer, denom;
};

class ZeroTimeStamps : public AsplTest, public testing::WithParamInterface<Timebase> {
protected:
    // Converts nanoseconds to ticks. With {125, 3}, 1e9 ns becomes 1e9 * 3 / 125 = 24,000,000
    // ticks, so the same checks also run with ticks unequal to nanoseconds.
    uint64_t ticks_for_ns(double ns) const {
        return static_cast<uint64_t>(ns * GetParam().denom / GetParam().numer);
    }
};

TEST_P(ZeroTimeStamps, TickOncePerSecondFromTheAnchor) {
    mt::set_timebase(GetParam().numer, GetParam().denom);
    // The virtual clock starts at tick 1000, which becomes A's anchor when A starts.
    mt::use_virtual_clock(1000);
    Plugin plugin;
    ASSERT_EQ(plugin.initialize(), 0);
    // Before StartIO there is no time line, so the call answers not running.
    EXPECT_EQ(zero_time_stamp(plugin, dev_a), kAudioHardwareNotRunningError);
    ASSERT_EQ(plugin.start(dev_a), 0);
    double sample = -1;
    uint64_t host = 0, seed = 0;
    ASSERT_EQ(zero_time_stamp(plugin, dev_a, &sample, &host, &seed), 0);
    // The first stamp sits on the anchor: sample 0, host 1000, seed 1.
    EXPECT_EQ(sample, 0.0);
    EXPECT_EQ(host, 1000u);
    EXPECT_EQ(seed, 1u);

    mt::advance_virtual_clock(ticks_for_ns(2.5e9));
    ASSERT_EQ(plugin.start(dev_b), 0);  // B's anchor is 2.5 s later and its period is 44100 frames
    // By now 2.5 s have passed. A's 48000-frame period has passed twice, so its latest stamp is
    // sample 96000 at 2 s past the anchor. The half period since does not count.
    ASSERT_EQ(zero_time_stamp(plugin, dev_a, &sample, &host, &seed), 0);
    EXPECT_EQ(sample, 96000.0);
    EXPECT_EQ(host, 1000 + ticks_for_ns(2e9));
    // 1.2 s after B's anchor, one full 44100-frame period has passed. B therefore reports sample
    // 44100 at 1 s past its own anchor, with its first seed.
    mt::advance_virtual_clock(ticks_for_ns(1.2e9));
    const uint64_t b_anchor = 1000 + ticks_for_ns(2.5e9);
    ASSERT_EQ(zero_time_stamp(plugin, dev_b, &sample, &host, &seed), 0);
    EXPECT_EQ(sample, 44100.0);
    EXPECT_EQ(host, b_anchor + ticks_for_ns(1e9));
    EXPECT_EQ(seed, 1u);

    // A restart begins a new time line at a new anchor with the next seed.
    ASSERT_EQ(plugin.stop(dev_a), 0);
    EXPECT_EQ(zero_time_stamp(plugin, dev_a), kAudioHardwareNotRunningError);
    ASSERT_EQ(plugin.start(dev_a), 0);
    // The restart happens 2.5 + 1.2 = 3.7 s after tick 1000, and that moment is A's new anchor.
    const uint64_t restart = 1000 + ticks_for_ns(3.7e9);
    ASSERT_EQ(zero_time_stamp(plugin, dev_a, &sample, &host, &seed), 0);
    EXPECT_EQ(sample, 0.0);
    EXPECT_EQ(host, restart);
    EXPECT_EQ(seed, 2u);
    // All three out pointers may be null at once.
    EXPECT_EQ(zero_time_stamp(plugin, dev_a, nullptr, nullptr, nullptr), 0);
}

// Runs once with ticks equal to nanoseconds and once with a timebase where they differ. The name
// lambda turns each timebase into a test name such as Numer125Denom3.
INSTANTIATE_TEST_SUITE_P(Timebases, ZeroTimeStamps, testing::Values(Timebase{1, 1}, Timebase{125, 3}),
                         [](const auto& info) {
                             return "Numer" + std::to_string(info.param.numer) + "Denom" +
                                    std::to_string(info.param.denom);
                         });

TEST(ZeroTimeStampClock, ClockBeforeTheAnchorOrWithoutARateStaysAtTheAnchor) {
    const mach_timebase_info_data_t one{1, 1};
    // The arguments are the period, the rate, the timebase, the anchor and the current host time.
    // A current time of 4000, before the anchor at 5000, gives the anchor itself.
    EXPECT_EQ(raw::clock::zero_time_stamp(48000, 48000, one, 5000, 4000),
              (raw::clock::ZeroTimeStamp{0, 5000}));
    // A rate of 0, and then a timebase with numer 0, both give the anchor whatever the current
    // time.
    EXPECT_EQ(raw::clock::zero_time_stamp(48000, 0, one, 5000, 9e9), (raw::clock::ZeroTimeStamp{0, 5000}));
    EXPECT_EQ(raw::clock::zero_time_stamp(48000, 48000, {0, 1}, 5000, 9e9),
              (raw::clock::ZeroTimeStamp{0, 5000}));
    // With a {1, 1} timebase at 48000 frames per second, one tick short of a second is still
    // period 0. Exactly 1e9 ticks is the first full period.
    EXPECT_EQ(raw::clock::zero_time_stamp(48000, 48000, one, 0, 999'999'999),
              (raw::clock::ZeroTimeStamp{0, 0}));
    EXPECT_EQ(raw::clock::zero_time_stamp(48000, 48000, one, 0, 1'000'000'000),
              (raw::clock::ZeroTimeStamp{48000, 1'000'000'000}));
}

// The audio server asks for time stamps on its IO thread; a property call holding the runtime lock
// (while the driver waits for its own lock) must not stall it.
TEST_F(EntryIo, ZeroTimeStampTakesNoLock) {
    Plugin plugin;
    ASSERT_EQ(plugin.initialize(), 0);
    ASSERT_EQ(plugin.start(dev_a), 0);
    // Holding the runtime lock on this thread makes any call that takes it block until the unlock
    // below.
    std::unique_lock held(plugin.raw().runtime.lock);
    // The call runs on another thread, so this one can keep holding the lock while it waits.
    auto answer = std::async(std::launch::async, [&] { return zero_time_stamp(plugin, dev_a); });
    // A hang guard: a call that takes the lock cannot finish before the unlock below, however long.
    const bool finished = answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // The lock is freed before the checks, so a blocked call can end and the future can be read.
    held.unlock();
    EXPECT_TRUE(finished) << "GetZeroTimeStamp waited for the runtime lock";
    EXPECT_EQ(answer.get(), 0);
}

// Fixture that initialises the plugin and starts both devices before each test.
class RunningPlugin : public AsplTest {
protected:
    void SetUp() override {
        ASSERT_EQ(plugin.initialize(), 0);
        ASSERT_EQ(plugin.start(dev_a), 0);
        ASSERT_EQ(plugin.start(dev_b), 0);
    }
    // Writes a 4-byte value to a control object. In the tests below, 5 is A's volume scalar and 6
    // is A's mute.
    void set_control(AudioObjectID control, uint32_t selector, const void* value) {
        const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal, 0};
        ASSERT_EQ(plugin.vt().SetPropertyData(plugin.ref(), control, 0, &address, 0, nullptr, 4, value), 0);
    }
    Plugin plugin;
};

// Each value is (i + 1) / n times scale, so every sample is nonzero and depends on its position.
// With n = 64 the last value is scale itself.
std::vector<float> ramp(std::size_t n, float scale = 1.0f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = scale * static_cast<float>(i + 1) / static_cast<float>(n);
    return v;
}

TEST_F(RunningPlugin, CycleLimitIs8192Samples) {
    // The buffer has room for 4097 stereo frames plus slack, so the oversized calls below stay
    // inside it.
    std::vector<float> buffer(2 * 4097 + 8, 0.5f);
    const auto cycle = cycle_at(0, 0);
    // 4096 frames of two channels make 8192 samples, the most one cycle may pass.
    EXPECT_EQ(do_io(plugin, dev_a, write_op, 4096, &cycle, buffer.data()), 0);
    EXPECT_EQ(plugin.probe().last_src_size, 8192u);
    const int calls = plugin.probe().io_calls;
    // 4097 frames need 8194 samples, which is over the limit for read and write alike. An extreme
    // frame count on device B is refused the same way.
    EXPECT_EQ(do_io(plugin, dev_a, read_op, 4097, &cycle, buffer.data()), kAudioHardwareUnspecifiedError);
    EXPECT_EQ(do_io(plugin, dev_a, write_op, 4097, &cycle, buffer.data()), kAudioHardwareUnspecifiedError);
    EXPECT_EQ(do_io(plugin, dev_b, write_op, 0xFFFFFFFFu, &cycle, buffer.data()),
              kAudioHardwareUnspecifiedError);
    // Refused cycles never reach the driver.
    EXPECT_EQ(plugin.probe().io_calls, calls);
}

TEST_F(RunningPlugin, OtherOperationsTouchNothing) {
    std::vector<float> buffer(64, 0.25f);
    const auto cycle = cycle_at(0, 0);
    // The other operations, and the unknown operation 0, return success even with a frame count
    // far over the limit.
    for (const uint32_t op : {uint32_t{kAudioServerPlugInIOOperationMixOutput},
                              uint32_t{kAudioServerPlugInIOOperationThread}, 0u}) {
        EXPECT_EQ(do_io(plugin, dev_a, op, 99999, &cycle, buffer.data()), 0);
    }
    EXPECT_EQ(plugin.probe().io_calls, 0);
    // The buffer is left untouched and the driver is never called.
    EXPECT_EQ(buffer, std::vector<float>(64, 0.25f));
}

TEST_F(RunningPlugin, WriteMixLoopsBackToReadInputAtTheSameSampleTime) {
    const auto mix = ramp(64);
    auto out = mix;
    // Start 10 frames before the end of the one-second ring, so the cycle wraps around.
    const auto write = cycle_at(0, 47990.0, 777);
    // 32 frames of two channels are 64 samples. Ten frames land at the ring's end and the other 22
    // wrap to its start.
    ASSERT_EQ(do_io(plugin, dev_a, write_op, 32, &write, out.data()), 0);
    EXPECT_EQ(plugin.probe().last_operation, write_op);
    EXPECT_EQ(plugin.probe().last_sample_time, 47990.0);
    EXPECT_EQ(plugin.probe().last_host_time, 778u);  // the output time's host time
    EXPECT_EQ(out, mix);  // in place: the main buffer passes unchanged at volume 1.0

    std::vector<float> in(64, -1.0f);
    // Sample time 143990 is 47990 modulo the 48000-frame ring, so the read finds the frames just
    // written.
    const auto read = cycle_at(47990.0 + 96000.0, 0, 555);  // same ring position two laps later
    ASSERT_EQ(do_io(plugin, dev_a, read_op, 32, &read, in.data()), 0);
    EXPECT_EQ(plugin.probe().last_host_time, 555u);  // the input time's host time
    EXPECT_EQ(in, mix);

    // Device B has its own ring: nothing was written there.
    std::vector<float> other(64, -1.0f);
    ASSERT_EQ(do_io(plugin, dev_b, read_op, 32, &read, other.data()), 0);
    // Where nothing was written, device B's ring reads as zeros.
    EXPECT_EQ(other, std::vector<float>(64, 0.0f));
}

TEST_F(RunningPlugin, GainAndMuteShapeTheMixForDriverAndRing) {
    const auto mix = ramp(64);
    // Input and output share one sample time, so each read finds that cycle's own write.
    const auto cycle = cycle_at(100, 100);
    const struct {
        const char* name;
        float volume;
        uint32_t muted;
        float scale;
    } cases[] = {{"Unity", 1.0f, 0, 1.0f},
                 {"Half", 0.5f, 0, 0.5f},
                 {"Silent", 0.0f, 0, 0.0f},
                 {"Muted", 1.0f, 1, 0.0f}};
    // Each case sets volume and mute together, so nothing left by one case shows in the next. The
    // driver's source and the looped-back input both carry the mix times scale.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_control(5, kAudioLevelControlPropertyScalarValue, &c.volume);
        set_control(6, kAudioBooleanControlPropertyValue, &c.muted);
        auto out = mix;
        ASSERT_EQ(do_io(plugin, dev_a, write_op, 32, &cycle, out.data()), 0);
        const auto want = ramp(64, c.scale);
        EXPECT_EQ(std::vector<float>(plugin.probe().last_src.begin(), plugin.probe().last_src.begin() + 64),
                  want);
        std::vector<float> in(64, -1.0f);
        ASSERT_EQ(do_io(plugin, dev_a, read_op, 32, &cycle, in.data()), 0);
        EXPECT_EQ(in, want);
    }
}

TEST_F(RunningPlugin, WorkTheDriverDoesWithoutIsSkipped) {
    // The mix as the driver must see it: times `src_scale` in src, times `gain` left to the driver.
    const struct {
        const char* name;
        driver::IoUse use;
        float volume;
        uint32_t muted;
        float src_scale;
        float gain;
    } cases[] = {
        {"NoLoopbackUnity", {false, false}, 1.0f, 0, 1.0f, 1.0f},
        {"NoLoopbackHalf", {false, false}, 0.5f, 0, 0.5f, 1.0f},
        {"DriverScalesHalf", {false, true}, 0.5f, 0, 1.0f, 0.5f},
        {"DriverScalesUnity", {false, true}, 1.0f, 0, 1.0f, 1.0f},
        {"DriverScalesMuted", {false, true}, 0.5f, 1, 0.0f, 1.0f},
        {"LoopbackAndDriverScales", {true, true}, 0.25f, 0, 1.0f, 0.25f},
    };
    const auto mix = ramp(64);
    const auto cycle = cycle_at(100, 100);
    // Ring 0 is device A's ring. Each case resets it to silence at sample time 100, so an earlier
    // case's write cannot pass for loopback.
    auto& ring = plugin.raw().runtime.rings[0];
    const std::vector<float> silence(64, 0.0f);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ring.write(100, silence);
        // The first IoUse field asks for loopback, and the second lets the driver apply the gain
        // itself. When it does not, the volume is folded into src and last_gain stays 1. Mute
        // zeroes src in either case.
        plugin.probe().use = c.use;
        set_control(5, kAudioLevelControlPropertyScalarValue, &c.volume);
        set_control(6, kAudioBooleanControlPropertyValue, &c.muted);
        auto out = mix;
        ASSERT_EQ(do_io(plugin, dev_a, write_op, 32, &cycle, out.data()), 0);
        EXPECT_EQ(out, mix) << "the main buffer is the clients' mix and stays as it is";
        EXPECT_EQ(std::vector<float>(plugin.probe().last_src.begin(), plugin.probe().last_src.begin() + 64),
                  ramp(64, c.src_scale));
        EXPECT_EQ(plugin.probe().last_gain, c.gain);
        // A write gets a 64-sample destination only while loopback is on.
        EXPECT_EQ(plugin.probe().last_dst_size, c.use.loopback ? 64u : 0u);
        std::vector<float> looped(64, -1.0f);
        ring.read(100, looped);
        EXPECT_EQ(looped, c.use.loopback ? mix : silence) << "the ring is written only for a reader";

        std::vector<float> in(64, -1.0f);
        ASSERT_EQ(do_io(plugin, dev_a, read_op, 32, &cycle, in.data()), 0);
        // On a read, the driver gets a source only while loopback is on.
        EXPECT_EQ(plugin.probe().last_src_size, c.use.loopback ? 64u : 0u);
        EXPECT_EQ(plugin.probe().last_dst_size, 64u) << "the driver still fills the input";
        // The test driver plays src, then silence: the loopback when it is read, else nothing.
        EXPECT_EQ(in, c.use.loopback ? mix : silence);
    }
}

TEST_F(RunningPlugin, MissingBuffersAndCycleInfo) {
    ASSERT_EQ(do_io(plugin, dev_a, write_op, 16, nullptr, nullptr), 0);  // silence at sample time 0
    EXPECT_EQ(plugin.probe().last_sample_time, 0.0);
    // With no buffer, the driver still gets 16 frames of two channels, all zero.
    EXPECT_EQ(plugin.probe().last_src_size, 32u);
    EXPECT_EQ(std::vector<float>(plugin.probe().last_src.begin(), plugin.probe().last_src.begin() + 32),
              std::vector<float>(32, 0.0f));
    ASSERT_EQ(do_io(plugin, dev_a, read_op, 16, nullptr, nullptr), 0);
    // A read with no buffer gives the driver no destination.
    EXPECT_EQ(plugin.probe().last_dst_size, 0u);
    // A NaN input time and a huge negative output time must still be answered without error.
    const AudioServerPlugInIOCycleInfo odd = cycle_at(std::numeric_limits<double>::quiet_NaN(), -1e300);
    float buffer[32] = {};
    EXPECT_EQ(do_io(plugin, dev_a, read_op, 16, &odd, buffer), 0);
    EXPECT_EQ(do_io(plugin, dev_a, write_op, 16, &odd, buffer), 0);
}

TEST_F(EntryIo, IoOutsideRunningAnswersStopAndWritesNoRing) {
    Plugin plugin;
    ASSERT_EQ(plugin.initialize(), 0);
    ASSERT_EQ(plugin.start(dev_a), 0);
    ASSERT_EQ(plugin.stop(dev_a), 0);
    auto mix = ramp(64);
    const auto cycle = cycle_at(0, 0);
    // IO after the last StopIO is refused as not running.
    EXPECT_EQ(do_io(plugin, dev_a, write_op, 32, &cycle, mix.data()), kAudioHardwareNotRunningError);
    ASSERT_EQ(plugin.start(dev_a), 0);
    std::vector<float> in(64, -1.0f);
    ASSERT_EQ(do_io(plugin, dev_a, read_op, 32, &cycle, in.data()), 0);
    // After the restart the ring still reads zeros at that position, so the refused write put
    // nothing there.
    EXPECT_EQ(in, std::vector<float>(64, 0.0f));
}

}  // namespace
