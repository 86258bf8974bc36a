// BemloUi's message handling: every UiMessage the main thread receives, the matrix operations it
// forwards to, the filter reset and the restart question.
#include "platform/qt/ui.hpp"

#include "bemlo_lib/discovery/records.hpp"


#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <type_traits>

namespace bemlo_console::platform::qt {
namespace {

namespace msg = ui_message;

// `offset` moved by `step`, stopping at 0 and at the largest value instead of wrapping.
std::size_t stepped(std::size_t offset, std::int64_t step) {
    // The negation is done as -(step + 1) + 1 so that the smallest std::int64_t never overflows.
    // For example, step = -3 gives back = 2 + 1 = 3, and an offset of 2 stops at 0 instead of
    // wrapping.
    if (step < 0) {
        const auto back = static_cast<std::size_t>(-(step + 1)) + 1;
        return back >= offset ? 0 : offset - back;
    }
    const auto forward = static_cast<std::size_t>(step);
    // Compares against max - offset rather than adding first, so the sum can never wrap past the
    // largest std::size_t.
    return forward > std::numeric_limits<std::size_t>::max() - offset
               ? std::numeric_limits<std::size_t>::max()
               : offset + forward;
}

// The last valid offset is the one that still fills the visible area. With 40 lines and 32
// visible, last = 8, so offset 5 stepped by +10 gives min(8, 15) = 8. With 32 or fewer lines every
// offset clamps to 0.
std::size_t clamped_offset(std::size_t lines, std::size_t visible, std::size_t offset, std::int64_t step) {
    const std::size_t last = lines > visible ? lines - visible : 0;
    return std::min(last, stepped(offset, step));
}

// Called only for the three refused states checked in route_matrix_cell, so the default branch is
// the cell_pending case.
std::string_view refusal(std::uint8_t cell_state) {
    switch (cell_state) {
        case logic::cell_local_loop:
            return "local loop disabled";
        case logic::cell_unreachable:
            return "receiver ARC endpoint unavailable";
        default:
            return "pending route";
    }
}

// The line of `key`'s channel among the lines of an uncollapsed view: its group's block starts after
// every earlier group's header and channels.
std::optional<std::size_t> line_of(const logic::RoutingMatrixLines& lines,
                                   const std::vector<logic::RoutingMatrixGroup>& groups, std::string_view key,
                                   std::uint16_t channel) {
    // `first` is the line index of the current group's header; its channels occupy lines first + 1
    // to first + channels. For groups A (2 channels) and B (3 channels), A's header is at 0 with
    // channels at 1 and 2, and B's header is at 3 with channels at 4 to 6. The inner loop is also
    // bounded by lines.size().
    std::size_t first = 0;
    for (const auto& group : groups) {
        if (group.key == key) {
            for (std::size_t i = first + 1; i < std::min(lines.size(), first + 1 + group.channels); ++i) {
                const auto line = lines[i];
                if (line.is_channel && line.channel == channel && line.device_key == key) return i;
            }
            // Only the first group carrying `key` is searched; a missing channel there ends the
            // lookup rather than trying later groups.
            return std::nullopt;
        }
        first += 1 + group.channels;
    }
    return std::nullopt;
}

}  // namespace

// One overload per variant; the jobs' messages share one.
struct BemloUi::Handler {
    // The handler holds a reference, so each handled message acts on the live BemloUi.
    BemloUi& ui;
    void operator()(msg::ScrollRows m) const { ui.scroll_routing_matrix(m.step, 0); }
    void operator()(msg::ScrollColumns m) const { ui.scroll_routing_matrix(0, m.step); }
    void operator()(msg::ToggleReceiverGroupButton m) const { ui.toggle_routing_group_index(true, m.index); }
    void operator()(msg::ToggleTransmitterGroupButton m) const {
        ui.toggle_routing_group_index(false, m.index);
    }
    void operator()(msg::ToggleReceiverGroup m) const { ui.toggle_routing_group_by_index(true, m.group); }
    void operator()(msg::ToggleTransmitterGroup m) const { ui.toggle_routing_group_by_index(false, m.group); }
    void operator()(msg::ClearEvents) const { ui.clear_events(); }
    void operator()(msg::RouteMatrixCell m) const { ui.route_matrix_cell(m.row, m.column); }
    void operator()(const msg::RouteCable& m) const { ui.route_cable(m); }
    void operator()(const msg::OpenDevicePanel& m) const { ui.open_panel(m.device_key); }
    void operator()(const msg::DevicePanelClosed& m) const { ui.panels.erase(m.device_key); }
    void operator()(const msg::RestartDevice& m) const { ui.restart_device(m.device_key); }
    void operator()(msg::ToggleEventsPanel) const { ui.toggle_events_panel(); }
    void operator()(msg::SetEventLevel m) const { ui.set_event_level(m.level); }
    void operator()(msg::ToggleViewMode) const { ui.toggle_view_mode(); }
    // Refresh clears the matrix filters before redrawing; RefreshWithoutSync redraws with the
    // filters as they are.
    void operator()(msg::Refresh) const {
        ui.sync_filters();
        ui.refresh_display_without_sync();
    }
    void operator()(msg::RefreshWithoutSync) const { ui.refresh_display_without_sync(); }
    // This catches every variant alternative that a Job can be built from; the requires clause
    // keeps it from competing with the overloads above. The alternative is moved into the Job,
    // which works because handle_message took the variant by value.
    template <class M>
    requires std::is_constructible_v<Job, M>
    void operator()(M& m) const { ui.jobs(ui.state, Job(std::move(m))); }
};

// The message is owned here, so the job overload can move out of the alternative that std::visit
// passes it.
void BemloUi::handle_message(msg::UiMessage message) { std::visit(Handler{*this}, message); }

void BemloUi::sync_filters() {
    // An empty guard means the lock could not be taken; the filters and offsets are then left
    // untouched.
    auto guard = state->lock_or_skip();
    if (!guard) return;
    auto& s = **guard;
    // Offsets go back to 0 only when some filter was set. When both filters are already empty,
    // clearing them changes nothing, and the scroll position is kept.
    if (!s.receiver_filter.empty() || !s.transmitter_filter.empty()) {
        s.matrix_row_offset = 0;
        s.matrix_column_offset = 0;
    }
    s.receiver_filter.clear();
    s.transmitter_filter.clear();
}

void BemloUi::set_status(std::string text) {
    if (auto guard = state->lock_or_skip()) (*guard)->action_status = std::move(text);
}

void BemloUi::scroll_routing_matrix(std::int64_t rows, std::int64_t columns) {
    sync_filters();
    // The layout is read before the state lock is taken, and it supplies the visible row and
    // column counts used for clamping.
    const auto visible = current_matrix_layout();
    if (auto guard = state->lock_or_skip()) {
        auto& s = **guard;
        const auto view = app::routing_matrix_view_of(s);
        const auto row = clamped_offset(view.rows.size(), visible.rows, s.matrix_row_offset, rows);
        const auto column =
            clamped_offset(view.columns.size(), visible.columns, s.matrix_column_offset, columns);
        // The offsets the viewport reports are stored, not the clamped ones, so the state always
        // holds the offsets the viewport settled on.
        const auto window = logic::routing_matrix_viewport(view, row, column, visible.rows, visible.columns);
        s.matrix_row_offset = window.row_offset;
        s.matrix_column_offset = window.column_offset;
    }
    refresh_display_without_sync();
}

// `slot` is a button's index in the visible target list. It is resolved through a viewport built
// the same way as the one the buttons were drawn from, so the slot maps to the group that was
// shown under it.
void BemloUi::toggle_routing_group_index(bool receiver, std::size_t slot) {
    sync_filters();
    const auto visible = current_matrix_layout();
    // A default-constructed std::expected<void, ...> holds a value, so a skipped lock sets no
    // status.
    std::expected<void, std::string> result;
    if (auto guard = state->lock_or_skip()) {
        auto& s = **guard;
        const auto view = app::routing_matrix_view_of(s);
        const auto window = logic::routing_matrix_viewport(view, s.matrix_row_offset, s.matrix_column_offset,
                                                           visible.rows, visible.columns);
        const auto targets =
            receiver ? logic::routing_matrix_visible_receiver_group_targets(view.receiver_groups, window.rows)
                     : logic::routing_matrix_visible_transmitter_group_targets(view.transmitter_groups,
                                                                               window.columns);
        // A slot past the list or without a present group gets the error message instead of
        // toggling anything.
        if (slot < targets.size() && targets[slot].present) {
            result = receiver ? s.toggle_receiver_group_index(targets[slot].group)
                              : s.toggle_transmitter_group_index(targets[slot].group);
        } else {
            result = std::unexpected(std::string("No visible routing group at that button"));
        }
    }
    // set_status takes the state lock itself, so it runs only after the guard above has gone out
    // of scope.
    if (!result) set_status(std::move(result.error()));
    sync_filters();
    refresh_display_without_sync();
}

void BemloUi::toggle_routing_group_by_index(bool receiver, std::size_t group) {
    sync_filters();
    // As above, the result stays successful when the lock is skipped, and no status is shown.
    std::expected<void, std::string> result;
    if (auto guard = state->lock_or_skip()) {
        result = receiver ? (*guard)->toggle_receiver_group_index(group)
                          : (*guard)->toggle_transmitter_group_index(group);
    }
    if (!result) set_status(std::move(result.error()));
    sync_filters();
    refresh_display_without_sync();
}

void BemloUi::clear_events() {
    // A skipped lock leaves both the timestamp and the status untouched, but the redraw below
    // still runs.
    if (auto guard = state->lock_or_skip()) {
        (*guard)->events_cleared_at = bemlo_lib::discovery::SystemTime::now();
        (*guard)->event_log_status = "Event log cleared";
    }
    sync_filters();
    refresh_display_without_sync();
}

// The cell is mapped to its crossing with the filters the user saw it under; only then does the
// filter reset, which would otherwise shift the click onto another crossing.
void BemloUi::route_matrix_cell(std::size_t row, std::size_t column) {
    const auto visible = current_matrix_layout();
    std::optional<logic::RoutingCrosspoint> crosspoint;
    std::string refused;
    {
        // The guard lives in this block so that sync_filters and jobs, which lock the state
        // themselves, run after it is released.
        auto guard = state->lock_or_skip();
        if (!guard) {
            // Even when the lock cannot be taken, the filter reset and redraw are still attempted,
            // matching every other exit.
            sync_filters();
            refresh_display_without_sync();
            return;
        }
        const auto& s = **guard;
        const auto view = app::routing_matrix_view_of(s);
        const auto window = logic::routing_matrix_viewport(view, s.matrix_row_offset, s.matrix_column_offset,
                                                           visible.rows, visible.columns);
        // Cells are matched by window row and column. A click on a grid position that the window
        // holds no cell for, such as below the last shown row, is refused here.
        const auto cell = std::find_if(window.cells.begin(), window.cells.end(),
                                       [&](const auto& c) { return c.row == row && c.column == column; });
        if (cell == window.cells.end()) {
            refused = "No visible crosspoint at that matrix cell";
        } else if (cell->state == logic::cell_local_loop || cell->state == logic::cell_unreachable ||
                   cell->state == logic::cell_pending) {
            refused = fmt::format("Cannot route this matrix cell: {}", refusal(cell->state));
        } else if (!(crosspoint = logic::routing_matrix_cell_crosspoint(view, window, row, column))) {
            refused = fmt::format("Unknown crosspoint index {}", cell->crosspoint);
        }
    }
    // On success the filters are reset and the crosspoint goes to jobs; unlike the refusal path,
    // no redraw and no status are requested here.
    if (crosspoint) {
        sync_filters();
        jobs(state, RouteJob{std::move(*crosspoint)});
        return;
    }
    set_status(std::move(refused));
    sync_filters();
    refresh_display_without_sync();
}

// The cable ignores the matrix filters and collapsed groups: it names its crossing by keys and
// channels, looked up in the whole matrix.
void BemloUi::route_cable(const msg::RouteCable& cable) {
    std::optional<logic::RoutingCrosspoint> crosspoint;
    {
        auto guard = state->lock_or_skip();
        if (!guard) return;
        const auto& s = **guard;
        // The empty filter strings and empty sets give the full, uncollapsed line layout that
        // line_of assumes, so header and channel positions follow group order.
        const auto view = logic::routing_matrix_view(s.checked_routing_index(), s.staged_subscriptions, "",
                                                     "", s.channel_names, {}, {});
        const auto row = line_of(view.rows, view.receiver_groups, cable.receiver_key, cable.receive_channel);
        const auto column =
            line_of(view.columns, view.transmitter_groups, cable.transmitter_key, cable.transmit_channel);
        // Both the receive and the transmit line must be found, or no job is queued.
        if (row && column) crosspoint = view.crosspoint(*row, *column);
    }
    if (crosspoint) {
        jobs(state, RouteJob{std::move(*crosspoint)});
        return;
    }
    // This path leaves the matrix filters as they are, unlike route_matrix_cell.
    set_status("That route is not currently available");
    refresh_display_without_sync();
}

void BemloUi::open_panel(const std::string& key) {
    std::optional<logic::DeviceInfoView> view;
    if (auto guard = state->lock_or_skip()) {
        const auto& s = **guard;
        // Settings and channel names are optional: a missing entry is passed as a null pointer
        // rather than blocking the panel.
        if (const auto* device = s.device_by_key(key)) {
            const auto settings = s.device_settings.find(key);
            const auto names = s.channel_names.find(key);
            view = logic::device_info_view(*device,
                                           settings == s.device_settings.end() ? nullptr : &settings->second,
                                           names == s.channel_names.end() ? nullptr : &names->second);
        }
    }
    // An unknown key or a skipped lock opens nothing.
    if (!view) return;
    // An already open panel for the key is refreshed with the new view and brought to the front
    // instead of opening a second one.
    if (const auto open = panels.find(key); open != panels.end()) {
        open->second->apply(*view);
        open->second->show();
        open->second->raise();
        open->second->activateWindow();
        return;
    }
    // Post-increment, so the first panel gets 0; the counter is never decremented when a panel
    // closes.
    const auto opened = panels_opened++;
    panels.emplace(key, DeviceInfoPanel::open(*view, opened));
}

// The question is asked with the lock released: a job may need it meanwhile.
void BemloUi::restart_device(const std::string& key) {
    std::optional<std::string> name;
    if (auto guard = state->lock_or_skip()) {
        // Only the name is copied out under the lock; an unknown device means no question is asked
        // and no job is queued.
        if (const auto* device = (*guard)->device_by_key(key)) name = device->device.name;
    }
    if (name && confirm_restart(*name)) jobs(state, RestartJob{key});
}

void BemloUi::toggle_events_panel() {
    bool visible = false;
    {
        auto guard = state->lock_or_skip();
        if (!guard) return;
        // The flipped flag is copied into `visible` while still locked, so the widgets below
        // follow the stored value.
        visible = (*guard)->events_panel_visible = !(*guard)->events_panel_visible;
    }
    events_visible = visible;
    events_panel->set_visible(visible);
    // The layout is recomputed because a visible events panel takes its height away from the
    // matrix rows.
    update_matrix_layout();
    refresh_display_without_sync();
}

void BemloUi::set_event_level(std::uint8_t level) {
    if (auto guard = state->lock_or_skip()) (*guard)->event_level_filter = level;
    // The redraw runs even when the level could not be stored.
    refresh_display_without_sync();
}

void BemloUi::toggle_view_mode() {
    const bool old = matrix_visible;
    matrix_visible = !old;
    // Exactly one view is hidden: the canvas hides when the matrix becomes visible, and the matrix
    // hides when it was visible before.
    canvas_view->setHidden(matrix_visible);
    matrix_view->setHidden(old);
    // The button names the mode the next click switches to; a null toolbar is skipped.
    if (toolbar) toolbar->viewmode_button->setText(matrix_visible ? "Canvas" : "Matrix");
    refresh_display_without_sync();
}

}  // namespace bemlo_console::platform::qt
