/*
 * Tests the raw plug-in entry points that the audio server calls through the driver interface
 * vtable, over the two-device test driver. A Plugin fixture owns the plug-in reference, and a
 * Probe records what reaches the test driver. Each test calls a vtable entry and checks its
 * status, its out-parameters, the reference count and what the driver saw. Covered are
 * QueryInterface, AddRef and Release, host binding in Initialize, host notifications, null
 * pointers, property sizes, UID translation, control writes into the output gains, and exceptions
 * thrown by the driver.
 */
#include "kelvat_aspl/raw/entry.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "kelvat_aspl/raw/cf.hpp"
#include "kelvat_aspl/raw/vtable.hpp"
#include "../test_driver.hpp"

namespace {

using namespace kelvat_aspl;
using kelvat_aspl_test::AsplTest;
using kelvat_aspl_test::Plugin;
using kelvat_aspl_test::RecordingHost;

constexpr uint32_t glob = kAudioObjectPropertyScopeGlobal;

// A UUID that is neither the driver interface nor IUnknown.
const CFUUIDBytes other_uuid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Copies a CFString into UTF-8 text. The 256-byte buffer holds the names these tests use, and a
// failed copy fails the test.
std::string text_of(CFStringRef s) {
    char buffer[256] = {};
    EXPECT_TRUE(CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8));
    return buffer;
}

class Entry : public AsplTest {};

TEST_F(Entry, QueryInterfaceAnswersOnlyTheDriverInterfaceAndIUnknown) {
    const struct {
        const char* name;
        CFUUIDBytes uuid;
        HRESULT want;
        uint32_t refcount_after;
    } cases[] = {
        {"DriverInterface", kAudioServerPlugInDriverInterfaceUUIDBytes, 0, 2},
        {"IUnknown", IUnknownUUIDBytes, 0, 2},
        {"Other", other_uuid, E_NOINTERFACE, 1},
    };
    // A fresh plugin per case starts at refcount 1. A successful query adds one reference, which
    // the case releases at its end.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Plugin plugin;
        // out starts non-null, so the test sees both that success writes the plug-in reference and
        // that failure clears it to null.
        void* out = &plugin;  // anything but the answer
        EXPECT_EQ(plugin.vt().QueryInterface(plugin.ref(), c.uuid, &out), c.want);
        EXPECT_EQ(out, c.want == 0 ? static_cast<void*>(plugin.ref()) : nullptr);
        EXPECT_EQ(plugin.raw().refcount.load(), c.refcount_after);
        if (c.want == 0) plugin.vt().Release(plugin.ref());
    }
}

TEST_F(Entry, QueryInterfaceWithoutOutPointerHandsOutNoReference) {
    Plugin plugin;
    // Without an out pointer the query fails with E_POINTER and takes no reference.
    EXPECT_EQ(plugin.vt().QueryInterface(plugin.ref(), IUnknownUUIDBytes, nullptr), E_POINTER);
    EXPECT_EQ(plugin.raw().refcount.load(), 1u);
    void* out = &plugin;
    // A null plug-in reference is refused as a bad object and leaves out as it was.
    EXPECT_EQ(raw::entry::query_interface(nullptr, IUnknownUUIDBytes, &out), kAudioHardwareBadObjectError);
    EXPECT_EQ(out, &plugin);
}

TEST_F(Entry, LastReleaseFreesTheObjectAndDropsTheDriver) {
    Plugin plugin;
    // A weak pointer to the driver shows when the last plug-in reference lets go of it.
    std::weak_ptr<driver::AnyDriver> driver = plugin.raw().runtime.driver;
    EXPECT_EQ(plugin.vt().AddRef(plugin.ref()), 2u);
    EXPECT_EQ(plugin.vt().Release(plugin.ref()), 1u);
    EXPECT_FALSE(driver.expired());
    // take hands the fixture's reference to the test, so the next Release is the final one.
    AudioServerPlugInDriverRef ref = plugin.take();
    EXPECT_EQ((*ref)->Release(ref), 0u);  // ASan reports a leak or a second free
    EXPECT_TRUE(driver.expired());
    // AddRef and Release on a null reference return 0.
    EXPECT_EQ(raw::entry::add_ref(nullptr), 0u);
    EXPECT_EQ(raw::entry::release(nullptr), 0u);
}

