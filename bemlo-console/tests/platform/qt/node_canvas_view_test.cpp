// The node canvas widget off screen: pixel probes of its paint in light and dark, box and cable
// drags, cable picking, Backspace and Delete, and the messages that real mouse, key and wheel
// events post.

#include "platform/qt/node_canvas_view.hpp"

#include "qt_support.hpp"

#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QWheelEvent>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace bemlo_console::platform::qt {
namespace {

namespace msg = ui_message;
namespace fixtures = test::fixtures;
using logic::CanvasPoint;
using logic::NodeCable;
using test::blend;
using test::describe;
using test::pixel_near;
using test::Probe;

Probe probe(const Rgba& c) { return {c.red, c.green, c.blue}; }

// The studio network with its boxes placed side by side, tops level, so every cable between Stage
// Box and Desk runs straight across at its port's height: Stage Box (2 RX, 4 TX) at (40, 40), Desk
// (6 RX, 2 TX) at (400, 40), Amp Rack (2 RX) at (700, 40). Port i's centre is at y = 75 + 18i.
app::AppState canvas_state() {
    auto state = fixtures::studio_state();
    state.node_positions = {{"box.local", {40, 40}}, {"desk.local", {400, 40}}, {"amp.local", {700, 40}}};
    state.inventory_changed();
    return state;
}

double port_y(int index) { return 75 + 18 * index; }

QImage paint(NodeCanvasView& view, Appearance appearance) {
    QImage image(1000, 400, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::magenta);  // anything left unpainted shows
    QPainter painter(&image);
    view.canvas_draw_rect(painter, QRectF(0, 0, 1000, 400), MatrixTheme::current(appearance));
    return image;
}

class NodeCanvasTest : public testing::Test {
protected:
    NodeCanvasTest() : view_((test::qt_app(), app::share(canvas_state()))) {}
    logic::NodeGraph graph() { return view_.delegate().graph(); }
    std::optional<NodeCable> selection() { return *view_.delegate().selected_cable.lock(); }
    CanvasDrag drag() { return *view_.delegate().drag.lock(); }
    bemlo_lib::presets::NodePosition stored(const std::string& key) {
        return view_.delegate().state->lock()->node_positions.at(key);
    }
    NodeCanvasView view_;
};

TEST_F(NodeCanvasTest, PaintsBoxesPortsAndCablesInEachCableStateColour) {
    for (const auto appearance : {Appearance::light, Appearance::dark}) {
        SCOPED_TRACE(appearance == Appearance::light ? "light" : "dark");
        const auto theme = MatrixTheme::current(appearance);
        const auto image = paint(view_, appearance);
        const auto background = probe(theme.background);
        EXPECT_TRUE(pixel_near(image, 20, 380, background)) << describe(image, 20, 380);
        // Header band of Desk, right of its name; its footer; an unconnected receive port's dot.
        EXPECT_TRUE(
            pixel_near(image, 560, 43, blend(probe(theme.control_background), probe(theme.label), 0.09)))
            << describe(image, 560, 43);
        EXPECT_TRUE(pixel_near(image, 510, 178, probe(theme.control_background)))
            << describe(image, 510, 178);
        EXPECT_TRUE(pixel_near(image, 397, 146, blend(background, probe(theme.label), 0.7)))
            << describe(image, 397, 146);
        // Desk RX 1 to 4 from Stage Box TX 1 to 4, each straight across at its port's height.
        const auto cables = graph().cables;
        ASSERT_EQ(cables.size(), 4u);
        for (const auto& cable : cables) {
            SCOPED_TRACE(cable.receiver_channel);
            const int y = static_cast<int>(port_y(cable.receiver_channel - 1)) - 1;
            const auto colour = cable_colour(cable.state, theme);
            EXPECT_TRUE(pixel_near(image, 330, y, blend(background, probe(colour), colour.alpha)))
                << describe(image, 330, y);
        }
    }
}

// Boxes are copied from pictures kept between paints: after any change a box must look exactly as a
// fresh view paints it, and a box that moved must land in its new place.
TEST(NodeCanvasBoxes, AKeptPictureNeverShowsAnOldLook) {
    test::qt_app();
    struct Case {
        const char* name;
        std::function<void(app::AppState&)> change;
        Appearance appearance = Appearance::light;
    };
    const Case cases[] = {
        {"DeviceRenamed", [](app::AppState& s) { s.inventory.devices.at("desk.local").device.name = "FOH"; }},
        {"ChannelRenamed", [](app::AppState& s) { s.channel_names["desk.local"].rx[2] = "Vocal"; }},
        {"BoxMoved", [](app::AppState& s) { s.node_positions["desk.local"] = {430, 90}; }},
        {"DarkAppearance", [](app::AppState&) {}, Appearance::dark},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NodeCanvasView warm(app::share(canvas_state()));
        const auto before = paint(warm, Appearance::light);
        {
            auto state = warm.delegate().state->lock();
            c.change(*state);
            state->inventory_changed();
        }
        auto changed = canvas_state();
        c.change(changed);
        changed.inventory_changed();
        NodeCanvasView fresh(app::share(std::move(changed)));
        const auto after = paint(warm, c.appearance);
        EXPECT_NE(after, before);
        EXPECT_EQ(after, paint(fresh, c.appearance));
    }
}

TEST_F(NodeCanvasTest, CableColoursFollowTheCellState) {
    const auto theme = MatrixTheme::current(Appearance::light);
    struct Case {
        std::uint8_t state;
        Rgba want;
    };
    const Case cases[] = {{1, {0.30, 0.72, 0.16, 0.95}},
                          {2, {0.10, 0.45, 0.95, 0.95}},
                          {5, {0.95, 0.66, 0.14, 0.95}},
                          {6, {0.86, 0.14, 0.12, 0.95}},
                          {4, with_alpha(theme.secondary_label, 0.8)},
                          {0, with_alpha(theme.secondary_label, 0.8)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        EXPECT_EQ(cable_colour(c.state, theme), c.want);
    }
}

TEST_F(NodeCanvasTest, EmptyCanvasShowsOnlyTheNoDevicesText) {
    NodeCanvasView empty(app::share(app::AppState{}));
    const auto theme = MatrixTheme::current(Appearance::dark);
    const auto image = paint(empty, Appearance::dark);
    int ink_in_text = 0, ink_elsewhere = 0;
    for (int y = 0; y < 400; ++y) {
        for (int x = 0; x < 1000; ++x) {
            const bool ink = !pixel_near(image, x, y, probe(theme.background), 2);
            (x >= 30 && x < 940 && y >= 30 && y < 48 ? ink_in_text : ink_elsewhere) += ink ? 1 : 0;
        }
    }
    EXPECT_GT(ink_in_text, 50);
    EXPECT_EQ(ink_elsewhere, 0);
    test::RecordedMessages messages;
    empty.canvas_mouse_down({100, 100});
    EXPECT_TRUE(messages.take().empty());
    EXPECT_EQ(*empty.delegate().selected_cable.lock(), std::nullopt);
}

TEST(NodeCanvasGeometry, DraggedPositionClampsAtZeroAndRoundsHalvesAwayFromZero) {
    struct Case {
        const char* name;
        double px, py, dx, dy;
        bemlo_lib::presets::NodePosition want;
    };
    const Case cases[] = {
        {"Plain", 110, 60, 10, 20, {100, 40}},
        {"HalfRoundsUp", 10.5, 2.5, 0, 0, {11, 3}},
        {"BelowHalfRoundsDown", 10.49, 7.4, 0, 0, {10, 7}},
        {"PastLeftEdge", 5, 50, 30, 0, {0, 50}},
        {"PastTopEdge", 50, -20, 0, 4, {50, 0}},
        {"JustNegativeIsZero", -0.4, 0.5, 0, 0, {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dragged_position(c.px, c.py, c.dx, c.dy), c.want);
    }
}

TEST_F(NodeCanvasTest, BoxDragStoresEveryPositionAndStopsAtTheLeftEdge) {
    view_.canvas_mouse_down({500, 170});  // Desk's body, grabbed 100 right of and 130 below its corner
    EXPECT_EQ(drag(), (CanvasDrag{NodeDrag{"desk.local", 100, 130}}));
    view_.canvas_mouse_dragged({520.5, 180.2});
    EXPECT_EQ(stored("desk.local"), (bemlo_lib::presets::NodePosition{421, 50}));
    view_.canvas_mouse_dragged({60, 100});  // the box's corner would be at x -40
    EXPECT_EQ(stored("desk.local"), (bemlo_lib::presets::NodePosition{0, 0}));
    view_.canvas_mouse_up({60, 100});
    EXPECT_EQ(drag(), CanvasDrag{CanvasIdle{}});
    view_.canvas_mouse_dragged({300, 300});  // no drag any more: nothing stored
    EXPECT_EQ(stored("desk.local"), (bemlo_lib::presets::NodePosition{0, 0}));
    const auto nodes = graph().nodes;  // the stored place is what the graph shows
    const auto desk = std::ranges::find(nodes, "desk.local", &logic::DeviceNode::key);
    ASSERT_NE(desk, nodes.end());
    EXPECT_EQ(desk->x, 0);
    EXPECT_EQ(desk->y, 0);
}

TEST_F(NodeCanvasTest, OnlyADropOnAReceivePortRoutesTheDrawnCable) {
    struct Case {
        const char* name;
        CanvasPoint drop;
        std::optional<msg::RouteCable> want;
    };
    const Case cases[] = {
        {"DeskReceivePort5", {401, port_y(4) + 2}, msg::RouteCable{5, 2, "desk.local", "box.local"}},
        {"OwnReceivePort", {40, port_y(1)}, msg::RouteCable{2, 2, "box.local", "box.local"}},
        {"DeskBody", {500, 170}, std::nullopt},
        {"DeskTransmitPort", {620, port_y(0)}, std::nullopt},
        {"EmptyCanvas", {900, 350}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::RecordedMessages messages;
        view_.canvas_mouse_down({261, port_y(1) - 1});  // Stage Box TX 2
        view_.canvas_mouse_dragged({330, 200});
        EXPECT_EQ(drag(), (CanvasDrag{CableDrag{"box.local", {260, port_y(1)}, {330, 200}, 2}}));
        view_.canvas_mouse_up(c.drop);
        const auto posted = messages.take();
        if (c.want) {
            EXPECT_EQ(posted, std::vector<msg::UiMessage>{*c.want});
        } else {
            EXPECT_TRUE(posted.empty());
        }
        EXPECT_EQ(drag(), CanvasDrag{CanvasIdle{}});
    }
}

TEST_F(NodeCanvasTest, ADrawnCableIsPaintedInTheAccentColour) {
    view_.canvas_mouse_down({620, port_y(0)});  // Desk TX 1, which has no cable
    view_.canvas_mouse_dragged({900, 300});
    const auto theme = MatrixTheme::current(Appearance::light);
    const auto image = paint(view_, Appearance::light);
    // The curve leaves the port horizontally: just right of it lies on the stroke.
    EXPECT_TRUE(pixel_near(image, 627, 75, blend(probe(theme.background), probe(theme.accent), 0.9), 6))
        << describe(image, 627, 75);
    EXPECT_EQ(drag_curve({0, 0}, {500, 10}).control1, (CanvasPoint{160, 0}));  // offset at most 160
    EXPECT_EQ(drag_curve({0, 0}, {20, 10}).control2, (CanvasPoint{-20, 10}));  // and at least 40
}

TEST_F(NodeCanvasTest, AClickNearACableSelectsItAndDeleteUnroutesItOnce) {
    for (const int key : {int(Qt::Key_Backspace), int(Qt::Key_Delete)}) {
        SCOPED_TRACE(key);
        test::RecordedMessages messages;
        view_.canvas_mouse_down({330, port_y(2) + 5});  // 5 points below the middle of RX 3's cable
        ASSERT_TRUE(selection());
        EXPECT_EQ(selection()->receiver_channel, 3);
        EXPECT_EQ(drag(), CanvasDrag{CanvasIdle{}});
        view_.canvas_key_down(Qt::Key_A);
        view_.canvas_key_down(Qt::Key_Return);
        EXPECT_TRUE(messages.take().empty());
        view_.canvas_key_down(key);
        view_.canvas_key_down(key);
        const std::vector<msg::UiMessage> want{msg::RouteCable{3, 3, "desk.local", "box.local"}};
        EXPECT_EQ(messages.take(), want);
        EXPECT_EQ(selection(), std::nullopt);
    }
}

TEST_F(NodeCanvasTest, TheSelectedCableIsStrokedWiderInTheAccentColour) {
    view_.canvas_mouse_down({330, port_y(0)});
    const auto theme = MatrixTheme::current(Appearance::light);
    const auto image = paint(view_, Appearance::light);
    EXPECT_TRUE(pixel_near(image, 330, 74, probe(theme.accent))) << describe(image, 330, 74);
    // Width 3 about y 75 covers half of row 76, which a width of 2 leaves clear.
    EXPECT_TRUE(pixel_near(image, 330, 76, blend(probe(theme.background), probe(theme.accent), 0.5), 6))
        << describe(image, 330, 76);
    view_.canvas_mouse_down({330, 300});  // empty canvas clears it
    EXPECT_EQ(selection(), std::nullopt);
}

TEST(NodeCanvasGeometry, CablePickTakesTheLaterOfCrossingCablesWithinSixPoints) {
    logic::DeviceNode a{"a", "A", {}, {{"TX 1", 1}, {"TX 2", 2}}, 0, 0};
    logic::DeviceNode b{"b", "B", {{"RX 1", 1}, {"RX 2", 2}}, {}, 400, 0};
    const NodeCable down{"a", "b", 1, 2, 1};
    const NodeCable up{"a", "b", 2, 1, 1};
    // Both cables pass through the middle between the two rows, at (310, 44).
    struct Case {
        const char* name;
        std::vector<NodeCable> cables;
        CanvasPoint point;
        std::optional<NodeCable> want;
    };
    const Case cases[] = {
        {"LaterWins", {down, up}, {310, 44}, up}, {"OrderReversed", {up, down}, {310, 44}, down},
        {"SixAway", {down}, {220, 35 + 6}, down}, {"SevenAway", {down}, {220, 35 - 7}, std::nullopt},
        {"Nothing", {}, {310, 44}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pick_cable({{a, b}, c.cables}, c.point), c.want);
    }
}

// The paint finds a cable's boxes by key; its curve must be the model's.
TEST_F(NodeCanvasTest, CableCurveFromTheTwoBoxesIsTheModelsPath) {
    auto state = fixtures::large_state(7, 4);
    state.staged_subscriptions.push_back({{"Device 002", 3}, {"Device 005", 1}});
    state.inventory_changed();
    const auto graph = app::node_graph_view_of(state);
    ASSERT_GT(graph.cables.size(), 20u);
    for (const auto& cable : graph.cables) {
        const auto node = [&](const std::string& key) {
            return *std::ranges::find(graph.nodes, key, &logic::DeviceNode::key);
        };
        EXPECT_EQ(cable_curve(node(cable.transmitter_key), node(cable.receiver_key), cable),
                  logic::node_cable_path(graph.nodes, cable));
    }
    const NodeCable missing_port{"device-000.local", "device-001.local", 9, 1, 1};
    EXPECT_EQ(cable_curve(graph.nodes[0], graph.nodes[1], missing_port), std::nullopt);
}

TEST_F(NodeCanvasTest, InformationButtonOpensThePanelWithoutADrag) {
    test::RecordedMessages messages;
    view_.canvas_mouse_down({400 + 205, 40 + 13});
    EXPECT_EQ(messages.take(), std::vector<msg::UiMessage>{msg::OpenDevicePanel{"desk.local"}});
    EXPECT_EQ(drag(), CanvasDrag{CanvasIdle{}});
    view_.canvas_mouse_down({400, port_y(0)});  // a receive port: no drag either
    EXPECT_EQ(drag(), CanvasDrag{CanvasIdle{}});
}

TEST_F(NodeCanvasTest, PoisonedStateShowsNothingAndStoresNothing) {
    view_.canvas_mouse_down({500, 170});  // a box drag begins before the lock is poisoned
    try {
        auto guard = view_.delegate().state->lock();
        throw std::runtime_error("unwinds through the guard");
    } catch (const std::runtime_error&) {}
    EXPECT_TRUE(graph().nodes.empty());
    view_.canvas_mouse_dragged({600, 200});  // must neither abort nor block
    view_.canvas_mouse_up({600, 200});
    const auto image = paint(view_, Appearance::light);
    EXPECT_TRUE(pixel_near(image, 500, 170, probe(MatrixTheme::current(Appearance::light).background)));
}

// Real events on a shown view, as the window delivers them.
TEST_F(NodeCanvasTest, MouseKeyAndWheelEventsReachTheHandlers) {
    view_.resize(1000, 400);
    view_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view_));
    test::RecordedMessages messages;
    const auto send = [&](QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
        QMouseEvent event(type, at, view_.mapToGlobal(at),
                          type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(&view_, &event);
    };
    send(QEvent::MouseButtonPress, {261, port_y(3)}, Qt::LeftButton);  // Stage Box TX 4
    send(QEvent::MouseMove, {350, 150}, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, {400, port_y(5)}, Qt::NoButton);  // Desk RX 6
    send(QEvent::MouseButtonPress, {330, port_y(0)}, Qt::LeftButton);  // selects RX 1's cable
    send(QEvent::MouseButtonRelease, {330, port_y(0)}, Qt::NoButton);
    EXPECT_TRUE(view_.hasFocus());
    QTest::keyClick(&view_, Qt::Key_Delete);
    QWheelEvent wheel(QPointF(300, 300), view_.mapToGlobal(QPointF(300, 300)), {}, {0, -120}, Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&view_, &wheel);
    const std::vector<msg::UiMessage> want{msg::RouteCable{6, 4, "desk.local", "box.local"},
                                           msg::RouteCable{1, 1, "desk.local", "box.local"},
                                           msg::ScrollRows{1}};
    EXPECT_EQ(messages.take(), want);
}

}  // namespace
}  // namespace bemlo_console::platform::qt
