// The node canvas widget off screen: pixel probes of its paint in light and dark, box and cable
// drags, cable picking, Backspace and Delete, and the messages that real mouse, key and wheel
// events post.

#include "platform/qt/node_canvas_view.hpp"

#include "qt_support.hpp"
#include "../../poison.hpp"

#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QWheelEvent>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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
using test::Hue;
using test::hue_at;

Probe probe(const Rgba& c) { return {c.red, c.green, c.blue}; }

// The studio network with its boxes placed side by side, tops level, so every cable between Stage
// Box and Desk runs straight across at its port's height: Stage Box (2 RX, 4 TX) at (40, 40), Desk
// (6 RX, 2 TX) at (400, 40), Amp Rack (2 RX) at (700, 40). Where ports and buttons lie inside a box
// the test asks the canvas model, as the view does.
app::AppState canvas_state() {
    auto state = fixtures::studio_state();
    state.node_positions = {{"box.local", {40, 40}}, {"desk.local", {400, 40}}, {"amp.local", {700, 40}}};
    state.inventory_changed();
    return state;
}

const logic::DeviceNode& node_of(const logic::NodeGraph& graph, const std::string& key) {
    const auto found = std::ranges::find(graph.nodes, key, &logic::DeviceNode::key);
    if (found == graph.nodes.end()) throw std::out_of_range("no node " + key);
    return *found;
}

CanvasPoint plus(CanvasPoint p, double dx, double dy) { return {p.x + dx, p.y + dy}; }
int ix(double v) { return static_cast<int>(std::floor(v)); }

QImage paint(NodeCanvasView& view, Appearance appearance) {
    return test::painted({1000, 400}, [&](QPainter& painter, const QRectF& bounds) {
        view.canvas_draw_rect(painter, bounds, MatrixTheme::current(appearance));
    });
}

