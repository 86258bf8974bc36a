/*
 * Turns the window size and a locked snapshot of the state into the routing matrix's geometry.
 * matrix_layout_for counts how many fixed-size cells fit after the label column, header band and
 * optional events panel, and that count is kept in a shared mutex that falls back to the default
 * layout when poisoned. matrix_frame builds the viewport once and derives the paint plan, group
 * button frames and information buttons from that single window. The hit-test functions then read
 * the same MatrixFrame, so a click resolves against exactly what was painted. Wheel deltas become
 * one row and/or one column step message.
 */
#include "platform/qt/matrix_layout.hpp"

#include "logic/events.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace bemlo_console::platform::qt {
namespace {

namespace msg = ui_message;

// How many cells of `cell` points fit in `extent`, at least 1 and at most `most`.
std::size_t fitting_cells(double extent, double cell, std::size_t most) {
    // std::max(NaN, 0.0) returns NaN, so the isfinite test below turns both NaN and infinity into
    // one cell; negative extents count as 0, which also gives one cell.
    const double available = std::max(extent, 0.0);
    if (!std::isfinite(available)) return 1;
    const double n = std::floor(available / cell);
    if (n < 1) return 1;
    // The comparison is made in double before the cast, so a huge quotient never reaches an
    // out-of-range conversion. For example, 1130 / 24 = 47.08 floors to 47.
    return n >= static_cast<double>(most) ? most : static_cast<std::size_t>(n);
}

// Index of the cell of `cell` points that `offset` points lies in, when below `count`.
std::optional<std::size_t> cell_index(double offset, double cell, std::size_t count) {
    // A comparison with NaN is false, so `!(offset >= 0)` rejects NaN as well as negatives.
    if (!(offset >= 0)) return std::nullopt;  // also refuses NaN
    const double index = std::floor(offset / cell);
    // Written as `!(index < count)` so a NaN or infinite quotient is also refused. For example,
    // offset 50 with 18-point cells gives index 2.
    if (!(index < static_cast<double>(count))) return std::nullopt;
    return static_cast<std::size_t>(index);
}

// Edges count as inside; this is used for information buttons.
bool contains_closed(const Rect& r, Point p) {
    return r.x <= p.x && p.x <= r.x + r.width && r.y <= p.y && p.y <= r.y + r.height;
}

// Right and bottom edges are excluded, so a point on an edge shared by two adjacent group frames
// belongs to only one of them.
bool contains_half_open(const Rect& r, Point p) {
    return r.x <= p.x && p.x < r.x + r.width && r.y <= p.y && p.y < r.y + r.height;
}

// Position in the window of the first row (column) of `group`, or `fallback` when none shows.
std::size_t first_position(const std::vector<logic::RoutingMatrixRow>& lines, std::size_t group,
                           std::size_t fallback) {
    // Searches the window lines by their `group` field; the first match is the group's topmost
    // (leftmost) visible line.
    const auto found = std::ranges::find(lines, group, &logic::RoutingMatrixRow::group);
    return found == lines.end() ? fallback : static_cast<std::size_t>(found - lines.begin());
}

std::vector<GroupFrame> frames_for(const std::vector<logic::RoutingMatrixGroupTarget>& targets,
                                   const std::vector<logic::RoutingMatrixRow>& lines, bool receiver) {
    std::vector<GroupFrame> frames;
    frames.reserve(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
        // A receiver frame sits at x 226 level with its first visible row; for example, row 3
        // gives y = 92 + 18 * 3 + 1 = 147. A transmitter frame sits at y 70 above its column. A
        // group with no visible line takes its slot index i as its position.
        const auto p = static_cast<double>(first_position(lines, targets[i].group, i));
        const Rect frame = receiver ? Rect{226, header_band_height + cell_height * p + 1, 18, 16}
                                    : Rect{label_column_width + cell_width * p + 3, 70, 18, 16};
        // The frame's button index is the slot i, which is what ToggleReceiverGroupButton and
        // ToggleTransmitterGroupButton carry back to toggle_routing_group_index.
        frames.push_back({i, targets[i].group, frame, targets[i].present});
    }
    return frames;
}

MatrixLabel row_label(const logic::RoutingMatrixRow& row, std::size_t i) {
    // A header row shows the device name from x 6, shortened to 30 characters; a channel row is
    // indented to x 18 and shortened to 26.
    const double y = header_band_height + cell_height * static_cast<double>(i);
    if (!row.is_channel) {
        return {logic::truncate_middle(row.device_name, 30), {6, y, 214, 18}, label_receiver_group};
    }
    return {logic::truncate_middle(row.channel_label, 26), {18, y, 228, 18}, label_receive_channel};
}

MatrixLabel column_label(const logic::RoutingMatrixRow& column, std::size_t j) {
    // Column labels are one cell wide. A header label starts at y 6 and is 56 tall; a channel
    // label starts at y 18 and is 70 tall.
    const double x = label_column_width + cell_width * static_cast<double>(j);
    if (!column.is_channel) {
        return {logic::truncate_middle(column.device_name, 14), {x, 6, 24, 56}, label_transmitter_group};
    }
    return {logic::truncate_middle(column.channel_label, 12), {x, 18, 24, 70}, label_transmit_channel};
}

std::optional<MatrixLabel> summary_label(const logic::RoutingMatrixViewport& w) {
    const auto rows = w.rows.size();
    const auto columns = w.columns.size();
    // No summary appears when the window starts at the origin and shows every row and column.
    if (w.row_offset == 0 && w.column_offset == 0 && rows >= w.total_rows && columns >= w.total_columns) {
        return std::nullopt;
    }
    // The ranges are 1-based and capped at the totals. With row_offset 8, 32 rows shown and 40 in
    // total, the text reads "rows 9-40 of 40".
    auto text = fmt::format(
        "... rows {}-{} of {}; columns {}-{} of {}; scroll or filter to narrow the matrix.", w.row_offset + 1,
        std::min(w.row_offset + rows, w.total_rows), w.total_rows, w.column_offset + 1,
        std::min(w.column_offset + columns, w.total_columns), w.total_columns);
    const double y = header_band_height + cell_height * static_cast<double>(rows) + 8;
    return MatrixLabel{std::move(text), {label_column_width, y, 720, 18}, label_summary};
}

}  // namespace

