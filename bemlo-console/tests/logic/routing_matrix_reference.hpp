/*
 * Reference versions of the routing matrix view and its scrolling window, for tests to compare the
 * fast view against. matrix_view counts all crosspoints for the totals, takes the filtered ones as
 * shown and sorts them in matrix order. It then makes three passes: groups with their distinct
 * channel counts, then header and channel lines for rows and columns, then one cell per shown
 * crosspoint whose row and column both exist. matrix_viewport cuts a window of rows, columns and
 * cells out of a finished View.
 */
#pragma once
// The routing matrix built the straightforward way: every crossing listed (twice), sorted, and
// walked for groups, rows, columns and cells. Far too slow for a large network, and kept for that:
// it is the plain reading of what the matrix holds, against which the view that never lists the
// crossings is checked.

#include "logic/routing_matrix.hpp"

#include "bemlo_lib/text.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace bemlo_console::logic::reference {

struct View {
    std::vector<RoutingMatrixGroup> receiver_groups;
    std::vector<RoutingMatrixGroup> transmitter_groups;
    std::vector<RoutingMatrixRow> rows;
    std::vector<RoutingMatrixRow> columns;
    std::vector<RoutingMatrixCell> cells;
    std::size_t total_crosspoints = 0;
    std::size_t active_crosspoints = 0;
    std::size_t staged_crosspoints = 0;
    std::vector<RoutingCrosspoint> shown;  // sorted; a cell's crosspoint index finds its entry here
};

// Stable, so crosspoints that the matrix order ranks equal keep the order routing_crosspoints gave
// them.
inline void sort_crosspoints(std::vector<RoutingCrosspoint>& crosspoints) {
    std::ranges::stable_sort(crosspoints, [](const RoutingCrosspoint& a, const RoutingCrosspoint& b) {
        return routing_crosspoint_matrix_order(a, b) < 0;
    });
}

inline std::vector<RoutingCrosspoint> shown_crosspoints(const DeviceInventory& inventory,
                                                        const std::vector<AudioSubscription>& staged,
                                                        std::string_view rx_filter,
                                                        std::string_view tx_filter,
                                                        const ChannelNames& names) {
    // Empty or differing filters go straight to routing_crosspoints. One non-empty filter given
    // for both sides instead keeps a crossing when either device name contains it, ignoring ASCII
    // case. For example, "amp" keeps Amp's receive rows from Desk and Desk's rows from Amp.
    if (rx_filter.empty() || rx_filter != tx_filter) {
        return routing_crosspoints(inventory, staged, rx_filter, tx_filter, names);
    }
    const auto filter = bemlo_lib::text::ascii_lower(rx_filter);
    const auto holds = [&filter](const std::string& name) {
        return bemlo_lib::text::ascii_lower(name).find(filter) != std::string::npos;
    };
    auto all = routing_crosspoints(inventory, staged, "", "", names);
    std::erase_if(all, [&](const RoutingCrosspoint& c) {
        return !holds(c.receiver_name) && !holds(c.transmitter_name);
    });
    return all;
}

// Per side, index gives a group's position in first-seen order, and channels holds the distinct
// channel numbers seen for its key.
struct Groups {
    std::map<std::string, std::size_t> index;
    std::map<std::string, std::set<std::uint16_t>> channels;
};

inline void add_group(std::vector<RoutingMatrixGroup>& groups, Groups& seen, const std::string& key,
                      const std::string& name, std::uint16_t channel, const CollapsedGroups& collapsed) {
    // Collapsed state is read only when a key is first seen. The channel is recorded even for a
    // collapsed group, so its count stays the full one.
    if (!seen.index.contains(key)) {
        seen.index[key] = groups.size();
        groups.push_back({key, name, 0, collapsed.contains(key)});
    }
    seen.channels[key].insert(channel);
}

using Lines = std::map<std::pair<std::string, std::uint16_t>, std::size_t>;

// Appends the header of group g when it has none yet and the channel line unless g is collapsed.
inline void add_line(std::vector<RoutingMatrixRow>& lines, std::set<std::size_t>& headed,
                     Lines& channel_lines, const RoutingMatrixGroup& group, std::size_t g,
                     const std::string& key, const std::string& name, const std::string& label,
                     std::uint16_t channel) {
    // Header lines carry an empty label, channel 0 and false; channel lines carry true. A
    // collapsed group keeps its header but gets no channel lines, and a channel met again on a
    // later crossing reuses its first line.
    if (headed.insert(g).second) lines.push_back({key, name, "", g, 0, false});
    if (group.collapsed || channel_lines.contains({key, channel})) return;
    channel_lines[{key, channel}] = lines.size();
    lines.push_back({key, name, label, g, channel, true});
}

