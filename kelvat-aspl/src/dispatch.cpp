/*
 * Answers property reads and writes for the plug-in, its devices, their streams and their volume
 * and mute controls. get_property_data resolves an object id through the ObjectMap and hands it to
 * one function per object kind, which switches on the selector and returns a typed PropertyValue
 * or a Status. is_property_settable first performs that read, so an unknown object or selector
 * reports its own error before settability is judged. set_property_data then writes into the
 * caller's live states, and the three functions at the end convert volume between scalar and
 * decibels.
 */
#include "kelvat_aspl/dispatch.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace kelvat_aspl::dispatch {

namespace {

using namespace property;
using objects::ObjectKind;
using objects::ObjectMap;
using Result = std::expected<PropertyValue, Status>;

Result unknown() { return std::unexpected(Status::unknown_property); }

// With no live entry for the index, the state is rebuilt from the spec, so reads still work when
// the states span is shorter than the device list. In that case only the sample rate comes from
// the spec and every other field has its DeviceLiveState default.
DeviceLiveState live_state(std::span<const DeviceLiveState> states, const objects::DeviceEntry& entry,
                           std::size_t index) {
    return index < states.size() ? states[index] : DeviceLiveState::from_spec(entry.spec);
}

// A nominal rate as a whole number of frames; a rate that does not fit counts as 0.
std::uint32_t whole_frames(double rate_hz) {
    // The negated test also catches NaN. A negative rate, or one of 2^32 or more, gives 0, and a
    // fraction is truncated, so 48000.7 Hz gives 48000.
    if (!(rate_hz >= 0) || rate_hz >= 4294967296.0) return 0;
    return static_cast<std::uint32_t>(rate_hz);
}

Result plugin_property(const ObjectMap& objects, const DriverInfo& info,
                       std::span<const DeviceLiveState> states, const AudioObjectPropertyAddress& address,
                       const std::optional<std::string>& qualifier) {
    const auto& devices = objects.devices();
    switch (address.mSelector) {
        case kAudioObjectPropertyBaseClass: return U32{kAudioObjectClassID};
        case kAudioObjectPropertyClass: return U32{kAudioPlugInClassID};
        case kAudioObjectPropertyOwner: return ObjectId{0};
        // The platform defines the resource bundle as a path text; this plug-in has none.
        case kAudioPlugInPropertyResourceBundle: return Text{""};
        case kAudioObjectPropertyName: return Text{info.name};
        case kAudioObjectPropertyManufacturer: return Text{info.manufacturer};
        case kAudioPlugInPropertyBoxList: return ObjectList{};
        case kAudioObjectPropertyOwnedObjects:
            // The plug-in's owned objects are all devices, whatever the scope, because
            // owned_objects ignores the scope for the plug-in.
            return ObjectList{objects.owned_objects(object::plugin_object_id, address.mScope)};
        case kAudioPlugInPropertyDeviceList: {
            ObjectList alive;
            // Only devices whose live state says alive are listed. A device that is not alive is
            // still found by its id.
            for (std::size_t i = 0; i < devices.size(); ++i)
                if (live_state(states, devices[i], i).alive) alive.value.push_back(devices[i].device_id);
            return alive;
        }
        case kAudioPlugInPropertyTranslateUIDToDevice: {
            // The selector needs the qualifier text and reads as unknown without it. UIDs are
            // compared exactly and the first match wins; a UID that no device has gives
            // bad_object.
            if (!qualifier) return unknown();
            for (const auto& d : devices)
                if (d.spec.uid == *qualifier) return ObjectId{d.device_id};
            return std::unexpected(Status::bad_object);
        }
        default: return unknown();
    }
}

// The index comes from ObjectMap::find, so it is in range of devices().
Result device_property(const ObjectMap& objects, std::span<const DeviceLiveState> states, std::size_t index,
                       const AudioObjectPropertyAddress& address) {
    const auto& entry = objects.devices()[index];
    const auto& spec = entry.spec;
    switch (address.mSelector) {
        case kAudioObjectPropertyBaseClass: return U32{kAudioObjectClassID};
        case kAudioObjectPropertyClass: return U32{kAudioDeviceClassID};
        case kAudioObjectPropertyOwner: return ObjectId{object::plugin_object_id};
        // A live name, when the driver has set one, takes the place of the spec's name.
        case kAudioObjectPropertyName: return Text{live_state(states, entry, index).name.value_or(spec.name)};
        case kAudioObjectPropertyManufacturer: return Text{spec.manufacturer};
        case kAudioDevicePropertyDeviceUID:
        // The model UID and the device UID both report the spec's uid.
        case kAudioDevicePropertyModelUID: return Text{spec.uid};
        case kAudioDevicePropertyTransportType: return U32{kAudioDeviceTransportTypeVirtual};
        case kAudioDevicePropertyRelatedDevices: return ObjectList{{entry.device_id}};
        case kAudioDevicePropertyClockDomain: return U32{0};
        case kAudioDevicePropertyDeviceIsAlive: return U32{live_state(states, entry, index).alive ? 1u : 0u};
        case kAudioDevicePropertyDeviceIsRunning:
            return U32{live_state(states, entry, index).running ? 1u : 0u};
        case kAudioDevicePropertyDeviceCanBeDefaultDevice:
        case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice: return U32{1};
        case kAudioDevicePropertyIsHidden:
        case kAudioDevicePropertyLatency:
        case kAudioDevicePropertySafetyOffset: return U32{0};
        // The zero time stamp period is the nominal rate taken in whole frames, so one period is
        // one second of audio. A rate that cannot be a frame count makes the period 0.
        case kAudioDevicePropertyZeroTimeStampPeriod: return U32{whole_frames(spec.nominal_sample_rate)};
        case kAudioDevicePropertyNominalSampleRate: return F64{live_state(states, entry, index).sample_rate};
        // The range has equal ends, so the nominal rate is the only rate offered. This matches
        // set_property_data, which refuses any other rate.
        case kAudioDevicePropertyAvailableNominalSampleRates:
            return ValueRanges{{{spec.nominal_sample_rate, spec.nominal_sample_rate}}};
        case kAudioDevicePropertyStreams: return ObjectList{objects.device_streams_at(index, address.mScope)};
        case kAudioObjectPropertyControlList:
            return ObjectList{objects.device_controls_at(index, address.mScope)};
        case kAudioObjectPropertyOwnedObjects:
            return ObjectList{objects.owned_objects(entry.device_id, address.mScope)};
        default: return unknown();
    }
}

// input picks which optional stream of the spec is read; a device without that stream gives
// bad_stream.
Result stream_property(const ObjectMap& objects, std::size_t index, bool input,
                       const AudioObjectPropertyAddress& address) {
    const auto& entry = objects.devices()[index];
    const auto& stream = input ? entry.spec.input : entry.spec.output;
    if (!stream) return std::unexpected(Status::bad_stream);
    const auto rate = stream->format.sample_rate;
    switch (address.mSelector) {
        case kAudioObjectPropertyBaseClass: return U32{kAudioObjectClassID};
        case kAudioObjectPropertyClass: return U32{kAudioStreamClassID};
        case kAudioObjectPropertyOwner: return ObjectId{entry.device_id};
        case kAudioObjectPropertyControlList:
        case kAudioObjectPropertyOwnedObjects: return ObjectList{};
        case kAudioStreamPropertyIsActive: return U32{1};
        // Direction is 1 for an input stream and 0 for an output stream.
        case kAudioStreamPropertyDirection: return U32{input ? 1u : 0u};
        case kAudioStreamPropertyTerminalType: return U32{0};
        case kAudioStreamPropertyStartingChannel: return U32{stream->starting_channel};
        case kAudioStreamPropertyLatency: return U32{0};
        case kAudioStreamPropertyVirtualFormat:
        case kAudioStreamPropertyPhysicalFormat: return Format{stream->format};
        case kAudioStreamPropertyAvailableVirtualFormats:
        case kAudioStreamPropertyAvailablePhysicalFormats:
            // One ranged format, whose rate range has the stream's own rate at both ends.
            return RangedFormats{{{stream->format, rate, rate}}};
        default: return unknown();
    }
}

// volume chooses between the device's volume control and its mute control. Selectors shared by
// both are answered first, without reading live state.
Result control_property(const ObjectMap& objects, std::span<const DeviceLiveState> states, std::size_t index,
                        bool volume, const AudioObjectPropertyAddress& address) {
    const auto& entry = objects.devices()[index];
    switch (address.mSelector) {
        case kAudioObjectPropertyBaseClass:
            return U32{volume ? kAudioLevelControlClassID : kAudioBooleanControlClassID};
        case kAudioObjectPropertyClass:
            return U32{volume ? kAudioVolumeControlClassID : kAudioMuteControlClassID};
        case kAudioObjectPropertyOwner: return ObjectId{entry.device_id};
        case kAudioObjectPropertyName: return Text{volume ? "Output Volume" : "Output Mute"};
        case kAudioObjectPropertyControlList:
        case kAudioObjectPropertyOwnedObjects: return ObjectList{};
        case kAudioControlPropertyScope: return U32{kAudioObjectPropertyScopeOutput};
        case kAudioControlPropertyElement: return U32{0};
        default: break;
    }
    // Past the shared selectors, values come from live state. A volume selector asked of the mute
    // control, or a mute selector asked of the volume control, is unknown.
    const auto live = live_state(states, entry, index);
    if (volume) {
        switch (address.mSelector) {
            case kAudioLevelControlPropertyScalarValue: return F32{live.volume};
            // Decibels are derived from the stored scalar: 0.5 reads as about -6.02 dB, within the
            // clamp range.
            case kAudioLevelControlPropertyDecibelValue: return F32{volume_scalar_to_db(live.volume)};
            case kAudioLevelControlPropertyDecibelRange: return ValueRanges{{{min_volume_db, max_volume_db}}};
            default: return unknown();
        }
    }
    if (address.mSelector == kAudioBooleanControlPropertyValue) return U32{live.muted ? 1u : 0u};
    return unknown();
}

// Copies a T from the start of the bytes through memcpy, so the buffer needs no alignment. Bytes
// past sizeof(T) are ignored, and fewer bytes give bad_property_size.
template <class T>
std::expected<T, Status> read_data(std::span<const std::byte> data) {
    if (data.size() < sizeof(T)) return std::unexpected(Status::bad_property_size);
    T value;
    std::memcpy(&value, data.data(), sizeof(T));
    return value;
}

}  // namespace

