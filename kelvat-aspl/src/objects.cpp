/*
 * Gives each device, and each of its optional streams and controls, an object id, then answers id
 * lookups and owned-object lists. from_specs numbers all objects in one pass. find, owned_objects
 * and the per-device lists all read that fixed table by linear scan or by index.
 */
#include "kelvat_aspl/objects.hpp"

#include <cstdio>
#include <cstdlib>

namespace kelvat_aspl::objects {

// Ids follow the plug-in's id in order: each device, then its input stream, output stream, volume
// and mute, skipping any that are absent. With plug-in id P, a first device with only an input and
// a volume gets P+1, its input P+2 and its volume P+3, and the next device starts at P+4. An empty
// list aborts the process.
ObjectMap ObjectMap::from_specs(std::vector<DeviceSpec> specs) {
    if (specs.empty()) {
        std::fputs("driver must expose at least one device\n", stderr);
        std::abort();
    }
    ObjectMap map;
    AudioObjectId next = object::plugin_object_id + 1;
    auto take_if = [&next](bool present) -> std::optional<AudioObjectId> {
        if (!present) return std::nullopt;
        return next++;
    };
    for (auto& spec : specs) {
        DeviceEntry entry;
        entry.device_id = next++;
        entry.input_stream = take_if(spec.input.has_value());
        entry.output_stream = take_if(spec.output.has_value());
        entry.volume_control = take_if(spec.volume);
        entry.mute_control = take_if(spec.mute);
        entry.spec = std::move(spec);
        map.devices_.push_back(std::move(entry));
    }
    return map;
}

std::optional<ObjectRef> ObjectMap::find(AudioObjectId id) const noexcept {
    // The device index in the plug-in's ref is 0 and carries no meaning.
    if (id == object::plugin_object_id) return ObjectRef{ObjectKind::plugin, 0};
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        const auto& d = devices_[i];
        if (d.device_id == id) return ObjectRef{ObjectKind::device, i};
        // An absent optional never equals an id, so missing streams and controls never match.
        if (d.input_stream == id) return ObjectRef{ObjectKind::input_stream, i};
        if (d.output_stream == id) return ObjectRef{ObjectKind::output_stream, i};
        if (d.volume_control == id) return ObjectRef{ObjectKind::volume_control, i};
        if (d.mute_control == id) return ObjectRef{ObjectKind::mute_control, i};
    }
    return std::nullopt;
}

// An id that names no object maps to device 0, so callers always get an index in range.
std::size_t ObjectMap::device_index_for(AudioObjectId id) const noexcept {
    const auto ref = find(id);
    return ref ? ref->device_index : 0;
}

std::vector<AudioObjectId> ObjectMap::owned_objects(AudioObjectId id, std::uint32_t scope) const {
    const auto ref = find(id);
    if (!ref) return {};
    // The plug-in owns every device, whatever the scope.
    if (ref->kind == ObjectKind::plugin) {
        std::vector<AudioObjectId> ids;
        for (const auto& d : devices_) ids.push_back(d.device_id);
        return ids;
    }
    if (ref->kind != ObjectKind::device) return {};
    // A device owns its streams for the scope, followed by its controls. Streams and controls own
    // nothing.
    auto ids = device_streams_at(ref->device_index, scope);
    const auto controls = device_controls_at(ref->device_index, scope);
    ids.insert(ids.end(), controls.begin(), controls.end());
    return ids;
}

std::vector<AudioObjectId> ObjectMap::device_streams_at(std::size_t index, std::uint32_t scope) const {
    if (index >= devices_.size()) return {};
    const auto& d = devices_[index];
    std::vector<AudioObjectId> ids;
    // Global scope lists both streams, input first; input scope or output scope lists only that
    // direction.
    const bool global = scope == kAudioObjectPropertyScopeGlobal;
    if ((global || scope == kAudioObjectPropertyScopeInput) && d.input_stream) ids.push_back(*d.input_stream);
    if ((global || scope == kAudioObjectPropertyScopeOutput) && d.output_stream)
        ids.push_back(*d.output_stream);
    return ids;
}

std::vector<AudioObjectId> ObjectMap::device_controls_at(std::size_t index, std::uint32_t scope) const {
    if (index >= devices_.size()) return {};
    // Controls are listed only for global scope or output scope.
    if (scope != kAudioObjectPropertyScopeGlobal && scope != kAudioObjectPropertyScopeOutput) return {};
    const auto& d = devices_[index];
    std::vector<AudioObjectId> ids;
    if (d.volume_control) ids.push_back(*d.volume_control);
    if (d.mute_control) ids.push_back(*d.mute_control);
    return ids;
}

}  // namespace kelvat_aspl::objects
