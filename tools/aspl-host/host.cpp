/*
 * Loads a plug-in bundle's binary with dlopen, asks its exported factory for a driver, and wraps
 * that driver's function table so tests can call it like a device host would. A Plugin owns the
 * driver reference and a Host record. Host carries the host interface passed to the driver in
 * initialize, plus a mutex-guarded list that the driver's property-change callbacks fill and
 * take_notifications drains. The property helpers read strings, 32-bit values, ID lists and stream
 * formats into std::expected. The IO helpers pass client ID 1 to the driver on every call.
 */
#include "host.hpp"

#include <dlfcn.h>

#include <utility>

namespace aspl_host {

namespace {

// Most properties here are global-scope; the element is always the main element, so these helpers
// cannot address per-channel elements.
AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return {selector, scope, kAudioObjectPropertyElementMain};
}

}  // namespace

// Bytes are emitted from most to least significant and quoted, so 0x41424344 becomes 'ABCD'.
std::string fourcc(std::uint32_t code) {
    std::string s = "'";
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>(code >> shift));
    return s + "'";
}

// Failures carry the binary's path: no library, no factory symbol, or a factory that returned
// null.
std::expected<Plugin, std::string> Plugin::load(const std::string& bundle) {
    const auto path = bundle + "/Contents/MacOS/BemloAudio";
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return std::unexpected(path + ": " + ::dlerror());
    auto* factory = reinterpret_cast<AudioServerPlugInFactory>(::dlsym(library, "KelvatAsplDriverFactory"));
    if (factory == nullptr) return std::unexpected(path + ": no KelvatAsplDriverFactory");
    auto* driver = static_cast<AudioServerPlugInDriverRef>(factory(kCFAllocatorDefault, nullptr));
    if (driver == nullptr) return std::unexpected(path + ": the factory made no driver");
    return Plugin(library, driver);
}

// properties_changed casts the interface pointer it receives back to Host*, which holds only
// because the interface is Host's first member.
Plugin::Plugin(void* library, AudioServerPlugInDriverRef driver)
    : library_(library), driver_(driver), host_(new Host{{&Plugin::properties_changed}, {}, {}}) {}

// The moved-from object is left with null pointers, so its destructor releases nothing.
Plugin::Plugin(Plugin&& other) noexcept
    : library_(std::exchange(other.library_, nullptr)),
      driver_(std::exchange(other.driver_, nullptr)),
      host_(std::exchange(other.host_, nullptr)) {}

Plugin::~Plugin() {
    if (driver_ != nullptr) vt().Release(driver_);
}

OSStatus Plugin::initialize() { return vt().Initialize(driver_, &host_->interface); }

// One notification is recorded per address, all tagged with the same object. The lock matters
// because the driver may call this from its own threads while the test drains the list.
OSStatus Plugin::properties_changed(AudioServerPlugInHostRef host, AudioObjectID object, std::uint32_t count,
                                    const AudioObjectPropertyAddress* addresses) {
    auto* self = reinterpret_cast<Host*>(const_cast<AudioServerPlugInHostInterface*>(host));
    std::scoped_lock lock(self->mutex);
    for (std::uint32_t i = 0; i < count; ++i) self->received.push_back({object, addresses[i].mSelector});
    return kAudioHardwareNoError;
}

// The stored list is swapped for an empty one, so each notification is returned once.
std::vector<Notification> Plugin::take_notifications() {
    std::scoped_lock lock(host_->mutex);
    return std::exchange(host_->received, {});
}

// The buffer allows 4 bytes per UTF-16 unit plus a terminator, which is enough for any UTF-8
// conversion. A 5-unit string gets 21 bytes, and the result is trimmed at the first NUL.
std::expected<std::string, OSStatus> Plugin::text(AudioObjectID object,
                                                  AudioObjectPropertySelector selector) {
    const auto where = address(selector);
    CFStringRef string = nullptr;
    std::uint32_t size = 0;
    const auto status =
        vt().GetPropertyData(driver_, object, 0, &where, 0, nullptr, sizeof string, &size, &string);
    if (status != kAudioHardwareNoError) return std::unexpected(status);
    std::string out(static_cast<std::size_t>(CFStringGetLength(string)) * 4 + 1, '\0');
    const bool copied =
        CFStringGetCString(string, out.data(), static_cast<CFIndex>(out.size()), kCFStringEncodingUTF8);
    CFRelease(string);  // the caller of GetPropertyData owns the string
    if (!copied) return std::unexpected(kAudioHardwareUnspecifiedError);
    out.resize(out.find('\0'));
    return out;
}

// The value starts at zero, and the byte count the driver reports is not checked.
std::expected<std::uint32_t, OSStatus> Plugin::u32(AudioObjectID object, AudioObjectPropertySelector selector,
                                                   AudioObjectPropertyScope scope) {
    const auto where = address(selector, scope);
    std::uint32_t value = 0, size = 0;
    const auto status =
        vt().GetPropertyData(driver_, object, 0, &where, 0, nullptr, sizeof value, &size, &value);
    if (status != kAudioHardwareNoError) return std::unexpected(status);
    return value;
}