Result get_property_data(const ObjectMap& objects, const DriverInfo& info,
                         std::span<const DeviceLiveState> states, object::AudioObjectId id,
                         const AudioObjectPropertyAddress& address,
                         const std::optional<std::string>& qualifier) {
    // An unknown id gives bad_object. Only the plug-in receives the info and the qualifier, and
    // stream reads need no live state.
    const auto ref = objects.find(id);
    if (!ref) return std::unexpected(Status::bad_object);
    switch (ref->kind) {
        case ObjectKind::plugin: return plugin_property(objects, info, states, address, qualifier);
        case ObjectKind::device: return device_property(objects, states, ref->device_index, address);
        case ObjectKind::input_stream: return stream_property(objects, ref->device_index, true, address);
        case ObjectKind::output_stream: return stream_property(objects, ref->device_index, false, address);
        case ObjectKind::volume_control:
            return control_property(objects, states, ref->device_index, true, address);
        case ObjectKind::mute_control:
            return control_property(objects, states, ref->device_index, false, address);
    }
    // Reached only for a kind value outside the enumerators.
    return std::unexpected(Status::bad_object);
}

std::expected<bool, Status> is_property_settable(const ObjectMap& objects, const DriverInfo& info,
                                                 std::span<const DeviceLiveState> states,
                                                 object::AudioObjectId id,
                                                 const AudioObjectPropertyAddress& address) {
    const auto ref = objects.find(id);
    // Handled before the read, because that read, made without a qualifier, would report
    // unknown_property. Here any known object answers false.
    if (address.mSelector == kAudioPlugInPropertyTranslateUIDToDevice) {
        if (!ref) return std::unexpected(Status::bad_object);
        return false;
    }
    // The read only surfaces bad_object or unknown_property for this object and selector, and its
    // value is discarded. Once it succeeds, ref is known to be present.
    const auto value = get_property_data(objects, info, states, id, address, std::nullopt);
    if (!value) return std::unexpected(value.error());
    switch (ref->kind) {
        // Only a device's nominal rate, a volume control's scalar and decibel values, and a mute
        // control's value can be written.
        case ObjectKind::device: return address.mSelector == kAudioDevicePropertyNominalSampleRate;
        case ObjectKind::volume_control:
            return address.mSelector == kAudioLevelControlPropertyScalarValue ||
                   address.mSelector == kAudioLevelControlPropertyDecibelValue;
        case ObjectKind::mute_control: return address.mSelector == kAudioBooleanControlPropertyValue;
        default: return false;
    }
}

