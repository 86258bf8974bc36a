#pragma once
// The routing matrix as the console shows it: every receive channel of the network (rows) against
// every transmit channel (columns), grouped by device, each crossing with its state. Pure functions
// that keep nothing between calls; callers hold the state lock and rebuild on every paint and click.
//
// A matrix's crossings are never listed one by one: 500 devices of 64 channels each make a billion
// of them. Nor are its rows and columns: a view holds one block per device group, yields any row or
// column by arithmetic over them, and works out any one crossing on demand; its counts come from
// the routing index's per-channel data. So a view costs O(devices + staged routes) on top of the
// index (plus the channels a per-side filter has to test), and a viewport O(visible cells).
// `routing_crosspoints` does list every crossing, for callers that need the list of a small network.

#include "logic/routing_index.hpp"

#include "bemlo_lib/discovery/inventory.hpp"
#include "bemlo_lib/presets.hpp"
#include "bemlo_lib/routing_matching.hpp"
#include "bemlo_lib/subscriptions.hpp"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace bemlo_console::logic {

using bemlo_lib::discovery::DeviceInventory;
using bemlo_lib::subscriptions::AudioSubscription;
using ChannelNames = std::map<std::string, bemlo_lib::presets::ChannelNameSettings>;  // by device key
using CollapsedGroups = std::set<std::string>;                                        // device keys

// One receive channel crossed with one transmit channel.
struct RoutingCrosspoint {
    std::string receiver_key;
    std::string receiver_name;
    std::string receiver_channel_name;  // the display label, with a staged name
    std::string transmitter_key;
    std::string transmitter_name;
    std::string transmitter_channel_name;  // the plain label, never the display label
    std::string status;                    // "", "S", "idle", "active", "pending", "error", "rejected", "-"
    std::size_t index = 0;                 // build order, from 0
    RoutingArcEndpoint receiver_arc;
    std::uint16_t receiver_channel = 0;
    std::uint16_t transmitter_channel = 0;
    bool staged = false;      // a staged subscription names exactly this pair (by device names)
    bool live = false;        // the receiver reports a subscription that names this transmit channel
    bool local_loop = false;  // receiver and transmitter are one device
    friend bool operator==(const RoutingCrosspoint&, const RoutingCrosspoint&) = default;
};

// Cell states, in the order the first applicable rule decides.
inline constexpr std::uint8_t cell_no_route = 0;
inline constexpr std::uint8_t cell_active = 1;
inline constexpr std::uint8_t cell_staged = 2;
inline constexpr std::uint8_t cell_local_loop = 3;   // routing refused
inline constexpr std::uint8_t cell_unreachable = 4;  // receiver without an ARC address
inline constexpr std::uint8_t cell_pending = 5;      // "idle" or "pending"
inline constexpr std::uint8_t cell_failed = 6;       // "error" or "rejected"

// One device's block of rows or of columns.
struct RoutingMatrixGroup {
    std::string key;
    std::string label;
    std::size_t channels = 0;  // distinct channels of the device on this side among the shown crossings
    bool collapsed = false;
    friend bool operator==(const RoutingMatrixGroup&, const RoutingMatrixGroup&) = default;
};

// One row or one column: a group header, or a channel.
struct RoutingMatrixRow {
    std::string device_key;
    std::string device_name;
    std::string channel_label;  // empty on a header
    std::size_t group = 0;      // index into the groups of its side
    std::uint16_t channel = 0;  // 0 on a header
    bool is_channel = false;
    friend bool operator==(const RoutingMatrixRow&, const RoutingMatrixRow&) = default;
};

struct RoutingMatrixCell {
    std::string status;
    std::size_t row = 0;
    std::size_t column = 0;
    std::size_t crosspoint = 0;  // the crosspoint's index
    std::uint8_t state = cell_no_route;
    friend bool operator==(const RoutingMatrixCell&, const RoutingMatrixCell&) = default;
};

struct RoutingMatrixModel;  // a view's insides, shared by its copies and its lines (source file)

