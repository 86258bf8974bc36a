#pragma once
// Records every layer of the plug-in shares: the status codes the entries answer, a driver's
// description of its devices and itself, and what changes per device at run time.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "bemlo_platform/audio_server_plugin.h"
#include "kelvat_aspl/format.hpp"

namespace kelvat_aspl {

// Failures the entries report to the audio server, under the platform's codes.
enum class Status : OSStatus {
    bad_object = kAudioHardwareBadObjectError,                // null driver or address, unknown id or UID
    bad_stream = kAudioHardwareBadStreamError,                // a stream its device does not have
    unknown_property = kAudioHardwareUnknownPropertyError,    // a selector the object does not answer
    bad_property_size = kAudioHardwareBadPropertySizeError,   // buffer or data too short
    illegal_operation = kAudioHardwareIllegalOperationError,  // read-only property, refused state change
    not_running = kAudioHardwareNotRunningError,              // IO or time stamps while stopped
    unspecified = kAudioHardwareUnspecifiedError,             // oversized IO cycle, string not created
    unsupported_format = kAudioDeviceUnsupportedFormatError,  // a sample rate other than the device's
    no_interface = E_NOINTERFACE,                             // QueryInterface for an unknown interface
};

std::string_view to_string(Status status) noexcept;

// 0 for success, else the status's platform code.
OSStatus to_os_status(const std::expected<void, Status>& result) noexcept;

struct StreamSpec {
    format::StreamFormat format;
    std::uint32_t starting_channel = 1;
    std::uint8_t direction = 0;  // 0 input, 1 output
};

// A device as a driver describes it; fixed for the life of the driver object.
struct DeviceSpec {
    std::string uid;
    std::string name;
    std::string manufacturer;
    std::optional<StreamSpec> input;
    std::optional<StreamSpec> output;
    double nominal_sample_rate = 48000.0;
    bool volume = false;  // the device has a volume control
    bool mute = false;    // the device has a mute control
};

struct DriverInfo {
    std::string name;
    std::string manufacturer;
    std::string version;
};

// What changes per device at run time; touched only under the runtime lock.
struct DeviceLiveState {
    std::optional<std::string> name;  // as the driver last reported it
    double sample_rate = 0;           // nominal, Hz
    float volume = 1.0f;              // linear scalar 0.0 ... 1.0
    bool running = false;             // the device has IO clients
    bool alive = true;                // the device is enabled
    bool muted = false;

    static DeviceLiveState from_spec(const DeviceSpec& spec);
};

}  // namespace kelvat_aspl
