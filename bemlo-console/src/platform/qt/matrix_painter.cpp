/*
 * Paints the routing matrix with QPainter: paint_matrix fills the background, then paints either
 * the empty-state text or the grid content, inside a save and restore of the painter. The grid is
 * painted in layers: bands and lines, the hover cross, cell markers, the hover outline, labels,
 * then group and information buttons, so each layer covers the ones before it. Cell positions come
 * from row_y and column_x, which every layer uses, so markers, tints and outlines line up. Markers
 * are copied from one cached image per state when the painter is untransformed. Every rectangle
 * fill goes through fill, which cuts it into short bands.
 */
#include "platform/qt/matrix_painter.hpp"

#include "platform/qt/widgets.hpp"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QPen>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace bemlo_console::platform::qt {
namespace {

constexpr double kappa = 0.5522847498;  // cubic control offset of a quarter circle, per unit radius
constexpr Rgba white{1, 1, 1, 1};
constexpr Rgba slash_grey{0.42, 0.45, 0.48, 1};
constexpr Rgba square_grey{0.78, 0.80, 0.82, 1};

// Core Graphics strokes with butt caps and miter joins; Qt's default pen would square the caps.
QPen stroke_pen(const Rgba& colour, double width) {
    QPen pen(to_qcolor(colour), width);
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::MiterJoin);
    return pen;
}

// Qt's raster engine hands a fill of more than about a hundred scan lines to its thread pool, and the
// hand-off costs far more than filling a thin band does: a paint of tall bands and grid lines took
// 20 ms that way. Bands of at most 32 points (64 lines at a pixel ratio of 2) stay on this thread;
// the cut falls on whole points, so it leaves no seam.
constexpr double fill_band_height = 32;

// Cuts r into bands from its top: a height of 70 gives bands of 32, 32 and 6. A zero or negative
// height draws nothing, because the loop never runs.
void fill(QPainter& painter, const Rect& r, const Rgba& colour) {
    const auto qcolour = to_qcolor(colour);
    for (double top = 0; top < r.height; top += fill_band_height) {
        painter.fillRect(QRectF(r.x, r.y + top, r.width, std::min(fill_band_height, r.height - top)),
                         qcolour);
    }
}

// The grid's extent in points. right and bottom are the far edges of the last column and row,
// worked out from the counts with column_x and row_y.
struct Grid {
    double right = 0;
    double bottom = 0;
    std::size_t rows = 0;
    std::size_t columns = 0;
};

// Rows start below the header band and step by cell_height, so row_y(rows) is the grid's bottom
// edge; column_x works the same way from the label column.
double row_y(std::size_t row) { return header_band_height + cell_height * static_cast<double>(row); }
double column_x(std::size_t column) { return label_column_width + cell_width * static_cast<double>(column); }

void paint_empty_state(QPainter& painter, const QRectF& bounds, const MatrixTheme& theme) {
    // Clamped at zero so a narrow view never passes a negative width to the text.
    const double width = std::max(bounds.width() - 262, 0.0);
    draw_attributed_string(painter, "No routing crosspoints match the current view.",
                           {label_column_width, 92, width, 18}, theme.muted_text, 12);
    draw_attributed_string(painter, "Clear the filter or wait for Dante routing metadata.",
                           {label_column_width, 114, width, 18}, theme.muted_text, 12);
}

// The layers go in this order: control background, a faint tint on every even row, separator
// lines, then the stronger tint on header rows and columns, which lies over both the stripes and
// the lines.
void paint_bands_and_grid(QPainter& painter, const Grid& g, const RoutingMatrixPaintPlan& plan,
                          const MatrixTheme& theme) {
    fill(painter, {0, 0, g.right, g.bottom}, theme.control_background);
    for (std::size_t r = 0; r < g.rows; r += 2)
        fill(painter, {0, row_y(r), g.right, cell_height}, theme.tint_faint);
    // One-point lines centred on the cell edges, as filled rectangles: the same pixels as stroking
    // them, without the stroker's cost. Where two lines cross, the colour is laid on twice.
    for (std::size_t c = 0; c <= g.columns; ++c)
        fill(painter, {column_x(c) - 0.5, 0, 1, g.bottom}, theme.separator);
    // Runs to g.rows inclusive, like the column loop above, so the bottom edge also gets a line: 3
    // rows draw 4 lines.
    for (std::size_t r = 0; r <= g.rows; ++r) fill(painter, {0, row_y(r) - 0.5, g.right, 1}, theme.separator);
    for (std::size_t r = 0; r < g.rows; ++r) {
        if (plan.header_rows[r]) fill(painter, {0, row_y(r), g.right, cell_height}, theme.tint);
    }
    for (std::size_t c = 0; c < g.columns; ++c) {
        if (plan.header_columns[c]) fill(painter, {column_x(c), 0, cell_width, g.bottom}, theme.tint);
    }
}