std::expected<void, Status> set_property_data(const ObjectMap& objects, const DriverInfo& info,
                                              std::span<DeviceLiveState> states, object::AudioObjectId id,
                                              const AudioObjectPropertyAddress& address,
                                              std::span<const std::byte> data) {
    // Settability is checked through the same read path, so errors come in this order: object,
    // then selector, then settable.
    const auto settable = is_property_settable(objects, info, states, id, address);
    if (!settable) return std::unexpected(settable.error());
    const auto ref = objects.find(id);
    // A property that is not settable gives illegal_operation, on any kind of object.
    if (!*settable || ref->kind == ObjectKind::plugin) return std::unexpected(Status::illegal_operation);
    // The states span can be shorter than the device list, and a write past its end is refused as
    // bad_object.
    if (ref->device_index >= states.size()) return std::unexpected(Status::bad_object);
    auto& live = states[ref->device_index];

    if (ref->kind == ObjectKind::device) {
        const auto rate = read_data<double>(data);
        if (!rate) return std::unexpected(rate.error());
        // The rate must equal the nominal rate exactly: a 48000 Hz device accepts 48000.0 and
        // refuses 44100.0 as unsupported_format. The write can therefore only restore the nominal
        // rate.
        if (*rate != objects.devices()[ref->device_index].spec.nominal_sample_rate)
            return std::unexpected(Status::unsupported_format);
        live.sample_rate = *rate;
        return {};
    }
    if (ref->kind == ObjectKind::volume_control) {
        const auto value = read_data<float>(data);
        if (!value) return std::unexpected(value.error());
        // A not-a-number would pass any clamp and reach every sample of the IO path: refuse it.
        if (std::isnan(*value)) return std::unexpected(Status::illegal_operation);
        // A scalar is clamped into [0, 1], and a decibel value is converted, so -6.02 dB stores
        // about 0.5.
        live.volume = address.mSelector == kAudioLevelControlPropertyScalarValue
                          ? clamp_volume_scalar(*value)
                          : volume_db_to_scalar(*value);
        return {};
    }
    // Every other settable case is the mute value: four bytes, where any nonzero value mutes.
    const auto muted = read_data<std::uint32_t>(data);
    if (!muted) return std::unexpected(muted.error());
    live.muted = *muted != 0;
    return {};
}

