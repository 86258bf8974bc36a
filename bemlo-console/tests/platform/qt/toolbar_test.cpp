// The main toolbar off screen: its items in order, a long status text cut before the badge, the
// buttons' messages, and the delegate's identifier lists.

#include "platform/qt/toolbar.hpp"

#include "qt_support.hpp"

#include <QtTest/QTest>
#include <QtWidgets/QLayout>

#include <gtest/gtest.h>

namespace bemlo_console::platform::qt {
namespace {

namespace msg = ui_message;

class ToolbarTest : public testing::Test, protected test::WithQtApp {
protected:
    ToolbarTest() {
        // The window is given its size before the toolbar is built in it, and the toolbar gets an
        // explicit 900×36 frame, so the geometry checks below see fixed numbers and don't depend
        // on the platform's default toolbar height.
        window_.resize(900, 60);
        // The delegate is made first because make_main_toolbar takes it and lays out the views the
        // delegate owns.
        delegate_ = BemloToolbarDelegate::make(&window_);
        bar_ = make_main_toolbar(delegate_, &window_);
        bar_->setGeometry(0, 0, 900, 36);
        window_.show();
        // Waiting for exposure means the show has been processed, so every widget has real
        // geometry before a test body reads it.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window_));
    }
    // Lets the posted layout requests run, as the event loop would after a text change.
    void settle() {
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    }
    // Positions are compared in the bar's coordinates because the label, dot and pill sit inside
    // status_view while the buttons sit directly in the bar.
    QPoint left_in_bar(QWidget* w) const { return w->mapTo(bar_, QPoint(0, 0)); }

    QWidget window_;
    // Members are destroyed in reverse order, so the delegate and the bar pointer go before
    // window_, which owns the widgets.
    BemloToolbarDelegate delegate_;
    QToolBar* bar_ = nullptr;
};

TEST_F(ToolbarTest, StatusOnTheLeftThenTheViewSwitchThenEvents) {
    EXPECT_EQ(bar_->objectName(), "bemlo.main");
    EXPECT_EQ(delegate_.viewmode_button->text(), "Matrix");
    EXPECT_EQ(delegate_.events_button->text(), "Events");
    // The status area keeps a fixed 340×24 size whatever its text, which the long-text test relies
    // on.
    EXPECT_EQ(delegate_.status_view->size(), QSize(340, 24));
    EXPECT_LT(left_in_bar(delegate_.status_view).x(), 20);
    // The flexible space pushes both buttons to the right end.
    EXPECT_GT(left_in_bar(delegate_.viewmode_button).x(), 500);
    EXPECT_LT(left_in_bar(delegate_.viewmode_button).x(), left_in_bar(delegate_.events_button).x());
    EXPECT_EQ(delegate_.viewmode_button->height(), 24);
    EXPECT_EQ(delegate_.status_dot->size(), QSize(10, 10));
    EXPECT_EQ(delegate_.status_pill.view->tone(), logic::PillTone::blue);
}

// The status area spans x 0 to 339, so the pill's right edge must stay at or below 339. The label
// starts at 4 + 10 + 6 = 20, just after the 10-wide dot. At least 8 pixels must separate the label
// from the pill, so the label, not the pill, gives up width.
TEST_F(ToolbarTest, LongStatusTextIsCutBeforeTheBadgeLeavesTheArea) {
    delegate_.status_pill.label->setText("Leader: Stage Box");
    delegate_.status_label->setText(
        QString("Routing Desk RX 1 to Stage Box Guitar: request sent, waiting ").repeated(3));
    settle();
    const auto pill = delegate_.status_pill.view->geometry();
    const auto label = delegate_.status_label->geometry();
    EXPECT_LE(pill.right(), 339);
    EXPECT_GT(pill.width(), 16 + 50);  // the badge keeps its whole text
    EXPECT_EQ(label.left(), 4 + 10 + 6);
    EXPECT_LE(label.right() + 8, pill.left());
    EXPECT_LT(label.width(), delegate_.status_label->sizeHint().width());
}

TEST_F(ToolbarTest, ShortStatusTextKeepsTheBadgeBesideIt) {
    delegate_.status_pill.label->setText("Leader: Desk");
    delegate_.status_label->setText("3 devices");
    settle();
    EXPECT_EQ(delegate_.status_label->width(), delegate_.status_label->sizeHint().width());
    // right() is the label's last pixel, so right() + 1 is the first pixel past it, and the pill
    // sits 8 beyond that.
    EXPECT_EQ(delegate_.status_pill.view->x(), delegate_.status_label->geometry().right() + 1 + 8);
}

// Clicking events, then view mode, then events again must yield three messages in click order.
// This shows each click posts exactly one message and a repeated click is not merged.
TEST_F(ToolbarTest, ButtonsPostTheirMessages) {
    test::RecordedMessages messages;
    QTest::mouseClick(delegate_.events_button, Qt::LeftButton);
    QTest::mouseClick(delegate_.viewmode_button, Qt::LeftButton);
    QTest::mouseClick(delegate_.events_button, Qt::LeftButton);
    const std::vector<msg::UiMessage> want{msg::ToggleEventsPanel{}, msg::ToggleViewMode{},
                                           msg::ToggleEventsPanel{}};
    EXPECT_EQ(messages.take(), want);
    EXPECT_EQ(delegate_.events_button->toolTip(), "Show or hide the events panel (⌘E)");
    EXPECT_EQ(delegate_.viewmode_button->toolTip(),
              "Switch between the routing matrix and the node canvas (⌘G)");
}

// The default order (status, flexible space, view, events) places the two buttons at the right
// end, as the layout test checks. No item is selectable.
TEST_F(ToolbarTest, DelegateAnswersItsIdentifiers) {
    const std::vector<std::string_view> allowed{"bemlo.status", "bemlo.events", "bemlo.viewmode",
                                                flexible_space_identifier, space_identifier};
    const std::vector<std::string_view> defaults{"bemlo.status", flexible_space_identifier, "bemlo.viewmode",
                                                 "bemlo.events"};
    EXPECT_EQ(allowed_item_identifiers(), allowed);
    EXPECT_EQ(default_item_identifiers(), defaults);
    EXPECT_TRUE(selectable_item_identifiers().empty());
    const auto& status = item_for_identifier(delegate_, "bemlo.status");
    EXPECT_EQ(&status, &item_for_identifier(delegate_, "bemlo.status"));  // the same item every time
    EXPECT_EQ(status.view, delegate_.status_view);
    EXPECT_EQ(status.label, "Status");
    EXPECT_EQ(item_for_identifier(delegate_, "bemlo.events").view, delegate_.events_button);
    EXPECT_EQ(item_for_identifier(delegate_, "bemlo.viewmode").label, "View");
}

TEST(ToolbarDeathTest, UnknownIdentifierStopsTheProgram) {
    // The threadsafe style re-runs the test binary for the child instead of forking a process that
    // may already have Qt's threads. For this reason the block creates its own app and delegate
    // inside the death statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            test::qt_app();
            QWidget owner;
            const auto delegate = BemloToolbarDelegate::make(&owner);
            (void)item_for_identifier(delegate, "bemlo.other");
        },
        "unknown toolbar item requested: bemlo.other");
}

}  // namespace
}  // namespace bemlo_console::platform::qt
