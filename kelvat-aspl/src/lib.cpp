/*
 * Names each Status for messages, turns a result with no value into an OSStatus, and builds a
 * device's starting live state from its spec.
 */
#include "kelvat_aspl/lib.hpp"

namespace kelvat_aspl {

std::string_view to_string(Status status) noexcept {
    switch (status) {
        case Status::bad_object: return "bad object";
        case Status::bad_stream: return "bad stream";
        case Status::unknown_property: return "unknown property";
        case Status::bad_property_size: return "bad property size";
        case Status::illegal_operation: return "illegal operation";
        case Status::not_running: return "not running";
        case Status::unspecified: return "unspecified";
        case Status::unsupported_format: return "unsupported format";
        case Status::no_interface: return "no interface";
    }
    // Reached only for a value outside the enumerators.
    return "unknown status";
}

// On failure, the OSStatus returned is the Status enumerator's own underlying value, cast
// unchanged.
OSStatus to_os_status(const std::expected<void, Status>& result) noexcept {
    return result ? kAudioHardwareNoError : static_cast<OSStatus>(result.error());
}

DeviceLiveState DeviceLiveState::from_spec(const DeviceSpec& spec) {
    // Only the sample rate comes from the spec; every other field keeps its default.
    DeviceLiveState state;
    state.sample_rate = spec.nominal_sample_rate;
    return state;
}

}  // namespace kelvat_aspl
