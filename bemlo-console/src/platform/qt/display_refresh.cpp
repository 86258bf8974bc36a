/*
 * Works out what the console's toolbar and main view show from a locked `AppState`, and runs the
 * periodic repaint. `toolbar_values` packs the status line, leader, bandwidth, device count,
 * warnings and up flag into a `ToolbarShown`. The repaint writes the toolbar's widgets only when
 * that value differs from the last one shown, and marks the main view for redrawing only when its
 * `MainViewInputs` differ. Open device panels then get a fresh view each. The events panel comes
 * last, once its visibility matches the state.
 */
#include "platform/qt/display_refresh.hpp"

#include "logic/device_info.hpp"
#include "logic/events.hpp"
#include "platform/qt/ui.hpp"
#include "platform/qt/widgets.hpp"

#include "bemlo_lib/log.hpp"
#include "bemlo_lib/preset_operations.hpp"
#include "bemlo_lib/projection.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string_view>

namespace bemlo_console::platform::qt {
namespace {

// Returns a pointer into `map`, so it stays valid only while the map is unchanged, that is, while
// the state lock is held; a missing key gives null.
template <class T>
const T* find_or_null(const std::map<std::string, T>& map, const std::string& key) {
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

// A device with no saved settings or channel names gets null for that part.
logic::DeviceInfoView info_view_of(const app::AppState& state,
                                   const bemlo_lib::discovery::DanteDevice& device) {
    return logic::device_info_view(device, find_or_null(state.device_settings, device.key),
                                   find_or_null(state.channel_names, device.key));
}

}  // namespace

std::optional<std::string> status_line(const app::AppState& state) {
    // When all three are empty, the result is empty and `apply_toolbar` shows the device count
    // instead.
    if (state.action_status) return state.action_status;
    if (state.export_status) return state.export_status;
    return state.event_log_status;
}

std::string leader_text(const app::AppState& state) {
    // The map iterates in key order, so when two devices claim to lead, the smaller key's name is
    // shown.
    for (const auto& [key, device] : state.inventory.devices) {
        if (bemlo_lib::projection::has_current_leader_claim(device)) return device.device.name;
    }
    return "-";
}

std::string bandwidth_text(float mbps) {
    // Also keeps a tiny negative sum from showing as "-0.00".
    if (std::fabs(mbps) < 0.005f) mbps = 0;
    return fmt::format("{:.2f} Mbps", mbps);
}

std::string bandwidth_text(const app::AppState& state) {
    const float sum = bemlo_lib::presets::multicast_audio_bandwidth_mbps(state.tx_flows) +
                      bemlo_lib::presets::aes67_audio_bandwidth_mbps(state.aes67_flows);
    return bandwidth_text(sum);
}

bool up_flag(const app::AppState& state) {
    // A DAS poller decides alone: in that mode the primary interface is not consulted. Otherwise
    // "Up" may appear anywhere in the status.
    if (state.das_poller) return state.source_status.starts_with("DAS: ");
    return state.primary_interface != "-" && state.source_status.find("Up") != std::string::npos;
}

std::string device_text(std::size_t count) {
    // For example 1 gives "1 device", and 0 or 2 take the plural.
    return fmt::format("{} device{}", count, count == 1 ? "" : "s");
}

std::size_t warnings_count(const app::AppState& state) {
    return visible_warning_count(state.events, state.event_level_filter, state.events_cleared_at);
}

ToolbarShown toolbar_values(const app::AppState& state) {
    // The values go in positionally, so their order must follow the fields of `ToolbarShown`.
    return {leader_text(state),
            state.source_status,
            bandwidth_text(state),
            status_line(state),
            state.inventory.devices.size(),
            warnings_count(state),
            up_flag(state)};
}

std::string status_tooltip(const ToolbarShown& shown) {
    return fmt::format("{} · Discovery: {} · Multicast audio: {}", device_text(shown.device_count),
                       shown.source_status, shown.bandwidth);
}

std::string events_button_title(std::size_t warnings) {
    return warnings == 0 ? std::string("Events") : fmt::format("Events ({})", warnings);
}

void apply_toolbar(BemloToolbarDelegate& toolbar, const ToolbarShown& shown) {
    toolbar.status_dot->set_up(shown.up);
    toolbar.status_label->setText(qstring(shown.status_line.value_or(device_text(shown.device_count))));
    toolbar.status_view->setToolTip(qstring(status_tooltip(shown)));
    // The "-" that `leader_text` returns for no leader hides the leader badge instead of showing
    // "Leader: -".
    if (shown.leader == "-") {
        toolbar.status_pill.view->hide();
    } else {
        toolbar.status_pill.label->setText(qstring("Leader: " + shown.leader));
        toolbar.status_pill.view->show();
    }
    toolbar.events_button->setText(qstring(events_button_title(shown.warnings)));
}

MainViewInputs main_view_inputs(const app::AppState& state, bool matrix, const MatrixLayout& layout,
                                Appearance appearance) {
    // The routing index is compared by pointer, so a new index object counts as a change even when
    // its contents are equal; the filters, sets and maps are copied and compared by value.
    return {matrix,
            appearance,
            layout,
            state.inventory_generation,
            state.routing_index.get(),
            state.staged_subscriptions,
            state.receiver_filter,
            state.transmitter_filter,
            state.channel_names,
            state.collapsed_receiver_groups,
            state.collapsed_transmitter_groups,
            state.matrix_row_offset,
            state.matrix_column_offset,
            state.node_positions};
}

void BemloUi::update_main_view_if_changed(const app::AppState& s, const MatrixLayout& shown_layout) {
    auto inputs = main_view_inputs(s, matrix_visible, shown_layout, current_appearance());
    // Unchanged inputs skip both the update request and the counter.
    if (inputs == main_view_shown) return;
    (matrix_visible ? static_cast<QWidget*>(matrix_view) : canvas_view)->update();
    ++main_view_updates;
    main_view_shown = std::move(inputs);
}

// The state lock is held for the whole repaint: what the views show is one consistent state. A
// change of the events panel's visibility re-lays the matrix out first, then repaints from the top.
void BemloUi::refresh_display_without_sync() {
    for (;;) {
        const auto shown_layout = current_matrix_layout();  // its own lock, never taken inside the state's
        auto guard = state->lock_or_skip();
        // A lock that cannot be taken skips this whole refresh; the next tick tries again.
        if (!guard) return;
        const app::AppState& s = **guard;
        if (toolbar) {
            auto shown = toolbar_values(s);
            if (shown != toolbar->last_shown) {
                bemlo_lib::log::logger("bemlo_console::platform::qt")
                    ->debug("toolbar: {} | {}", shown.status_line.value_or(device_text(shown.device_count)),
                            status_tooltip(shown));
                apply_toolbar(*toolbar, shown);
                toolbar->last_shown = std::move(shown);
            }
        }
        update_main_view_if_changed(s, shown_layout);
        for (auto& [key, panel] : panels) {
            // A panel whose device has left the state keeps showing its last view.
            if (const auto* device = s.device_by_key(key)) panel->apply(info_view_of(s, *device));
        }
        if (s.events_panel_visible != events_visible) {
            events_visible = s.events_panel_visible;
            events_panel->set_visible(events_visible);
            // The state lock is released before the layout is recomputed, so the layout's lock is
            // never taken inside the state's. The next pass then finds the visibility settled and
            // reaches the events panel.
            guard.reset();
            update_matrix_layout();
            continue;
        }
        // The events panel is refreshed only on the pass that returns, after any relayout.
        events_panel->refresh(s);
        return;
    }
}

}  // namespace bemlo_console::platform::qt
