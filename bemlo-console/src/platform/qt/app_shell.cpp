/*
 * Builds and runs the console's Qt front end. `run` creates the QApplication, the controller
 * (`BemloUi`), a `UiReceiver` that the dispatcher feeds through a `QueuedUiSink`, and the main
 * window; it then starts the background refresh and the event loop. Messages posted from any
 * thread arrive as `UiEvent`s and are handed to the controller on the main thread. The window owns
 * the controller's content widget and turns each of its resizes into a new matrix layout plus a
 * `Refresh`. It also builds menus whose custom items only post messages, and on close saves its
 * frame to the application's settings and quits the loop.
 */
#include "platform/qt/app_shell.hpp"

#include "platform/qt/widgets.hpp"
#include "refresh.hpp"

#include "bemlo_lib/log.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QSettings>
#include <QtCore/QTimer>
#include <QtGui/QAction>
#include <QtGui/QCloseEvent>
#include <QtGui/QKeySequence>
#include <QtGui/QPalette>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleFactory>

#include <cstdlib>
#include <utility>

namespace bemlo_console::platform::qt {
namespace {

namespace msg = ui_message;

// Registered once at start-up, so this type number belongs to `UiEvent` alone; `UiReceiver::event`
// relies on that to cast.
const QEvent::Type ui_event_type = static_cast<QEvent::Type>(QEvent::registerEventType());

class UiEvent final : public QEvent {
public:
    explicit UiEvent(msg::UiMessage message) : QEvent(ui_event_type), message(std::move(message)) {}
    msg::UiMessage message;
};

auto log() { return bemlo_lib::log::logger("bemlo_console::platform::qt"); }

// A null from getenv means unset and gives nullopt; a variable set to the empty string gives an
// empty view, which the exact comparisons below reject like an unset one.
std::optional<std::string_view> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
}

// The lambda holds its own copy of `message`, so every trigger dispatches that same message again;
// `keys` is a key-sequence string such as "Ctrl+G".
QAction* posting_item(QMenu* menu, const char* title, msg::UiMessage message, const char* keys = nullptr) {
    auto* action = menu->addAction(title);
    if (keys != nullptr) action->setShortcut(QKeySequence(keys));
    QObject::connect(action, &QAction::triggered, [message] { msg::dispatch_ui(message); });
    return action;
}

void application_menu(QMenuBar* bar, QMainWindow* window) {
    auto* menu = bar->addMenu("Bemlo");
    QObject::connect(menu->addAction("About Bemlo"), &QAction::triggered, window,
                     [window] { QMessageBox::about(window, "Bemlo", "Bemlo console"); });
    menu->addSeparator();
    auto* hide = menu->addAction("Hide Bemlo");
    hide->setShortcut(QKeySequence("Ctrl+H"));
    QObject::connect(hide, &QAction::triggered, window, &QWidget::showMinimized);
    menu->addSeparator();
    auto* quit = menu->addAction("Quit Bemlo");
    quit->setShortcut(QKeySequence::Quit);
    // Quit goes through `close`, so it takes the same path as closing the window: `closeEvent`
    // saves the frame and quits.
    QObject::connect(quit, &QAction::triggered, window, &QWidget::close);
}

void file_menu(QMenuBar* bar, QMainWindow* window) {
    auto* menu = bar->addMenu("File");
    posting_item(menu, "Save Preset", msg::SavePreset{});
    posting_item(menu, "Load Preset", msg::LoadPreset{});
    menu->addSeparator();
    posting_item(menu, "Export Devices", msg::ExportDevices{});
    posting_item(menu, "Export JSON", msg::ExportSnapshot{});
    menu->addSeparator();
    posting_item(menu, "Save Events", msg::SaveEventLog{});
    posting_item(menu, "Clear Events", msg::ClearEvents{});
    menu->addSeparator();
    auto* close = menu->addAction("Close Window");
    close->setShortcut(QKeySequence::Close);
    QObject::connect(close, &QAction::triggered, window, &QWidget::close);
}

void view_and_window_menus(QMenuBar* bar, QMainWindow* window) {
    auto* view = bar->addMenu("View");
    posting_item(view, "Toggle Node Canvas", msg::ToggleViewMode{}, "Ctrl+G");
    posting_item(view, "Toggle Events Panel", msg::ToggleEventsPanel{}, "Ctrl+E");
    view->addSeparator();
    auto* full = view->addAction("Enter Full Screen");
    full->setShortcut(QKeySequence::FullScreen);
    // XOR flips only the full-screen bit, so one item both enters and leaves full screen and keeps
    // the other state flags; Zoom below does the same with the maximized bit.
    QObject::connect(full, &QAction::triggered, window,
                     [window] { window->setWindowState(window->windowState() ^ Qt::WindowFullScreen); });
    auto* windows = bar->addMenu("Window");
    auto* minimize = windows->addAction("Minimize");
    minimize->setShortcut(QKeySequence("Ctrl+M"));
    QObject::connect(minimize, &QAction::triggered, window, &QWidget::showMinimized);
    QObject::connect(windows->addAction("Zoom"), &QAction::triggered, window,
                     [window] { window->setWindowState(window->windowState() ^ Qt::WindowMaximized); });
    windows->addSeparator();
    windows->addAction("Bring All to Front");
}

// The application's settings (organisation "Bemlo", application "bemlo-console"), which the device
// panels' frames share.
QSettings frame_settings() { return QSettings(); }

}  // namespace

