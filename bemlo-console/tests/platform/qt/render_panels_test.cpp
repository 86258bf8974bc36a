// Renders the node canvas, the events panel and a device information panel for the fixture networks
// in light and dark into PNG files under the build tree (artifacts/console-panels), so a person can
// look at what the probes check. Each picture is made with no state lock held.

#include "platform/qt/device_info_panel.hpp"
#include "platform/qt/events_panel.hpp"
#include "platform/qt/node_canvas_view.hpp"

#include "qt_support.hpp"

#include <QtCore/QDir>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtGui/QPainter>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace bemlo_console::platform::qt {
namespace {

namespace fixtures = test::fixtures;
using bemlo_lib::discovery::DiscoveryEvent;
using bemlo_lib::discovery::DiscoveryEventKind;
using bemlo_lib::discovery::SystemTime;

const char* name_of(Appearance appearance) { return appearance == Appearance::light ? "light" : "dark"; }

// Saves `image` as artifacts/console-panels/<name>-<appearance>.png and checks it is not one colour.
void keep(const QImage& image, const std::string& name, Appearance appearance) {
    const QString dir = BEMLO_BINARY_ROOT "/artifacts/console-panels";
    ASSERT_TRUE(QDir().mkpath(dir));
    const auto path = QString("%1/%2-%3.png").arg(dir, QString::fromStdString(name), name_of(appearance));
    EXPECT_TRUE(image.save(path)) << path.toStdString();
    const auto corner = image.pixel(0, 0);
    int other = 0;
    for (int y = 0; y < image.height(); y += 3) {
        for (int x = 0; x < image.width(); x += 3) other += image.pixel(x, y) != corner ? 1 : 0;
    }
    EXPECT_GT(other, 20) << name;
}

app::AppState placed_studio() {
    auto state = fixtures::studio_state();
    state.node_positions = {{"box.local", {40, 40}}, {"desk.local", {400, 60}}, {"amp.local", {720, 40}}};
    state.inventory_changed();
    return state;
}

app::AppState large_network() {
    auto state = fixtures::large_state(12, 8);
    state.inventory_changed();
    return state;
}

QImage paint_canvas(NodeCanvasView& view, Appearance appearance, QSize size) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    view.canvas_draw_rect(painter, QRectF(QPointF(0, 0), QSizeF(size)), MatrixTheme::current(appearance));
    return image;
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

TEST_P(RenderPanels, Canvas) {
    NodeCanvasView studio(app::share(placed_studio()));
    keep(paint_canvas(studio, GetParam(), {1000, 320}), "canvas-studio", GetParam());
    studio.canvas_mouse_down({330, 103});  // selects the cable of Desk RX 2
    studio.canvas_mouse_down({620, 95});   // and draws a new one from Desk TX 1
    studio.canvas_mouse_dragged({760, 90});
    keep(paint_canvas(studio, GetParam(), {1000, 320}), "canvas-studio-selected-drawing", GetParam());
    NodeCanvasView large(app::share(large_network()));
    keep(paint_canvas(large, GetParam(), {1000, 900}), "canvas-large", GetParam());
    NodeCanvasView empty(app::share(app::AppState{}));
    keep(paint_canvas(empty, GetParam(), {600, 120}), "canvas-empty", GetParam());
}

TEST_P(RenderPanels, EventsPanel) {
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
    keep(panel.grab().toImage(), "events-panel", GetParam());
}

TEST_P(RenderPanels, DeviceInfoPanel) {
    const auto state = fixtures::studio_state();
    logic::DeviceInfoView view;
    {
        const auto* desk = state.device_by_key("desk.local");
        ASSERT_NE(desk, nullptr);
        view = logic::device_info_view(*desk, nullptr, nullptr);
    }
    view.badges.push_back({"Staged", logic::PillTone::orange});
    const auto panel = DeviceInfoPanel::open(view, 0);
    keep(panel->grab().toImage(), "device-panel-desk", GetParam());
}

INSTANTIATE_TEST_SUITE_P(Appearances, RenderPanels, testing::Values(Appearance::light, Appearance::dark),
                         [](const auto& info) { return std::string(name_of(info.param)); });

}  // namespace
}  // namespace bemlo_console::platform::qt