MatrixLayout matrix_layout_for(double content_width, double content_height, bool events_panel_shown) {
    const double panel = events_panel_shown ? events_panel_height : 0;
    MatrixLayout layout;
    // With a 1400 x 960 content and the panel shown, width = 1380 and height = 960 - 240 - 16 =
    // 704, which is the default layout. The floors 274 and 110 leave exactly one 24-point column
    // (274 - 250) and one 18-point row (110 - 92).
    layout.width = std::max(content_width - 20, 274.0);
    layout.height = std::max(std::max(content_height - panel, 0.0) - 16, 110.0);
    layout.columns = fitting_cells(layout.width - label_column_width, cell_width, max_visible_columns);
    layout.rows = fitting_cells(layout.height - header_band_height, cell_height, max_visible_rows);
    return layout;
}

SharedMatrixLayout make_matrix_layout() { return std::make_shared<LayoutMutex>("matrix layout lock"); }

MatrixLayout matrix_layout(LayoutMutex& layout) {
    auto guard = layout.lock_or_skip();
    return guard ? **guard : MatrixLayout{};
}

void update_matrix_layout(LayoutMutex& layout, double content_width, double content_height,
                          bool events_panel_shown) {
    // The layout is computed before the lock is taken, so the lock is held only for the store.
    const auto next = matrix_layout_for(content_width, content_height, events_panel_shown);
    if (auto guard = layout.lock_or_skip()) **guard = next;
}

GroupFrames matrix_group_frames(const logic::RoutingMatrixView& view,
                                const logic::RoutingMatrixViewport& window) {
    GroupFrames frames;
    frames.receiver_targets =
        logic::routing_matrix_visible_receiver_group_targets(view.receiver_groups, window.rows);
    frames.transmitter_targets =
        logic::routing_matrix_visible_transmitter_group_targets(view.transmitter_groups, window.columns);
    // Frames are built from the same target lists stored beside them, so each frame index i
    // matches target i.
    frames.receiver_frames = frames_for(frames.receiver_targets, window.rows, true);
    frames.transmitter_frames = frames_for(frames.transmitter_targets, window.columns, false);
    return frames;
}

GroupFrames matrix_group_frames(const app::AppState& state, std::size_t visible_rows,
                                std::size_t visible_columns) {
    const auto view = app::routing_matrix_view_of(state);
    // The stored offsets are passed as they are; the viewport may still adjust them, and these
    // frames follow whatever it settled on.
    const auto window = logic::routing_matrix_viewport(
        view, state.matrix_row_offset, state.matrix_column_offset, visible_rows, visible_columns);
    return matrix_group_frames(view, window);
}

std::vector<MatrixInfoButton> matrix_info_buttons(const logic::RoutingMatrixViewport& window) {
    std::vector<MatrixInfoButton> buttons;
    // Only header lines get a button: receiver buttons sit at x 208 and transmitter buttons at y
    // 96, both 14 points square, which is what may_hold_info_button's strips cover.
    for (std::size_t i = 0; i < window.rows.size(); ++i) {
        if (window.rows[i].is_channel) continue;
        const double y = header_band_height + cell_height * static_cast<double>(i) + 2;
        buttons.push_back({window.rows[i].device_key, {208, y, 14, 14}, side_receiver});
    }
    for (std::size_t j = 0; j < window.columns.size(); ++j) {
        if (window.columns[j].is_channel) continue;
        const double x = label_column_width + cell_width * static_cast<double>(j) + 5;
        buttons.push_back({window.columns[j].device_key, {x, 96, 14, 14}, side_transmitter});
    }
    return buttons;
}