bool UiReceiver::event(QEvent* event) {
    // Only events of the registered type are handled here; everything else keeps Qt's normal
    // handling.
    if (event->type() != ui_event_type) return QObject::event(event);
    // The cast holds because only `UiEvent` is built with `ui_event_type`; the message is moved
    // out since Qt deletes a posted event once it has been delivered.
    handle_(std::move(static_cast<UiEvent*>(event)->message));
    return true;
}

// `receiver_` is a QPointer, so it reads null once the receiver is destroyed and the message is
// dropped without allocating; Qt takes ownership of the posted event.
void QueuedUiSink::post(msg::UiMessage message) {
    // postEvent is safe from any thread and keeps one thread's events in the order posted.
    if (receiver_) QCoreApplication::postEvent(receiver_.data(), new UiEvent(std::move(message)));
}

void bemlo_menu(QMenuBar* bar, QMainWindow* window) {
    // The call order sets the menus' order left to right.
    application_menu(bar, window);
    file_menu(bar, window);
    posting_item(bar->addMenu("Devices"), "Refresh Display", msg::Refresh{});
    view_and_window_menus(bar, window);
    bar->addMenu("Help")->addAction("Bemlo Help");
}

void apply_forced_appearance(std::optional<std::string_view> forced) {
    // Comparing an optional to a string is false for nullopt, so an unset variable returns here
    // like any other value.
    if (forced != "dark" && forced != "light") return;
    // The style is set first so that `standardPalette` below is Fusion's; "light" keeps that
    // palette as it is, while "dark" overrides nine roles.
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QPalette palette = QApplication::style()->standardPalette();
    if (forced == "dark") {
        palette.setColor(QPalette::Window, QColor(30, 30, 30));
        palette.setColor(QPalette::WindowText, Qt::white);
        palette.setColor(QPalette::Base, QColor(22, 22, 22));
        palette.setColor(QPalette::AlternateBase, QColor(40, 40, 40));
        palette.setColor(QPalette::Text, Qt::white);
        palette.setColor(QPalette::Button, QColor(50, 50, 50));
        palette.setColor(QPalette::ButtonText, Qt::white);
        palette.setColor(QPalette::ToolTipBase, QColor(50, 50, 50));
        palette.setColor(QPalette::ToolTipText, Qt::white);
    }
    QApplication::setPalette(palette);
}

bool opens_on_matrix(std::optional<std::string_view> view) { return view == "matrix"; }

BemloMainWindow::BemloMainWindow(BemloUi& ui) : ui_(ui) {
    setWindowTitle("Corvane - Network View");
    // The object name is the settings key prefix: the frame is read below and written in
    // `closeEvent` as "BemloMainWindow/frame".
    setObjectName(qstring(frame_autosave_name));
    auto content = ui.take_content();
    content->setMaximumSize(4096, 2160);
    content->installEventFilter(this);
    // The window takes ownership of the content through Qt parenting, hence `release`; the filter
    // installed above reports its resizes to `eventFilter`.
    setCentralWidget(content.release());
    addToolBar(Qt::TopToolBarArea, ui.toolbar_bar());
    bemlo_menu(menuBar(), this);
    // Adds the menu bar's and toolbar's heights so that the content area, not the whole window,
    // starts about 1400 by 720; a saved frame below overrides this.
    resize(1400, 720 + menuBar()->sizeHint().height() + ui.toolbar_bar()->sizeHint().height());
    const auto saved = frame_settings().value(QString("%1/frame").arg(objectName())).toByteArray();
    if (!saved.isEmpty()) restoreGeometry(saved);
}

