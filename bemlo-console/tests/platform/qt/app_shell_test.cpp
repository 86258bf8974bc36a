// The window's shell off screen: messages from other threads reach the main thread as queued
// events, the menus post their messages, and the matrix layout follows the content size.

#include "platform/qt/app_shell.hpp"

#include "qt_support.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QStandardPaths>
#include <QtGui/QAction>
#include <QtTest/QTest>
#include <QtWidgets/QMenu>

#include <gtest/gtest.h>

#include <thread>

namespace bemlo_console::platform::qt {
namespace {

namespace msg = ui_message;

// Two threads post 500 messages each; every message is handled once, on the main thread, and each
// thread's messages in the order it posted them.
TEST(QueuedUiSink, MessagesOfTwoThreadsEachHandledOnceInTheirOrder) {
    test::qt_app();
    // Only the receiver's callback writes to these two variables. Because the test checks that the
    // callback never runs off the main thread, the worker threads never touch them, so no lock is
    // needed.
    std::vector<std::int64_t> handled;
    bool off_main_thread = false;
    const auto main_thread = std::this_thread::get_id();
    // Records the step of each ScrollRows and notes whether any call ran on another thread.
    // std::get throws if any other message kind arrives, which would fail the test.
    UiReceiver receiver([&](msg::UiMessage message) {
        off_main_thread |= std::this_thread::get_id() != main_thread;
        handled.push_back(std::get<msg::ScrollRows>(message).step);
    });
    msg::UiDispatcher dispatcher;
    // The dispatcher hands each message to the attached QueuedUiSink, which queues it for the
    // receiver instead of calling it on the posting thread.
    dispatcher.attach(std::make_shared<QueuedUiSink>(&receiver));
    // Thread a posts 0 to 499 and thread b posts 100000 to 100499. The ranges never overlap, so
    // each handled step tells which thread sent it.
    constexpr int per_thread = 500;
    {
        // Both jthreads join when this block ends, so all 1000 dispatches have been posted before
        // the emptiness check below.
        std::jthread a([&] {
            for (int i = 0; i < per_thread; ++i) dispatcher.dispatch(msg::ScrollRows{i});
        });
        std::jthread b([&] {
            for (int i = 0; i < per_thread; ++i) dispatcher.dispatch(msg::ScrollRows{100000 + i});
        });
    }
    // Nothing is handled until the main thread's loop runs.
    EXPECT_TRUE(handled.empty());
    // One processEvents pass need not drain the whole queue. The loop runs at most 1000 rounds and
    // stops as soon as all 1000 messages arrive, so a lost message fails the ASSERT instead of
    // hanging the test.
    for (int round = 0; round < 1000 && handled.size() < 2 * per_thread; ++round) {
        QCoreApplication::processEvents();
    }
    dispatcher.detach();
    ASSERT_EQ(handled.size(), 2u * per_thread);
    EXPECT_FALSE(off_main_thread);
    // Only each thread's own order is checked, and interleaving is free. For example, 0, 100000,
    // 1, 100001 passes, while 1 before 0 fails the first branch.
    std::int64_t next_a = 0, next_b = 100000;
    for (const auto step : handled) {
        if (step < 100000) {
            EXPECT_EQ(step, next_a++);
        } else {
            EXPECT_EQ(step, next_b++);
        }
    }
}

// Both a post still queued when the receiver dies and a post made after it must never reach the
// callback, which fails the test if it runs.
TEST(QueuedUiSink, PostsAfterTheReceiverIsGoneAreDropped) {
    test::qt_app();
    auto receiver = std::make_unique<UiReceiver>([](msg::UiMessage) { ADD_FAILURE() << "handled"; });
    QueuedUiSink sink(receiver.get());
    sink.post(msg::Refresh{});
    // processEvents has not run yet, so the first Refresh is still pending when the receiver is
    // destroyed.
    receiver.reset();  // its queued event goes with it
    sink.post(msg::Refresh{});
    QCoreApplication::processEvents();
}

class Shell : public testing::Test, protected test::WithQtApp {
protected:
    Shell() {
        // Set before the window is built, so QStandardPaths resolves to Qt's test locations for
        // the rest of the process.
        QStandardPaths::setTestModeEnabled(true);  // no saved frame of the user's is read
        auto state = test::fixtures::studio_state();
        state.inventory_changed();
        ui_ = BemloUi::make_with_state(app::share(std::move(state)));
        // The window is built from a reference to *ui_. That is why the destructor resets window_
        // before ui_.
        window_ = std::make_unique<BemloMainWindow>(*ui_);
    }
    ~Shell() override {
        window_.reset();
        ui_.reset();
    }
    // The action titled `title` in the menu titled `menu`.
    QAction* item(const QString& menu, const QString& title) {
        for (auto* top : window_->menuBar()->actions()) {
            if (top->text() != menu || top->menu() == nullptr) continue;
            for (auto* action : top->menu()->actions()) {
                if (action->text() == title) return action;
            }
        }
        return nullptr;
    }

