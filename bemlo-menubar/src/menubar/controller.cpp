/*
 * Holds the menu's fifteen entries and a table that maps action names to member functions. perform
 * scans that table in order and runs the first matching handler. Refresh, opening the built bundle
 * and installing do nothing while the state is null. Audio MIDI Setup, the console, the HAL folder
 * and restart run regardless, and restart refreshes through the same guarded refresh_status.
 */
#include "menubar/controller.hpp"

#include "console_launcher.hpp"
#include "macos/system_actions.hpp"

#include <array>
#include <utility>

namespace bemlo_menubar::menubar {

namespace {

using enum MenuEntryKind;

// The array size must equal the entry count. Status lines carry "noop:", which no handler has, so
// perform returns false for them.
constexpr std::array<MenuEntry, 15> entries = {{
    {status_line, "Checking Bemlo audio driver...", "noop:"},
    {status_line, "Dante bridge: checking...", "noop:"},
    {status_line, "Static bridge worker: checking...", "noop:"},
    {status_line, "Dante services: checking...", "noop:"},
    {separator, "", ""},
    {action, "Refresh Status", "refreshStatus:"},
    {separator, "", ""},
    {action, "Open Audio MIDI Setup", "openAudioMidiSetup:"},
    {action, "Open Bemlo Console", "openConsole:"},
    {action, "Open HAL Plug-Ins Folder", "openHalFolder:"},
    {action, "Open Built Driver Bundle", "openBuiltDriver:"},
    {action, "Install Audio Driver\u2026", "installBuiltDriver:"},
    {action, "Restart CoreAudio", "restartCoreAudio:"},
    {separator, "", ""},
    {action, "Quit Bemlo Menu Bar", "quit:"},
}};

}  // namespace

std::span<const MenuEntry> menu_entries() { return entries; }

// "menuWillOpen:" and "refreshStatus:" share refresh_status. Names are matched exactly, trailing
// colon included.
const Controller::Handler Controller::handlers_[] = {
    {"refreshStatus:", &Controller::refresh_status},
    {"menuWillOpen:", &Controller::refresh_status},
    {"openAudioMidiSetup:", &Controller::open_audio_midi_setup},
    {"openConsole:", &Controller::open_console},
    {"openHalFolder:", &Controller::open_hal_folder},
    {"openBuiltDriver:", &Controller::open_built_driver},
    {"installBuiltDriver:", &Controller::install_built_driver},
    {"restartCoreAudio:", &Controller::restart_coreaudio},
    {"quit:", &Controller::quit},
};

Controller::Controller(MenuBarState* state, macos::MenuPlatform& platform, StatusView& view,
                       QuitFunction quit, StatusEnvironment environment)
    : state_(state),
      platform_(platform),
      view_(view),
      quit_(std::move(quit)),
      environment_(std::move(environment)) {}

// A linear scan over the nine handlers; an unknown or empty name runs nothing and returns false.
bool Controller::perform(std::string_view action) {
    for (const auto& handler : handlers_) {
        if (handler.action != action) continue;
        (this->*handler.run)();
        return true;
    }
    return false;
}

void Controller::menu_will_open() { refresh_status(); }

void Controller::refresh_status() {
    if (state_) refresh_menu_state(*state_, view_, environment_);
}

void Controller::open_audio_midi_setup() { macos::open_audio_midi_setup(platform_); }

void Controller::open_console() { macos::open_console(platform_); }

void Controller::open_hal_folder() { macos::open_hal_folder(platform_); }

void Controller::open_built_driver() {
    if (state_) macos::open_built_driver(platform_, driver_paths());
}

void Controller::install_built_driver() {
    // The refresh callback captures this, so the controller must outlive the call; it runs only
    // after a successful install.
    if (state_) macos::install_built_driver(platform_, driver_paths(), [this] { refresh_status(); });
}

void Controller::restart_coreaudio() {
    macos::restart_coreaudio(platform_, [this] { refresh_status(); });
}

void Controller::quit() { quit_(); }

// Called only behind a state_ check; builds the pair from the two paths stored in the shared
// state.
macos::DriverPaths Controller::driver_paths() const {
    return {state_->installed_driver, state_->built_driver};
}

}  // namespace bemlo_menubar::menubar
