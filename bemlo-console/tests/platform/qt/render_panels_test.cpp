// Paints the routing matrix, the node canvas, the events panel, a device information panel and the
// toolbar for the fixture networks in light and dark, checks each picture where it shows what it is
// for (matrix cells and cables in their route state's colour and nothing coloured elsewhere, boxes
// where the canvas model puts them, event rows in their level's colour, the selection and the drawn
// cable in the accent, the appearance's background), and keeps it as a PNG under the build tree
// (artifacts/console-panels) for a person to look at. Each picture is made with no state lock held.

#include "platform/qt/device_info_panel.hpp"
#include "platform/qt/events_panel.hpp"
#include "platform/qt/matrix_view.hpp"
#include "platform/qt/node_canvas_view.hpp"
#include "platform/qt/toolbar.hpp"

#include "qt_support.hpp"

#include <QtCore/QDir>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtGui/QPainter>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <tuple>

namespace bemlo_console::platform::qt {
namespace {

namespace fixtures = test::fixtures;
using bemlo_lib::discovery::DiscoveryEvent;
using bemlo_lib::discovery::DiscoveryEventKind;
using bemlo_lib::discovery::SystemTime;
using logic::CanvasPoint;
using test::describe;
using test::Hue;
using test::hue_at;
using test::pixel_near;
using test::Probe;

const char* name_of(Appearance appearance) { return appearance == Appearance::light ? "light" : "dark"; }

Probe probe(const Rgba& c) { return {c.red, c.green, c.blue}; }

int ix(double v) { return static_cast<int>(std::floor(v)); }

// Saves `image` as artifacts/console-panels/<name>-<appearance>.png.
void keep(const QImage& image, const std::string& name, Appearance appearance) {
    const QString dir = BEMLO_BINARY_ROOT "/artifacts/console-panels";
    ASSERT_TRUE(QDir().mkpath(dir));
    const auto path = QString("%1/%2-%3.png").arg(dir, QString::fromStdString(name), name_of(appearance));
    EXPECT_TRUE(image.save(path)) << path.toStdString();
}

Hue hue_of_tone(logic::PillTone tone) {
    switch (tone) {
    case logic::PillTone::green: return Hue::green;
    case logic::PillTone::orange: return Hue::orange;
    case logic::PillTone::red: return Hue::red;
    case logic::PillTone::blue: return Hue::blue;
    case logic::PillTone::purple: return Hue::purple;
    case logic::PillTone::gray: return Hue::gray;
    }
    return Hue::gray;
}

// The hues found in the rectangle of `image`, gray left out.
std::set<Hue> hues_in(const QImage& image, const QRect& area) {
    std::set<Hue> found;
    const auto inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            if (const auto hue = hue_at(image, x, y); hue != Hue::gray) found.insert(hue);
        }
    }
    return found;
}

app::AppState placed_studio() {
    auto state = fixtures::studio_state();
    state.node_positions = {{"box.local", {40, 40}}, {"desk.local", {400, 60}}, {"amp.local", {720, 40}}};
    state.inventory_changed();
    return state;
}

QImage paint_canvas(NodeCanvasView& view, Appearance appearance, QSize size) {
    return test::painted(size, [&](QPainter& painter, const QRectF& bounds) {
        view.canvas_draw_rect(painter, bounds, MatrixTheme::current(appearance));
    });
}

// Every box inside the picture shows its header band, right of its name, where the model placed it.
void expect_boxes(const QImage& image, const logic::NodeGraph& graph, const MatrixTheme& theme) {
    const auto header = test::blend(probe(theme.control_background), probe(theme.label), 0.09);
    int seen = 0;
    for (const auto& node : graph.nodes) {
        const int x = ix(node.x + 160), y = ix(node.y + 3);
        if (!image.rect().contains(x, y)) continue;
        ++seen;
        EXPECT_TRUE(pixel_near(image, x, y, header)) << node.key << ": " << describe(image, x, y);
    }
    EXPECT_GT(seen, 0);
}

// The middle of `cable`'s curve as the model lays it.
CanvasPoint middle_of(const logic::NodeGraph& graph, const logic::NodeCable& cable) {
    const auto path = logic::node_cable_path(graph.nodes, cable);
    EXPECT_TRUE(path);
    return path ? logic::point_on(*path, 0.5) : CanvasPoint{};
}

class RenderPanels : public testing::TestWithParam<Appearance> {
protected:
    RenderPanels() {
        test::qt_app();
        setenv("BEMLO_APPEARANCE", name_of(GetParam()), 1);
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings_.path());
    }
    ~RenderPanels() override { unsetenv("BEMLO_APPEARANCE"); }
    QTemporaryDir settings_;
};

