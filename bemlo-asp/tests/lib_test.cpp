// The driver: IO into and out of a real named arena, the private fallback, and the driver inside the
// framework, where the control server's changes reach the audio server's property calls.
#include "bemlo_asp/lib.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "bemlo_lib/audio/control.hpp"
#include "bemlo_lib/audio/shm.hpp"
#include "bemlo_platform/cf_string.h"
#include "kelvat_aspl/raw.hpp"
#include "test_support.hpp"

namespace {

using namespace bemlo_asp;
using namespace bemlo_asp_test;
namespace shm = bemlo_lib::audio::shm;
using kelvat_aspl::driver::IoRequest;

// Short names for the two operations the driver sends through the arena; other operations, such as
// MixOutput, only copy the source into the destination.
constexpr uint32_t read_op = kAudioServerPlugInIOOperationReadInput;
constexpr uint32_t write_op = kAudioServerPlugInIOOperationWriteMix;

// Distinct, rising values so a sample in the wrong place fails the comparison; e.g. ramp(4, 1.0f)
// gives {1, 2, 3, 4}.
std::vector<float> ramp(std::size_t samples, float start) {
    std::vector<float> v(samples);
    std::iota(v.begin(), v.end(), start);
    return v;
}

// The driver and a second mapping of the same named object. Members are built in declaration
// order, so the name exists first, then the driver. The peer opens or creates the object in the
// initializer list, before driver.initialize() runs in the body.
struct IoFixture {
    UniqueArenaName arena_name;
    BemloAudio driver{Config{arena_name.get(), "", 4}};
    shm::ShmArena peer;  // bemlo-menubar's own mapping of the same object

