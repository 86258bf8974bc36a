// Measures how long the console's main thread goes unanswered while a routing job talks to a receiver
// that never answers: the controller and its window (off screen or on a display) over 200 devices of
// 32 channels, the matrix shown, a repaint asked for every 500 ms as the background refresh does, and
// one matrix click whose job sends ARC requests to a UDP socket that reads nothing. A 5 ms timer on
// the main thread records how late each of its ticks came. A measurement, not a test: it prints the
// figures and judges nothing.
//
//   bemlo-e2e-console-stall [SECONDS]
#include "platform/qt/app_shell.hpp"
#include "platform/qt/ui.hpp"
#include "refresh.hpp"

#include "qt_support.hpp"

#include <QtCore/QElapsedTimer>
#include <QtCore/QTimer>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace bemlo_console;

// 200 devices whose ARC services all point at `port` on loopback, where nothing answers.
app::AppState silent_network(std::uint16_t port) {
    auto state = test::fixtures::large_state(200, 32);
    for (auto& [key, device] : state.inventory.devices) {
        for (auto& service : device.services) {
            service.addresses = {asio::ip::make_address("127.0.0.1")};
            service.port = port;
        }
    }
    state.inventory_changed();
    return state;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::stoi(argv[1]) : 8;
    test::qt_app();
    asio::io_context io;
    asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));

    auto ui = platform::qt::BemloUi::make_with_state(app::share(silent_network(silent.local_endpoint().port())));
    platform::qt::UiReceiver receiver([&ui](ui_message::UiMessage m) { ui->handle_message(std::move(m)); });
    ui_message::ui_dispatcher().attach(std::make_shared<platform::qt::QueuedUiSink>(&receiver));
    platform::qt::BemloMainWindow window(*ui);
    window.show();
    ui->handle_message(ui_message::ToggleViewMode{});
    refresh::start_background_refresh(ui->state);  // no source: a Refresh every 500 ms

    std::vector<double> late_ms;
    QElapsedTimer clock;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    double last = -1;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const double now = static_cast<double>(clock.nsecsElapsed()) / 1e6;
        if (last >= 0) late_ms.push_back(std::max(0.0, now - last - 5.0));
        last = now;
    });
    // Device 000's receive channel 1 against device 001's transmit channel 1, once the window settled.
    QTimer::singleShot(1000, [&] {
        std::printf("click: routing job started against a silent receiver\n");
        ui_message::dispatch_ui(ui_message::RouteMatrixCell{1, 34});
    });
    QTimer::singleShot(seconds * 1000, [] { QCoreApplication::quit(); });
    clock.start();
    tick.start(5);
    QCoreApplication::exec();

    ui_message::ui_dispatcher().detach();
    std::sort(late_ms.begin(), late_ms.end());
    const auto at = [&](double q) { return late_ms[static_cast<std::size_t>(q * (late_ms.size() - 1))]; };
    const auto status = ui->state->lock()->action_status.value_or("(none)");
    std::printf("ticks %zu; main thread late: median %.2f ms, p99 %.2f ms, worst %.2f ms\n", late_ms.size(),
                at(0.5), at(0.99), late_ms.back());
    std::printf("status: %s\n", status.c_str());
    std::fflush(stdout);
    std::_Exit(0);  // the job thread may still be waiting on its receiver
}
