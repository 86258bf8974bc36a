#pragma once
// The stand-in audio server's view of one loaded plug-in: the bundle's library, the driver reference
// its factory made, the host interface it calls back, and the property and IO calls an audio server
// makes. Not thread-safe except for the host callback, which the plug-in may call from its own threads.

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bemlo_platform/audio_server_plugin.h"

namespace aspl_host {

struct StreamInfo {
    AudioObjectID id = 0;
    AudioStreamBasicDescription format{};
};

struct DeviceInfo {
    AudioObjectID id = 0;
    std::string name;
    std::string uid;
    std::uint32_t alive = 0;
    std::optional<StreamInfo> input, output;
    std::optional<AudioObjectID> volume, mute;
};

struct Notification {
    AudioObjectID object = 0;
    AudioObjectPropertySelector selector = 0;
};

class Plugin {
public:
    // dlopens <bundle>/Contents/MacOS/<name> and calls its KelvatAsplDriverFactory.
    // Errors: "<path>: <cause>".
    [[nodiscard]] static std::expected<Plugin, std::string> load(const std::string& bundle);
    Plugin(Plugin&& other) noexcept;
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;
    ~Plugin();  // releases the driver; the library stays loaded (its threads may still run)

    [[nodiscard]] OSStatus initialize();

    // Property reads; a failure is the status.
    [[nodiscard]] std::expected<std::string, OSStatus> text(AudioObjectID object,
                                                            AudioObjectPropertySelector selector);
    [[nodiscard]] std::expected<std::uint32_t, OSStatus> u32(
        AudioObjectID object, AudioObjectPropertySelector selector,
        AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);
    [[nodiscard]] std::expected<std::vector<AudioObjectID>, OSStatus> ids(
        AudioObjectID object, AudioObjectPropertySelector selector,
        AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);
    [[nodiscard]] std::expected<DeviceInfo, OSStatus> device(AudioObjectID id);
    [[nodiscard]] OSStatus set_f32(AudioObjectID object, AudioObjectPropertySelector selector, float value);
    [[nodiscard]] OSStatus set_u32(AudioObjectID object, AudioObjectPropertySelector selector,
                                   std::uint32_t value);

    [[nodiscard]] OSStatus start_io(AudioObjectID device);
    [[nodiscard]] OSStatus stop_io(AudioObjectID device);
    [[nodiscard]] OSStatus zero_time_stamp(AudioObjectID device, double& sample_time,
                                           std::uint64_t& host_time, std::uint64_t& seed);
    // One operation of one IO cycle, with BeginIOOperation and EndIOOperation around it.
    [[nodiscard]] OSStatus io(AudioObjectID device, AudioObjectID stream, std::uint32_t operation,
                              std::uint32_t frames, const AudioServerPlugInIOCycleInfo& cycle, float* buffer);

    // The PropertiesChanged calls received since the last call.
    [[nodiscard]] std::vector<Notification> take_notifications();

private:
    struct Host {
        AudioServerPlugInHostInterface interface;  // must stay first: the plug-in holds its address
        std::mutex mutex;
        std::vector<Notification> received;
    };
    Plugin(void* library, AudioServerPlugInDriverRef driver);
    static OSStatus properties_changed(AudioServerPlugInHostRef host, AudioObjectID object,
                                       std::uint32_t count, const AudioObjectPropertyAddress* addresses);
    const AudioServerPlugInDriverInterface& vt() const { return **driver_; }

    void* library_ = nullptr;
    AudioServerPlugInDriverRef driver_ = nullptr;
    Host* host_ = nullptr;  // never freed: the plug-in's control thread may outlive the driver
};

// "'dev#'" for printing.
[[nodiscard]] std::string fourcc(std::uint32_t code);

}  // namespace aspl_host
