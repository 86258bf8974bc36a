/*
 * Builds the driver's fixed set of stereo slots and turns each slot into the device description
 * the framework publishes. `device_uid` is the one place UIDs are formed, so the published specs
 * and the control server's device list agree. `make_shared_pool` puts a fresh pool behind the
 * named mutex that the driver and the control thread share.
 */
#include "bemlo_asp/pool.hpp"

#include <algorithm>

#include "kelvat_aspl/format.hpp"

namespace bemlo_asp::pool {

std::string device_uid(std::uint64_t index) {
    return std::string(uid_prefix) + ".stereo-" + std::to_string(index);
}

kelvat_aspl::DeviceSpec StereoSlot::device_spec() const {
    const auto format = kelvat_aspl::format::StreamFormat::float32(channels, sample_rate_hz);
    return kelvat_aspl::DeviceSpec{
        .uid = device_uid(index),
        .name = name,
        .manufacturer = "Bemlo",
        .input = kelvat_aspl::StreamSpec{format, 1, 0},
        .output = kelvat_aspl::StreamSpec{format, 1, 1},
        .nominal_sample_rate = sample_rate_hz,
        .volume = true,
        .mute = true,
    };
}

DevicePool DevicePool::make(std::size_t count) {
    DevicePool pool;
    // Out-of-range counts are clamped rather than refused, so a count of 0 gives one slot and a
    // count of 9 gives four.
    const auto n = std::clamp<std::size_t>(count, 1, max_slots);
    for (std::size_t i = 0; i < n; ++i) pool.slots.push_back({"Bemlo Stereo " + std::to_string(i), i, true});
    return pool;
}

SharedPool make_shared_pool(std::size_t count) {
    return std::make_shared<bemlo_lib::sync::Mutex<DevicePool>>("pool lock", DevicePool::make(count));
}

}  // namespace bemlo_asp::pool