    test::RecordedMessages recorded_;
    std::unique_ptr<BemloUi> ui_;
    std::unique_ptr<BemloMainWindow> window_;
};

TEST_F(Shell, SixMenusAndTheirMessages) {
    QStringList titles;
    for (auto* top : window_->menuBar()->actions()) titles << top->text();
    // The six top-level menus must appear in exactly this order.
    EXPECT_EQ(titles, (QStringList{"Bemlo", "File", "Devices", "View", "Window", "Help"}));
    struct Case {
        const char* menu;
        const char* title;
        msg::UiMessage want;
    };
    const Case cases[] = {
        {"File", "Save Preset", msg::SavePreset{}},       {"File", "Load Preset", msg::LoadPreset{}},
        {"File", "Export Devices", msg::ExportDevices{}}, {"File", "Export JSON", msg::ExportSnapshot{}},
        {"File", "Save Events", msg::SaveEventLog{}},     {"File", "Clear Events", msg::ClearEvents{}},
        {"Devices", "Refresh Display", msg::Refresh{}},   {"View", "Toggle Node Canvas", msg::ToggleViewMode{}},
        {"View", "Toggle Events Panel", msg::ToggleEventsPanel{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        auto* action = item(c.menu, c.title);
        ASSERT_NE(action, nullptr);
        // Discards anything posted earlier, so the check after trigger sees only this action's
        // messages.
        static_cast<void>(recorded_.take());
        action->trigger();
        // A trigger must post exactly one message, equal to the case's expected one.
        EXPECT_EQ(recorded_.take(), std::vector<msg::UiMessage>{c.want});
    }
    EXPECT_EQ(item("View", "Toggle Node Canvas")->shortcut(), QKeySequence("Ctrl+G"));
    EXPECT_EQ(item("View", "Toggle Events Panel")->shortcut(), QKeySequence("Ctrl+E"));
    // These two items must post nothing at all.
    for (const auto& [menu, title] : {std::pair{"Window", "Bring All to Front"}, {"Help", "Bemlo Help"}}) {
        static_cast<void>(recorded_.take());
        item(menu, title)->trigger();
        EXPECT_TRUE(recorded_.take().empty()) << title;
    }
}

// The matrix is laid out for the content below the menus and toolbar, never the window's frame;
// every change of size asks for a repaint.
TEST_F(Shell, LayoutFollowsTheContentSize) {
    window_->show();
    // The window is shown and exposed before resizing, so the resize below produces real resize
    // handling.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    // Drops whatever showing the window posted.
    static_cast<void>(recorded_.take());
    window_->resize(1000, 600);
    QCoreApplication::processEvents();
    const auto content = window_->centralWidget()->size();
    // The content is shorter than the 600-pixel window because the menus and toolbar take part of
    // that height.
    EXPECT_LT(content.height(), 600);
    EXPECT_EQ(ui_->window_width, content.width());
    EXPECT_EQ(ui_->window_height, content.height());
    // The stored layout must equal what matrix_layout_for gives for the central widget's size,
    // with false as its third argument.
    EXPECT_EQ(ui_->current_matrix_layout(), matrix_layout_for(content.width(), content.height(), false));
    const auto posted = recorded_.take();
    EXPECT_FALSE(posted.empty());
    for (const auto& m : posted) EXPECT_EQ(m, msg::UiMessage(msg::Refresh{}));
    // The content never goes below 900 x 420.
    window_->resize(400, 200);
    QCoreApplication::processEvents();
    EXPECT_GE(window_->centralWidget()->width(), 900);
    EXPECT_GE(window_->centralWidget()->height(), 420);
}

TEST(ShellSettings, AppearanceAndFirstViewMatchExactly) {
    // The match is exact and case-sensitive: "Matrix", an empty string and no value all give
    // false.
    EXPECT_TRUE(opens_on_matrix("matrix"));
    EXPECT_FALSE(opens_on_matrix("Matrix"));
    EXPECT_FALSE(opens_on_matrix(""));
    EXPECT_FALSE(opens_on_matrix(std::nullopt));
    test::qt_app();
    const auto before = QApplication::palette().color(QPalette::Window);
    // A capitalised "Dark" is not recognised and leaves the palette unchanged.
    apply_forced_appearance("Dark");
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), before);
    apply_forced_appearance("dark");
    EXPECT_LT(QApplication::palette().color(QPalette::Window).lightness(), 80);
    // Applied after "dark", so the bright window colour shows that "light" itself changed the
    // palette back.
    apply_forced_appearance("light");
    EXPECT_GT(QApplication::palette().color(QPalette::Window).lightness(), 180);
}

}  // namespace
}  // namespace bemlo_console::platform::qt