TEST_F(Entry, InitializeBindsTheHostFirstAndRunsOnce) {
    Plugin plugin;
    RecordingHost first, second;
    EXPECT_EQ(plugin.initialize(first.ref()), 0);
    EXPECT_EQ(plugin.probe().bound_host, first.ref());
    EXPECT_EQ(plugin.probe().initialize_calls, 1);
    // A second Initialize rebinds the host, then refuses: the driver is not initialised twice.
    EXPECT_EQ(plugin.initialize(second.ref()), kAudioHardwareIllegalOperationError);
    // The second Initialize has already bound the new host before it refuses, so the driver sees
    // the second host and two bind calls.
    EXPECT_EQ(plugin.probe().bound_host, second.ref());
    EXPECT_EQ(plugin.raw().runtime.host.load(), second.ref());
    EXPECT_EQ(plugin.probe().bind_calls, 2);
    EXPECT_EQ(plugin.probe().initialize_calls, 1);
}

TEST_F(Entry, HostContextNotifiesRenamesAndDeviceListChanges) {
    Plugin plugin;
    RecordingHost host;
    ASSERT_EQ(plugin.initialize(host.ref()), 0);
    // The context the driver received when it was bound to the host.
    const auto& context = plugin.probe().context;
    EXPECT_EQ(std::vector<AudioObjectID>(context.device_ids().begin(), context.device_ids().end()),
              (std::vector<AudioObjectID>{2, 7}));
    // Index 1 is device B, whose object is 7. Index 2 is past the two devices, so it sends
    // nothing.
    context.notify_device_renamed(1);
    context.notify_device_renamed(2);  // no such device: nothing
    // A change to the device list is reported on the plug-in object, ID 1.
    context.notify_device_list_changed();
    ASSERT_EQ(host.calls.size(), 2u);
    EXPECT_EQ(host.calls[0].object, 7u);
    ASSERT_EQ(host.calls[0].addresses.size(), 1u);
    EXPECT_EQ(host.calls[0].addresses[0].mSelector, kAudioObjectPropertyName);
    EXPECT_EQ(host.calls[0].addresses[0].mScope, glob);
    EXPECT_EQ(host.calls[0].addresses[0].mElement, 0u);
    EXPECT_EQ(host.calls[1].object, 1u);
    EXPECT_EQ(host.calls[1].addresses[0].mSelector, kAudioPlugInPropertyDeviceList);
    // A default-constructed context has no host, so the call does nothing.
    host::DriverHostContext{}.notify_device_list_changed();  // unbound: nothing, no crash
}

