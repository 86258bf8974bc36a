#pragma once
// The status menu in Qt: a tray icon standing in for the menu-bar status item, and its menu built from
// menubar::menu_entries. The icon shows the status title ("Bemlo", or "Bemlo!" while a piece of the
// bridge is missing) as its tool tip and as a badge. Main thread only.

#include "menubar/status.hpp"

#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace bemlo_menubar::platform::qt {

// The icon for a title: a "B" disc, with an orange badge while the title is not "Bemlo".
[[nodiscard]] QIcon status_icon(bool ready);

// Menu text for `text` shown as it is: "&" would otherwise mark a mnemonic.
[[nodiscard]] QString menu_text(std::string_view text);

class TrayMenu : public menubar::StatusView {
public:
    // The menu with its four disabled "checking" lines and the separator after them; the icon is
    // titled "Bemlo" and not yet shown.
    TrayMenu();
    TrayMenu(const TrayMenu&) = delete;
    TrayMenu& operator=(const TrayMenu&) = delete;
    ~TrayMenu() override;

    // Called each time the menu is about to open, before it shows.
    void set_on_open(std::function<void()> on_open);
    // Adds the action items after the status lines; choosing one calls `perform` with its action name.
    // A left click on the icon opens the menu too, as a status item's click does.
    void add_actions(std::function<void(std::string_view)> perform);
    // Gives the icon its menu and shows it in the tray.
    void attach();

    void show_status(const menubar::StatusTexts& texts) override;

    [[nodiscard]] QMenu& menu() { return *menu_; }
    [[nodiscard]] QSystemTrayIcon& tray() { return *tray_; }
    [[nodiscard]] const std::string& title() const { return title_; }

private:
    void set_title(const std::string& title);

    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;   // after menu_: goes first, while its menu still exists
    std::array<QAction*, 4> status_lines_{};  // owned by menu_
    std::function<void()> on_open_;
    std::string title_;
};

}  // namespace bemlo_menubar::platform::qt
