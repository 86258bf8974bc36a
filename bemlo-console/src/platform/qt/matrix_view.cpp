/*
 * Routes the widget's Qt events to matrix_ methods that take points in view coordinates, so the
 * same paths can be driven without Qt events. A paint builds a frame from the shared state and
 * layout and hands it to paint_matrix. A pointer move works out the hovered cell and information
 * button, which are stored in the delegate, and the view repaints only when either one changes. A
 * left click and the wheel are turned into UI messages and dispatched.
 */
#include "platform/qt/matrix_view.hpp"

#include "ui_message.hpp"

#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QWheelEvent>

#include <utility>

namespace bemlo_console::platform::qt {
namespace {

Point point_of(const QPointF& position) { return {position.x(), position.y()}; }

// The view-model rebuild a hover needs when the pointer is where an information button may be.
std::optional<HoveredInfo> hovered_info_at(app::SharedMutex& state, const MatrixLayout& layout, Point point) {
    // This cheap position test comes first, so most moves skip the lock and the view-model
    // rebuild.
    if (!may_hold_info_button(point)) return std::nullopt;
    std::vector<MatrixInfoButton> buttons;
    {
        // If the lock can't be taken there is no hover. The buttons are built inside this scope,
        // so the lock is released before the hit test.
        auto guard = state.lock_or_skip();
        if (!guard) return std::nullopt;
        const auto& s = **guard;
        const auto view = app::routing_matrix_view_of(s);
        buttons = matrix_info_buttons(logic::routing_matrix_viewport(
            view, s.matrix_row_offset, s.matrix_column_offset, layout.rows, layout.columns));
    }
    return info_button_at(buttons, point);
}

}  // namespace

MatrixView::MatrixView(app::SharedAppState state, SharedMatrixLayout layout, QWidget* parent)
    : QWidget(parent), delegate_{std::move(state), std::move(layout), std::nullopt, std::nullopt} {
    setMouseTracking(true);  // hover without a pressed button
    // Qt skips erasing the widget first, since paint_matrix fills the whole bounds itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void MatrixView::matrix_draw_rect(QPainter& painter, const QRectF& bounds, const MatrixTheme& theme) {
    // The frame is copied under the lock; drawing happens after it is released.
    const auto frame = matrix_frame(*delegate_.state, matrix_layout(*delegate_.layout));
    paint_matrix(painter, bounds, theme, frame ? &*frame : nullptr,
                 MatrixHover{delegate_.hovered_cell, delegate_.hovered_info});
}

void MatrixView::matrix_mouse_moved(Point point) {
    // A poisoned state leaves the stored hover as it was.
    if (delegate_.state->is_poisoned()) return;
    const auto layout = matrix_layout(*delegate_.layout);
    const auto cell = matrix_cell_at(layout, point);
    const auto info = hovered_info_at(*delegate_.state, layout, point);
    set_hovered_cell(cell);
    set_hovered_info(info);
}

void MatrixView::matrix_mouse_exited() {
    set_hovered_cell(std::nullopt);
    set_hovered_info(std::nullopt);
}

void MatrixView::matrix_mouse_down(Point point) {
    const auto frame = matrix_frame(*delegate_.state, matrix_layout(*delegate_.layout));
    if (!frame) return;
    // Only a point that maps to a message does anything, and the message is dispatched rather than
    // acted on here.
    if (auto message = matrix_click_message(*frame, point)) ui_message::dispatch_ui(std::move(*message));
}

void MatrixView::set_hovered_cell(std::optional<MatrixCellRef> cell) {
    // Equal hovers return early, so a move within one cell requests no repaint.
    if (cell == delegate_.hovered_cell) return;
    delegate_.hovered_cell = cell;
    update();
}

void MatrixView::set_hovered_info(std::optional<HoveredInfo> info) {
    if (info == delegate_.hovered_info) return;
    delegate_.hovered_info = std::move(info);
    update();
}

void MatrixView::paintEvent(QPaintEvent*) {
    ++paints_;
    QPainter painter(this);
    matrix_draw_rect(painter, QRectF(rect()), MatrixTheme::current());
}

void MatrixView::mouseMoveEvent(QMouseEvent* event) { matrix_mouse_moved(point_of(event->position())); }

void MatrixView::leaveEvent(QEvent*) { matrix_mouse_exited(); }

void MatrixView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) matrix_mouse_down(point_of(event->position()));
}

void MatrixView::wheelEvent(QWheelEvent* event) {
    content_scroll_wheel(*event);
    event->accept();
}

void content_scroll_wheel(double delta_x, double delta_y) {
    for (auto& message : wheel_messages(delta_x, delta_y)) ui_message::dispatch_ui(std::move(message));
}

void content_scroll_wheel(const QWheelEvent& event) {
    // A touchpad reports pixels; a wheel reports eighths of a degree, 120 to a notch (one line).
    const auto pixels = event.pixelDelta();
    // A non-null pixel delta is used as it is; otherwise one wheel notch, an angle of 120, becomes
    // 1.0.
    if (!pixels.isNull()) {
        content_scroll_wheel(pixels.x(), pixels.y());
        return;
    }
    const auto angle = event.angleDelta();
    content_scroll_wheel(angle.x() / 120.0, angle.y() / 120.0);
}

}  // namespace bemlo_console::platform::qt
