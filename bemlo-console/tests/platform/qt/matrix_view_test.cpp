// The routing matrix widget off screen: pixel probes of a 1400 x 720 paint in light and dark, the
// hover's repaints, and the messages that real mouse and wheel events post.

#include "platform/qt/matrix_view.hpp"

#include "qt_support.hpp"
#include "../../poison.hpp"

#include <QtGui/QPainter>
#include <QtGui/QWheelEvent>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <cstdlib>

namespace bemlo_console::platform::qt {
namespace {

namespace msg = ui_message;
namespace fixtures = test::fixtures;
using test::blend;
using test::describe;
using test::pixel_near;
using test::Probe;

// Alpha is dropped, because probes compare only red, green and blue.
Probe probe(const Rgba& c) { return {c.red, c.green, c.blue}; }

// The view over `state` painted into a 1400 x 720 image with `appearance`'s theme.
QImage paint(MatrixView& view, Appearance appearance) {
    return test::painted({1400, 720}, [&](QPainter& painter, const QRectF& bounds) {
        view.matrix_draw_rect(painter, bounds, MatrixTheme::current(appearance));
    });
}

class MatrixViewTest : public testing::Test {
protected:
    // A Qt application must exist before any widget or painter is made.
    MatrixViewTest() { test::qt_app(); }
    MatrixView make_view(app::AppState state) {
        // The layout starts as make_matrix_layout's initial one, 32 rows by 47 columns, so the
        // cell positions match the layout test.
        return MatrixView(app::share(std::move(state)), make_matrix_layout());
    }
};

// The marker of window cell (row, column) starts 5 right of and 2 below the cell's corner.
int marker_x(int column) { return 250 + 24 * column + 5; }
int marker_y(int row) { return 92 + 18 * row + 2; }

// Round markers are probed 7 in and 1 down, above their glyph. Square markers are probed 10 in and
// 10 down.
TEST_F(MatrixViewTest, EachCellStateShowsItsMarkerColourInBothAppearances) {
    struct Case {
        const char* name;
        int row, column;
        bool round;  // ellipse, else rounded square
        Probe fill;
    };
    const Case cases[] = {
        {"Active", 4, 4, true, {0.38, 0.78, 0.14}},     {"Pending", 5, 5, true, {0.98, 0.70, 0.16}},
        {"Rejected", 6, 6, true, {0.86, 0.14, 0.12}},   {"Staged", 7, 7, true, {0.10, 0.45, 0.95}},
        {"LocalLoop", 4, 1, false, {0.78, 0.80, 0.82}}, {"Unreachable", 1, 4, false, {0.78, 0.80, 0.82}},
    };
    for (const auto appearance : {Appearance::light, Appearance::dark}) {
        // A fresh view per appearance keeps each pass independent.
        auto view = make_view(fixtures::studio_state());
        const auto image = paint(view, appearance);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Inside the shape, clear of the glyph and of the anti-aliased edge.
            const int x = marker_x(c.column) + (c.round ? 7 : 10);
            const int y = marker_y(c.row) + (c.round ? 1 : 10);
            EXPECT_TRUE(pixel_near(image, x, y, c.fill)) << describe(image, x, y);
        }
        // The staged plus crosses the marker's centre in white; the slash is dark grey.
        EXPECT_TRUE(pixel_near(image, marker_x(7) + 7, marker_y(7) + 7, {1, 1, 1}));
        // The tolerance of 40 allows for the slash's thin anti-aliased stroke.
        EXPECT_TRUE(pixel_near(image, marker_x(1) + 7, marker_y(4) + 6, {0.42, 0.45, 0.48}, 40))
            << describe(image, marker_x(1) + 7, marker_y(4) + 6);
        // No route: nothing drawn over the row band.
        const auto theme = MatrixTheme::current(appearance);
        // An empty crosspoint in Desk RX 1's row shows only the row band, a 5% label tint over the
        // control background.
        EXPECT_TRUE(pixel_near(image, marker_x(5) + 7, marker_y(4) + 7,
                               blend(probe(theme.control_background), probe(theme.label), 0.05)))
            << describe(image, marker_x(5) + 7, marker_y(4) + 7);
    }
}

TEST_F(MatrixViewTest, HoverTintsTheCellsRowAndColumn) {
    auto view = make_view(fixtures::studio_state());
    view.set_hovered_cell(MatrixCellRef{5, 4});
    const auto theme = MatrixTheme::current(Appearance::light);
    const auto image = paint(view, Appearance::light);
    // A hovered row or column is tinted with 14% accent over the control background.
    const auto tinted = blend(probe(theme.control_background), probe(theme.accent), 0.14);
    // Column 4 in the header band, right of its rotated label; row 5 in the label column.
    EXPECT_TRUE(pixel_near(image, 250 + 24 * 4 + 21, 10, tinted)) << describe(image, 367, 10);
    EXPECT_TRUE(pixel_near(image, 248, 92 + 18 * 5 + 9, tinted)) << describe(image, 248, 191);
    // Their neighbours keep the plain background.
    EXPECT_TRUE(pixel_near(image, 250 + 24 * 5 + 21, 10, probe(theme.control_background)));
    EXPECT_TRUE(pixel_near(image, 248, 92 + 18 * 7 + 9, probe(theme.control_background)));
}

TEST_F(MatrixViewTest, HoverBelowTheShownRowsDrawsNothing) {
    auto view = make_view(fixtures::studio_state());
    const auto plain = paint(view, Appearance::light);
    view.set_hovered_cell(MatrixCellRef{20, 4});  // inside the layout, below the 13 rows shown
    // Equal images mean the hover outside the shown rows changed no pixel.
    EXPECT_EQ(paint(view, Appearance::light), plain);
}

TEST_F(MatrixViewTest, EmptyNetworkShowsOnlyTheTwoTextsOnTheBackground) {
    for (const auto appearance : {Appearance::light, Appearance::dark}) {
        auto view = make_view(app::AppState{});
        const auto image = paint(view, appearance);
        const auto theme = MatrixTheme::current(appearance);
        const auto background = probe(theme.background);
        // Counts pixels that differ from the background across one 18-high band, from the grid's
        // left edge to 12 short of the right edge.
        const auto ink_in = [&](int top) {
            int ink = 0;
            for (int y = top; y < top + 18; ++y) {
                for (int x = 250; x < 1400 - 12; ++x) ink += pixel_near(image, x, y, background, 40) ? 0 : 1;
            }
            return ink;
        };
        // The two texts fill the bands at 92 and 114, and the band at 140 stays empty.
        EXPECT_GT(ink_in(92), 50);
        EXPECT_GT(ink_in(114), 50);
        EXPECT_EQ(ink_in(140), 0);
        for (const auto& [x, y] : {std::pair{10, 10}, {300, 300}, {1390, 710}}) {
            EXPECT_TRUE(pixel_near(image, x, y, background)) << describe(image, x, y);
        }
    }
}

TEST_F(MatrixViewTest, DarkAppearancePaintsTheDarkBackground) {
    auto view = make_view(fixtures::studio_state());
    const auto image = paint(view, Appearance::dark);
    const auto theme = MatrixTheme::current(Appearance::dark);
    // Checks that the dark theme is really dark before probing it.
    EXPECT_LT(theme.background.red, 0.3);
    EXPECT_TRUE(pixel_near(image, 1390, 710, probe(theme.background))) << describe(image, 1390, 710);
    EXPECT_TRUE(pixel_near(image, 250 + 24 * 5 + 21, 10, probe(theme.control_background)));
}

TEST_F(MatrixViewTest, WidgetPaintFollowsTheForcedAppearance) {
    ::setenv("BEMLO_APPEARANCE", "dark", 1);
    auto view = make_view(fixtures::studio_state());
    view.resize(1400, 720);
    QImage image(1400, 720, QImage::Format_ARGB32_Premultiplied);
    view.render(&image);
    ::unsetenv("BEMLO_APPEARANCE");
    EXPECT_TRUE(pixel_near(image, 1390, 710, probe(MatrixTheme::current(Appearance::dark).background)))
        << describe(image, 1390, 710);
    // render goes through the widget's own paint, which paints() counts.
    EXPECT_GE(view.paints(), 1u);
}

TEST_F(MatrixViewTest, PoisonedStatePaintsOnlyTheBackground) {
    auto state = app::share(fixtures::studio_state());
    test::poison(*state);
    MatrixView view(state, make_matrix_layout());
    const auto image = paint(view, Appearance::light);
    const auto background = probe(MatrixTheme::current(Appearance::light).background);
    for (const auto& [x, y] : {std::pair{marker_x(4) + 7, marker_y(4) + 1}, {100, 100}, {1390, 710}}) {
        EXPECT_TRUE(pixel_near(image, x, y, background)) << describe(image, x, y);
    }
    test::RecordedMessages messages;
    // With the state poisoned, neither a click nor a move on cell (4, 4) posts a message or
    // records a hover.
    view.matrix_mouse_down({360, 170});
    view.matrix_mouse_moved({360, 170});
    EXPECT_TRUE(messages.take().empty());
    EXPECT_FALSE(view.delegate().hovered_cell);
}

// Shown off screen, so updates become paint events the test can count.
class ShownMatrixView : public MatrixViewTest {
protected:
    ShownMatrixView() : view_(make_view(fixtures::studio_state())) {
        view_.resize(1400, 720);
        view_.show();
        // Waiting for exposure and then settling flushes the first paints, so counts start from
        // zero.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&view_));
        settle();
    }
    void settle() { QCoreApplication::processEvents(); }
    void move_to(QPointF point) {
        // Sent synchronously with no button, as a plain hover move.
        QMouseEvent event(QEvent::MouseMove, point, view_.mapToGlobal(point), Qt::NoButton, Qt::NoButton,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(&view_, &event);
    }
    // Paints caused by `step`, after the event queue has run dry.
    template <class Step>
    std::size_t paints_after(Step step) {
        // The first settle drops paints already queued. The second delivers the ones the step
        // requested.
        settle();
        const auto before = view_.paints();
        step();
        settle();
        return view_.paints() - before;
    }
    MatrixView view_;
};

TEST_F(ShownMatrixView, HoverRepaintsOncePerCellChangeAndOnLeaving) {
    // (300, 200) falls in column (300 - 250) / 24 = 2 and row (200 - 92) / 18 = 6.
    EXPECT_EQ(paints_after([&] { move_to({300, 200}); }), 1u);
    EXPECT_EQ(view_.delegate().hovered_cell, (MatrixCellRef{6, 2}));
    EXPECT_EQ(paints_after([&] { move_to({305, 205}); }), 0u);  // same cell
    EXPECT_EQ(paints_after([&] { move_to({330, 200}); }), 1u);
    EXPECT_EQ(view_.delegate().hovered_cell, (MatrixCellRef{6, 3}));
    EXPECT_EQ(paints_after([&] { move_to({215, 100}); }), 1u);  // off the grid, onto an info button
    EXPECT_EQ(view_.delegate().hovered_cell, std::nullopt);
    EXPECT_EQ(view_.delegate().hovered_info, (HoveredInfo{side_receiver, "amp.local"}));
    EXPECT_EQ(paints_after([&] { move_to({216, 101}); }), 0u);
    EXPECT_EQ(paints_after([&] {
                  QEvent leave(QEvent::Leave);
                  QCoreApplication::sendEvent(&view_, &leave);
              }),
              1u);
    EXPECT_EQ(view_.delegate().hovered_info, std::nullopt);
    // Once hover is already empty, a second exit changes nothing, so nothing is repainted.
    EXPECT_EQ(paints_after([&] { view_.matrix_mouse_exited(); }), 0u);
}

TEST_F(ShownMatrixView, ClicksPostTheirMessages) {
    test::RecordedMessages messages;
    QTest::mouseClick(&view_, Qt::LeftButton, {}, QPoint(230, 93));
    QTest::mouseClick(&view_, Qt::LeftButton, {}, QPoint(215, 100));
    QTest::mouseClick(&view_, Qt::LeftButton, {}, QPoint(360, 170));
    QTest::mouseClick(&view_, Qt::LeftButton, {}, QPoint(100, 300));  // label column: nothing
    // The right-button click posts nothing, so only three messages are expected.
    QTest::mouseClick(&view_, Qt::RightButton, {}, QPoint(360, 170));
    const std::vector<msg::UiMessage> want{msg::ToggleReceiverGroupButton{0},
                                           msg::OpenDevicePanel{"amp.local"}, msg::RouteMatrixCell{4, 4}};
    EXPECT_EQ(messages.take(), want);
    EXPECT_EQ(paints_after([] {}), 0u);  // a click requests no redraw
}

TEST_F(ShownMatrixView, WheelEventsPostOneStepPerAxis) {
    test::RecordedMessages messages;
    const auto wheel = [&](QPoint pixels, QPoint angle) {
        // Qt's angle delta is in eighths of a degree, so 120 is one notch.
        QWheelEvent event(QPointF(400, 300), view_.mapToGlobal(QPointF(400, 300)), pixels, angle,
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(&view_, &event);
    };
    // 360 is three notches, and the expected messages match wheel_messages with dy 3, 0.33 and
    // then (-3, 1) from the pixel delta.
    wheel({}, {0, 360});     // three notches up: one row back
    wheel({}, {0, 40});      // a third of a notch: nothing
    wheel({-3, 1}, {0, 0});  // a touchpad: rows first, then columns
    const std::vector<msg::UiMessage> want{msg::ScrollRows{-1}, msg::ScrollRows{-1}, msg::ScrollColumns{1}};
    EXPECT_EQ(messages.take(), want);
}

}  // namespace
}  // namespace bemlo_console::platform::qt
