/*
 * Exercises the property dispatcher against an object map built from two test device specs. Reads,
 * settability queries and writes all pass the map, the driver info and one live state per device
 * to the dispatch functions. The expected ids show the numbering: the plug-in is 1, and the first
 * device is 2 with input stream 3, output stream 4, volume 5 and mute 6. The second, output-only
 * device is 7 with stream 8 and volume 9. Most tests loop over tables of named cases with
 * non-fatal checks, so one failing case does not hide the others.
 */
#include "kelvat_aspl/dispatch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "test_driver.hpp"

namespace {

using namespace kelvat_aspl;
using namespace kelvat_aspl::property;
using kelvat_aspl_test::two_device_specs;

// These short scope names keep the case tables to one line per case.
constexpr uint32_t glob = kAudioObjectPropertyScopeGlobal;
constexpr uint32_t inpt = kAudioObjectPropertyScopeInput;
constexpr uint32_t outp = kAudioObjectPropertyScopeOutput;
constexpr uint32_t ptru = kAudioObjectPropertyScopePlayThrough;
// No object answers this selector, so it serves as the unknown property in every table.
constexpr uint32_t foo = 0x666F6F20;  // 'foo '

using Want = std::expected<PropertyValue, Status>;
// Wraps a status as a failed expected, so error cases sit in the same column as values.
Want fail(Status s) { return std::unexpected(s); }

// A fresh fixture holds a map from the two test specs and live states taken straight from those
// specs, so any test that mutates states starts from spec defaults.
struct Protocol {
    objects::ObjectMap objects = objects::ObjectMap::from_specs(two_device_specs());
    DriverInfo info{"Kelvat Test Driver", "Kelvat", "1.2.3"};
    std::vector<DeviceLiveState> states;
    Protocol() {
        for (const auto& d : objects.devices()) states.push_back(DeviceLiveState::from_spec(d.spec));
    }
    Want read(AudioObjectID id, uint32_t selector, uint32_t scope = glob,
              const std::optional<std::string>& qualifier = std::nullopt) const {
        // Reads always pass element 0, and the qualifier is only set for UID translation.
        return dispatch::get_property_data(objects, info, states, id, {selector, scope, 0}, qualifier);
    }
};

// One read case gives the object, selector and scope, and expects either a value or a status.
struct ReadCase {
    const char* name;
    AudioObjectID id;
    uint32_t selector;
    uint32_t scope;
    Want want;
};

TEST(Dispatch, AnswersEachObjectClassFromTheTable) {
    const auto a_format = format::StreamFormat::float32(2, 48000.0);
    const auto b_format = format::StreamFormat::float32(2, 44100.0);
    // Device answers follow the spec: the zero-timestamp period equals the nominal rate, and the
    // only available rate range is that rate to itself. Stream and owned-object lists filter by
    // scope, so play-through scope gives empty lists, while the plug-in ignores scope for its
    // owned objects. Streams report no name, and 10, one past the last id, is a bad object like 0
    // and 99.
    const std::vector<ReadCase> cases = {
        {"PluginBaseClass", 1, kAudioObjectPropertyBaseClass, glob, U32{kAudioObjectClassID}},
        {"PluginClass", 1, kAudioObjectPropertyClass, glob, U32{kAudioPlugInClassID}},
        {"PluginOwner", 1, kAudioObjectPropertyOwner, glob, ObjectId{0}},
        {"PluginName", 1, kAudioObjectPropertyName, glob, Text{"Kelvat Test Driver"}},
        {"PluginMaker", 1, kAudioObjectPropertyManufacturer, glob, Text{"Kelvat"}},
        {"PluginDevices", 1, kAudioPlugInPropertyDeviceList, glob, ObjectList{{2, 7}}},
        {"PluginBoxes", 1, kAudioPlugInPropertyBoxList, glob, ObjectList{}},
        {"PluginOwned", 1, kAudioObjectPropertyOwnedObjects, inpt, ObjectList{{2, 7}}},
        {"PluginBundle", 1, kAudioPlugInPropertyResourceBundle, glob, Text{""}},
        {"PluginUidWithoutQualifier", 1, kAudioPlugInPropertyTranslateUIDToDevice, glob,
         fail(Status::unknown_property)},
        {"PluginUnknown", 1, foo, glob, fail(Status::unknown_property)},

        {"DeviceBaseClass", 2, kAudioObjectPropertyBaseClass, glob, U32{kAudioObjectClassID}},
        {"DeviceClass", 2, kAudioObjectPropertyClass, glob, U32{kAudioDeviceClassID}},
        {"DeviceOwner", 7, kAudioObjectPropertyOwner, glob, ObjectId{1}},
        {"DeviceSpecName", 7, kAudioObjectPropertyName, glob, Text{"Test B"}},
        {"DeviceMaker", 2, kAudioObjectPropertyManufacturer, glob, Text{"Kelvat Test"}},
        {"DeviceUid", 7, kAudioDevicePropertyDeviceUID, glob, Text{"test.dev-b"}},
        {"DeviceModelUid", 7, kAudioDevicePropertyModelUID, glob, Text{"test.dev-b"}},
        {"DeviceTransport", 2, kAudioDevicePropertyTransportType, glob,
         U32{kAudioDeviceTransportTypeVirtual}},
        {"DeviceRelated", 7, kAudioDevicePropertyRelatedDevices, glob, ObjectList{{7}}},
        {"DeviceClockDomain", 2, kAudioDevicePropertyClockDomain, glob, U32{0}},
        {"DeviceAlive", 2, kAudioDevicePropertyDeviceIsAlive, glob, U32{1}},
        {"DeviceRunning", 2, kAudioDevicePropertyDeviceIsRunning, glob, U32{0}},
        {"DeviceDefault", 2, kAudioDevicePropertyDeviceCanBeDefaultDevice, glob, U32{1}},
        {"DeviceSystemDefault", 2, kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, glob, U32{1}},
        {"DeviceHidden", 2, kAudioDevicePropertyIsHidden, glob, U32{0}},
        {"DeviceLatency", 2, kAudioDevicePropertyLatency, outp, U32{0}},
        {"DeviceSafetyOffset", 2, kAudioDevicePropertySafetyOffset, inpt, U32{0}},
        {"DevicePeriodA", 2, kAudioDevicePropertyZeroTimeStampPeriod, glob, U32{48000}},
        {"DevicePeriodB", 7, kAudioDevicePropertyZeroTimeStampPeriod, glob, U32{44100}},
        {"DeviceRate", 7, kAudioDevicePropertyNominalSampleRate, glob, F64{44100.0}},
        {"DeviceRates", 2, kAudioDevicePropertyAvailableNominalSampleRates, glob,
         ValueRanges{{{48000.0, 48000.0}}}},
        {"StreamsGlobal", 2, kAudioDevicePropertyStreams, glob, ObjectList{{3, 4}}},
        {"StreamsInput", 2, kAudioDevicePropertyStreams, inpt, ObjectList{{3}}},
        {"StreamsOutput", 2, kAudioDevicePropertyStreams, outp, ObjectList{{4}}},
        {"StreamsPlayThrough", 2, kAudioDevicePropertyStreams, ptru, ObjectList{}},
        {"StreamsOutputOnlyDevice", 7, kAudioDevicePropertyStreams, glob, ObjectList{{8}}},
        {"StreamsMissingInput", 7, kAudioDevicePropertyStreams, inpt, ObjectList{}},
        {"ControlsGlobal", 2, kAudioObjectPropertyControlList, glob, ObjectList{{5, 6}}},
        {"ControlsInput", 2, kAudioObjectPropertyControlList, inpt, ObjectList{}},
        {"ControlsVolumeOnly", 7, kAudioObjectPropertyControlList, outp, ObjectList{{9}}},
        {"OwnedGlobal", 2, kAudioObjectPropertyOwnedObjects, glob, ObjectList{{3, 4, 5, 6}}},
        {"OwnedInput", 2, kAudioObjectPropertyOwnedObjects, inpt, ObjectList{{3}}},
        {"OwnedOutput", 2, kAudioObjectPropertyOwnedObjects, outp, ObjectList{{4, 5, 6}}},
        {"OwnedPlayThrough", 2, kAudioObjectPropertyOwnedObjects, ptru, ObjectList{}},
        {"DeviceUidTranslation", 2, kAudioPlugInPropertyTranslateUIDToDevice, glob,
         fail(Status::unknown_property)},
        {"DeviceUnknown", 2, foo, glob, fail(Status::unknown_property)},

        {"StreamBaseClass", 3, kAudioObjectPropertyBaseClass, glob, U32{kAudioObjectClassID}},
        {"StreamClass", 4, kAudioObjectPropertyClass, glob, U32{kAudioStreamClassID}},
        {"StreamOwner", 8, kAudioObjectPropertyOwner, glob, ObjectId{7}},
        {"StreamControls", 3, kAudioObjectPropertyControlList, glob, ObjectList{}},
        {"StreamOwned", 4, kAudioObjectPropertyOwnedObjects, glob, ObjectList{}},
        {"StreamActive", 8, kAudioStreamPropertyIsActive, glob, U32{1}},
        {"InputDirection", 3, kAudioStreamPropertyDirection, glob, U32{1}},
        {"OutputDirection", 4, kAudioStreamPropertyDirection, glob, U32{0}},
        {"StreamTerminal", 3, kAudioStreamPropertyTerminalType, glob, U32{0}},
        {"StreamStartingChannel", 8, kAudioStreamPropertyStartingChannel, glob, U32{1}},
        {"StreamLatency", 4, kAudioStreamPropertyLatency, glob, U32{0}},
        {"VirtualFormat", 3, kAudioStreamPropertyVirtualFormat, glob, Format{a_format}},
        {"PhysicalFormat", 8, kAudioStreamPropertyPhysicalFormat, glob, Format{b_format}},
        {"VirtualFormats", 4, kAudioStreamPropertyAvailableVirtualFormats, glob,
         RangedFormats{{{a_format, 48000.0, 48000.0}}}},
        {"PhysicalFormats", 8, kAudioStreamPropertyAvailablePhysicalFormats, glob,
         RangedFormats{{{b_format, 44100.0, 44100.0}}}},
        {"StreamName", 3, kAudioObjectPropertyName, glob, fail(Status::unknown_property)},

        {"VolumeBaseClass", 5, kAudioObjectPropertyBaseClass, glob, U32{kAudioLevelControlClassID}},
        {"VolumeClass", 9, kAudioObjectPropertyClass, glob, U32{kAudioVolumeControlClassID}},
        {"VolumeOwner", 9, kAudioObjectPropertyOwner, glob, ObjectId{7}},
        {"VolumeName", 5, kAudioObjectPropertyName, glob, Text{"Output Volume"}},
        {"VolumeControls", 5, kAudioObjectPropertyControlList, glob, ObjectList{}},
        {"VolumeScope", 5, kAudioControlPropertyScope, glob, U32{kAudioObjectPropertyScopeOutput}},
        {"VolumeElement", 5, kAudioControlPropertyElement, glob, U32{0}},
        {"VolumeScalar", 5, kAudioLevelControlPropertyScalarValue, glob, F32{1.0f}},
        {"VolumeDecibels", 5, kAudioLevelControlPropertyDecibelValue, glob, F32{0.0f}},
        {"VolumeRange", 5, kAudioLevelControlPropertyDecibelRange, glob, ValueRanges{{{-96.0, 0.0}}}},
        {"VolumeHasNoBoolean", 5, kAudioBooleanControlPropertyValue, glob, fail(Status::unknown_property)},
        {"MuteBaseClass", 6, kAudioObjectPropertyBaseClass, glob, U32{kAudioBooleanControlClassID}},
        {"MuteClass", 6, kAudioObjectPropertyClass, glob, U32{kAudioMuteControlClassID}},
        {"MuteName", 6, kAudioObjectPropertyName, glob, Text{"Output Mute"}},
        {"MuteOwned", 6, kAudioObjectPropertyOwnedObjects, glob, ObjectList{}},
        {"MuteValue", 6, kAudioBooleanControlPropertyValue, glob, U32{0}},
        {"MuteHasNoScalar", 6, kAudioLevelControlPropertyScalarValue, glob, fail(Status::unknown_property)},

        {"UnknownObject", 99, kAudioObjectPropertyName, glob, fail(Status::bad_object)},
        {"ObjectZero", 0, kAudioObjectPropertyClass, glob, fail(Status::bad_object)},
        {"PastTheLastObject", 10, kAudioObjectPropertyClass, glob, fail(Status::bad_object)},
    };
    // The fixture is const, so every read sees the untouched spec-derived states, for example a
    // volume scalar of 1.0 and so 0 dB.
    const Protocol p;
    for (const auto& c : cases) {
        // Each loop iteration labels its failures with the case name.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(p.read(c.id, c.selector, c.scope), c.want);
    }
}

// Changes live state directly to show which answers come from it and which from the spec.
TEST(Dispatch, LiveStateDrivesNamesAliveFlagsAndTheDeviceList) {
    Protocol p;
    p.states[0].name = "Studio";
    p.states[1].alive = false;
    p.states[0].running = true;
    EXPECT_EQ(p.read(2, kAudioObjectPropertyName), Want(Text{"Studio"}));
    // Device 7 is marked not alive, so the plug-in's device list drops it and keeps only 2.
    EXPECT_EQ(p.read(1, kAudioPlugInPropertyDeviceList), Want(ObjectList{{2}}));
    // A disabled device keeps its ids and answers, only the device list leaves it out.
    EXPECT_EQ(p.read(1, kAudioObjectPropertyOwnedObjects), Want(ObjectList{{2, 7}}));
    // The alive flag is reported as a 32-bit 0 or 1.
    EXPECT_EQ(p.read(7, kAudioDevicePropertyDeviceIsAlive), Want(U32{0}));
    // Only device 0's name was changed, so device 7 still answers with its spec name.
    EXPECT_EQ(p.read(7, kAudioObjectPropertyName), Want(Text{"Test B"}));
    EXPECT_EQ(p.read(2, kAudioDevicePropertyDeviceIsRunning), Want(U32{1}));
}

// Translation needs an exact byte match: a case change, a trailing space or an empty qualifier
// each give bad_object. A read with no qualifier at all gives unknown_property instead.
TEST(Dispatch, TranslatesUidsByteForByte) {
    const Protocol p;
    const auto uidd = kAudioPlugInPropertyTranslateUIDToDevice;
    EXPECT_EQ(p.read(1, uidd, glob, "test.dev-b"), Want(ObjectId{7}));
    EXPECT_EQ(p.read(1, uidd, glob, "test.dev-a"), Want(ObjectId{2}));
    EXPECT_EQ(p.read(1, uidd, glob, "TEST.DEV-A"), fail(Status::bad_object));
    EXPECT_EQ(p.read(1, uidd, glob, "test.dev-a "), fail(Status::bad_object));
    EXPECT_EQ(p.read(1, uidd, glob, ""), fail(Status::bad_object));
}

// Each full device uses five ids: the device, two streams and two controls. Four copies of the
// first spec therefore put devices at 2, 7, 12 and 17, and the last device owns 18 to 21.
TEST(Dispatch, NumbersFourFullDevicesTwoToTwentyOne) {
    std::vector<DeviceSpec> specs(4, two_device_specs().front());
    const auto map = objects::ObjectMap::from_specs(specs);
    EXPECT_EQ(map.owned_objects(1, glob), (std::vector<AudioObjectID>{2, 7, 12, 17}));
    EXPECT_EQ(map.owned_objects(17, glob), (std::vector<AudioObjectID>{18, 19, 20, 21}));
    // Id 15 falls in the third device's block, 12 to 16, so its index is 2.
    EXPECT_EQ(map.device_index_for(15), 2u);
    EXPECT_EQ(map.device_index_for(22), 0u);  // no device owns it: the first device stands in
}

// One settability case expects either a flag or a status.
struct SettableCase {
    const char* name;
    AudioObjectID id;
    uint32_t selector;
    std::expected<bool, Status> want;
};

// The UID translation selector is known but read-only, on the plug-in and on a device alike. An
// unknown object still gives bad_object, and a mute control asked about a scalar gives
// unknown_property, not false.
TEST(Dispatch, OnlyRateVolumeAndMuteAreSettable) {
    const std::vector<SettableCase> cases = {
        {"DeviceRate", 2, kAudioDevicePropertyNominalSampleRate, true},
        {"VolumeScalar", 9, kAudioLevelControlPropertyScalarValue, true},
        {"VolumeDecibels", 5, kAudioLevelControlPropertyDecibelValue, true},
        {"MuteValue", 6, kAudioBooleanControlPropertyValue, true},
        {"VolumeRange", 5, kAudioLevelControlPropertyDecibelRange, false},
        {"DeviceName", 2, kAudioObjectPropertyName, false},
        {"PluginName", 1, kAudioObjectPropertyName, false},
        {"StreamFormat", 3, kAudioStreamPropertyVirtualFormat, false},
        {"PluginUid", 1, kAudioPlugInPropertyTranslateUIDToDevice, false},
        {"DeviceUid", 7, kAudioPlugInPropertyTranslateUIDToDevice, false},
        {"UnknownObjectUid", 99, kAudioPlugInPropertyTranslateUIDToDevice,
         std::unexpected(Status::bad_object)},
        {"UnknownObject", 99, kAudioDevicePropertyNominalSampleRate, std::unexpected(Status::bad_object)},
        {"UnknownSelector", 2, foo, std::unexpected(Status::unknown_property)},
        {"MuteScalar", 6, kAudioLevelControlPropertyScalarValue, std::unexpected(Status::unknown_property)},
    };
    const Protocol p;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Settability is always asked in global scope with element 0.
        EXPECT_EQ(dispatch::is_property_settable(p.objects, p.info, p.states, c.id, {c.selector, glob, 0}),
                  c.want);
    }
}

