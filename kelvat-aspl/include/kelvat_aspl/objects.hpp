#pragma once
// The numbering of the audio objects: the plug-in is 1, then each device in driver order takes the
// next id, followed by its input stream, output stream, volume and mute control where present.
// Built once from the driver's device list; never changes afterwards, so the IO path reads it freely.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kelvat_aspl/lib.hpp"
#include "kelvat_aspl/object.hpp"

namespace kelvat_aspl::objects {

using object::AudioObjectId;

struct DeviceEntry {
    std::optional<AudioObjectId> input_stream;
    std::optional<AudioObjectId> output_stream;
    std::optional<AudioObjectId> volume_control;
    std::optional<AudioObjectId> mute_control;
    DeviceSpec spec;
    AudioObjectId device_id = 0;
};

enum class ObjectKind { plugin, device, input_stream, output_stream, volume_control, mute_control };

struct ObjectRef {
    ObjectKind kind;
    std::size_t device_index;  // 0 for the plug-in
};

class ObjectMap {
public:
    // Stops the process with "driver must expose at least one device" for an empty list.
    static ObjectMap from_specs(std::vector<DeviceSpec> specs);

    const std::vector<DeviceEntry>& devices() const noexcept { return devices_; }
    std::optional<ObjectRef> find(AudioObjectId id) const noexcept;
    // The device an id belongs to (the device itself, a stream or a control); device 0 for an id no
    // device owns. Real-time safe.
    std::size_t device_index_for(AudioObjectId id) const noexcept;

    // The objects `id` owns as seen from `scope`: every device for the plug-in; for a device its streams
    // in that scope followed, for global and output scope, by its controls; nothing otherwise.
    std::vector<AudioObjectId> owned_objects(AudioObjectId id, std::uint32_t scope) const;
    // Global: input then output stream; input or output scope: that stream; other scopes: none.
    std::vector<AudioObjectId> device_streams_at(std::size_t index, std::uint32_t scope) const;
    // Global and output scope: volume then mute control; other scopes: none.
    std::vector<AudioObjectId> device_controls_at(std::size_t index, std::uint32_t scope) const;

private:
    std::vector<DeviceEntry> devices_;
};

}  // namespace kelvat_aspl::objects
