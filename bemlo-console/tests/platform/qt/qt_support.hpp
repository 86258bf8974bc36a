#pragma once
// Shared by the window's tests and the benchmarks that paint: one QApplication per process with DejaVu
// Sans as its font (text lands where the probes expect it on any machine), a recording sink on the
// console's dispatcher, pixel probes, and the fixture networks the pictures show.

#include "app/state.hpp"
#include "../../recording_sink.hpp"
#include "ui_message.hpp"

#include "bemlo_lib/discovery/inventory.hpp"

#include <QtGui/QColor>
#include <QtGui/QFont>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>

#include <fmt/format.h>

#include <cmath>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace bemlo_console::test {

// The one application of a test or benchmark program; off screen unless QT_QPA_PLATFORM says otherwise.
inline QApplication& qt_app() {
    static int argc = 1;
    static char name[] = "bemlo-console-tests";
    static char* argv[] = {name, nullptr};
    static QApplication* const app = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        auto* created = new QApplication(argc, argv);  // lives until the process ends
        QFont font("DejaVu Sans");
        font.setPixelSize(12);
        QApplication::setFont(font);
        return created;
    }();
    return *app;
}

// A base for fixtures whose members are widgets: the application exists before they are built.
struct WithQtApp {
    WithQtApp() { qt_app(); }
};

// Attaches a fresh recording sink to the console's dispatcher for as long as it lives.
class RecordedMessages {
public:
    RecordedMessages() { ui_message::ui_dispatcher().attach(sink_); }
    ~RecordedMessages() { ui_message::ui_dispatcher().detach(); }
    RecordedMessages(const RecordedMessages&) = delete;
    RecordedMessages& operator=(const RecordedMessages&) = delete;
    [[nodiscard]] std::vector<ui_message::UiMessage> take() {
        auto all = sink_->messages();
        std::vector<ui_message::UiMessage> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
        seen_ = all.size();
        return fresh;
    }

private:
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
    std::size_t seen_ = 0;
};

// An image of `size` that `draw(painter, bounds)` paints, magenta first so anything left unpainted shows.
template <class Draw>
QImage painted(QSize size, Draw&& draw) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::magenta);
    {
        QPainter painter(&image);
        draw(painter, QRectF(QPointF(0, 0), QSizeF(size)));
    }
    return image;
}

// An opaque colour from 0-to-1 components, as the probes compare it.
struct Probe {
    double red, green, blue;
};

// Whether the pixel at (x, y) is within `tolerance` of `want` on each channel, in bytes.
inline bool pixel_near(const QImage& image, int x, int y, Probe want, int tolerance = 3) {
    const QColor got = image.pixelColor(x, y);
    const auto near = [tolerance](int value, double component) {
        return std::abs(value - static_cast<int>(std::lround(component * 255))) <= tolerance;
    };
    return near(got.red(), want.red) && near(got.green(), want.green) && near(got.blue(), want.blue);
}

inline std::string describe(const QImage& image, int x, int y) {
    const QColor c = image.pixelColor(x, y);
    return fmt::format("pixel ({}, {}) is {}, {}, {}", x, y, c.red(), c.green(), c.blue());
}

// `over` at `alpha` painted over the opaque `under`.
inline Probe blend(Probe under, Probe over, double alpha) {
    return {under.red + (over.red - under.red) * alpha, under.green + (over.green - under.green) * alpha,
            under.blue + (over.blue - under.blue) * alpha};
}

// The colour family a viewer would name a pixel by: what tells a route's or an event's state apart
// on screen, whatever the exact shade. Gray when it is hardly saturated.
enum class Hue { gray, red, orange, green, blue, purple };

inline Hue hue_of(const QColor& colour) {
    if (colour.hsvSaturationF() < 0.2) return Hue::gray;
    const int degrees = colour.hsvHue();
    if (degrees < 15 || degrees >= 345) return Hue::red;
    if (degrees < 50) return Hue::orange;
    if (degrees < 170) return Hue::green;
    if (degrees < 255) return Hue::blue;
    return Hue::purple;
}

inline Hue hue_at(const QImage& image, int x, int y) { return hue_of(image.pixelColor(x, y)); }

namespace fixtures {

using Props = std::unordered_map<std::string, std::string>;
using bemlo_lib::discovery::DanteDevice;

inline DanteDevice device(std::string key, std::string name, Props props, bool reachable = true) {
    DanteDevice d;
    d.key = std::move(key);
    d.device.name = std::move(name);
    d.device.props = std::move(props);
    bemlo_lib::discovery::DanteService arc;
    arc.kind = bemlo_lib::discovery::DanteServiceKind::Tag::routing;
    arc.port = 4440;
    if (reachable) arc.addresses.push_back(asio::ip::make_address("10.0.0.1"));
    d.services.push_back(arc);
    return d;
}

inline void channels(Props& props, int rx, int tx) {
    props["rx_channels"] = std::to_string(rx);
    props["tx_channels"] = std::to_string(tx);
}

inline void subscribe(Props& props, int rx, std::string device, std::string channel, int status) {
    props[fmt::format("rx_channel_{}_tx_device_name", rx)] = std::move(device);
    props[fmt::format("rx_channel_{}_tx_channel_name", rx)] = std::move(channel);
    props[fmt::format("rx_channel_{}_subscription_status", rx)] = std::to_string(status);
}

// Amp Rack (no ARC address, receive only), Desk and Stage Box. Rows: 0 [Amp Rack], 1-2 its
// channels, 3 [Desk], 4-9 Desk RX 1-6, 10 [Stage Box], 11-12. Columns: 0 [Desk], 1-2 Desk TX 1-2,
// 3 [Stage Box], 4-7 Stage Box TX 1-4. Desk RX 1 to 4 cross Stage Box TX 1 to 4 as active,
// pending, rejected and staged; Desk against itself is a local loop; Amp Rack's cells unreachable.
inline app::AppState studio_state() {
    Props amp, desk, box;
    channels(amp, 2, 0);
    channels(desk, 6, 2);
    channels(box, 2, 4);
    box["tx_channel_1_name"] = "Guitar";
    subscribe(desk, 1, "Stage Box", "Guitar", 3);
    subscribe(desk, 2, "Stage Box", "TX 2", 2);
    subscribe(desk, 3, "Stage Box", "TX 3", 5);
    app::AppState state;
    state.inventory = bemlo_lib::discovery::DeviceInventory::from_devices(
        {device("amp.local", "Amp Rack", amp, false), device("desk.local", "Desk", desk),
         device("box.local", "Stage Box", box)});
    state.inventory_changed();
    state.staged_subscriptions.push_back({{"Desk", 4}, {"Stage Box", 4}});
    return state;
}

// `devices` devices of `per_side` channels each way, every receive channel on the next device's
// same channel: more rows and columns than a window shows.
inline app::AppState large_state(int devices, int per_side) {
    std::vector<DanteDevice> list;
    for (int d = 0; d < devices; ++d) {
        Props props;
        channels(props, per_side, per_side);
        for (int c = 1; c <= per_side; ++c) {
            subscribe(props, c, fmt::format("Device {:03}", (d + 1) % devices), fmt::format("TX {}", c),
                      c % 8 == 0 ? 2 : 1);
        }
        list.push_back(device(fmt::format("device-{:03}.local", d), fmt::format("Device {:03}", d), props));
    }
    app::AppState state;
    state.inventory = bemlo_lib::discovery::DeviceInventory::from_devices(std::move(list));
    state.inventory_changed();
    return state;
}

}  // namespace fixtures
}  // namespace bemlo_console::test