void BemloMainWindow::log_geometry() const {
    // The matrix view's inset in its container, which its layout keeps even while it is hidden.
    const auto origin = ui_.container->mapToGlobal(QPoint(10, 6));
    log()->debug("content {}x{}; matrix view at {},{} on the screen", ui_.content()->width(),
                 ui_.content()->height(), origin.x(), origin.y());
}

bool BemloMainWindow::eventFilter(QObject* watched, QEvent* event) {
    // Only the central widget's resizes matter here; the event still goes on to the base filter.
    if (watched == centralWidget() && event->type() == QEvent::Resize) {
        const auto size = static_cast<QResizeEvent*>(event)->size();
        content_resized(size.width(), size.height());
    }
    return QMainWindow::eventFilter(watched, event);
}

void BemloMainWindow::content_resized(double width, double height) {
    log_geometry();
    // Stores the new size before re-laying the matrix out, then posts `Refresh` so the redraw
    // comes through the message queue.
    ui_.window_width = width;
    ui_.window_height = height;
    ui_.update_matrix_layout();
    msg::dispatch_ui(msg::Refresh{});
}

void BemloMainWindow::closeEvent(QCloseEvent* event) {
    // Saved under the key the constructor reads; quitting is explicit because the application does
    // not quit when its last window closes.
    frame_settings().setValue(QString("%1/frame").arg(objectName()), saveGeometry());
    event->accept();
    QCoreApplication::quit();
}

namespace {

void did_finish_launching(BemloMainWindow& window, const RunOptions& options) {
    log()->info("bemlo-console: launching finished");
    // Runs from a zero-delay timer, so the event loop is already running; the view toggle is
    // posted as a message before the window is shown.
    if (opens_on_matrix(env("BEMLO_VIEW"))) msg::dispatch_ui(msg::ToggleViewMode{});
    window.show();
    window.raise();
    window.activateWindow();
    window.log_geometry();
    // The quit is itself deferred to a later pass of the loop, so launching finishes first.
    if (options.quit_after_launch) QTimer::singleShot(0, [] { QCoreApplication::quit(); });
}

}  // namespace

void run(const options::Options& options, RunOptions run_options) {
    log()->info("bemlo-console: starting the native user interface");
    // QApplication keeps references to argc and argv for its whole life, hence the statics; the
    // process's own arguments are not passed to Qt.
    static int argc = 1;
    static char name[] = "bemlo-console";
    static char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    // Set before anything opens a default QSettings, which the window constructor and `closeEvent`
    // both do.
    QCoreApplication::setOrganizationName("Bemlo");
    QCoreApplication::setApplicationName("bemlo-console");
    application.setQuitOnLastWindowClosed(false);  // device panels never keep the console running
    apply_forced_appearance(env("BEMLO_APPEARANCE"));

    auto ui = BemloUi::make(options);
    UiReceiver receiver([&ui](msg::UiMessage message) { ui->handle_message(std::move(message)); });
    // Attached before the window and the refresh thread are made, so messages they post from the
    // start reach the controller through the receiver.
    msg::ui_dispatcher().attach(std::make_shared<QueuedUiSink>(&receiver));
    auto window = std::make_unique<BemloMainWindow>(*ui);
    log()->info("bemlo-console: window loaded");
    // No resize event has arrived yet, so the first layout takes the central widget's current size
    // directly.
    ui->window_width = window->centralWidget()->width();
    ui->window_height = window->centralWidget()->height();
    ui->update_matrix_layout();
    refresh::start_background_refresh(ui->state);
    msg::dispatch_ui(msg::Refresh{});
    // Captures `window` by reference; it stays alive until after `exec` returns.
    QTimer::singleShot(0, [&window, run_options] { did_finish_launching(*window, run_options); });
    QApplication::exec();

    // No message reaches the controller once the window starts to go.
    msg::ui_dispatcher().detach();
    // The window goes before the controller because it holds a reference to it and owns the
    // content the controller built.
    window.reset();
    ui.reset();
}

}  // namespace bemlo_console::platform::qt