// The list is sized first and read second. It is then trimmed to the byte count the second call
// reports, in case the driver returned fewer IDs.
std::expected<std::vector<AudioObjectID>, OSStatus> Plugin::ids(AudioObjectID object,
                                                                AudioObjectPropertySelector selector,
                                                                AudioObjectPropertyScope scope) {
    const auto where = address(selector, scope);
    std::uint32_t size = 0;
    auto status = vt().GetPropertyDataSize(driver_, object, 0, &where, 0, nullptr, &size);
    if (status != kAudioHardwareNoError) return std::unexpected(status);
    std::vector<AudioObjectID> list(size / sizeof(AudioObjectID));
    status = vt().GetPropertyData(driver_, object, 0, &where, 0, nullptr, size, &size, list.data());
    if (status != kAudioHardwareNoError) return std::unexpected(status);
    list.resize(size / sizeof(AudioObjectID));
    return list;
}

// Name, UID and alive are required, and the error returned is that of the first of them that
// failed. A scope without streams is skipped, but a failed format read on a present stream fails
// the whole call.
std::expected<DeviceInfo, OSStatus> Plugin::device(AudioObjectID id) {
    DeviceInfo info{id, {}, {}, 0, {}, {}, {}, {}};
    auto name = text(id, kAudioObjectPropertyName);
    auto uid = text(id, kAudioDevicePropertyDeviceUID);
    auto alive = u32(id, kAudioDevicePropertyDeviceIsAlive);
    if (!name || !uid || !alive)
        return std::unexpected(!name ? name.error() : !uid ? uid.error() : alive.error());
    info.name = *name;
    info.uid = *uid;
    info.alive = *alive;
    for (const auto scope : {kAudioObjectPropertyScopeInput, kAudioObjectPropertyScopeOutput}) {
        const auto streams = ids(id, kAudioDevicePropertyStreams, scope);
        // Only the first stream of each scope is described.
        if (!streams || streams->empty()) continue;
        StreamInfo stream{streams->front(), {}};
        const auto where = address(kAudioStreamPropertyVirtualFormat);
        std::uint32_t size = 0;
        const auto status = vt().GetPropertyData(driver_, stream.id, 0, &where, 0, nullptr,
                                                 sizeof stream.format, &size, &stream.format);
        if (status != kAudioHardwareNoError) return std::unexpected(status);
        (scope == kAudioObjectPropertyScopeInput ? info.input : info.output) = stream;
    }
    // A missing control list is not an error. If several controls share a class, the last one
    // listed is kept.
    if (const auto controls = ids(id, kAudioObjectPropertyControlList)) {
        for (const auto control : *controls) {
            const auto cls = u32(control, kAudioObjectPropertyClass);
            if (cls && *cls == kAudioVolumeControlClassID) info.volume = control;
            if (cls && *cls == kAudioMuteControlClassID) info.mute = control;
        }
    }
    return info;
}

OSStatus Plugin::set_f32(AudioObjectID object, AudioObjectPropertySelector selector, float value) {
    const auto where = address(selector);
    return vt().SetPropertyData(driver_, object, 0, &where, 0, nullptr, sizeof value, &value);
}

OSStatus Plugin::set_u32(AudioObjectID object, AudioObjectPropertySelector selector, std::uint32_t value) {
    const auto where = address(selector);
    return vt().SetPropertyData(driver_, object, 0, &where, 0, nullptr, sizeof value, &value);
}

// The same client ID 1 is used here as in zero_time_stamp and io.
OSStatus Plugin::start_io(AudioObjectID device) { return vt().StartIO(driver_, device, 1); }
OSStatus Plugin::stop_io(AudioObjectID device) { return vt().StopIO(driver_, device, 1); }

OSStatus Plugin::zero_time_stamp(AudioObjectID device, double& sample_time, std::uint64_t& host_time,
                                 std::uint64_t& seed) {
    return vt().GetZeroTimeStamp(driver_, device, 1, &sample_time, &host_time, &seed);
}

// When the driver declines the operation, nothing runs and success is returned. Otherwise Begin
// and End bracket the operation, and only the status of DoIOOperation is returned.
OSStatus Plugin::io(AudioObjectID device, AudioObjectID stream, std::uint32_t operation, std::uint32_t frames,
                    const AudioServerPlugInIOCycleInfo& cycle, float* buffer) {
    Boolean will_do = 0, in_place = 0;
    vt().WillDoIOOperation(driver_, device, 1, operation, &will_do, &in_place);
    if (!will_do) return kAudioHardwareNoError;
    vt().BeginIOOperation(driver_, device, 1, operation, frames, &cycle);
    const auto status =
        vt().DoIOOperation(driver_, device, stream, 1, operation, frames, &cycle, buffer, nullptr);
    vt().EndIOOperation(driver_, device, 1, operation, frames, &cycle);
    return status;
}

}  // namespace aspl_host
