#pragma once
// The preset load: restores the console setup saved in "bemlo-network-preset.json". Each saved
// subscription is re-created over ARC on its receiver where the inventory knows both devices, and
// kept staged where it does not or the device does not confirm it; the preset's filters, interfaces,
// per-device settings, flows, channel names and node positions replace the current ones, and
// discovery restarts on the new interfaces when they changed. The outcome is one `action_status` line.
//
// Runs on a job thread. The window never waits on the network: the `AppState` lock is taken only to
// copy the inventory, for each short step of a receiver re-read, to swap the staged list and to take
// the settings over; no ARC exchange happens while it is held.

#include "app/state.hpp"
#include "app/routing.hpp"

#include "bemlo_lib/discovery/runtime.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace bemlo_console::app {

// Named relative to the working directory; the save writes the same name.
inline constexpr std::string_view preset_file_name = "bemlo-network-preset.json";

// Larger files are refused unread: a preset of thousands of devices is far smaller.
inline constexpr std::uintmax_t max_preset_file_bytes = 64u << 20;

struct PresetLoadOptions {
    RoutingOptions routing;                          // ARC time-out and the re-read's pauses
    bemlo_lib::discovery::DiscoveryOptions discovery;  // how a restarted discovery runs
};

// Loads "bemlo-network-preset.json" from the working directory. Takes a clone of the handle and
// releases it on return; the caller must not hold the lock. Status lines:
//   "Loaded preset from bemlo-network-preset.json; applied {}, staged {}, failed {} subscription[s]"
//   "Load preset failed: {}" with the read error, or the JSON reader's message and position; then
//   nothing else changes.
// A poisoned lock makes the load skip every later write, status included. Never throws. Blocks for up
// to one ARC exchange and one re-read per saved subscription: job threads only.
void load_preset_on_shared(SharedAppState state);

// The same with the file at `path`, which the status line names as given.
void load_preset_from_path(SharedAppState state, const std::filesystem::path& path,
                           const PresetLoadOptions& options = {});

}  // namespace bemlo_console::app
