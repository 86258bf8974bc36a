#pragma once
// The property protocol: which properties each object answers and with what values, which can be set,
// and what a write does. Pure functions over the object map and the live states; the caller holds the
// runtime lock around them.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "bemlo_platform/audio_server_plugin.h"
#include "kelvat_aspl/lib.hpp"
#include "kelvat_aspl/objects.hpp"
#include "kelvat_aspl/property.hpp"

namespace kelvat_aspl::dispatch {

// `qualifier` is the UID text that 'uidd' looks up; every other selector ignores it.
[[nodiscard]] std::expected<property::PropertyValue, Status> get_property_data(
    const objects::ObjectMap& objects, const DriverInfo& info, std::span<const DeviceLiveState> states,
    object::AudioObjectId id, const AudioObjectPropertyAddress& address,
    const std::optional<std::string>& qualifier);

[[nodiscard]] std::expected<bool, Status> is_property_settable(const objects::ObjectMap& objects,
                                                               const DriverInfo& info,
                                                               std::span<const DeviceLiveState> states,
                                                               object::AudioObjectId id,
                                                               const AudioObjectPropertyAddress& address);

// `data` is the caller's bytes in machine order. Nothing changes on an error.
[[nodiscard]] std::expected<void, Status> set_property_data(
    const objects::ObjectMap& objects, const DriverInfo& info, std::span<DeviceLiveState> states,
    object::AudioObjectId id, const AudioObjectPropertyAddress& address, std::span<const std::byte> data);

// The volume's decibel view spans -96 dB (scalar 0) to 0 dB (scalar 1).
inline constexpr double min_volume_db = -96.0;
inline constexpr double max_volume_db = 0.0;
float volume_scalar_to_db(float scalar) noexcept;
float volume_db_to_scalar(float db) noexcept;      // not-a-number gives 0; callers refuse it first
float clamp_volume_scalar(float scalar) noexcept;  // to 0 ... 1; not-a-number gives 0

}  // namespace kelvat_aspl::dispatch