// Stage Box's cables into Desk RX 1 to 4 stand for an active, a pending, a rejected and a staged route.
TEST_P(RenderPanels, CanvasShowsEachRouteInItsStateColour) {
    const auto theme = MatrixTheme::current(GetParam());
    NodeCanvasView studio(app::share(placed_studio()));
    const auto graph = studio.delegate().graph();
    const auto image = paint_canvas(studio, GetParam(), {1000, 320});
    keep(image, "canvas-studio", GetParam());
    expect_boxes(image, graph, theme);
    const Hue meaning[] = {Hue::green, Hue::orange, Hue::red, Hue::blue};
    ASSERT_EQ(graph.cables.size(), 4u);
    for (const auto& cable : graph.cables) {
        SCOPED_TRACE(cable.receiver_channel);
        const auto middle = middle_of(graph, cable);
        EXPECT_EQ(hue_at(image, ix(middle.x), ix(middle.y)), meaning[cable.receiver_channel - 1])
            << describe(image, ix(middle.x), ix(middle.y));
    }
    EXPECT_TRUE(pixel_near(image, 20, 300, probe(theme.background))) << describe(image, 20, 300);
}

// The selected cable (Desk RX 2's, pending) turns to the accent, and so does a cable being drawn.
TEST_P(RenderPanels, CanvasShowsTheSelectionAndTheDrawnCableInTheAccent) {
    const auto theme = MatrixTheme::current(GetParam());
    NodeCanvasView studio(app::share(placed_studio()));
    const auto graph = studio.delegate().graph();
    const auto pending = std::ranges::find(graph.cables, 2, &logic::NodeCable::receiver_channel);
    ASSERT_NE(pending, graph.cables.end());
    const auto selected = middle_of(graph, *pending);
    studio.canvas_mouse_down(selected);
    const auto desk = std::ranges::find(graph.nodes, "desk.local", &logic::DeviceNode::key);
    ASSERT_NE(desk, graph.nodes.end());
    const auto from = logic::transmit_port_centre(*desk, 0);
    const CanvasPoint to{760, 90};
    studio.canvas_mouse_down(from);
    studio.canvas_mouse_dragged(to);
    const auto image = paint_canvas(studio, GetParam(), {1000, 320});
    keep(image, "canvas-studio-selected-drawing", GetParam());
    EXPECT_TRUE(pixel_near(image, ix(selected.x), ix(selected.y), probe(theme.accent), 6))
        << describe(image, ix(selected.x), ix(selected.y));
    const auto drawn = logic::point_on(logic::cable_curve(from, to), 0.5);
    const int dx = ix(drawn.x), dy = ix(drawn.y);
    EXPECT_EQ(hue_at(image, dx, dy), Hue::blue) << describe(image, dx, dy);
}

TEST_P(RenderPanels, CanvasOfALargeNetworkShowsEveryBoxInSight) {
    auto state = fixtures::large_state(12, 8);
    state.inventory_changed();
    NodeCanvasView large(app::share(std::move(state)));
    const auto image = paint_canvas(large, GetParam(), {1000, 900});
    keep(image, "canvas-large", GetParam());
    expect_boxes(image, large.delegate().graph(), MatrixTheme::current(GetParam()));
}

TEST_P(RenderPanels, EmptyCanvasShowsOnlyItsText) {
    NodeCanvasView empty(app::share(app::AppState{}));
    const auto image = paint_canvas(empty, GetParam(), {600, 120});
    keep(image, "canvas-empty", GetParam());
    const auto background = probe(MatrixTheme::current(GetParam()).background);
    int ink_in_text = 0, ink_elsewhere = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const bool ink = !pixel_near(image, x, y, background, 2);
            (x >= 30 && x < 570 && y >= 30 && y < 48 ? ink_in_text : ink_elsewhere) += ink ? 1 : 0;
        }
    }
    EXPECT_GT(ink_in_text, 50);
    EXPECT_EQ(ink_elsewhere, 0);
}