// Reads the points in pairs, each pair a separate segment, and strokes them all as one path with
// one pen; the p + 1 test drops an odd last point.
void stroke_segments(QPainter& painter, std::initializer_list<QPointF> points, const Rgba& colour,
                     double width) {
    QPainterPath path;
    const auto* p = points.begin();
    for (; p + 1 < points.end(); p += 2) {  // pairs: move, line
        path.moveTo(p[0]);
        path.lineTo(p[1]);
    }
    painter.strokePath(path, stroke_pen(colour, width));
}

// Draws the mark inside a marker of w by h at (x, y); states outside 1 to 6 draw nothing. Most
// marks are fractions of w and h, but the check of state 1 uses fixed offsets sized for the
// 14-point marker.
void paint_glyph(QPainter& painter, std::uint8_t state, double x, double y, double w, double h) {
    switch (state) {
    case 1: {
        QPainterPath check;
        check.moveTo(x + 3.5, y + 7);
        check.lineTo(x + 77.0 / 12, y + 10.5);
        check.lineTo(x + 35.0 / 3, y + 3.5);
        painter.strokePath(check, stroke_pen(white, 7.0 / 3));
        return;
    }
    case 2:
        stroke_segments(painter,
                        {{x + .25 * w, y + .5 * h},
                         {x + .75 * w, y + .5 * h},
                         {x + .5 * w, y + .25 * h},
                         {x + .5 * w, y + .75 * h}},
                        white, w / 6);
        return;
    case 3:
    case 4:
        // States 3 and 4 share one grey slash, drawn over the grey rounded square that draw_marker
        // gives them.
        stroke_segments(painter, {{x + .75 * w, y + .25 * h}, {x + .25 * w, y + .75 * h}}, slash_grey, w / 6);
        return;
    case 5:
        stroke_segments(painter,
                        {{x + .38 * w, y + .25 * h},
                         {x + .38 * w, y + .75 * h},
                         {x + .62 * w, y + .25 * h},
                         {x + .62 * w, y + .75 * h}},
                        white, w / 5);
        return;
    case 6:
        stroke_segments(painter,
                        {{x + .28 * w, y + .28 * h},
                         {x + .72 * w, y + .72 * h},
                         {x + .72 * w, y + .28 * h},
                         {x + .28 * w, y + .72 * h}},
                        white, w / 6);
        return;
    default: return;
    }
}

// Draws the marker of `state` with its top left corner at (x, y).
void draw_marker(QPainter& painter, std::uint8_t state, double x, double y) {
    const Rect r{x, y, 14, 14};
    QPainterPath shape;
    Rgba colour = square_grey;
    // square_grey stays for states 3, 4 and any state not listed. States 3 and 4 get a rounded
    // square of radius 4, and every other state gets a circle.
    switch (state) {
    case 1: colour = {0.38, 0.78, 0.14, 1}; break;
    case 2: colour = {0.10, 0.45, 0.95, 1}; break;
    case 5: colour = {0.98, 0.70, 0.16, 1}; break;
    case 6: colour = {0.86, 0.14, 0.12, 1}; break;
    default: break;
    }
    if (state == 3 || state == 4) {
        add_rounded_rect_path(shape, r, 4);
    } else {
        add_ellipse_path(shape, r);
    }
    painter.fillPath(shape, to_qcolor(colour));
    paint_glyph(painter, state, r.x, r.y, r.width, r.height);
}

// Markers sit on whole points and never change colour, so each state is drawn once per pixel ratio
// into a transparent image and copied from there: the same pixels for a fraction of the cost of
// rasterising 1500 small Bezier shapes per paint.
constexpr int sprite_margin = 1;
// The 14-point marker plus one point on each side, so the marker drawn one point in keeps its
// antialiased edge inside the image.
constexpr int sprite_size = 14 + 2 * sprite_margin;

