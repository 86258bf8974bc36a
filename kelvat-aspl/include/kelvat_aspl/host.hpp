#pragma once
// The binding to the audio server's host interface, as the driver keeps it: cheap to copy, so the
// driver can hand copies to its own threads, which then tell the audio server about changes.

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "bemlo_platform/audio_server_plugin.h"
#include "kelvat_aspl/object.hpp"
#include "kelvat_aspl/objects.hpp"

namespace kelvat_aspl::host {

class DriverHostContext {
public:
    DriverHostContext() = default;  // bound to no host: notifications do nothing
    // `host` may be null.
    DriverHostContext(AudioServerPlugInHostRef host, const objects::ObjectMap& objects);

    // The device at `index` has a new name. Indexes past the last device are ignored.
    void notify_device_renamed(std::size_t index) const noexcept;
    // The plug-in's list of (enabled) devices changed.
    void notify_device_list_changed() const noexcept;

    std::span<const object::AudioObjectId> device_ids() const noexcept;
    AudioServerPlugInHostRef host() const noexcept { return host_; }
    object::AudioObjectId plugin_id() const noexcept { return plugin_id_; }

private:
    void properties_changed(object::AudioObjectId id, AudioObjectPropertySelector selector) const noexcept;

    std::shared_ptr<const std::vector<object::AudioObjectId>> device_ids_;  // in device order
    AudioServerPlugInHostRef host_ = nullptr;
    object::AudioObjectId plugin_id_ = object::plugin_object_id;
};

}  // namespace kelvat_aspl::host
