#pragma once
// The status menu as a table (four disabled status lines, then the eight actions with their
// separators), and the controller that receives the menu's actions by name and carries them out on
// the main thread: refresh, the system actions, the console launcher and quit. The tray builds its
// menu from the table and passes every chosen item's action name to `perform`; tests do the same.

#include "macos/menu_platform.hpp"
#include "macos/system_actions.hpp"
#include "menubar/refresh.hpp"
#include "menubar/state.hpp"
#include "menubar/status.hpp"

#include <functional>
#include <span>
#include <string_view>

namespace bemlo_menubar::menubar {

enum class MenuEntryKind { status_line, separator, action };

struct MenuEntry {
    MenuEntryKind kind;
    std::string_view title;   // empty for a separator
    std::string_view action;  // "noop:" for a status line (no handler), empty for a separator
};

// The menu from top to bottom. The status lines are disabled and show their "checking" titles until
// the first refresh; "Install Audio Driver…" ends in U+2026.
[[nodiscard]] std::span<const MenuEntry> menu_entries();

// Ends the process; the program's version flushes the log and exits without stopping the workers.
using QuitFunction = std::function<void()>;

class Controller {
public:
    // `state` may be null: every action then does nothing. The references must outlive the controller.
    Controller(MenuBarState* state, macos::MenuPlatform& platform, StatusView& view, QuitFunction quit,
               StatusEnvironment environment = {});

    // Runs the handler of `action` ("refreshStatus:", "menuWillOpen:", "openConsole:", ...). False for a
    // name no handler has, such as the status lines' "noop:".
    bool perform(std::string_view action);

    // The menu is about to open: refresh it.
    void menu_will_open();

private:
    void refresh_status();
    void open_audio_midi_setup();
    void open_console();
    void open_hal_folder();
    void open_built_driver();
    void install_built_driver();
    void restart_coreaudio();
    void quit();
    [[nodiscard]] macos::DriverPaths driver_paths() const;

    struct Handler {
        std::string_view action;
        void (Controller::*run)();
    };
    static const Handler handlers_[];

    MenuBarState* state_;
    macos::MenuPlatform& platform_;
    StatusView& view_;
    QuitFunction quit_;
    StatusEnvironment environment_;
};

}  // namespace bemlo_menubar::menubar