// The rows, or the columns, of a view: made on demand, one at a time or a slice, since a large view
// has tens of thousands. Indexing returns a value.
class RoutingMatrixLines {
public:
    class iterator {
    public:
        using value_type = RoutingMatrixRow;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(const RoutingMatrixLines* lines, std::size_t at) : lines_(lines), at_(at) {}
        RoutingMatrixRow operator*() const { return (*lines_)[at_]; }
        iterator& operator++() {
            ++at_;
            return *this;
        }
        iterator operator++(int) {
            auto before = *this;
            ++at_;
            return before;
        }
        friend bool operator==(const iterator& a, const iterator& b) { return a.at_ == b.at_; }

    private:
        const RoutingMatrixLines* lines_ = nullptr;
        std::size_t at_ = 0;
    };

    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] bool empty() const { return size() == 0; }
    [[nodiscard]] RoutingMatrixRow operator[](std::size_t i) const;  // i < size()
    [[nodiscard]] RoutingMatrixRow front() const { return (*this)[0]; }
    [[nodiscard]] RoutingMatrixRow back() const { return (*this)[size() - 1]; }
    [[nodiscard]] iterator begin() const { return {this, 0}; }
    [[nodiscard]] iterator end() const { return {this, size()}; }
    // Lines [first, first + count), which must lie in the view.
    [[nodiscard]] std::vector<RoutingMatrixRow> slice(std::size_t first, std::size_t count) const;
    [[nodiscard]] std::vector<RoutingMatrixRow> to_vector() const { return slice(0, size()); }

private:
    friend struct RoutingMatrixBuilder;
    std::shared_ptr<const RoutingMatrixModel> model_;
    bool columns_ = false;
};

// The whole matrix. Its rows, columns and cells are not stored: `rows` and `columns` make a line on
// demand, `cell` and `crosspoint` work one crossing out, and `cells` lists them all (costly on a
// large network: `cell_count` says how many there are). A view keeps its routing index alive and
// copies what it needs of the other arguments, so it stays valid after they change.
struct RoutingMatrixView {
    std::vector<RoutingMatrixGroup> receiver_groups;
    std::vector<RoutingMatrixGroup> transmitter_groups;
    RoutingMatrixLines rows;
    RoutingMatrixLines columns;
    std::size_t total_crosspoints = 0;  // built without any filter
    std::size_t cell_count = 0;
    std::size_t active_crosspoints = 0;  // of the unfiltered ones, cell state 1
    std::size_t staged_crosspoints = 0;  // of the unfiltered ones, staged

    // The cell at a row and column of the view; none outside the view, on a header, and where the
    // filter shows no crossing.
    [[nodiscard]] std::optional<RoutingMatrixCell> cell(std::size_t row, std::size_t column) const;
    // The crossing behind that cell, as `routing_crosspoints` builds it for the list the view shows.
    [[nodiscard]] std::optional<RoutingCrosspoint> crosspoint(std::size_t row, std::size_t column) const;
    // Every cell: row by row, within a row in transmitter order (which may differ from column order).
    [[nodiscard]] std::vector<RoutingMatrixCell> cells() const;

    // The cells inside rows [first_row, first_row + row_count) and columns [first_column, first_column +
    // column_count), in `cells` order, numbered relative to the window; both ranges must lie in the view.
    [[nodiscard]] std::vector<RoutingMatrixCell> window_cells(std::size_t first_row, std::size_t row_count,
                                                              std::size_t first_column,
                                                              std::size_t column_count) const;

private:
    friend struct RoutingMatrixBuilder;  // routing_matrix_view's helper, in the source file
    std::shared_ptr<const RoutingMatrixModel> model_;
};

// The part of a view that fits the screen.
struct RoutingMatrixViewport {
    std::vector<RoutingMatrixRow> rows;
    std::vector<RoutingMatrixRow> columns;
    std::vector<RoutingMatrixCell> cells;  // row and column relative to the window
    std::size_t row_offset = 0;
    std::size_t column_offset = 0;
    std::size_t total_rows = 0;
    std::size_t total_columns = 0;
    friend bool operator==(const RoutingMatrixViewport&, const RoutingMatrixViewport&) = default;
};

// One group button slot; a spare slot has no symbol and is not present.
struct RoutingMatrixGroupTarget {
    std::string symbol;     // "+" collapsed, "-" expanded
    std::size_t group = 0;  // the group index; a spare slot's own position
    bool present = false;
    friend bool operator==(const RoutingMatrixGroupTarget&, const RoutingMatrixGroupTarget&) = default;
};

