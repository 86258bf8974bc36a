#include "kelvat_aspl/host.hpp"

namespace kelvat_aspl::host {

DriverHostContext::DriverHostContext(AudioServerPlugInHostRef host, const objects::ObjectMap& objects)
    : host_(host) {
    auto ids = std::make_shared<std::vector<object::AudioObjectId>>();
    for (const auto& d : objects.devices()) ids->push_back(d.device_id);
    device_ids_ = std::move(ids);
}

std::span<const object::AudioObjectId> DriverHostContext::device_ids() const noexcept {
    if (!device_ids_) return {};
    return *device_ids_;
}

void DriverHostContext::notify_device_renamed(std::size_t index) const noexcept {
    const auto ids = device_ids();
    if (index >= ids.size()) return;
    properties_changed(ids[index], kAudioObjectPropertyName);
}

void DriverHostContext::notify_device_list_changed() const noexcept {
    properties_changed(plugin_id_, kAudioPlugInPropertyDeviceList);
}

// The caller must hold none of the plug-in's locks: the audio server may call straight back into the
// property entries, which take the runtime lock and then the driver's own.
void DriverHostContext::properties_changed(object::AudioObjectId id,
                                           AudioObjectPropertySelector selector) const noexcept {
    if (host_ == nullptr || host_->PropertiesChanged == nullptr) return;
    const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    host_->PropertiesChanged(host_, id, 1, &address);
}

}  // namespace kelvat_aspl::host