TEST_F(Entry, EveryEntrySurvivesANullDriverAndNullPointers) {
    // Each entry is first called with a null driver reference and answers bad object. HasProperty
    // returns only a Boolean, so it answers false.
    const auto& vt = raw::vtable::DRIVER_INTERFACE;
    const AudioObjectPropertyAddress name{kAudioObjectPropertyName, glob, 0};
    uint32_t size = 0;
    Boolean flag = 0;
    const OSStatus bad = kAudioHardwareBadObjectError;
    EXPECT_EQ(vt.Initialize(nullptr, nullptr), bad);
    EXPECT_EQ(vt.AddDeviceClient(nullptr, 2, nullptr), bad);
    EXPECT_EQ(vt.RemoveDeviceClient(nullptr, 2, nullptr), bad);
    EXPECT_FALSE(vt.HasProperty(nullptr, 1, 0, &name));
    EXPECT_EQ(vt.IsPropertySettable(nullptr, 1, 0, &name, &flag), bad);
    EXPECT_EQ(vt.GetPropertyDataSize(nullptr, 1, 0, &name, 0, nullptr, &size), bad);
    EXPECT_EQ(vt.GetPropertyData(nullptr, 1, 0, &name, 0, nullptr, 4, &size, &size), bad);
    EXPECT_EQ(vt.SetPropertyData(nullptr, 1, 0, &name, 0, nullptr, 4, &size), bad);
    EXPECT_EQ(vt.StartIO(nullptr, 2, 0), bad);
    EXPECT_EQ(vt.StopIO(nullptr, 2, 0), bad);
    EXPECT_EQ(vt.GetZeroTimeStamp(nullptr, 2, 0, nullptr, nullptr, nullptr), bad);
    EXPECT_EQ(vt.WillDoIOOperation(nullptr, 2, 0, kAudioServerPlugInIOOperationReadInput, &flag, &flag), bad);
    EXPECT_EQ(vt.BeginIOOperation(nullptr, 2, 0, kAudioServerPlugInIOOperationReadInput, 32, nullptr), bad);
    EXPECT_EQ(vt.DoIOOperation(nullptr, 2, 3, 0, kAudioServerPlugInIOOperationReadInput, 32, nullptr, nullptr,
                               nullptr),
              bad);
    EXPECT_EQ(vt.EndIOOperation(nullptr, 2, 0, kAudioServerPlugInIOOperationReadInput, 32, nullptr), bad);

    // With a real plugin the checks are per pointer. A null address is a bad object, a null out
    // flag or size is skipped, and a null data buffer for GetPropertyData or SetPropertyData is a
    // bad size.
    Plugin plugin;
    const auto ref = plugin.ref();
    // An unknown device ID goes through AddDeviceClient without error.
    EXPECT_EQ(vt.AddDeviceClient(ref, 99, nullptr), 0);
    EXPECT_FALSE(vt.HasProperty(ref, 1, 0, nullptr));
    EXPECT_EQ(vt.IsPropertySettable(ref, 1, 0, nullptr, &flag), bad);
    EXPECT_EQ(vt.IsPropertySettable(ref, 5, 0, &name, nullptr), 0);
    EXPECT_EQ(vt.GetPropertyDataSize(ref, 1, 0, nullptr, 0, nullptr, &size), bad);
    EXPECT_EQ(vt.GetPropertyDataSize(ref, 1, 0, &name, 0, nullptr, nullptr), 0);
    EXPECT_EQ(vt.GetPropertyData(ref, 1, 0, nullptr, 0, nullptr, 4, &size, &size), bad);
    const AudioObjectPropertyAddress period{kAudioDevicePropertyZeroTimeStampPeriod, glob, 0};
    EXPECT_EQ(vt.GetPropertyData(ref, 2, 0, &period, 0, nullptr, 4, &size, nullptr),
              kAudioHardwareBadPropertySizeError);
    // A null outSize is allowed, and the data is still written: here A's zero time stamp period of
    // 48000.
    EXPECT_EQ(vt.GetPropertyData(ref, 2, 0, &period, 0, nullptr, 4, nullptr, &size), 0);
    EXPECT_EQ(size, 48000u);
    EXPECT_EQ(vt.GetPropertyData(ref, 2, 0, &name, 0, nullptr, 8, &size, nullptr),
              kAudioHardwareBadPropertySizeError);
    const AudioObjectPropertyAddress scalar{kAudioLevelControlPropertyScalarValue, glob, 0};
    EXPECT_EQ(vt.SetPropertyData(ref, 5, 0, nullptr, 0, nullptr, 4, &size), bad);
    EXPECT_EQ(vt.SetPropertyData(ref, 5, 0, &scalar, 0, nullptr, 4, nullptr),
              kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(vt.WillDoIOOperation(ref, 2, 0, kAudioServerPlugInIOOperationReadInput, nullptr, nullptr), 0);
    // BeginIOOperation accepts an unknown object and operation 0.
    EXPECT_EQ(vt.BeginIOOperation(ref, 99, 0, 0, 0, nullptr), 0);
}

TEST_F(Entry, WillDoOnlyReadInputAndWriteMixAlwaysInPlace) {
    Plugin plugin;
    const struct {
        uint32_t operation;
        Boolean will_do;
    } cases[] = {{kAudioServerPlugInIOOperationReadInput, 1},
                 {kAudioServerPlugInIOOperationWriteMix, 1},
                 {kAudioServerPlugInIOOperationMixOutput, 0},
                 {kAudioServerPlugInIOOperationThread, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        // Both flags start at 9, so a flag that is never written fails the checks.
        Boolean will_do = 9, in_place = 9;
        EXPECT_EQ(plugin.vt().WillDoIOOperation(plugin.ref(), 2, 0, c.operation, &will_do, &in_place), 0);
        EXPECT_EQ(will_do, c.will_do);
        // Every operation is reported as in place, even the ones not done.
        EXPECT_EQ(in_place, 1);
    }
}

// Every property any object answers, in every scope: the size reported is what GetPropertyData writes,
// the bytes past it stay untouched, and a buffer one byte short is refused without a byte written.
TEST_F(Entry, ReportedSizesMatchWhatIsWrittenAndShortBuffersWriteNothing) {
    const uint32_t selectors[] = {kAudioObjectPropertyBaseClass,
                                  kAudioObjectPropertyClass,
                                  kAudioObjectPropertyOwner,
                                  kAudioObjectPropertyName,
                                  kAudioObjectPropertyManufacturer,
                                  kAudioObjectPropertyOwnedObjects,
                                  kAudioObjectPropertyControlList,
                                  kAudioPlugInPropertyDeviceList,
                                  kAudioPlugInPropertyBoxList,
                                  kAudioPlugInPropertyResourceBundle,
                                  kAudioDevicePropertyDeviceUID,
                                  kAudioDevicePropertyModelUID,
                                  kAudioDevicePropertyTransportType,
                                  kAudioDevicePropertyRelatedDevices,
                                  kAudioDevicePropertyClockDomain,
                                  kAudioDevicePropertyDeviceIsAlive,
                                  kAudioDevicePropertyDeviceIsRunning,
                                  kAudioDevicePropertyDeviceCanBeDefaultDevice,
                                  kAudioDevicePropertyDeviceCanBeDefaultSystemDevice,
                                  kAudioDevicePropertyIsHidden,
                                  kAudioDevicePropertyLatency,
                                  kAudioDevicePropertySafetyOffset,
                                  kAudioDevicePropertyZeroTimeStampPeriod,
                                  kAudioDevicePropertyNominalSampleRate,
                                  kAudioDevicePropertyAvailableNominalSampleRates,
                                  kAudioDevicePropertyStreams,
                                  kAudioStreamPropertyIsActive,
                                  kAudioStreamPropertyDirection,
                                  kAudioStreamPropertyTerminalType,
                                  kAudioStreamPropertyStartingChannel,
                                  kAudioStreamPropertyVirtualFormat,
                                  kAudioStreamPropertyPhysicalFormat,
                                  kAudioStreamPropertyAvailableVirtualFormats,
                                  kAudioStreamPropertyAvailablePhysicalFormats,
                                  kAudioControlPropertyScope,
                                  kAudioControlPropertyElement,
                                  kAudioLevelControlPropertyScalarValue,
                                  kAudioLevelControlPropertyDecibelValue,
                                  kAudioLevelControlPropertyDecibelRange,
                                  kAudioBooleanControlPropertyValue};
    const uint32_t scopes[] = {glob, kAudioObjectPropertyScopeInput, kAudioObjectPropertyScopeOutput};
    // Fill value for the bytes a call must not touch.
    constexpr std::byte guard{0xAB};
    Plugin plugin;
    const auto& vt = plugin.vt();
    int answered = 0;
    // IDs 1 to 9 span the plug-in at 1, the devices at 2 and 7, and the stream and control IDs the
    // other tests use. Each selector is tried in each scope on each of them.
    for (AudioObjectID id = 1; id <= 9; ++id) {
        for (const uint32_t selector : selectors) {
            for (const uint32_t scope : scopes) {
                const AudioObjectPropertyAddress address{selector, scope, 0};
                SCOPED_TRACE(testing::Message() << "object " << id << " selector " << std::hex << selector
                                                << " scope " << scope);
                uint32_t size = 0;
                const OSStatus sized =
                    vt.GetPropertyDataSize(plugin.ref(), id, 0, &address, 0, nullptr, &size);
                // A property that has a size must also be reported by HasProperty, and one without
                // a size must not.
                ASSERT_EQ(sized == 0, vt.HasProperty(plugin.ref(), id, 0, &address) != 0);
                if (sized != 0) continue;
                ++answered;
                // Sixteen guard bytes past the reported size catch any overrun.
                std::vector<std::byte> buffer(size + 16, guard);
                // written starts at a sentinel, so the check below proves the call set it.
                uint32_t written = 12345;
                ASSERT_EQ(vt.GetPropertyData(plugin.ref(), id, 0, &address, 0, nullptr, size, &written,
                                             buffer.data()),
                          0);
                EXPECT_EQ(written, size);
                for (std::size_t i = size; i < buffer.size(); ++i)
                    ASSERT_EQ(buffer[i], guard) << "byte " << i;
                // Each text property comes back as a CFString with a retain count of 1, which the
                // caller must release.
                if (size == sizeof(CFStringRef) &&
                    (selector == kAudioObjectPropertyName || selector == kAudioObjectPropertyManufacturer ||
                     selector == kAudioDevicePropertyDeviceUID || selector == kAudioDevicePropertyModelUID ||
                     selector == kAudioPlugInPropertyResourceBundle)) {
                    CFStringRef s = nullptr;
                    std::memcpy(&s, buffer.data(), sizeof s);
                    EXPECT_EQ(bemlo_platform::cf::retain_count(s), 1);
                    CFRelease(s);  // the caller owns what it was given
                }
                // A zero-size property has no one-byte-short buffer to try.
                if (size == 0) continue;
                std::vector<std::byte> short_buffer(size + 16, guard);
                written = 12345;
                // One byte short is refused before anything is written: written keeps its sentinel
                // and every byte keeps the guard.
                EXPECT_EQ(vt.GetPropertyData(plugin.ref(), id, 0, &address, 0, nullptr, size - 1, &written,
                                             short_buffer.data()),
                          kAudioHardwareBadPropertySizeError);
                EXPECT_EQ(written, 12345u);
                for (std::size_t i = 0; i < short_buffer.size(); ++i) ASSERT_EQ(short_buffer[i], guard) << i;
            }
        }
    }
    // More than 100 answered properties show the loops reached real properties rather than
    // skipping them all.
    EXPECT_GT(answered, 100);
}

TEST_F(Entry, TextsArriveAsCFStringsWithCurrentNames) {
    Plugin plugin;
    // Name index 1 is device B, object 7. The name holds non-UTF-8-ASCII bytes, so the check shows
    // the text survives the UTF-8 conversion.
    plugin.probe().names[1] = "Studio \xE2\x82\xAC";
    const AudioObjectPropertyAddress name{kAudioObjectPropertyName, glob, 0};
    CFStringRef s = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(plugin.vt().GetPropertyData(plugin.ref(), 7, 0, &name, 0, nullptr, sizeof s, &size, &s), 0);
    EXPECT_EQ(size, sizeof s);
    EXPECT_EQ(text_of(s), "Studio \xE2\x82\xAC");
    // The CFString belongs to the caller and is released here.
    CFRelease(s);
    // A 4-byte buffer is smaller than a CFStringRef, so the call refuses it.
    uint32_t four = 0;
    EXPECT_EQ(plugin.vt().GetPropertyData(plugin.ref(), 7, 0, &name, 0, nullptr, 4, &size, &four),
              kAudioHardwareBadPropertySizeError);
}

TEST_F(Entry, TranslatesAUidGivenAsACFStringQualifier) {
    Plugin plugin;
    const auto& vt = plugin.vt();
    // The qualifier is a CFStringRef holding the UID, passed by pointer together with its size.
    const AudioObjectPropertyAddress uidd{kAudioPlugInPropertyTranslateUIDToDevice, glob, 0};
    CFStringRef b = raw::cf::create_string("test.dev-b");
    CFStringRef none = raw::cf::create_string("test.dev-c");
    CFStringRef null_ref = nullptr;
    AudioObjectID id = 0;
    uint32_t size = 0;
    // The answer is a single 4-byte AudioObjectID.
    EXPECT_EQ(vt.GetPropertyDataSize(plugin.ref(), 1, 0, &uidd, sizeof b, &b, &size), 0);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(vt.GetPropertyData(plugin.ref(), 1, 0, &uidd, sizeof b, &b, sizeof id, &size, &id), 0);
    EXPECT_EQ(id, 7u);
    // A UID that no device has is a bad object. A null string reference and a missing qualifier
    // are unknown properties, and a 4-byte qualifier is too small.
    EXPECT_EQ(vt.GetPropertyData(plugin.ref(), 1, 0, &uidd, sizeof none, &none, sizeof id, &size, &id),
              kAudioHardwareBadObjectError);
    EXPECT_EQ(
        vt.GetPropertyData(plugin.ref(), 1, 0, &uidd, sizeof null_ref, &null_ref, sizeof id, &size, &id),
        kAudioHardwareUnknownPropertyError);
    EXPECT_EQ(vt.GetPropertyData(plugin.ref(), 1, 0, &uidd, 4, &b, sizeof id, &size, &id),
              kAudioHardwareBadPropertySizeError);  // too short to hold a reference
    EXPECT_EQ(vt.GetPropertyData(plugin.ref(), 1, 0, &uidd, 0, nullptr, sizeof id, &size, &id),
              kAudioHardwareUnknownPropertyError);
    // Only the plug-in object, ID 1, has the translation, and it cannot be set.
    EXPECT_TRUE(vt.HasProperty(plugin.ref(), 1, 0, &uidd));
    EXPECT_FALSE(vt.HasProperty(plugin.ref(), 2, 0, &uidd));
    Boolean settable = 1;
    EXPECT_EQ(vt.IsPropertySettable(plugin.ref(), 1, 0, &uidd, &settable), 0);
    EXPECT_EQ(settable, 0);
    // The test created both strings, so it releases them.
    CFRelease(b);
    CFRelease(none);
}

TEST_F(Entry, ControlWritesReachTheOutputGain) {
    Plugin plugin;
    const auto& vt = plugin.vt();
    auto& gains = plugin.raw().runtime.gains;
    const AudioObjectPropertyAddress db{kAudioLevelControlPropertyDecibelValue, glob, 0};
    const AudioObjectPropertyAddress mute{kAudioBooleanControlPropertyValue, glob, 0};
    // -6.0206 dB is a linear gain of 0.5, since 20 log10(0.5) is about -6.0206.
    const float minus_6 = -6.0206f;
    ASSERT_EQ(vt.SetPropertyData(plugin.ref(), 5, 0, &db, 0, nullptr, sizeof minus_6, &minus_6), 0);
    // The gain keeps its volume as float bits in an atomic, read back here with bit_cast.
    EXPECT_NEAR(std::bit_cast<float>(gains[0].volume_bits.load()), 0.5f, 1e-4);
    const uint32_t on = 1;
    ASSERT_EQ(vt.SetPropertyData(plugin.ref(), 6, 0, &mute, 0, nullptr, sizeof on, &on), 0);
    EXPECT_TRUE(gains[0].muted.load());
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const AudioObjectPropertyAddress scalar{kAudioLevelControlPropertyScalarValue, glob, 0};
    // A NaN scalar on control 9, which sets device B's gain, is refused. gains[1] keeps its unity
    // volume and stays unmuted.
    EXPECT_EQ(vt.SetPropertyData(plugin.ref(), 9, 0, &scalar, 0, nullptr, sizeof nan, &nan),
              kAudioHardwareIllegalOperationError);
    EXPECT_EQ(std::bit_cast<float>(gains[1].volume_bits.load()), 1.0f);
    EXPECT_FALSE(gains[1].muted.load());
    Boolean settable = 0;
    EXPECT_EQ(vt.IsPropertySettable(plugin.ref(), 6, 0, &mute, &settable), 0);
    EXPECT_EQ(settable, 1);
}

TEST_F(Entry, ADriverThatThrowsAnswersUnspecifiedAndReleasesTheLock) {
    Plugin plugin;
    const auto& vt = plugin.vt();
    const AudioObjectPropertyAddress name{kAudioObjectPropertyName, glob, 0};
    const AudioObjectPropertyAddress mute{kAudioBooleanControlPropertyValue, glob, 0};
    // From here the test driver throws in its synchronous calls, and each entry must catch the
    // throw and answer.
    plugin.probe().throw_in_sync = true;
    uint32_t size = 0;
    Boolean flag = 0;
    const uint32_t on = 1;
    // HasProperty has no status to return, so a throw makes it answer false.
    EXPECT_FALSE(vt.HasProperty(plugin.ref(), 2, 0, &name));
    EXPECT_EQ(vt.GetPropertyDataSize(plugin.ref(), 2, 0, &name, 0, nullptr, &size),
              kAudioHardwareUnspecifiedError);
    EXPECT_EQ(vt.IsPropertySettable(plugin.ref(), 2, 0, &name, &flag), kAudioHardwareUnspecifiedError);
    EXPECT_EQ(vt.SetPropertyData(plugin.ref(), 6, 0, &mute, 0, nullptr, 4, &on),
              kAudioHardwareUnspecifiedError);
    plugin.probe().throw_in_sync = false;
    EXPECT_TRUE(vt.HasProperty(plugin.ref(), 2, 0, &name));  // would deadlock had the lock stayed held
}

}  // namespace