inline View matrix_view(const DeviceInventory& inventory, const std::vector<AudioSubscription>& staged,
                        std::string_view rx_filter, std::string_view tx_filter, const ChannelNames& names,
                        const CollapsedGroups& collapsed_rx, const CollapsedGroups& collapsed_tx) {
    View view;
    auto all = routing_crosspoints(inventory, staged, "", "", names);
    sort_crosspoints(all);
    // Totals come from every crossing before any filter, so filtering changes the lines but not
    // these counts. active_crosspoints counts crossings whose cell state is 1.
    view.total_crosspoints = all.size();
    for (const auto& c : all) {
        view.active_crosspoints += routing_crosspoint_cell_state(c) == 1;
        view.staged_crosspoints += c.staged;
    }
    view.shown = shown_crosspoints(inventory, staged, rx_filter, tx_filter, names);
    sort_crosspoints(view.shown);

    Groups rx_groups, tx_groups;
    // Groups are numbered in the sorted order of the shown crossings, so a device with no shown
    // crossing gets no group.
    for (const auto& c : view.shown) {
        add_group(view.receiver_groups, rx_groups, c.receiver_key, c.receiver_name, c.receiver_channel,
                  collapsed_rx);
        add_group(view.transmitter_groups, tx_groups, c.transmitter_key, c.transmitter_name,
                  c.transmitter_channel, collapsed_tx);
    }
    // Channel counts are filled in after the pass because one group's channels come from many
    // crossings.
    for (auto& g : view.receiver_groups) g.channels = rx_groups.channels[g.key].size();
    for (auto& g : view.transmitter_groups) g.channels = tx_groups.channels[g.key].size();

    std::set<std::size_t> rx_headed, tx_headed;
    Lines rows, columns;
    for (const auto& c : view.shown) {
        const auto r = rx_groups.index[c.receiver_key];
        add_line(view.rows, rx_headed, rows, view.receiver_groups[r], r, c.receiver_key, c.receiver_name,
                 c.receiver_channel_name, c.receiver_channel);
        const auto t = tx_groups.index[c.transmitter_key];
        add_line(view.columns, tx_headed, columns, view.transmitter_groups[t], t, c.transmitter_key,
                 c.transmitter_name, c.transmitter_channel_name, c.transmitter_channel);
    }
    // A crossing in a collapsed group has no channel line and therefore no cell.
    for (const auto& c : view.shown) {
        const auto row = rows.find({c.receiver_key, c.receiver_channel});
        const auto column = columns.find({c.transmitter_key, c.transmitter_channel});
        if (row == rows.end() || column == columns.end()) continue;
        view.cells.push_back(
            {c.status, row->second, column->second, c.index, routing_crosspoint_cell_state(c)});
    }
    return view;
}

// Signed arithmetic with explicit floors, so it cannot share a wrap-around with the unsigned code.
inline RoutingMatrixViewport matrix_viewport(const View& view, std::size_t row_offset,
                                             std::size_t column_offset, std::size_t visible_rows,
                                             std::size_t visible_columns) {
    using Wide = long double;  // holds every size_t, and a difference below zero
    // Clamps the offset to 0..total − visible. With 10 rows shown 4 at a time, a requested offset
    // of 9 becomes 6; with 20 visible the bound falls below zero and the offset becomes 0.
    const auto clamp = [](std::size_t requested, std::size_t total, std::size_t visible) {
        return static_cast<std::size_t>(
            std::min<Wide>(requested, std::max<Wide>(0, Wide(total) - Wide(visible))));
    };
    RoutingMatrixViewport window;
    window.total_rows = view.rows.size();
    window.total_columns = view.columns.size();
    window.row_offset = clamp(row_offset, view.rows.size(), visible_rows);
    window.column_offset = clamp(column_offset, view.columns.size(), visible_columns);
    const auto row_end = window.row_offset + std::min(visible_rows, view.rows.size() - window.row_offset);
    const auto column_end =
        window.column_offset + std::min(visible_columns, view.columns.size() - window.column_offset);
    for (auto r = window.row_offset; r < row_end; ++r) window.rows.push_back(view.rows[r]);
    for (auto c = window.column_offset; c < column_end; ++c) window.columns.push_back(view.columns[c]);
    // Cells outside the window are dropped, and the rest are renumbered from the window's first
    // row and column, so row 7 becomes 1 at offset 6.
    for (auto cell : view.cells) {
        if (cell.row < window.row_offset || cell.row >= row_end) continue;
        if (cell.column < window.column_offset || cell.column >= column_end) continue;
        cell.row -= window.row_offset;
        cell.column -= window.column_offset;
        window.cells.push_back(cell);
    }
    return window;
}

}  // namespace bemlo_console::logic::reference
