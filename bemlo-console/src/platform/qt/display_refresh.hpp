#pragma once
// What the console's repaint shows, worked out from the state: the toolbar's status line, leader,
// bandwidth, device count, warnings count and up flag, and the texts made from them. Pure functions
// of a state the caller holds locked; `BemloUi::refresh_display_without_sync` applies them.

#include "app/state.hpp"
#include "platform/qt/matrix_layout.hpp"
#include "platform/qt/theme.hpp"
#include "platform/qt/toolbar.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace bemlo_console::platform::qt {

// The first status line present: action, then export, then event log.
[[nodiscard]] std::optional<std::string> status_line(const app::AppState& state);
// The name of the first device in key order that claims to lead the clock now; "-" for none.
[[nodiscard]] std::string leader_text(const app::AppState& state);
// The multicast and AES67 estimates summed in single precision, "{:.2} Mbps"; below 0.005 is 0.
[[nodiscard]] std::string bandwidth_text(float mbps);
[[nodiscard]] std::string bandwidth_text(const app::AppState& state);
// In DAS mode while the poller's last request succeeded (its status is "DAS: {url}..."); otherwise
// a primary interface is selected and the discovery status reports it "Up".
[[nodiscard]] bool up_flag(const app::AppState& state);
// "1 device", "0 devices", "2 devices".
[[nodiscard]] std::string device_text(std::size_t count);
// 0 with the level filter on info; otherwise the warnings at or after the last Clear Events.
[[nodiscard]] std::size_t warnings_count(const app::AppState& state);

// The seven values the toolbar shows.
[[nodiscard]] ToolbarShown toolbar_values(const app::AppState& state);

// "{devices} · Discovery: {source} · Multicast audio: {bandwidth}".
[[nodiscard]] std::string status_tooltip(const ToolbarShown& shown);
// "Events ({n})", or "Events" with no warnings.
[[nodiscard]] std::string events_button_title(std::size_t warnings);

// Writes `shown` into the toolbar's widgets (dot, status text, tooltip, leader badge, events button).
void apply_toolbar(BemloToolbarDelegate& toolbar, const ToolbarShown& shown);

// Everything of the state, the layout and the theme that the shown main view paints from. What the
// views track themselves (hover, the selected cable, a drag) is not here: they repaint for it
// directly. The repaint marks the main view for redrawing only when this differs from the last time,
// since a full paint of a large network costs far more than the 500 ms refresh that asks for it.
struct MainViewInputs {
    bool matrix = false;  // which of the two views is shown
    Appearance appearance = Appearance::light;
    MatrixLayout layout;
    std::uint64_t inventory_generation = 0;
    const logic::RoutingIndex* routing_index = nullptr;
    std::vector<bemlo_lib::subscriptions::AudioSubscription> staged_subscriptions;
    std::string receiver_filter;
    std::string transmitter_filter;
    std::map<std::string, bemlo_lib::presets::ChannelNameSettings> channel_names;
    std::set<std::string> collapsed_receiver_groups;
    std::set<std::string> collapsed_transmitter_groups;
    std::size_t matrix_row_offset = 0;
    std::size_t matrix_column_offset = 0;
    std::map<std::string, bemlo_lib::presets::NodePosition> node_positions;

    friend bool operator==(const MainViewInputs&, const MainViewInputs&) = default;
};

[[nodiscard]] MainViewInputs main_view_inputs(const app::AppState& state, bool matrix,
                                              const MatrixLayout& layout, Appearance appearance);

}  // namespace bemlo_console::platform::qt