float volume_scalar_to_db(float scalar) noexcept {
    // Zero, negative values and NaN map to min_volume_db. Otherwise the result is 20·log10 of the
    // scalar, clamped to the decibel range, so 1.0 gives 0 dB before the clamp.
    if (!(scalar > 0)) return static_cast<float>(min_volume_db);
    return static_cast<float>(
        std::clamp(20.0 * std::log10(static_cast<double>(scalar)), min_volume_db, max_volume_db));
}

float volume_db_to_scalar(float db) noexcept {
    // At or below min_volume_db, and for NaN, the result is silence (0).
    if (!(db > min_volume_db)) return 0.0f;
    // The decibel value is capped at max_volume_db before the power, and the scalar is capped at
    // 1. Positive decibels therefore never amplify: 6 dB gives 1.0 rather than about 2.
    const double scalar = std::pow(10.0, std::min(static_cast<double>(db), max_volume_db) / 20.0);
    return static_cast<float>(std::min(scalar, 1.0));
}

float clamp_volume_scalar(float scalar) noexcept {
    // NaN and values at or below 0 give 0, and values above 1 give 1.
    if (!(scalar > 0)) return 0.0f;
    return scalar > 1 ? 1.0f : scalar;
}

}  // namespace kelvat_aspl::dispatch