RoutingMatrixPaintPlan routing_matrix_paint_plan(const logic::RoutingMatrixViewport& window) {
    RoutingMatrixPaintPlan plan;
    for (std::size_t i = 0; i < window.rows.size(); ++i) {
        plan.header_rows.push_back(!window.rows[i].is_channel);
        plan.row_labels.push_back(row_label(window.rows[i], i));
    }
    for (std::size_t j = 0; j < window.columns.size(); ++j) {
        plan.header_columns.push_back(!window.columns[j].is_channel);
        plan.column_labels.push_back(column_label(window.columns[j], j));
    }
    plan.cells.reserve(window.cells.size());
    for (const auto& cell : window.cells) plan.cells.push_back({cell.row, cell.column, cell.state});
    plan.summary = summary_label(window);
    return plan;
}

MatrixFrame matrix_frame(const app::AppState& state, const MatrixLayout& layout) {
    MatrixFrame frame;
    frame.layout = layout;
    const auto view = app::routing_matrix_view_of(state);
    frame.window = logic::routing_matrix_viewport(view, state.matrix_row_offset, state.matrix_column_offset,
                                                  layout.rows, layout.columns);
    // Plan, group frames and information buttons all come from the one window above, keeping
    // painting and hit testing in step.
    frame.plan = routing_matrix_paint_plan(frame.window);
    frame.groups = matrix_group_frames(view, frame.window);
    frame.info_buttons = matrix_info_buttons(frame.window);
    return frame;
}

std::optional<MatrixFrame> matrix_frame(app::SharedMutex& state, const MatrixLayout& layout) {
    auto guard = state.lock_or_skip();
    if (!guard) return std::nullopt;
    return matrix_frame(**guard, layout);
}

std::optional<MatrixCellRef> matrix_cell_at(const MatrixLayout& layout, Point point) {
    // The point is shifted by the label column and header band, and it is checked against the
    // layout's counts, not the lines actually shown.
    const auto row = cell_index(point.y - header_band_height, cell_height, layout.rows);
    const auto column = cell_index(point.x - label_column_width, cell_width, layout.columns);
    if (!row || !column) return std::nullopt;
    return MatrixCellRef{*row, *column};
}

std::optional<HoveredInfo> info_button_at(const std::vector<MatrixInfoButton>& buttons, Point point) {
    for (const auto& button : buttons) {
        if (contains_closed(button.frame, point)) return HoveredInfo{button.side, button.device_key};
    }
    return std::nullopt;
}

bool may_hold_info_button(Point point) {
    // The strips are x 208 to 222 (receiver buttons) and y 96 to 110 (transmitter buttons),
    // matching the frames matrix_info_buttons places.
    return (208 <= point.x && point.x <= 222) || (96 <= point.y && point.y <= 110);
}

std::optional<msg::UiMessage> matrix_click_message(const MatrixFrame& frame, Point point) {
    // Information buttons take priority because they lie inside the group header rows and columns,
    // which would otherwise toggle the group.
    if (const auto info = info_button_at(frame.info_buttons, point))
        return msg::OpenDevicePanel{info->device_key};
    const auto& g = frame.groups;
    // Iterating to the smaller of the two sizes keeps a frame list shorter than its targets from
    // being indexed past its end.
    for (std::size_t i = 0; i < std::min(g.receiver_targets.size(), g.receiver_frames.size()); ++i) {
        const auto& f = g.receiver_frames[i];
        if (f.enabled && contains_half_open(f.frame, point)) return msg::ToggleReceiverGroupButton{f.button};
    }
    for (std::size_t i = 0; i < std::min(g.transmitter_targets.size(), g.transmitter_frames.size()); ++i) {
        const auto& f = g.transmitter_frames[i];
        if (f.enabled && contains_half_open(f.frame, point))
            return msg::ToggleTransmitterGroupButton{f.button};
    }
    const auto cell = matrix_cell_at(frame.layout, point);
    if (!cell) return std::nullopt;
    const auto& rows = frame.window.rows;
    const auto& columns = frame.window.columns;
    // A header row wins over a header column, so the cell where a header row crosses a header
    // column toggles the receiver group.
    if (cell->row < rows.size() && !rows[cell->row].is_channel) {
        return msg::ToggleReceiverGroup{rows[cell->row].group};
    }
    if (cell->column < columns.size() && !columns[cell->column].is_channel) {
        return msg::ToggleTransmitterGroup{columns[cell->column].group};
    }
    // Reached for a channel row crossing a channel column, and also for grid cells past the shown
    // lines, which route_matrix_cell then refuses.
    return msg::RouteMatrixCell{cell->row, cell->column};
}

std::vector<msg::UiMessage> wheel_messages(double delta_x, double delta_y) {
    std::vector<msg::UiMessage> messages;
    // Deltas below 0.5 are ignored. A positive delta (wheel up or left) steps back by one, and the
    // row step is always queued before the column step.
    if (std::abs(delta_y) >= 0.5) messages.emplace_back(msg::ScrollRows{delta_y > 0 ? -1 : 1});
    if (std::abs(delta_x) >= 0.5) messages.emplace_back(msg::ScrollColumns{delta_x > 0 ? -1 : 1});
    return messages;
}

}  // namespace bemlo_console::platform::qt
