#pragma once
// Draws one routing matrix frame (matrix_layout.hpp) with QPainter, as the view's paint does: grid,
// bands, hover cross, cell markers, labels and buttons. Holds no lock and keeps nothing between
// paints; main thread (or whichever thread owns the paint device).

#include "platform/qt/matrix_layout.hpp"
#include "platform/qt/theme.hpp"

#include <optional>

class QPainter;
class QPainterPath;
class QRectF;

namespace bemlo_console::platform::qt {

struct MatrixHover {
    std::optional<MatrixCellRef> cell;
    std::optional<HoveredInfo> info;
};

// Closed Bezier paths as the matrix draws its markers: an ellipse of four cubic arcs starting at the
// left middle, and a rectangle whose corners are such arcs (radius limited to half the sides).
void add_ellipse_path(QPainterPath& path, const Rect& rect);
void add_rounded_rect_path(QPainterPath& path, const Rect& rect, double radius);

void draw_matrix_label(QPainter& painter, const MatrixLabel& label, const MatrixTheme& theme);

// Paints `bounds` whole. Without a frame (the state lock was poisoned) only the background.
void paint_matrix(QPainter& painter, const QRectF& bounds, const MatrixTheme& theme, const MatrixFrame* frame,
                  const MatrixHover& hover);

}  // namespace bemlo_console::platform::qt
