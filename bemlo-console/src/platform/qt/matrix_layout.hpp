#pragma once
// The routing matrix's geometry in the view's top-left coordinates: how many rows and columns fit
// the window, where the group and device information buttons sit, what one paint draws (the paint
// plan) and what a point of the view means for hover, clicks and the wheel. Pure functions: the
// widget (matrix_view.hpp) feeds them the state it copied under the lock and the event it converted.

#include "app/state.hpp"
#include "logic/node_canvas.hpp"
#include "logic/routing_matrix.hpp"
#include "ui_message.hpp"

#include "bemlo_lib/sync.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bemlo_console::platform::qt {

// Points of the view: a label column left of the grid, a header band above it, fixed-size cells.
inline constexpr double label_column_width = 250;
inline constexpr double header_band_height = 92;
inline constexpr double cell_width = 24;
inline constexpr double cell_height = 18;
inline constexpr double events_panel_height = 240;  // taken from the matrix while the panel shows
inline constexpr std::size_t max_visible_rows = logic::receiver_group_slots;
inline constexpr std::size_t max_visible_columns = logic::transmitter_group_slots;

// The visible matrix area and how many rows (1 to 32) and columns (1 to 48) of cells it shows.
struct MatrixLayout {
    double width = 1380;
    double height = 704;
    std::size_t rows = 32;
    std::size_t columns = 47;
    friend bool operator==(const MatrixLayout&, const MatrixLayout&) = default;
};

// The layout for a window content of `content_width` x `content_height` points.
[[nodiscard]] MatrixLayout matrix_layout_for(double content_width, double content_height,
                                             bool events_panel_shown);

// Shared by the controller, which resizes it, and the matrix view; main thread only.
using LayoutMutex = bemlo_lib::sync::Mutex<MatrixLayout>;
using SharedMatrixLayout = std::shared_ptr<LayoutMutex>;
[[nodiscard]] SharedMatrixLayout make_matrix_layout();
// A copy; the initial layout when the mutex is poisoned.
[[nodiscard]] MatrixLayout matrix_layout(LayoutMutex& layout);
// Stores the layout for the content size; stores nothing when the mutex is poisoned.
void update_matrix_layout(LayoutMutex& layout, double content_width, double content_height,
                          bool events_panel_shown);

using Rect = logic::CanvasRect;

// A group button: `button` is its slot in the target list, `group` the group it toggles.
struct GroupFrame {
    std::size_t button = 0;
    std::size_t group = 0;
    Rect frame;
    bool enabled = false;  // the slot holds a group
    friend bool operator==(const GroupFrame&, const GroupFrame&) = default;
};

struct GroupFrames {
    std::vector<logic::RoutingMatrixGroupTarget> receiver_targets;  // 32
    std::vector<GroupFrame> receiver_frames;
    std::vector<logic::RoutingMatrixGroupTarget> transmitter_targets;  // 48
    std::vector<GroupFrame> transmitter_frames;
};

inline constexpr std::uint8_t side_receiver = 0;
inline constexpr std::uint8_t side_transmitter = 1;

// A device information button on a visible group header.
struct MatrixInfoButton {
    std::string device_key;
    Rect frame;
    std::uint8_t side = side_receiver;
    friend bool operator==(const MatrixInfoButton&, const MatrixInfoButton&) = default;
};

// Group buttons of the window: a receiver group's beside its first visible row (or in slot order when
// none shows), a transmitter group's in the header band above its first visible column.
[[nodiscard]] GroupFrames matrix_group_frames(const logic::RoutingMatrixView& view,
                                              const logic::RoutingMatrixViewport& window);
// The same from the state (the caller holds its lock) and the visible counts.
[[nodiscard]] GroupFrames matrix_group_frames(const app::AppState& state, std::size_t visible_rows,
                                              std::size_t visible_columns);
// Receiver header rows first, then transmitter header columns.
[[nodiscard]] std::vector<MatrixInfoButton> matrix_info_buttons(const logic::RoutingMatrixViewport& window);

inline constexpr std::uint8_t label_receiver_group = 0;
inline constexpr std::uint8_t label_receive_channel = 1;
inline constexpr std::uint8_t label_transmitter_group = 2;
inline constexpr std::uint8_t label_transmit_channel = 3;
inline constexpr std::uint8_t label_summary = 4;

struct MatrixLabel {
    std::string text;
    Rect frame;
    std::uint8_t kind = label_receiver_group;
    friend bool operator==(const MatrixLabel&, const MatrixLabel&) = default;
};

struct PlanCell {
    std::size_t row = 0;  // in the window
    std::size_t column = 0;
    std::uint8_t state = logic::cell_no_route;
    friend bool operator==(const PlanCell&, const PlanCell&) = default;
};

// What one paint draws of the window, labels already shortened and placed.
struct RoutingMatrixPaintPlan {
    std::vector<bool> header_rows;  // per window row: a group header
    std::vector<bool> header_columns;
    std::vector<PlanCell> cells;
    std::vector<MatrixLabel> row_labels;
    std::vector<MatrixLabel> column_labels;
    std::optional<MatrixLabel> summary;  // when the window shows less than the whole view
};

[[nodiscard]] RoutingMatrixPaintPlan routing_matrix_paint_plan(const logic::RoutingMatrixViewport& window);

// Everything a paint or a click needs of the state, copied under its lock so the drawing and the
// hit tests run after it is released.
struct MatrixFrame {
    MatrixLayout layout;
    logic::RoutingMatrixViewport window;
    RoutingMatrixPaintPlan plan;
    GroupFrames groups;
    std::vector<MatrixInfoButton> info_buttons;

    [[nodiscard]] bool empty() const { return window.rows.empty() || window.columns.empty(); }
};

// Builds the frame from the state; the caller holds its lock.
[[nodiscard]] MatrixFrame matrix_frame(const app::AppState& state, const MatrixLayout& layout);
// Takes the lock for the build only; none when the lock is poisoned.
[[nodiscard]] std::optional<MatrixFrame> matrix_frame(app::SharedMutex& state, const MatrixLayout& layout);

struct Point {
    double x = 0;
    double y = 0;
};

struct MatrixCellRef {
    std::size_t row = 0;  // in the window
    std::size_t column = 0;
    friend bool operator==(const MatrixCellRef&, const MatrixCellRef&) = default;
};

struct HoveredInfo {
    std::uint8_t side = side_receiver;
    std::string device_key;
    friend bool operator==(const HoveredInfo&, const HoveredInfo&) = default;
};

// The grid cell under `point` within the layout's rows and columns (not only the rows shown).
[[nodiscard]] std::optional<MatrixCellRef> matrix_cell_at(const MatrixLayout& layout, Point point);
// The first information button containing `point`, edges included.
[[nodiscard]] std::optional<HoveredInfo> info_button_at(const std::vector<MatrixInfoButton>& buttons,
                                                        Point point);
// False where no information button can ever be (outside the two strips that hold them), so a hover
// there needs no look at the state.
[[nodiscard]] bool may_hold_info_button(Point point);

// What a mouse-down at `point` asks for, if anything: information button, enabled group button (edges
// excluded on the right and bottom), group header row before header column, else the cell.
[[nodiscard]] std::optional<ui_message::UiMessage> matrix_click_message(const MatrixFrame& frame,
                                                                        Point point);

// A wheel event's messages: at most one row step, then at most one column step.
[[nodiscard]] std::vector<ui_message::UiMessage> wheel_messages(double delta_x, double delta_y);

}  // namespace bemlo_console::platform::qt
