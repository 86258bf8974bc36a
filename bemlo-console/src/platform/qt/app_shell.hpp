#pragma once
// The console's window and its run: the controller, the main window with its toolbar and six menus,
// the saved frame, the appearance and first view, the refresh thread and Qt's event loop. Messages
// from any thread reach the controller as events posted to the main thread. Main thread only.

#include "options.hpp"
#include "platform/qt/ui.hpp"
#include "ui_message.hpp"

#include <QtCore/QEvent>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QMenuBar>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace bemlo_console::platform::qt {

// Hands every message it receives, on the thread it lives on, to `handle`.
class UiReceiver : public QObject {
public:
    explicit UiReceiver(std::function<void(ui_message::UiMessage)> handle) : handle_(std::move(handle)) {}

protected:
    bool event(QEvent* event) override;

private:
    std::function<void(ui_message::UiMessage)> handle_;
};

// The dispatcher's sink for the window: each post becomes an event queued for `receiver`, so the
// receiver's thread handles the messages one at a time, each posting thread's in its order. Posts
// after the receiver is gone are dropped.
class QueuedUiSink final : public ui_message::UiSink {
public:
    explicit QueuedUiSink(UiReceiver* receiver) : receiver_(receiver) {}
    void post(ui_message::UiMessage message) override;

private:
    QPointer<UiReceiver> receiver_;
};

// The main window, with the application's delegate duties: it keeps the matrix layout in step with
// its content size (each change re-lays the matrix out and posts `Refresh`), saves its frame and
// quits the console when closed.
class BemloMainWindow : public QMainWindow {
public:
    explicit BemloMainWindow(BemloUi& ui);
    // Logs where the matrix view is on the screen (debug), for scripts that click it.
    void log_geometry() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void content_resized(double width, double height);
    BemloUi& ui_;
};

// The six menus, left to right: Bemlo, File, Devices, View, Window, Help. Custom items post their
// message and do nothing else.
void bemlo_menu(QMenuBar* bar, QMainWindow* window);

// The appearance `BEMLO_APPEARANCE` forces ("dark" or "light", exactly), applied to the
// application's palette; anything else leaves the system's.
void apply_forced_appearance(std::optional<std::string_view> forced);

// Whether `BEMLO_VIEW` asks to open on the routing matrix ("matrix", exactly).
[[nodiscard]] bool opens_on_matrix(std::optional<std::string_view> view);

inline constexpr std::string_view frame_autosave_name = "BemloMainWindow";

struct RunOptions {
    // Quit as soon as launching has finished: lets start-up tests run the whole program without
    // anyone to close its window.
    bool quit_after_launch = false;
};

// Builds the window and runs the event loop; returns when the console quits. Needs no QApplication:
// it makes its own.
void run(const options::Options& options, RunOptions run_options = {});

}  // namespace bemlo_console::platform::qt