    IoFixture() : peer(open_peer(arena_name.get())) { driver.initialize(); }
    // Static so the plugin test can open a peer without building a driver.
    static shm::ShmArena open_peer(const std::string& name) {
        // The shape must match the four-device arena the driver uses; the WholeRing case relies on
        // a ring of 4096 frames.
        auto arena = shm::ShmArena::open_or_create(name, {4, 2, 4096, 48000});
        EXPECT_TRUE(arena) << arena.error().to_string();
        return std::move(*arena);
    }
    // Counters read through the peer's mapping, so they show what the driver wrote and not a
    // private copy.
    shm::RingCounters input(uint32_t device) {
        return shm::load_counters(peer.device(device)->input_header());
    }
    shm::RingCounters output(uint32_t device) {
        return shm::load_counters(peer.device(device)->output_header());
    }
};

// waiting_frames is what the peer publishes before the cycle and cycle_frames is what the cycle
// asks for. The driver takes min(waiting, cycle), and the rest of the cycle counts as underrun:
// ShortRing takes 100 of 512 frames, so 412 are underrun.
struct ReadCase {
    const char* name;
    std::size_t waiting_frames;
    std::size_t cycle_frames;
    std::size_t want_taken;
    std::uint64_t want_underrun;
};

TEST(BemloAudioIo, ReadInputTakesWhatWaitsThenSilence) {
    const std::vector<ReadCase> cases = {
        {"ShortRing", 100, 512, 100, 412},
        {"EmptyRing", 0, 512, 0, 512},
        {"FullCycle", 600, 512, 512, 0},
        {"WholeRing", 4096, 4096, 4096, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture for each case, so the counters and the anchor start at zero.
        IoFixture f;
        // Two interleaved samples per frame.
        const auto sent = ramp(2 * c.waiting_frames, 1.0f);
        // The call returns the frames it accepted; WholeRing fills the whole ring, and all of it
        // must be accepted.
        ASSERT_EQ(f.peer.device_mut(1)->publish_hal_input(sent, c.waiting_frames, 2), c.waiting_frames);
        // The source is -7 so that a read which copied the loopback source instead of the ring
        // would show.
        const std::vector<float> loopback(2 * c.cycle_frames, -7.0f);
        // Prefilled with 99 so any sample the driver leaves untouched fails the zero count below.
        std::vector<float> dst(2 * c.cycle_frames, 99.0f);
        f.driver.process_io_device(1, IoRequest{loopback, dst, 1536.75, 555, 1, read_op});
        const std::vector<float> want_head(sent.begin(), sent.begin() + 2 * c.want_taken);
        EXPECT_EQ(std::vector<float>(dst.begin(), dst.begin() + 2 * c.want_taken), want_head);
        // The tail must be exact silence; for ShortRing that is 2 * (512 - 100) = 824 zeros.
        EXPECT_EQ(std::count(dst.begin() + 2 * c.want_taken, dst.end(), 0.0f),
                  2 * (c.cycle_frames - c.want_taken));
        EXPECT_EQ(f.input(1).read, c.want_taken);
        EXPECT_EQ(f.input(1).underrun, c.want_underrun);
        const auto& anchor = f.peer.device(1)->input_header();
        // The anchor frame is the sample time truncated, 1536.75 to 1536, while the sample time
        // itself is kept as given.
        EXPECT_EQ(anchor.anchor_frame, 1536u);
        EXPECT_EQ(anchor.anchor_sample_time, 1536.75);
        EXPECT_EQ(anchor.anchor_host_time, 555u);
        EXPECT_EQ(anchor.anchor_sequence, 2u);
        EXPECT_EQ(f.output(1), shm::RingCounters{}) << "reading touches only the input ring";
    }
}

// Two 512-frame cycles must append one after the other: the write counter reaches 1024 and the
// push sequence reaches 2.
TEST(BemloAudioIo, WriteMixAppendsToOutputAndPassesThrough) {
    IoFixture f;
    const auto mix = ramp(2 * 512, 0.5f);
    std::vector<float> dst(mix.size(), 0.0f);
    for (int cycle = 0; cycle < 2; ++cycle)
        f.driver.process_io_device(3, IoRequest{mix, dst, -4.0, 9, 3, write_op});
    EXPECT_EQ(dst, mix) << "the framework writes dst into its loopback ring";
    EXPECT_EQ(f.output(3).write, 1024u);
    EXPECT_EQ(f.output(3).push_sequence, 2u);
    std::vector<float> got(2 * 1024);
    // Reads from cursor 0; the second half of got, samples 1024 to 2047, is the second cycle's 512
    // frames.
    const auto [frames, next] = f.peer.device(3)->read_hal_output_since_into(0, 1024, got);
    EXPECT_EQ(frames, 1024u);
    EXPECT_EQ(std::vector<float>(got.begin() + 1024, got.end()), mix);
    EXPECT_EQ(f.peer.device(3)->output_header().anchor_frame, 0u) << "a negative sample time anchors at 0";
    EXPECT_EQ(f.output(0), shm::RingCounters{}) << "other devices untouched";
}

// With two arena devices, indices 2 and 3 lie outside the arena. For these, and for MixOutput on
// an arena device, dst takes src cut to its length; any samples past src are zeroed, so 10 samples
// give 1 to 8 followed by 0, 0.
TEST(BemloAudioIo, OtherOperationsAndDevicesOutsideTheArenaLoopBack) {
    UniqueArenaName name;
    BemloAudio driver(Config{name.get(), "", 2});  // an arena of two devices
    driver.initialize();
    const auto src = ramp(8, 1.0f);
    struct Case {
        const char* name;
        std::size_t device;
        uint32_t operation;
        std::size_t dst_samples;
        std::vector<float> want;
    };
    const std::vector<Case> cases = {
        {"ReadBeyondArena", 3, read_op, 8, src},
        {"WriteBeyondArena", 2, write_op, 10, {1, 2, 3, 4, 5, 6, 7, 8, 0, 0}},
        {"MixOutputOnArenaDevice", 0, kAudioServerPlugInIOOperationMixOutput, 6, {1, 2, 3, 4, 5, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> dst(c.dst_samples, 42.0f);
        driver.process_io_device(c.device, IoRequest{src, dst, 0, 0, c.device, c.operation});
        EXPECT_EQ(dst, c.want);
    }
    const auto* arena = driver.arena();
    ASSERT_NE(arena, nullptr);
    // MixOutput on device 0 must leave its output ring empty.
    EXPECT_EQ(shm::load_counters(arena->device(0)->output_header()), shm::RingCounters{});
}

TEST(BemloAudioIo, FallsBackToAPrivateArena) {
    // A name the system refuses: the devices keep working on memory nobody else sees.
    BemloAudio driver(Config{std::string("/bad\0name", 9), "", 4});
    driver.initialize();
    ASSERT_NE(driver.arena(), nullptr);
    EXPECT_FALSE(driver.arena()->is_shared());
    const auto mix = ramp(2 * 256, 1.0f);
    std::vector<float> dst(mix.size());
    driver.process_io_device(2, IoRequest{mix, dst, 0, 0, 2, write_op});
    // The private arena still counts the write: 512 samples are 256 frames.
    EXPECT_EQ(shm::load_counters(driver.arena()->device(2)->output_header()).write, 256u);
    // dst is reused. Nothing was published to the input, so the read gives 512 zeros and not the
    // mix written just before.
    driver.process_io_device(2, IoRequest{mix, dst, 0, 0, 2, read_op});
    EXPECT_EQ(std::count(dst.begin(), dst.end(), 0.0f), 512) << "input is silence, not the loopback";
}

// --- Inside the framework, with the control server on a private socket -------------------------------

Config next_config;
// The factory takes a plain function pointer, which cannot capture, so the config travels through
// next_config. Plugin sets it before dispatching.
std::shared_ptr<kelvat_aspl::driver::AnyDriver> create_with_config() {
    return std::make_shared<kelvat_aspl::driver::DriverInstance<BemloAudio>>(next_config);
}

class Plugin {
public:
    explicit Plugin(Config config) {
        // Must come before driver_factory_dispatch, which calls create_with_config.
        next_config = std::move(config);
        ref_ = static_cast<AudioServerPlugInDriverRef>(
            kelvat_aspl::raw::driver_factory_dispatch(kCFAllocatorDefault, nullptr, &create_with_config));
    }
    // Gives back the reference the factory returned.
    ~Plugin() { (*ref_)->Release(ref_); }
    const AudioServerPlugInDriverInterface& vt() const { return **ref_; }
    AudioServerPlugInDriverRef ref() const { return ref_; }

    // Object 1 is the plug-in object, as the DeviceList notification in the control test shows. It
    // passes 32 bytes, room for the 8 IDs.
    std::vector<AudioObjectID> device_list() const {
        const AudioObjectPropertyAddress address{kAudioPlugInPropertyDeviceList,
                                                 kAudioObjectPropertyScopeGlobal, 0};
        std::vector<AudioObjectID> ids(8);
        uint32_t size = 0;
        EXPECT_EQ(vt().GetPropertyData(ref_, 1, 0, &address, 0, nullptr, 32, &size, ids.data()), 0);
        // size comes back in bytes: four devices give 16 bytes, so 4 IDs.
        ids.resize(size / 4);
        return ids;
    }
    std::string name(AudioObjectID object) const {
        const AudioObjectPropertyAddress address{kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal,
                                                 0};
        CFStringRef text = nullptr;
        uint32_t size = 0;
        // The property is a CFStringRef, 8 bytes, that the caller owns and releases below; the
        // live_objects check at the end depends on that release.
        EXPECT_EQ(vt().GetPropertyData(ref_, object, 0, &address, 0, nullptr, 8, &size, &text), 0);
        char buffer[256] = {};
        CFStringGetCString(text, buffer, sizeof buffer, kCFStringEncodingUTF8);
        CFRelease(text);
        return buffer;
    }
    uint32_t alive(AudioObjectID object) const {
        const AudioObjectPropertyAddress address{kAudioDevicePropertyDeviceIsAlive,
                                                 kAudioObjectPropertyScopeGlobal, 0};
        // Prefilled with 99 so a call that writes nothing cannot pass as 0.
        uint32_t value = 99, size = 0;
        EXPECT_EQ(vt().GetPropertyData(ref_, object, 0, &address, 0, nullptr, 4, &size, &value), 0);
        return value;
    }

private:
    AudioServerPlugInDriverRef ref_;
};

// The four slots appear as devices 2, 7, 12 and 17. In the next test, device 2's volume and mute
// controls are 5 and 6.
TEST(BemloAudioPlugin, ControlChangesReachPropertyCalls) {
    UniqueArenaName arena;
    TempDir dir;
    const auto socket = dir / "control.sock";
    RecordingHost host;
    {
        // Scoped, so the driver is destroyed before the checks that follow the block.
        Plugin plugin(Config{arena.get(), socket, 4});
        ASSERT_EQ(plugin.vt().Initialize(plugin.ref(), host.ref()), 0);
        EXPECT_EQ(plugin.device_list(), (std::vector<AudioObjectID>{2, 7, 12, 17}));

        // The control server's thread sets up the socket after Initialize returns, so the client
        // waits until a connection succeeds.
        ASSERT_TRUE(wait_for_server(socket));
        const bemlo_lib::audio::control::ControlClient client(socket);
        // Slot 2 is device 12, which drops out of the list. Slot 0 is device 2, which is renamed.
        ASSERT_TRUE(client.request(bemlo_lib::audio::control::SetEnabled{2, false}));
        ASSERT_TRUE(client.request(bemlo_lib::audio::control::SetName{0, "Studio"}));
        EXPECT_EQ(plugin.device_list(), (std::vector<AudioObjectID>{2, 7, 17}));
        EXPECT_EQ(plugin.alive(12), 0u);
        EXPECT_EQ(plugin.name(12), "Bemlo Stereo 2") << "a disabled device still answers";
        EXPECT_EQ(plugin.name(2), "Studio");
        const std::vector<std::pair<AudioObjectID, AudioObjectPropertySelector>> want = {
            {1, kAudioPlugInPropertyDeviceList}, {2, kAudioObjectPropertyName}};
        // Exactly one notification per change, in order: DeviceList on the plug-in object, then
        // Name on device 2.
        EXPECT_EQ(host.seen(), want);

        // WriteMix through the framework lands in the arena; get_stats counts it.
        const AudioObjectID device = 7;
        // Device 7 is slot 1, the slot that GetStats{1} reports.
        ASSERT_EQ(plugin.vt().StartIO(plugin.ref(), device, 0), 0);
        std::vector<float> buffer(2 * 512, 0.5f);
        AudioServerPlugInIOCycleInfo cycle{};
        for (int i = 0; i < 3; ++i) {
            // Each cycle's sample time moves on by 512 frames, so the three writes are contiguous.
            cycle.mOutputTime.mSampleTime = 512.0 * i;
            ASSERT_EQ(plugin.vt().DoIOOperation(plugin.ref(), device, 9, 0, write_op, 512, &cycle,
                                                buffer.data(), nullptr),
                      0);
        }
        const auto stats = client.request(bemlo_lib::audio::control::GetStats{1});
        ASSERT_TRUE(stats);
        ASSERT_TRUE(stats->data);
        // One sequence step per WriteMix cycle, so three.
        EXPECT_EQ(std::get<bemlo_lib::audio::control::Stats>(*stats->data).hal_output_sequence, 3u);
        ASSERT_EQ(plugin.vt().StopIO(plugin.ref(), device, 0), 0);
    }
    // The server outlives the driver object and keeps serving its own copy of the pool.
    const auto devices = bemlo_lib::audio::control::ControlClient(socket).list_devices();
    ASSERT_TRUE(devices);
    EXPECT_EQ((*devices)[0].name, "Studio");
    // Zero means every Core Foundation object counted here was released, including each name
    // string returned above.
    EXPECT_EQ(bemlo_platform::cf::live_objects(), 0);
}

TEST(BemloAudioPlugin, ArenaDevicesGetTheShapedMixAndTheNetworkInput) {
    UniqueArenaName arena;
    // The peer maps the arena before the plugin starts, as in IoFixture.
    shm::ShmArena peer = IoFixture::open_peer(arena.get());
    Plugin plugin(Config{arena.get(), "", 4});
    ASSERT_EQ(plugin.vt().Initialize(plugin.ref(), nullptr), 0);
    const AudioObjectID device = 2, volume_control = 5, mute_control = 6;
    ASSERT_EQ(plugin.vt().StartIO(plugin.ref(), device, 0), 0);
    // Both properties are written as 4 bytes: a float volume or a uint32 mute flag.
    auto set = [&](AudioObjectID control, AudioObjectPropertySelector selector, const void* value) {
        const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal, 0};
        ASSERT_EQ(plugin.vt().SetPropertyData(plugin.ref(), control, 0, &address, 0, nullptr, 4, value), 0);
    };
    // The expected gain is the volume unless muted, in which case it is 0; Half turns sample 3
    // into 1.5.
    const struct {
        const char* name;
        float volume;
        uint32_t muted;
        float scale;
    } cases[] = {{"Unity", 1.0f, 0, 1.0f}, {"Half", 0.5f, 0, 0.5f}, {"Muted", 0.5f, 1, 0.0f}};
    // 1536 frames a cycle: the second cycle crosses the end of the 4096-frame output ring.
    const auto mix = ramp(2 * 1536, 1.0f);
    AudioServerPlugInIOCycleInfo cycle{};
    // Carried across cases, so each read returns only the newest cycle.
    std::uint64_t cursor = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set(volume_control, kAudioLevelControlPropertyScalarValue, &c.volume);
        set(mute_control, kAudioBooleanControlPropertyValue, &c.muted);
        auto main = mix;
        ASSERT_EQ(plugin.vt().DoIOOperation(plugin.ref(), device, 4, 0, write_op, 1536, &cycle, main.data(),
                                            nullptr),
                  0);
        // The buffer handed to the framework is unchanged; volume and mute shape only what reaches
        // the arena.
        EXPECT_EQ(main, mix);
        std::vector<float> sent(mix.size()), want = mix;
        for (float& sample : want) sample *= c.scale;
        const auto [frames, next] = peer.device(0)->read_hal_output_since_into(cursor, 1536, sent);
        EXPECT_EQ(frames, 1536u);
        EXPECT_EQ(sent, want);
        cursor = next;
        // Keeps the three cycles contiguous in sample time.
        cycle.mOutputTime.mSampleTime += 1536;
    }
    // The input is what the network side published, then silence; never the mix played above.
    const auto received = ramp(2 * 100, -50.0f);
    // 100 frames published on the arena's device 0, which the plugin shows as device 2.
    ASSERT_EQ(peer.device_mut(0)->publish_hal_input(received, 100, 2), 100u);
    std::vector<float> input(2 * 512, 7.0f);
    ASSERT_EQ(
        plugin.vt().DoIOOperation(plugin.ref(), device, 3, 0, read_op, 512, &cycle, input.data(), nullptr), 0);
    EXPECT_EQ(std::vector<float>(input.begin(), input.begin() + 200), received);
    // As in ShortRing: 100 frames received and 412 frames of silence, 824 zero samples.
    EXPECT_EQ(std::count(input.begin() + 200, input.end(), 0.0f), 2 * 412);
    ASSERT_EQ(plugin.vt().StopIO(plugin.ref(), device, 0), 0);
}

}  // namespace
