#pragma once
// The fixed pool of stereo device slots that the driver publishes and the control server renames and
// enables. One pool is shared by the driver and the control thread behind the pool lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bemlo_lib/sync.hpp"
#include "kelvat_aspl/lib.hpp"

namespace bemlo_asp::pool {

inline constexpr std::size_t max_slots = 4;
inline constexpr std::uint32_t channels = 2;
inline constexpr double sample_rate_hz = 48000.0;
// A constant prefix: the device specs and the control server's device list must agree on every UID.
inline constexpr std::string_view uid_prefix = "com.bemlo.audio";

// The UID of slot `index`: the prefix, ".stereo-" and the index.
[[nodiscard]] std::string device_uid(std::uint64_t index);

struct StereoSlot {
    std::string name;  // what the audio server shows; "Bemlo Stereo <index>" at start
    std::uint64_t index = 0;
    bool enabled = true;  // a disabled slot is left out of the plug-in's device list

    [[nodiscard]] kelvat_aspl::DeviceSpec device_spec() const;
    friend bool operator==(const StereoSlot&, const StereoSlot&) = default;
};

struct DevicePool {
    std::vector<StereoSlot> slots;  // in index order

    // `count` clamped to 1 ... 4; every slot enabled and named after its index.
    [[nodiscard]] static DevicePool make(std::size_t count);
};

// The pool as the driver and the control thread share it. Locked after the framework's runtime lock,
// never before it; a poisoned lock stops the process.
using SharedPool = std::shared_ptr<bemlo_lib::sync::Mutex<DevicePool>>;
[[nodiscard]] SharedPool make_shared_pool(std::size_t count);

}  // namespace bemlo_asp::pool
