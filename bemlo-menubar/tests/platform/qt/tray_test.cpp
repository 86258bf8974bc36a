/*
 * Tests the Qt tray menu and the message-box platform, with each test first calling app() so all
 * of them share one offscreen QApplication. Each TrayMenu test builds a fresh tray and calls
 * add_actions with a callback, then reads the menu back through items() and shown(), which flatten
 * QActions into comparable Item values. Clicks are simulated by popping the menu up and clicking
 * the centre of an action's geometry, so both the set_on_open hook and the action callback fire.
 * The status test reads icon pixels to tell two titles apart, and BoxAnswer answers a modal box
 * from a zero-delay timer that fires inside the box's own event loop.
 */
#include "platform/qt/tray.hpp"

#include "platform/qt/menu_platform.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

// Fontconfig keeps its caches until the process ends; the leak checker would count them against us.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace bemlo_menubar::platform::qt {
namespace {

// One application for the whole program, off screen: no test reaches a real display.
QApplication& app() {
    // These are statics because QApplication keeps referring to argc and the argv strings for its
    // whole life, so they cannot be locals of this function.
    static int argc = 1;
    static char name[] = "tray_test";
    static char* argv[] = {name, nullptr};
    // The lambda runs once, on the first call: the platform variable must be set before
    // QApplication is constructed, and the object is never deleted, so it lives until the process
    // ends.
    static QApplication* application = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new QApplication(argc, argv);
    }();
    return *application;
}

// A menu entry reduced to what the tests compare; the defaulted == lets EXPECT_EQ compare whole
// vectors of them.
struct Item {
    std::string text;  // as shown; empty for a separator
    bool separator;
    bool enabled;
    friend bool operator==(const Item&, const Item&) = default;
};

// gtest finds PrintTo by argument-dependent lookup and uses it in failure messages, printing for
// example "" separator or "Refresh Status" disabled.
void PrintTo(const Item& item, std::ostream* out) {
    *out << '"' << item.text << '"' << (item.separator ? " separator" : "") << (item.enabled ? "" : " disabled");
}

// The text a menu shows for the action: "&&" is one ampersand. (iconText() would also drop a trailing
// "...", which the status lines have.)
std::string shown(const QAction* action) { return action->text().replace("&&", "&").toStdString(); }

// Walks every action in menu order, separators included, so a test sees the whole layout as one
// vector.
std::vector<Item> items(QMenu& menu) {
    std::vector<Item> out;
    for (auto* action : menu.actions()) out.push_back({shown(action), action->isSeparator(), action->isEnabled()});
    return out;
}

TEST(TrayMenu, StatusLinesThenTheActionsInOrder) {
    app();
    TrayMenu tray;
    tray.add_actions([](std::string_view) {});
    // Fifteen entries: four disabled status lines, a separator, the refresh entry, a separator,
    // six commands, a separator and quit. Separators read as enabled because items() takes
    // QAction::isEnabled() as it is.
    const std::vector<Item> want = {
        {"Checking Bemlo audio driver...", false, false},
        {"Dante bridge: checking...", false, false},
        {"Static bridge worker: checking...", false, false},
        {"Dante services: checking...", false, false},
        {"", true, true},
        {"Refresh Status", false, true},
        {"", true, true},
        {"Open Audio MIDI Setup", false, true},
        {"Open Bemlo Console", false, true},
        {"Open HAL Plug-Ins Folder", false, true},
        {"Open Built Driver Bundle", false, true},
        {"Install Audio Driver\xE2\x80\xA6", false, true},  // one character: U+2026
        {"Restart CoreAudio", false, true},
        {"", true, true},
        {"Quit Bemlo Menu Bar", false, true},
    };
    EXPECT_EQ(items(tray.menu()), want);
    EXPECT_EQ(tray.title(), "Bemlo");
    EXPECT_EQ(tray.tray().toolTip(), "Bemlo");
}

TEST(TrayMenu, ClickingAnItemOpensRefreshesAndPassesItsActionName) {
    app();
    TrayMenu tray;
    int opens = 0;
    std::vector<std::string> performed;
    tray.set_on_open([&] { ++opens; });
    tray.add_actions([&](std::string_view action) { performed.emplace_back(action); });
    // The action list is copied once, so the loop walks a fixed list while the menu is repeatedly
    // shown and hidden.
    const auto actions = tray.menu().actions();
    int popups = 0;
    for (auto* action : actions) {
        if (action->isSeparator()) continue;
        // Each item gets its own popup: the menu must be visible for its action geometry and the
        // click to mean anything, and hide() resets it for the next round.
        tray.menu().popup(QPoint(0, 0));
        ++popups;
        // actionGeometry is in the menu's own coordinates, which is what a click on the menu
        // widget expects.
        QTest::mouseClick(&tray.menu(), Qt::LeftButton, {}, tray.menu().actionGeometry(action).center());
        tray.menu().hide();
    }
    // The open hook fires on each popup, including those whose click hits a disabled status line,
    // so opens equals popups: 15 entries minus 3 separators gives 12.
    EXPECT_EQ(opens, popups);
    // The disabled status lines pass nothing.
    EXPECT_EQ(performed, (std::vector<std::string>{"refreshStatus:", "openAudioMidiSetup:", "openConsole:",
                                                   "openHalFolder:", "openBuiltDriver:", "installBuiltDriver:",
                                                   "restartCoreAudio:", "quit:"}));
}

