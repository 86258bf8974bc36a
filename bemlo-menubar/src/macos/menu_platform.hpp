#pragma once
// What the menu actions need from the desktop: modal alerts, a yes/no confirmation, and asking the
// system to open something. The tray supplies the Qt implementation; tests supply a fake that records
// alerts and answers confirmations. Main thread only.

#include "system/command.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace bemlo_menubar::macos {

class MenuPlatform {
public:
    virtual ~MenuPlatform() = default;

    // Informational alert; returns when the user dismisses it.
    virtual void show_alert(std::string_view message, std::string_view informative) = 0;

    // True when the user chose to go ahead.
    virtual bool confirm(std::string_view message, std::string_view informative) = 0;

    // Runs the system's "open" with `args` (a path, or "-b" and a bundle identifier) and waits for it
    // to take the request, within system::command_timeout.
    [[nodiscard]] virtual std::expected<system::ExitStatus, system::CommandError> open(
        const std::vector<std::string>& args);
};

}  // namespace bemlo_menubar::macos