// Keeps one image per state, indexed by state (0 to 6). An entry is drawn again only when it is
// still empty or its pixel ratio differs from the one asked for, so a view moving between screens
// redraws the entry on each change of ratio.
const QImage& marker_sprite(std::uint8_t state, qreal ratio) {
    struct Entry {
        qreal ratio = 0;
        QImage image;
    };
    static std::array<Entry, 7> sprites;  // main thread only
    auto& entry = sprites[state];
    if (entry.image.isNull() || entry.ratio != ratio) {
        // Rounded up to whole device pixels: ratio 2 gives 32 pixels square, and ratio 1.25 gives
        // ceil(20.0) = 20.
        const int pixels = static_cast<int>(std::ceil(sprite_size * ratio));
        entry.image = QImage(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
        entry.image.setDevicePixelRatio(ratio);
        entry.image.fill(Qt::transparent);
        QPainter painter(&entry.image);
        painter.setRenderHint(QPainter::Antialiasing);
        draw_marker(painter, state, sprite_margin, sprite_margin);
        entry.ratio = ratio;
    }
    return entry.image;
}

void paint_marker(QPainter& painter, const PlanCell& cell) {
    if (cell.state < 1 || cell.state > 6) return;  // 0: no route, nothing drawn
    // The marker's top left corner sits 5 points right of the column edge and 2 points below the
    // row edge.
    const double x = column_x(cell.column) + 5;
    const double y = row_y(cell.row) + 2;
    // A scaled or moved painter would not put the copied image on the pixels the shape covers, so
    // in that case the shape is drawn directly.
    if (!painter.transform().isIdentity()) {
        draw_marker(painter, cell.state, x, y);
        return;
    }
    const auto ratio = painter.device()->devicePixelRatioF();
    // The sprite's marker sits sprite_margin in from the image's corner, so the image is placed
    // that far up and to the left.
    painter.drawImage(QPointF(x - sprite_margin, y - sprite_margin), marker_sprite(cell.state, ratio));
}

void paint_hover_cross(QPainter& painter, const Grid& g, MatrixCellRef cell, const MatrixTheme& theme) {
    // The same translucent tint covers the hovered row and column, so the hovered cell, where they
    // cross, gets it twice.
    const auto tint = with_alpha(theme.accent, 0.14);
    fill(painter, {0, row_y(cell.row), g.right, cell_height}, tint);
    fill(painter, {column_x(cell.column), 0, cell_width, g.bottom}, tint);
}

void paint_hover_outline(QPainter& painter, MatrixCellRef cell, const MatrixTheme& theme) {
    QPainterPath outline;
    // A 22 by 16 rounded outline that starts one point in from the cell's top left corner, stroked
    // 2 wide.
    add_rounded_rect_path(outline, {column_x(cell.column) + 1, row_y(cell.row) + 1, 22, 16}, 4);
    painter.strokePath(outline, stroke_pen(with_alpha(theme.accent, 0.9), 2));
}

void paint_group_buttons(QPainter& painter, const std::vector<logic::RoutingMatrixGroupTarget>& targets,
                         const std::vector<GroupFrame>& frames, const MatrixTheme& theme) {
    // Pairs targets and frames by index and stops at the shorter list. A disabled frame draws
    // neither its fill nor its symbol.
    for (std::size_t i = 0; i < std::min(targets.size(), frames.size()); ++i) {
        if (!frames[i].enabled) continue;
        const auto& f = frames[i].frame;
        fill(painter, f, theme.tint_strong);
        draw_attributed_string(painter, targets[i].symbol,
                               {f.x + 5, f.y + 1, std::max(f.width, 0.0), std::max(f.height, 0.0)},
                               theme.text, 11);
    }
}

void paint_info_buttons(QPainter& painter, const std::vector<MatrixInfoButton>& buttons,
                        const std::optional<HoveredInfo>& hovered, const MatrixTheme& theme) {
    for (const auto& button : buttons) {
        // A button counts as hovered only when both its side and its device key match the stored
        // hover.
        const bool is_hovered =
            hovered && hovered->side == button.side && hovered->device_key == button.device_key;
        const auto colour = is_hovered ? theme.accent : with_alpha(theme.label, 0.45);
        const auto& f = button.frame;
        QPainterPath ring;
        // Inset by 0.6, half the 1.2 pen width, so the ring's stroke stays inside the button
        // frame.
        add_ellipse_path(ring, {f.x + 0.6, f.y + 0.6, f.width - 1.2, f.height - 1.2});
        painter.strokePath(ring, stroke_pen(colour, 1.2));
        draw_attributed_string(painter, "i", {f.x + 0.38 * f.width, f.y + 1, f.width, f.height - 1}, colour,
                               9);
    }
}

void paint_grid_content(QPainter& painter, const MatrixFrame& frame, const MatrixTheme& theme,
                        const MatrixHover& hover) {
    const auto& plan = frame.plan;
    Grid g;
    g.rows = frame.window.rows.size();
    g.columns = frame.window.columns.size();
    g.right = column_x(g.columns);
    g.bottom = row_y(g.rows);
    paint_bands_and_grid(painter, g, plan, theme);
    // A stored hover whose row or column is outside the current window's counts draws neither the
    // cross nor the outline.
    const bool hover_shown = hover.cell && hover.cell->row < g.rows && hover.cell->column < g.columns;
    if (hover_shown) paint_hover_cross(painter, g, *hover.cell, theme);
    // Markers come after the cross so its tint lies under them, and before the outline so the
    // outline stays on top.
    for (const auto& cell : plan.cells) paint_marker(painter, cell);
    if (hover_shown) paint_hover_outline(painter, *hover.cell, theme);
    for (const auto& label : plan.row_labels) draw_matrix_label(painter, label, theme);
    for (const auto& label : plan.column_labels) draw_matrix_label(painter, label, theme);
    if (plan.summary) draw_matrix_label(painter, *plan.summary, theme);
    paint_group_buttons(painter, frame.groups.receiver_targets, frame.groups.receiver_frames, theme);
    paint_group_buttons(painter, frame.groups.transmitter_targets, frame.groups.transmitter_frames, theme);
    paint_info_buttons(painter, frame.info_buttons, hover.info, theme);
}

}  // namespace

