#pragma once
// The routing matrix widget: paints the matrix from the shared state and turns the pointer and the
// wheel into messages. Every paint copies what it draws under the state lock and draws after
// releasing it; clicks and the wheel only post `UiMessage`s, the controller acts on them later.
// Main thread only.

#include "app/state.hpp"
#include "platform/qt/matrix_layout.hpp"
#include "platform/qt/matrix_painter.hpp"
#include "platform/qt/theme.hpp"

#include <QtWidgets/QWidget>

#include <cstddef>
#include <optional>

namespace bemlo_console::platform::qt {

// The view's state: the shared model and layout, and what the pointer is over.
struct MatrixViewDelegate {
    app::SharedAppState state;
    SharedMatrixLayout layout;
    std::optional<MatrixCellRef> hovered_cell;
    std::optional<HoveredInfo> hovered_info;
};

class MatrixView : public QWidget {
public:
    MatrixView(app::SharedAppState state, SharedMatrixLayout layout, QWidget* parent = nullptr);

    // Paints the whole view into `painter` over `bounds` with `theme`.
    void matrix_draw_rect(QPainter& painter, const QRectF& bounds, const MatrixTheme& theme);
    // Points in the view's coordinates (top left origin).
    void matrix_mouse_moved(Point point);
    void matrix_mouse_exited();
    void matrix_mouse_down(Point point);
    // Store a new hover and request one repaint, only when it differs from the stored one.
    void set_hovered_cell(std::optional<MatrixCellRef> cell);
    void set_hovered_info(std::optional<HoveredInfo> info);

    [[nodiscard]] const MatrixViewDelegate& delegate() const { return delegate_; }
    [[nodiscard]] std::size_t paints() const { return paints_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    MatrixViewDelegate delegate_;
    std::size_t paints_ = 0;  // paint events handled, for tests of the hover's repaints
};

// The wheel as the matrix and its container handle it: posts the row step, then the column step.
// `delta_x` and `delta_y` are in the platform's scrolling points, positive right and up (away from
// the user), as a QWheelEvent's pixel or angle delta gives them.
void content_scroll_wheel(double delta_x, double delta_y);
// Converts a Qt wheel event and posts its steps.
void content_scroll_wheel(const QWheelEvent& event);

}  // namespace bemlo_console::platform::qt