// Allows a difference of up to 3 per colour channel and demands full opacity, so a transparent
// pixel never passes: with want (0xFF, 0x95, 0x00), red 0xFC still passes and 0xFB does not.
bool near(QRgb pixel, QColor want) {
    const auto close = [](int a, int b) { return std::abs(a - b) <= 3; };
    return close(qRed(pixel), want.red()) && close(qGreen(pixel), want.green()) &&
           close(qBlue(pixel), want.blue()) && qAlpha(pixel) == 255;
}

TEST(TrayMenu, StatusTextsReachTheLinesTooltipsAndIcon) {
    app();
    TrayMenu tray;
    tray.add_actions([](std::string_view) {});
    // The fields run in StatusTexts order, as the checks below read them: the title, the driver
    // line and tip, the bridge line and tip, then the worker and services lines.
    menubar::StatusTexts texts{"Bemlo!", "driver & line", "driver tip", "bridge line", "bridge tip",
                               "worker line", "services line"};
    tray.show_status(texts);
    const auto actions = tray.menu().actions();
    EXPECT_EQ(actions[0]->text().toStdString(), "driver && line");  // an ampersand, not a mnemonic
    EXPECT_EQ(actions[0]->toolTip().toStdString(), "driver tip");
    EXPECT_EQ(shown(actions[1]), "bridge line");
    EXPECT_EQ(actions[1]->toolTip().toStdString(), "bridge tip");
    EXPECT_EQ(shown(actions[2]), "worker line");
    EXPECT_EQ(shown(actions[3]), "services line");
    for (auto* line : {actions[0], actions[1], actions[2], actions[3]}) EXPECT_FALSE(line->isEnabled());
    EXPECT_EQ(tray.tray().toolTip(), "Bemlo!");

    // With the title "Bemlo!" the 22-pixel icon carries this badge colour at pixel (17, 17), near
    // its lower-right corner; with "Bemlo" the same pixel is 0x303030 instead.
    const QColor badge(0xFF, 0x95, 0x00);
    const auto incomplete = tray.tray().icon().pixmap(22, 22).toImage();
    EXPECT_TRUE(near(incomplete.pixel(17, 17), badge));
    texts.title = "Bemlo";
    tray.show_status(texts);
    const auto ready = tray.tray().icon().pixmap(22, 22).toImage();
    EXPECT_TRUE(near(ready.pixel(17, 17), QColor(0x30, 0x30, 0x30)));
}

// Answers the next modal message box with `button` once it shows, keeping its texts.
struct BoxAnswer {
    // Must be built before the blocking call: show_alert and confirm run the box's event loop, and
    // only there does the zero-delay timer fire and find the box as the active modal widget. The
    // object must outlive that call, since the lambda captures this.
    explicit BoxAnswer(QMessageBox::StandardButton button) {
        QTimer::singleShot(0, [this, button] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // If no box is up when the timer fires, the fields keep their defaults and the test's
            // text checks fail.
            if (!box) return;
            text = box->text().toStdString();
            informative = box->informativeText().toStdString();
            // Records whether No is the default button, the one Enter would press.
            default_no = box->defaultButton() == box->button(QMessageBox::No);
            box->button(button)->click();
        });
    }
    std::string text, informative;
    bool default_no = false;
};

TEST(QtMenuPlatform, AlertsAndConfirmationsAreModalBoxes) {
    app();
    QtMenuPlatform platform;
    {
        BoxAnswer answer(QMessageBox::Ok);
        platform.show_alert("Driver Bundle Missing", "Could not find a built driver at /x.");
        EXPECT_EQ(answer.text, "Driver Bundle Missing");
        EXPECT_EQ(answer.informative, "Could not find a built driver at /x.");
    }
    // The same box answers both ways: Yes must make confirm return true and No false, and in both
    // rounds No is the default.
    for (const auto button : {QMessageBox::Yes, QMessageBox::No}) {
        BoxAnswer answer(button);
        EXPECT_EQ(platform.confirm("Install Audio Driver", "Install?"), button == QMessageBox::Yes);
        EXPECT_EQ(answer.text, "Install Audio Driver");
        EXPECT_TRUE(answer.default_no);
    }
}

}  // namespace
}  // namespace bemlo_menubar::platform::qt
