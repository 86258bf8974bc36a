#pragma once
// The menu actions' alerts and confirmations as modal message boxes. "open" is the base class's: the
// system tool, within its time-out. Main thread only, with a QApplication running.

#include "macos/menu_platform.hpp"

namespace bemlo_menubar::platform::qt {

class QtMenuPlatform : public macos::MenuPlatform {
public:
    void show_alert(std::string_view message, std::string_view informative) override;
    // Yes/No, No being the default: the questions ask for administrator work.
    bool confirm(std::string_view message, std::string_view informative) override;
};

}  // namespace bemlo_menubar::platform::qt
