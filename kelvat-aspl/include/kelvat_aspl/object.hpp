#pragma once
// Numbers of the audio objects the audio server asks properties of.

#include <cstdint>

namespace kelvat_aspl::object {

using AudioObjectId = std::uint32_t;

// The plug-in object itself; devices, streams and controls count on from 2.
inline constexpr AudioObjectId plugin_object_id = 1;

}  // namespace kelvat_aspl::object
