#pragma once
// The status refresh: look at the driver bundles on disk, ask CoreAudio's inventory for the device,
// probe the shared-memory arena (else ping the driver's control socket), list the driver's devices,
// read the workers' states, and hand the texts to the view. Runs on the main thread when the menu
// opens, on "Refresh Status", at start-up and after an install or restart. Every wait is bounded: the
// inventory command by system::inventory_timeout, each control-socket exchange by the client's time-out,
// so a silent tool or plug-in delays the menu but never freezes it.

#include "menubar/state.hpp"
#include "menubar/status.hpp"
#include "system/command.hpp"

#include "bemlo_lib/audio/control.hpp"
#include "bemlo_lib/audio/shm.hpp"

#include <chrono>
#include <string>

namespace bemlo_menubar::menubar {

// Fixed system names the refresh reaches, replaced by tests.
struct StatusEnvironment {
    std::string arena_name{bemlo_lib::audio::shm::default_arena_name};
    std::string control_socket{bemlo_lib::audio::control::default_socket_path};
    std::chrono::milliseconds control_timeout = bemlo_lib::audio::control::default_timeout;
    std::chrono::milliseconds inventory_timeout = system::inventory_timeout;
};

// `system_profiler SPAudioDataType`'s standard output; empty when the tool cannot start, outlives its
// time-out or prints something that is not UTF-8. Its exit status does not matter.
[[nodiscard]] std::string read_audio_inventory(std::chrono::milliseconds timeout = system::inventory_timeout);

// Whether the driver's control socket answers a version request.
[[nodiscard]] bool control_api_available(const StatusEnvironment& environment = {});

// The arena opens (it is created when missing and released at once), or else the driver answers.
[[nodiscard]] bool shared_buffer_available(const StatusEnvironment& environment = {});

// The whole probe and every text of the menu. Non-const: the Dante worker's summary reads its tables.
[[nodiscard]] StatusTexts compute_status(MenuBarState& state, const StatusEnvironment& environment = {});

// compute_status, then the view shows the result.
void refresh_menu_state(MenuBarState& state, StatusView& view, const StatusEnvironment& environment = {});

}  // namespace bemlo_menubar::menubar
