// The node canvas widget as the window drives it, off screen: one full paint into a 1400 x 900 image
// (the graph built under the state lock from the routing index, then the drawing with no lock held)
// at 200 and 500 devices of 8 and 64 channels each way, every receive channel routed from the next
// device and a selected cable; once with the view's box pictures kept from earlier paints, as the
// window repaints, and once as a view's first paint. The graph build alone is timed beside it as the
// reference. Goal: one paint at 500 devices within 16 ms.

#include "../bemlo-console/tests/platform/qt/qt_support.hpp"
#include "platform/qt/node_canvas_view.hpp"

#include <QtGui/QPainter>

#include "figures.hpp"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

namespace qt = bemlo_console::platform::qt;
namespace fixtures = bemlo_console::test::fixtures;

bemlo_console::app::AppState network(benchmark::State& state) {
    auto app_state =
        fixtures::large_state(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    app_state.inventory_changed();
    return app_state;
}

void BM_CanvasFullPaint(benchmark::State& state) {
    bemlo_console::test::qt_app();
    qt::NodeCanvasView view(bemlo_console::app::share(network(state)));
    const auto graph = view.delegate().graph();
    if (!bemlo_bench::require(state, !graph.cables.empty(), "the network has no cable to select")) return;
    *view.delegate().selected_cable.lock() = graph.cables[graph.cables.size() / 2];
    const auto theme = qt::MatrixTheme::current(qt::Appearance::light);
    QImage image(1400, 900, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        QPainter painter(&image);
        view.canvas_draw_rect(painter, QRectF(0, 0, 1400, 900), theme);
    }
    state.counters["cables"] = static_cast<double>(graph.cables.size());
    state.SetItemsProcessed(state.iterations());
}

// The first paint of a view, which draws every box in sight afresh before copying it, as after a
// rename or a change of appearance; the paints after it copy the boxes.
void BM_CanvasFirstPaint(benchmark::State& state) {
    bemlo_console::test::qt_app();
    const auto shared = bemlo_console::app::share(network(state));
    const auto theme = qt::MatrixTheme::current(qt::Appearance::light);
    QImage image(1400, 900, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        state.PauseTiming();
        auto view = std::make_unique<qt::NodeCanvasView>(shared);
        state.ResumeTiming();
        QPainter painter(&image);
        view->canvas_draw_rect(painter, QRectF(0, 0, 1400, 900), theme);
    }
    state.SetItemsProcessed(state.iterations());
}

// What a paint spends under the state lock.
void BM_CanvasGraphOnly(benchmark::State& state) {
    bemlo_console::test::qt_app();
    qt::NodeCanvasView view(bemlo_console::app::share(network(state)));
    for (auto _ : state) benchmark::DoNotOptimize(view.delegate().graph());
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_CanvasFullPaint)->ArgsProduct({{200, 500}, {8, 64}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CanvasFirstPaint)->ArgsProduct({{200, 500}, {8, 64}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CanvasGraphOnly)->ArgsProduct({{200, 500}, {8, 64}})->Unit(benchmark::kMillisecond);
