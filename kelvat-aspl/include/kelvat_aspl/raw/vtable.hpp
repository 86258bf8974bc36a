#pragma once
// The driver interface table every driver object points at. Device creation and configuration changes
// are not supported: those slots are null.

#include "bemlo_platform/audio_server_plugin.h"

namespace kelvat_aspl::raw::vtable {

extern const AudioServerPlugInDriverInterface DRIVER_INTERFACE;

}  // namespace kelvat_aspl::raw::vtable