// Newest first, each row's level badge in its kind's colour: green resolved, gray removed, orange
// warnings; a row of a gray level holds no colour at all.
TEST_P(RenderPanels, EventsPanelShowsEachRowInItsLevelsColour) {
    app::AppState state;
    const char* texts[] = {
        "Desk resolved at 10.0.0.2", "Stage Box removed", "clock domain changed on Amp Rack",
        "a very long message that the list cuts at the tail because it does not fit the row"};
    for (int i = 0; i < 12; ++i) {
        const auto kind = static_cast<DiscoveryEventKind>(i % 3);
        state.events.push_back({"_netaudio-arc._udp", texts[i % 4],
                                i % 5 == 0 ? std::nullopt : std::optional<std::string>("Desk"),
                                SystemTime{1'700'000'000 + 60 * i, 0}, kind});
    }
    EventsPanel panel;
    panel.refresh(state);
    panel.set_visible(true);
    panel.resize(900, 240);
    const auto image = panel.grab().toImage();
    keep(image, "events-panel", GetParam());
    const auto* list = panel.list();
    int rows_seen = 0;
    for (int r = 0; r < panel.model()->rowCount(); ++r) {
        SCOPED_TRACE(r);
        const auto in_list = list->visualRect(panel.model()->index(r));
        const QRect area(list->viewport()->mapTo(&panel, in_list.topLeft()), in_list.size());
        if (!list->viewport()->rect().contains(in_list)) continue;  // scrolled out of sight
        ++rows_seen;
        const auto row = panel.model()->row(r);
        ASSERT_TRUE(row);
        const auto want = hue_of_tone(row->tone);
        EXPECT_EQ(hues_in(image, area), want == Hue::gray ? std::set<Hue>{} : std::set<Hue>{want});
    }
    EXPECT_GE(rows_seen, 3);
    const auto newest = panel.model()->row(0);
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->tone, logic::PillTone::orange) << "the newest, a warning, comes first";
}

TEST_P(RenderPanels, DeviceInfoPanelShowsItsBadgesOnTheAppearancesBackground) {
    const auto state = fixtures::studio_state();
    logic::DeviceInfoView view;
    {
        const auto* desk = state.device_by_key("desk.local");
        ASSERT_NE(desk, nullptr);
        view = logic::device_info_view(*desk, nullptr, nullptr);
    }
    view.badges.push_back({"Staged", logic::PillTone::orange});
    const auto panel = DeviceInfoPanel::open(view, 0);
    const auto image = panel->grab().toImage();
    keep(image, "device-panel-desk", GetParam());
    const auto background = probe(resolve_semantic(named_colors(GetParam()), "windowBackgroundColor", {}));
    const int x = 3, y = image.height() - 3;
    EXPECT_TRUE(pixel_near(image, x, y, background)) << describe(image, x, y);
    std::set<Hue> want;
    for (const auto& badge : view.badges) {
        if (const auto hue = hue_of_tone(badge.second); hue != Hue::gray) want.insert(hue);
    }
    ASSERT_TRUE(want.contains(Hue::orange));
    const auto found = hues_in(image, image.rect());
    for (const auto hue : want) EXPECT_TRUE(found.contains(hue)) << static_cast<int>(hue);
}

// The colour a route's state shows in, in the matrix's markers and the canvas's cables alike.
Hue meaning_of(std::uint8_t state) {
    switch (state) {
    case 1: return Hue::green;   // active
    case 2: return Hue::blue;    // staged
    case 5: return Hue::orange;  // pending
    case 6: return Hue::red;     // rejected
    default: return Hue::gray;   // no route, a local loop, an unreachable receiver
    }
}

QRect cell_rect(std::size_t row, std::size_t column) {
    return QRectF(label_column_width + cell_width * static_cast<double>(column),
                  header_band_height + cell_height * static_cast<double>(row), cell_width, cell_height)
        .toAlignedRect();
}

// Every cell of the window shows its state's colour and nothing of another, and no other pixel of the
// picture is coloured; the hovered cell's row and column, tinted with the accent, are left out.
void expect_cells_in_their_colours(const QImage& image, const MatrixFrame& frame,
                                   std::optional<MatrixCellRef> hover) {
    const auto hovered = [&](std::size_t row, std::size_t column) {
        return hover && (hover->row == row || hover->column == column);
    };
    for (const auto& cell : frame.plan.cells) {
        if (hovered(cell.row, cell.column)) continue;
        const auto want = meaning_of(cell.state);
        EXPECT_EQ(hues_in(image, cell_rect(cell.row, cell.column)),
                  want == Hue::gray ? std::set<Hue>{} : std::set<Hue>{want})
            << "cell " << cell.row << ", " << cell.column << " in state " << static_cast<int>(cell.state);
    }
    // With the cells and the hover's bands blanked out, whatever stays coloured is out of place.
    QImage rest = image;
    {
        QPainter blank(&rest);
        for (const auto& cell : frame.plan.cells) blank.fillRect(cell_rect(cell.row, cell.column), Qt::gray);
        if (hover) {
            const auto row = cell_rect(hover->row, 0);
            const auto column = cell_rect(0, hover->column);
            blank.fillRect(QRect(0, row.top(), rest.width(), row.height()), Qt::gray);
            blank.fillRect(QRect(column.left(), 0, column.width(), rest.height()), Qt::gray);
        }
    }
    EXPECT_EQ(hues_in(rest, rest.rect()), std::set<Hue>{});
}

struct MatrixFixture {
    const char* name;
    std::function<app::AppState()> state;
    std::optional<MatrixCellRef> hover;
};

void PrintTo(const MatrixFixture& fixture, std::ostream* out) { *out << fixture.name; }

class RenderMatrix : public testing::TestWithParam<std::tuple<MatrixFixture, Appearance>> {
protected:
    RenderMatrix() { test::qt_app(); }
};

TEST_P(RenderMatrix, CellsShowTheirStatesAndNothingElseIsColoured) {
    const auto& [fixture, appearance] = GetParam();
    auto initial = fixture.state();
    initial.inventory_changed();
    const auto state = app::share(std::move(initial));
    const auto layout = make_matrix_layout();
    MatrixView view(state, layout);
    view.resize(1400, 720);
    view.set_hovered_cell(fixture.hover);
    const auto image = test::painted({1400, 720}, [&](QPainter& painter, const QRectF& bounds) {
        view.matrix_draw_rect(painter, bounds, MatrixTheme::current(appearance));
    });
    keep(image, std::string("matrix-") + fixture.name, appearance);
    const auto frame = matrix_frame(*state, matrix_layout(*layout));
    ASSERT_TRUE(frame);
    expect_cells_in_their_colours(image, *frame, fixture.hover);
    const auto theme = MatrixTheme::current(appearance);
    if (fixture.hover) {
        // The hovered row's band, at the label column's right edge where no label reaches.
        const int x = static_cast<int>(label_column_width) - 2;
        const int y = cell_rect(fixture.hover->row, 0).center().y();
        const auto tinted = test::blend(probe(theme.control_background), probe(theme.accent), 0.14);
        EXPECT_TRUE(pixel_near(image, x, y, tinted)) << describe(image, x, y);
    }
    EXPECT_TRUE(pixel_near(image, 1390, 710, probe(theme.background))) << describe(image, 1390, 710);
}

app::AppState collapsed_studio() {
    auto state = fixtures::studio_state();
    state.collapsed_receiver_groups.insert("desk.local");
    return state;
}

app::AppState scrolled_large() {
    auto state = fixtures::large_state(6, 16);
    state.matrix_row_offset = 5;
    state.matrix_column_offset = 3;
    return state;
}

const MatrixFixture matrix_fixtures[] = {
    {"studio", fixtures::studio_state, std::nullopt},
    {"studio-hover", fixtures::studio_state, MatrixCellRef{5, 4}},
    {"collapsed", collapsed_studio, std::nullopt},
    {"scrolled", scrolled_large, MatrixCellRef{3, 10}},
    {"empty", [] { return app::AppState{}; }, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(
    Fixtures, RenderMatrix,
    testing::Combine(testing::ValuesIn(matrix_fixtures),
                     testing::Values(Appearance::light, Appearance::dark)),
    [](const auto& info) {
        std::string name = std::string(std::get<0>(info.param).name) + "_" + name_of(std::get<1>(info.param));
        std::ranges::replace(name, '-', '_');
        return name;
    });

// The status dot says the source is up in green; a cut status line and the leader badge beside it.
TEST_P(RenderPanels, ToolbarShowsTheUpDot) {
    QWidget window;
    auto delegate = BemloToolbarDelegate::make(&window);
    auto* bar = make_main_toolbar(delegate, &window);
    delegate.status_label->setText("A status line long enough to be cut before it reaches the leader badge");
    delegate.status_pill.label->setText("Leader: Stage Box");
    delegate.status_dot->set_up(true);
    bar->resize(900, 36);
    const auto image = bar->grab().toImage();
    keep(image, "toolbar", GetParam());
    const QRect dot(delegate.status_dot->mapTo(bar, QPoint(0, 0)), delegate.status_dot->size());
    EXPECT_TRUE(hues_in(image, dot).contains(Hue::green));
    delegate.status_dot->set_up(false);
    EXPECT_EQ(hues_in(bar->grab().toImage(), dot), std::set<Hue>{}) << "down: gray";
}

INSTANTIATE_TEST_SUITE_P(Appearances, RenderPanels, testing::Values(Appearance::light, Appearance::dark),
                         [](const auto& info) { return std::string(name_of(info.param)); });

}  // namespace
}  // namespace bemlo_console::platform::qt
