#pragma once
// Menu actions that act on the Mac rather than the network: installing the built driver bundle with
// administrator rights, restarting coreaudiod, and opening the HAL folder, the built bundle and Audio
// MIDI Setup. Main thread only; each returns after its alerts are dismissed and its tools have ended
// (every tool within system::command_timeout). The controller calls them only while it has a state.

#include "macos/menu_platform.hpp"
#include "system/command.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace bemlo_menubar::macos {

struct DriverPaths {
    std::filesystem::path installed_driver;  // inside the HAL plug-in folder
    std::filesystem::path built_driver;      // where the build left it
};

// Recomputes the status menu; called after an install or restart succeeded.
using RefreshMenu = std::function<void()>;

// The user's text for an administrator request that ran and did not exit 0: a cancelled password
// dialog, the script's own trimmed error output, or a plain failure when it printed nothing.
[[nodiscard]] std::string privileged_error_text(std::string_view stderr_bytes);

// Runs `script` as root through osascript's administrator prompt. The script text travels inside the
// request itself, never through a file that could be swapped while the dialog is up. The error is a
// text for an alert.
[[nodiscard]] std::expected<void, std::string> run_privileged_shell_script(
    std::string_view script, std::chrono::milliseconds timeout = system::command_timeout);

void restart_coreaudio(MenuPlatform& platform, const RefreshMenu& refresh);

// Confirms with the user (naming the bundle's full path), then copies the built bundle over the
// installed one as root and restarts coreaudiod.
void install_built_driver(MenuPlatform& platform, const DriverPaths& paths, const RefreshMenu& refresh);

void open_hal_folder(MenuPlatform& platform);
void open_built_driver(MenuPlatform& platform, const DriverPaths& paths);
void open_audio_midi_setup(MenuPlatform& platform);

}  // namespace bemlo_menubar::macos