// Copies a value's raw bytes to build a payload, so the payload size is sizeof(T). A uint16_t
// gives 2 bytes where a float scalar needs 4.
template <class T>
std::vector<std::byte> bytes_of(T value) {
    std::vector<std::byte> out(sizeof(T));
    std::memcpy(out.data(), &value, sizeof(T));
    return out;
}

// One write case gives the payload, the expected result, and the volume and mute expected
// afterwards on the owning device.
struct SetCase {
    const char* name;
    AudioObjectID id;
    uint32_t selector;
    std::vector<std::byte> data;
    std::expected<void, Status> want;
    float volume_after;  // of the device the object belongs to; the start is 0.25
    // Starts false in every fresh fixture, so true means the write reached the mute.
    bool muted_after;
};

// Scalars and decibels clamp rather than fail, so 1.7 and +inf give 1.0, and -0.2 and -inf give
// 0.0, while NaN is refused and leaves the volume untouched. -6.0206 dB maps to 0.5, and the -96
// dB floor maps to exactly 0. Payloads of the wrong size, such as a float rate where a double is
// needed, give bad_property_size. Only a device's own nominal rate is accepted.
TEST(Dispatch, WritesFollowTheSetRules) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    const auto ok = std::expected<void, Status>{};
    auto fails = [](Status s) { return std::expected<void, Status>(std::unexpected(s)); };
    const std::vector<SetCase> cases = {
        {"Scalar", 5, kAudioLevelControlPropertyScalarValue, bytes_of(0.5f), ok, 0.5f, false},
        {"ScalarAboveOne", 5, kAudioLevelControlPropertyScalarValue, bytes_of(1.7f), ok, 1.0f, false},
        {"ScalarBelowZero", 9, kAudioLevelControlPropertyScalarValue, bytes_of(-0.2f), ok, 0.0f, false},
        {"ScalarPlusInfinity", 5, kAudioLevelControlPropertyScalarValue, bytes_of(inf), ok, 1.0f, false},
        {"ScalarMinusInfinity", 5, kAudioLevelControlPropertyScalarValue, bytes_of(-inf), ok, 0.0f, false},
        {"ScalarNaNRefused", 5, kAudioLevelControlPropertyScalarValue, bytes_of(nan),
         fails(Status::illegal_operation), 0.25f, false},
        {"ScalarShort", 5, kAudioLevelControlPropertyScalarValue, bytes_of(uint16_t{1}),
         fails(Status::bad_property_size), 0.25f, false},
        {"DecibelsHalf", 5, kAudioLevelControlPropertyDecibelValue, bytes_of(-6.0206f), ok, 0.5f, false},
        {"DecibelsBelowRange", 5, kAudioLevelControlPropertyDecibelValue, bytes_of(-100.0f), ok, 0.0f, false},
        {"DecibelsAtFloor", 5, kAudioLevelControlPropertyDecibelValue, bytes_of(-96.0f), ok, 0.0f, false},
        {"DecibelsAboveRange", 9, kAudioLevelControlPropertyDecibelValue, bytes_of(3.0f), ok, 1.0f, false},
        {"DecibelsPlusInfinity", 5, kAudioLevelControlPropertyDecibelValue, bytes_of(inf), ok, 1.0f, false},
        {"DecibelsMinusInfinity", 5, kAudioLevelControlPropertyDecibelValue, bytes_of(-inf), ok, 0.0f, false},
        {"DecibelsNaNRefused", 5, kAudioLevelControlPropertyDecibelValue, bytes_of(nan),
         fails(Status::illegal_operation), 0.25f, false},
        {"Mute", 6, kAudioBooleanControlPropertyValue, bytes_of(uint32_t{1}), ok, 0.25f, true},
        {"MuteAnyNonZero", 6, kAudioBooleanControlPropertyValue, bytes_of(uint32_t{7}), ok, 0.25f, true},
        {"MuteShort", 6, kAudioBooleanControlPropertyValue, bytes_of(uint8_t{1}),
         fails(Status::bad_property_size), 0.25f, false},
        {"OwnRate", 2, kAudioDevicePropertyNominalSampleRate, bytes_of(48000.0), ok, 0.25f, false},
        {"ForeignRate", 2, kAudioDevicePropertyNominalSampleRate, bytes_of(44100.0),
         fails(Status::unsupported_format), 0.25f, false},
        {"OwnRateOfB", 7, kAudioDevicePropertyNominalSampleRate, bytes_of(44100.0), ok, 0.25f, false},
        {"RateShort", 2, kAudioDevicePropertyNominalSampleRate, bytes_of(48000.0f),
         fails(Status::bad_property_size), 0.25f, false},
        {"DeviceName", 2, kAudioObjectPropertyName, bytes_of(uint64_t{0}), fails(Status::illegal_operation),
         0.25f, false},
        {"PluginName", 1, kAudioObjectPropertyName, bytes_of(uint64_t{0}), fails(Status::illegal_operation),
         0.25f, false},
        {"StreamFormat", 4, kAudioStreamPropertyVirtualFormat, std::vector<std::byte>(40),
         fails(Status::illegal_operation), 0.25f, false},
        {"UnknownSelector", 2, foo, bytes_of(uint32_t{0}), fails(Status::unknown_property), 0.25f, false},
        {"UnknownObject", 99, kAudioLevelControlPropertyScalarValue, bytes_of(0.5f),
         fails(Status::bad_object), 0.25f, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture per case keeps one case's write from leaking into the next.
        Protocol p;
        // A start of 0.25 differs from the 1.0 spec default and from both clamp limits, so an
        // unchanged volume is visible.
        for (auto& s : p.states) s.volume = 0.25f;
        const auto got =
            dispatch::set_property_data(p.objects, p.info, p.states, c.id, {c.selector, glob, 0}, c.data);
        EXPECT_EQ(got, c.want);
        // For the unknown object 99 the index falls back to device 0, so the checks confirm the
        // first device was left alone.
        const auto& live = p.states[p.objects.device_index_for(c.id)];
        EXPECT_NEAR(live.volume, c.volume_after, 1e-5);
        EXPECT_EQ(live.muted, c.muted_after);
        // No case may move the rate: a successful write sets the same nominal value and any other
        // rate is refused.
        EXPECT_EQ(live.sample_rate,
                  p.objects.devices()[p.objects.device_index_for(c.id)].spec.nominal_sample_rate);
    }
}

// The expected values agree with 20·log10 of the scalar floored at -96 dB. 0.5 gives -6.0206, and
// 1e-6 would give -120 but is floored. Zero and negative scalars, which have no logarithm, also
// give -96.
TEST(Dispatch, DecibelViewOfTheScalar) {
    const struct {
        float scalar;
        float db;
    } cases[] = {{1.0f, 0.0f}, {0.5f, -6.0206f}, {0.0f, -96.0f}, {1e-6f, -96.0f}, {-1.0f, -96.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scalar);
        EXPECT_NEAR(dispatch::volume_scalar_to_db(c.scalar), c.db, 1e-4);
    }
    // Volume 5 belongs to device 0, so the decibel read must follow that device's live volume, not
    // the spec.
    Protocol p;
    p.states[0].volume = 0.5f;
    const auto db = p.read(5, kAudioLevelControlPropertyDecibelValue);
    // The check stops here on an error result, before std::get dereferences it.
    ASSERT_TRUE(db);
    EXPECT_NEAR(std::get<F32>(*db).value, -6.0206f, 1e-4);
}

}  // namespace
