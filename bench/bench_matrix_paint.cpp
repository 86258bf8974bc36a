// The routing matrix widget as the window drives it, off screen: one full paint into a 1400 x 720
// image (the state read under the lock, then the drawing) and one mouse move over the grid, over
// networks of 50 to 500 devices with 64 channels each way. The drawing alone, from a frame built
// beforehand, is timed beside the full paint, and the peak heap (operator new) of one paint reported.

#include "../bemlo-console/tests/platform/qt/qt_support.hpp"
#include "platform/qt/matrix_view.hpp"

#include <QtGui/QPainter>

#include <benchmark/benchmark.h>

#include "figures.hpp"
#include "heap_tracker.hpp"

#include <memory>

namespace {

namespace qt = bemlo_console::platform::qt;
namespace fixtures = bemlo_console::test::fixtures;

// Scrolled to the middle, where a window mixes groups, with a few routes staged.
bemlo_console::app::AppState network(int devices) {
    auto state = fixtures::large_state(devices, 64);
    for (int d = 0; d < devices; d += 7) {
        state.staged_subscriptions.push_back(
            {{fmt::format("Device {:03}", d), 1}, {fmt::format("Device {:03}", (d + 3) % devices), 2}});
    }
    state.matrix_row_offset = static_cast<std::size_t>(devices) * 65 / 2;
    state.matrix_column_offset = static_cast<std::size_t>(devices) * 65 / 2;
    return state;
}

// The view of the benchmark's network, as the window holds it.
std::unique_ptr<qt::MatrixView> matrix_view(const benchmark::State& state) {
    bemlo_console::test::qt_app();
    auto shared = bemlo_console::app::share(network(static_cast<int>(state.range(0))));
    return std::make_unique<qt::MatrixView>(std::move(shared), qt::make_matrix_layout());
}

void BM_FullPaint(benchmark::State& state) {
    const auto view = matrix_view(state);
    view->set_hovered_cell(qt::MatrixCellRef{10, 20});
    const auto theme = qt::MatrixTheme::current(qt::Appearance::light);
    QImage image(1400, 720, QImage::Format_ARGB32_Premultiplied);
    const auto before = bemlo_bench::start_heap_peak();
    for (auto _ : state) {
        QPainter painter(&image);
        view->matrix_draw_rect(painter, QRectF(0, 0, 1400, 720), theme);
    }
    bemlo_bench::report_heap_peak(state, before);
    state.SetItemsProcessed(state.iterations());
}

void BM_DrawFrameOnly(benchmark::State& state) {
    bemlo_console::test::qt_app();
    const auto frame = qt::matrix_frame(network(static_cast<int>(state.range(0))), qt::MatrixLayout{});
    const auto theme = qt::MatrixTheme::current(qt::Appearance::light);
    QImage image(1400, 720, QImage::Format_ARGB32_Premultiplied);
    const auto before = bemlo_bench::start_heap_peak();
    for (auto _ : state) {
        QPainter painter(&image);
        qt::paint_matrix(painter, QRectF(0, 0, 1400, 720), theme, &frame, {qt::MatrixCellRef{10, 20}, {}});
    }
    bemlo_bench::report_heap_peak(state, before);
    state.SetItemsProcessed(state.iterations());
}

// Moves the pointer back and forth between `a` and `b`, starting towards `b`.
void move_between(benchmark::State& state, qt::MatrixView& view, qt::Point a, qt::Point b) {
    bool flip = false;
    for (auto _ : state) {
        view.matrix_mouse_moved(flip ? a : b);
        flip = !flip;
    }
    state.SetItemsProcessed(state.iterations());
}

// Between two cells, so every move changes the hover and requests a repaint.
void BM_MouseMoveOverGrid(benchmark::State& state) {
    const auto view = matrix_view(state);
    const qt::Point a{500, 300}, b{524, 318};
    view->matrix_mouse_moved(b);
    const auto over_b = view->delegate().hovered_cell;
    view->matrix_mouse_moved(a);
    if (!bemlo_bench::require(state, over_b && view->delegate().hovered_cell != over_b,
                              "the two points are not two cells of the grid"))
        return;
    move_between(state, *view, a, b);
}

// Over the strip of the receivers' information buttons, where every hover reads the view model.
void BM_MouseMoveOverInfoStrip(benchmark::State& state) {
    const qt::Point a{215, 300}, b{215, 318};
    if (!bemlo_bench::require(state, qt::may_hold_info_button(a) && qt::may_hold_info_button(b),
                              "a point lies outside the strip of information buttons"))
        return;
    move_between(state, *matrix_view(state), a, b);
}

}  // namespace

BENCHMARK(BM_FullPaint)->Arg(50)->Arg(200)->Arg(500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawFrameOnly)->Arg(50)->Arg(200)->Arg(500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MouseMoveOverGrid)->Arg(50)->Arg(200)->Arg(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MouseMoveOverInfoStrip)->Arg(50)->Arg(200)->Arg(500)->Unit(benchmark::kMillisecond);
