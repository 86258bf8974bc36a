// bemlo-menubar: the Mac's Dante device and its status menu. Starts logging, the static bridge and the
// Dante device service (each failure kept as a text for the menu, neither stopping the other), holds
// a process activity for the whole run, and puts the status menu in the tray until "Quit Bemlo Menu
// Bar". Configured only through the environment (BEMLO_LOG, BEMLO_DRIVER_BUNDLE, BEMLO_DANTE_*,
// BEMLO_AES67_*, ...).

#include "menubar/controller.hpp"
#include "menubar/state.hpp"
#include "platform/qt/menu_platform.hpp"
#include "platform/qt/tray.hpp"

#include "bemlo_lib/log.hpp"
#include "bemlo_lib/process_activity.hpp"
#include "bemlo_lib/realtime/macos.hpp"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

namespace {

namespace menubar = bemlo_menubar::menubar;
namespace qt = bemlo_menubar::platform::qt;

// The workers' threads are never stopped: running destructors beside them (the state, the loggers'
// registry) would tear down what they still use, so the process ends without any.
[[noreturn]] void quit_now() {
    bemlo_lib::log::logger("bemlo_menubar")->info("bemlo-menubar: quit");
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    std::fflush(nullptr);
    std::_Exit(0);
}

// Never freed: it lives as long as the process, and the process ends through quit_now.
menubar::MenuBarState* start_state() {
    auto* state = new menubar::MenuBarState;
    menubar::start_workers(*state, bemlo_menubar::environment::process());
    state->installed_driver = menubar::installed_driver_path();
    state->built_driver = menubar::choose_built_driver();
    state->activity = bemlo_lib::process_activity::ProcessActivity::begin("Bemlo realtime network audio");
    return state;
}

}  // namespace

int main(int argc, char** argv) {
    bemlo_lib::log::install_from_env();
    bemlo_lib::log::logger("bemlo_menubar")->info("bemlo-menubar: starting");
    bemlo_lib::realtime::macos::prepare();

    QApplication app(argc, argv);
    // A menu-bar program has no window to close; the last alert closing must not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    auto* tray = new qt::TrayMenu;
    auto* state = start_state();
    auto* platform = new qt::QtMenuPlatform;
    auto* controller = new menubar::Controller(state, *platform, *tray, quit_now);
    tray->set_on_open([controller] { controller->menu_will_open(); });
    tray->add_actions([controller](std::string_view action) { controller->perform(action); });
    tray->attach();
    controller->perform("refreshStatus:");
    QApplication::exec();
    quit_now();
}