// Draws four cubic arcs clockwise on screen: left middle, top, right, bottom and back. kx and ky
// scale kappa by each radius, so a rectangle that is not square gives an ellipse.
void add_ellipse_path(QPainterPath& path, const Rect& r) {
    const double rx = r.width / 2;
    const double ry = r.height / 2;
    const double cx = r.x + rx;
    const double cy = r.y + ry;
    const double kx = kappa * rx;
    const double ky = kappa * ry;
    path.moveTo(r.x, cy);
    path.cubicTo(r.x, cy - ky, cx - kx, r.y, cx, r.y);
    path.cubicTo(cx + kx, r.y, r.x + r.width, cy - ky, r.x + r.width, cy);
    path.cubicTo(r.x + r.width, cy + ky, cx + kx, r.y + r.height, cx, r.y + r.height);
    path.cubicTo(cx - kx, r.y + r.height, r.x, cy + ky, r.x, cy);
    path.closeSubpath();
}

void add_rounded_rect_path(QPainterPath& path, const Rect& r, double radius) {
    // The radius is clamped to half the shorter side and to no less than zero: radius 4 on a
    // rectangle 6 high becomes 3, and the straight left and right sides then have zero length.
    const double rr = std::max(std::min({radius, r.width / 2, r.height / 2}), 0.0);
    const double k = kappa * rr;
    const double right = r.x + r.width;
    const double bottom = r.y + r.height;
    // Starts just after the top left corner and goes clockwise, each corner a quarter arc between
    // two straight sides.
    path.moveTo(r.x + rr, r.y);
    path.lineTo(right - rr, r.y);
    path.cubicTo(right - rr + k, r.y, right, r.y + rr - k, right, r.y + rr);
    path.lineTo(right, bottom - rr);
    path.cubicTo(right, bottom - rr + k, right - rr + k, bottom, right - rr, bottom);
    path.lineTo(r.x + rr, bottom);
    path.cubicTo(r.x + rr - k, bottom, r.x, bottom - rr + k, r.x, bottom - rr);
    path.lineTo(r.x, r.y + rr);
    path.cubicTo(r.x, r.y + rr - k, r.x + rr - k, r.y, r.x + rr, r.y);
    path.closeSubpath();
}

void draw_matrix_label(QPainter& painter, const MatrixLabel& label, const MatrixTheme& theme) {
    const auto& f = label.frame;
    // Skips empty text and any frame without a positive width and height; the negated comparisons
    // also reject NaN sizes.
    if (label.text.empty() || !(f.width > 0) || !(f.height > 0)) return;
    const auto& colour = label.kind == label_summary ? theme.secondary_label : theme.label;
    if (label.kind == label_transmitter_group || label.kind == label_transmit_channel) {
        // Column labels read upward from 2 points above the bottom of their rectangle.
        painter.save();
        // After this translate and the -90 rotation, x runs up the column and y runs right. The
        // text rectangle therefore swaps the frame's sides: its length is the frame's height less
        // 4, and its depth is the frame's width. The horizontal offset is clamped at zero.
        painter.translate(f.x + std::max((f.width - 13) * 0.5, 0.0), f.y + f.height - 2);
        painter.rotate(-90);
        draw_attributed_string(painter, label.text, {0, 0, std::max(f.height - 4, 0.0), f.width}, colour, 11);
        painter.restore();
        return;
    }
    // Other labels are inset 3 points from the left and 2 from the top, with the size clamped at
    // zero.
    draw_attributed_string(painter, label.text,
                           {f.x + 3, f.y + 2, std::max(f.width - 4, 0.0), std::max(f.height - 2, 0.0)},
                           colour, 11);
}

void paint_matrix(QPainter& painter, const QRectF& bounds, const MatrixTheme& theme, const MatrixFrame* frame,
                  const MatrixHover& hover) {
    // The save and restore keep the antialiasing hint from staying on the caller's painter after
    // the matrix is painted.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(bounds, to_qcolor(theme.background));
    if (frame != nullptr) {
        if (frame->empty()) {
            paint_empty_state(painter, bounds, theme);
        } else {
            paint_grid_content(painter, *frame, theme, hover);
        }
    }
    painter.restore();
}

}  // namespace bemlo_console::platform::qt