inline constexpr std::size_t receiver_group_slots = 32;     // the most rows a layout shows
inline constexpr std::size_t transmitter_group_slots = 48;  // the most columns

// Every crossing of the receive channels and transmit channels the filters admit (each lowered
// first), in build order: receivers in key order, their channels, then every transmit channel in
// key order. Receivers x transmitters entries: for small networks only.
[[nodiscard]] std::vector<RoutingCrosspoint> routing_crosspoints(const DeviceInventory& inventory,
                                                                 const std::vector<AudioSubscription>& staged,
                                                                 std::string_view receiver_filter,
                                                                 std::string_view transmitter_filter,
                                                                 const ChannelNames& channel_names);

[[nodiscard]] std::uint8_t routing_crosspoint_cell_state(const RoutingCrosspoint& crosspoint);

// Lowered copies bytewise (a prefix first), then the texts themselves: "Amp" < "amp" < "Bass".
[[nodiscard]] std::strong_ordering routing_name_order(std::string_view a, std::string_view b);
// Receiver name, key, channel, then transmitter name, key, channel, then index; for a stable sort.
[[nodiscard]] std::strong_ordering routing_crosspoint_matrix_order(const RoutingCrosspoint& a,
                                                                   const RoutingCrosspoint& b);

// The matrix, sorted and grouped, from the index of the inventory. A receiver filter equal to the
// transmitter filter (byte for byte, not empty) is one common filter: it shows the crossings whose
// receiver or transmitter device name contains it, ignoring ASCII case. Otherwise each side is
// filtered on its own. `index` must not be null.
[[nodiscard]] RoutingMatrixView routing_matrix_view(
    std::shared_ptr<const RoutingIndex> index, const std::vector<AudioSubscription>& staged,
    std::string_view receiver_filter, std::string_view transmitter_filter, const ChannelNames& channel_names,
    const CollapsedGroups& collapsed_receivers, const CollapsedGroups& collapsed_transmitters);

// The same from an inventory, through an index built for this call alone: for callers without one.
[[nodiscard]] RoutingMatrixView routing_matrix_view(
    const DeviceInventory& inventory, const std::vector<AudioSubscription>& staged,
    std::string_view receiver_filter, std::string_view transmitter_filter, const ChannelNames& channel_names,
    const CollapsedGroups& collapsed_receivers, const CollapsedGroups& collapsed_transmitters);

// The window of `visible_rows` x `visible_columns` at the requested offsets, each clamped so the
// window stays as full as the view allows; only the cells inside it are built.
[[nodiscard]] RoutingMatrixViewport routing_matrix_viewport(const RoutingMatrixView& view,
                                                            std::size_t row_offset, std::size_t column_offset,
                                                            std::size_t visible_rows,
                                                            std::size_t visible_columns);

// The crossing under a cell of the window (row and column relative to it), for a click: none where
// the window shows no cell. `viewport` must have been cut from `view`.
[[nodiscard]] std::optional<RoutingCrosspoint> routing_matrix_cell_crosspoint(
    const RoutingMatrixView& view, const RoutingMatrixViewport& viewport, std::size_t row,
    std::size_t column);

// The group buttons of the window: groups of the visible rows (columns) in window order, then every
// collapsed group not yet listed, in 32 (48) slots.
[[nodiscard]] std::vector<RoutingMatrixGroupTarget> routing_matrix_visible_receiver_group_targets(
    const std::vector<RoutingMatrixGroup>& groups, const std::vector<RoutingMatrixRow>& visible_rows);
[[nodiscard]] std::vector<RoutingMatrixGroupTarget> routing_matrix_visible_transmitter_group_targets(
    const std::vector<RoutingMatrixGroup>& groups, const std::vector<RoutingMatrixRow>& visible_columns);
// Exactly `slots` targets for the first `slots` of `indices`, spare ones after; an index past the
// groups gives a slot that is not present. The side word ("receiver", "transmitter") changes nothing.
[[nodiscard]] std::vector<RoutingMatrixGroupTarget> routing_matrix_indexed_group_targets(
    const std::vector<RoutingMatrixGroup>& groups, const std::vector<std::size_t>& indices, std::size_t slots,
    std::string_view side);

}  // namespace bemlo_console::logic