class NodeCanvasTest : public testing::Test {
protected:
    NodeCanvasTest() : view_((test::qt_app(), app::share(canvas_state()))) {}
    logic::NodeGraph graph() { return view_.delegate().graph(); }
    logic::DeviceNode node(const std::string& key) { return node_of(graph(), key); }
    // Port centres by channel number, counted from 1.
    CanvasPoint rx(const std::string& key, int channel) {
        return logic::receive_port_centre(node(key), static_cast<std::size_t>(channel - 1));
    }
    CanvasPoint tx(const std::string& key, int channel) {
        return logic::transmit_port_centre(node(key), static_cast<std::size_t>(channel - 1));
    }
    // Halfway between Stage Box and Desk, where their cables run straight across.
    double between() { return (tx("box.local", 1).x + rx("desk.local", 1).x) / 2; }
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
        const auto desk = node("desk.local");
        const int header_x = ix(desk.x + 160), header_y = ix(desk.y + 3);
        EXPECT_TRUE(pixel_near(image, header_x, header_y,
                               blend(probe(theme.control_background), probe(theme.label), 0.09)))
            << describe(image, header_x, header_y);
        const int footer_x = ix(desk.x + 110), footer_y = ix(desk.y + desk.height() - 4);
        EXPECT_TRUE(pixel_near(image, footer_x, footer_y, probe(theme.control_background)))
            << describe(image, footer_x, footer_y);
        const auto dot = plus(rx("desk.local", 5), -3, -1);
        EXPECT_TRUE(pixel_near(image, ix(dot.x), ix(dot.y), blend(background, probe(theme.label), 0.7)))
            << describe(image, ix(dot.x), ix(dot.y));
        // Desk RX 1 to 4 from Stage Box TX 1 to 4, each straight across at its port's height, in the
        // colour of its route's state: active, pending, rejected, staged.
        const Hue meaning[] = {Hue::green, Hue::orange, Hue::red, Hue::blue};
        const auto cables = graph().cables;
        ASSERT_EQ(cables.size(), 4u);
        for (const auto& cable : cables) {
            SCOPED_TRACE(cable.receiver_channel);
            const int x = ix(between());
            const int y = ix(rx("desk.local", cable.receiver_channel).y) - 1;
            const auto colour = cable_colour(cable.state, theme);
            EXPECT_TRUE(pixel_near(image, x, y, blend(background, probe(colour), colour.alpha)))
                << describe(image, x, y);
            EXPECT_EQ(hue_at(image, x, y), meaning[cable.receiver_channel - 1]) << describe(image, x, y);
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

// A cable's colour says its route's state at a glance, as the matrix's marker for that state does;
// a cable into a receiver the console cannot reach stays in the appearance's quiet label colour.
TEST(NodeCanvasColours, EachRouteStateHasItsOwnHueAndTheRestStayQuiet) {
    struct Case {
        const char* name;
        std::uint8_t state;
        Hue want;
    };
    const Case cases[] = {{"Active", 1, Hue::green},  {"Staged", 2, Hue::blue},  {"Pending", 5, Hue::orange},
                          {"Rejected", 6, Hue::red},  {"Unreachable", 4, Hue::gray}, {"None", 0, Hue::gray}};
    for (const auto appearance : {Appearance::light, Appearance::dark}) {
        const auto theme = MatrixTheme::current(appearance);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const auto colour = cable_colour(c.state, theme);
            EXPECT_EQ(test::hue_of(to_qcolor(colour)), c.want);
            if (c.want == Hue::gray) {
                EXPECT_EQ(with_alpha(colour, 1), with_alpha(theme.secondary_label, 1));
            }
        }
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
    view_.canvas_mouse_down(plus({400, 40}, 100, 130));  // Desk's body, 100 right of and 130 below its corner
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
        {"DeskReceivePort5", plus(rx("desk.local", 5), 1, 2),
         msg::RouteCable{5, 2, "desk.local", "box.local"}},
        {"OwnReceivePort", rx("box.local", 2), msg::RouteCable{2, 2, "box.local", "box.local"}},
        {"DeskBody", {500, 170}, std::nullopt},
        {"DeskTransmitPort", tx("desk.local", 1), std::nullopt},
        {"EmptyCanvas", {900, 350}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::RecordedMessages messages;
        view_.canvas_mouse_down(plus(tx("box.local", 2), 1, -1));
        view_.canvas_mouse_dragged({330, 200});
        EXPECT_EQ(drag(), (CanvasDrag{CableDrag{"box.local", tx("box.local", 2), {330, 200}, 2}}));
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
    const auto port = tx("desk.local", 1);  // no cable leaves it
    view_.canvas_mouse_down(port);
    view_.canvas_mouse_dragged({900, 300});
    const auto theme = MatrixTheme::current(Appearance::light);
    const auto image = paint(view_, Appearance::light);
    const auto accent = blend(probe(theme.background), probe(theme.accent), 0.9);
    // The curve leaves the port horizontally: just right of it lies on the stroke; and it bends as a
    // routed cable does, through the middle of the model's curve.
    const int x = ix(port.x + 7), y = ix(port.y);
    EXPECT_TRUE(pixel_near(image, x, y, accent, 6)) << describe(image, x, y);
    const auto middle = logic::point_on(logic::cable_curve(port, {900, 300}), 0.5);
    const int mx = ix(middle.x), my = ix(middle.y);
    EXPECT_EQ(hue_at(image, mx, my), Hue::blue) << describe(image, mx, my);
}

TEST_F(NodeCanvasTest, AClickNearACableSelectsItAndDeleteUnroutesItOnce) {
    for (const int key : {int(Qt::Key_Backspace), int(Qt::Key_Delete)}) {
        SCOPED_TRACE(key);
        test::RecordedMessages messages;
        view_.canvas_mouse_down({between(), rx("desk.local", 3).y + 5});  // 5 below RX 3's cable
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
    const int x = ix(between()), y = ix(rx("desk.local", 1).y);
    view_.canvas_mouse_down({between(), rx("desk.local", 1).y});
    const auto theme = MatrixTheme::current(Appearance::light);
    const auto image = paint(view_, Appearance::light);
    EXPECT_TRUE(pixel_near(image, x, y - 1, probe(theme.accent))) << describe(image, x, y - 1);
    // Width 3 about the port's height covers half of the row below it, which a width of 2 leaves clear.
    EXPECT_TRUE(pixel_near(image, x, y + 1, blend(probe(theme.background), probe(theme.accent), 0.5), 6))
        << describe(image, x, y + 1);
    view_.canvas_mouse_down({between(), 300});  // empty canvas clears it
    EXPECT_EQ(selection(), std::nullopt);
}

TEST(NodeCanvasGeometry, CablePickTakesTheLaterOfCrossingCablesWithinSixPoints) {
    logic::DeviceNode a{"a", "A", {}, {{"TX 1", 1}, {"TX 2", 2}}, 0, 0};
    logic::DeviceNode b{"b", "B", {{"RX 1", 1}, {"RX 2", 2}}, {}, 400, 0};
    const NodeCable down{"a", "b", 1, 2, 1};
    const NodeCable up{"a", "b", 2, 1, 1};
    // The two cables mirror each other, so they cross halfway between A's first and B's second port.
    const auto start = logic::transmit_port_centre(a, 0);
    const auto end = logic::receive_port_centre(b, 1);
    const CanvasPoint crossing{(start.x + end.x) / 2, (start.y + end.y) / 2};
    struct Case {
        const char* name;
        std::vector<NodeCable> cables;
        CanvasPoint point;
        std::optional<NodeCable> want;
    };
    const Case cases[] = {
        {"LaterWins", {down, up}, crossing, up}, {"OrderReversed", {up, down}, crossing, down},
        {"SixAway", {down}, plus(start, 0, 6), down}, {"SevenAway", {down}, plus(start, 0, -7), std::nullopt},
        {"Nothing", {}, crossing, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pick_cable({{a, b}, c.cables}, c.point), c.want);
    }
}

TEST_F(NodeCanvasTest, InformationButtonOpensThePanelWithoutADrag) {
    test::RecordedMessages messages;
    const auto button = logic::info_button_rect(node("desk.local"));
    view_.canvas_mouse_down({button.x + button.width / 2, button.y + button.height / 2});
    EXPECT_EQ(messages.take(), std::vector<msg::UiMessage>{msg::OpenDevicePanel{"desk.local"}});
    EXPECT_EQ(drag(), CanvasDrag{CanvasIdle{}});
    view_.canvas_mouse_down(rx("desk.local", 1));  // a receive port: no drag either
    EXPECT_EQ(drag(), CanvasDrag{CanvasIdle{}});
}

TEST_F(NodeCanvasTest, PoisonedStateShowsNothingAndStoresNothing) {
    view_.canvas_mouse_down({500, 170});  // a box drag begins before the lock is poisoned
    test::poison(*view_.delegate().state);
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
    const auto send = [&](QEvent::Type type, CanvasPoint p, Qt::MouseButtons buttons) {
        const QPointF at(p.x, p.y);
        QMouseEvent event(type, at, view_.mapToGlobal(at),
                          type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(&view_, &event);
    };
    const CanvasPoint on_cable{between(), rx("desk.local", 1).y};
    send(QEvent::MouseButtonPress, plus(tx("box.local", 4), 1, 0), Qt::LeftButton);
    send(QEvent::MouseMove, {350, 150}, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, rx("desk.local", 6), Qt::NoButton);
    send(QEvent::MouseButtonPress, on_cable, Qt::LeftButton);  // selects RX 1's cable
    send(QEvent::MouseButtonRelease, on_cable, Qt::NoButton);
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
