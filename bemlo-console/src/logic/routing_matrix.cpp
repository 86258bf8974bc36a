/*
 * Lays out receive channels (rows) against transmit channels (columns) two ways:
 * routing_crosspoints builds every crossing eagerly from an inventory, and routing_matrix_view
 * builds a lazy view over a shared RoutingIndex. The view's build plans each side's shown channels
 * under the filters, lays them out as one block per device (a header line, then its channels
 * unless collapsed) and gives one shared model to the view and its row and column lists. Lines,
 * cells and crosspoints are then derived on demand through resolve and crossing, which repeats
 * routing_crosspoints' marks from the index's parsed channels.
 */
#include "logic/routing_matrix.hpp"

#include "bemlo_lib/text.hpp"

#include <algorithm>
#include <iterator>
#include <span>
#include <tuple>
#include <utility>

namespace bemlo_console::logic {

namespace routing = bemlo_lib::routing;
using routing::DiscoveredRxSubscription;
using routing::RoutingChannel;
using routing::RoutingDevice;
using routing::RoutingReceiverChannel;

namespace {

using bemlo_lib::text::ascii_lower;
using bemlo_lib::text::equal_ignoring_ascii_case;
using bemlo_lib::text::trim;

// Returns a pointer into `names` (valid while it lives), or null when the device key has no staged
// names.
const routing::StagedChannelNames* staged_names(const ChannelNames& names, const std::string& key, bool tx) {
    const auto entry = names.find(key);
    if (entry == names.end()) return nullptr;
    return tx ? &entry->second.tx : &entry->second.rx;
}

// An absent endpoint becomes port 0 with no address, which cell_state later treats as unreachable.
RoutingArcEndpoint arc_endpoint(const std::optional<routing::ArcEndpoint>& arc) {
    if (!arc) return {};
    return {arc->port, arc->address};
}

// trim, without its Unicode table for the usual text that starts and ends in visible ASCII.
std::string_view trimmed(std::string_view text) {
    // Printable ASCII without space or DEL; bytes of 0x80 and above fail this test whether char is
    // signed or not, so non-ASCII ends always go to the full trim.
    const auto plain = [](char c) { return c > ' ' && c < 0x7f; };
    // Both ends visible means nothing to trim; an empty text falls through to trim.
    if (!text.empty() && plain(text.front()) && plain(text.back())) return text;
    return trim(text);
}

// The first matching case wins: a local loop, then a staged route, then an unreachable receiver,
// then no live route, then the status word. For example a staged crossing on a receiver with no
// ARC address is still shown as staged. Words other than the four named here, "active" among them,
// give cell_active.
std::uint8_t cell_state(bool local_loop, bool staged, bool reachable, bool live, std::string_view status) {
    if (local_loop) return cell_local_loop;
    if (staged) return cell_staged;
    // Before the live flag: a route the console could not change is shown as out of reach.
    if (!reachable) return cell_unreachable;
    // A crossing that is not live carries the status "-" from crosspoint_marks, so the word checks
    // below only see real subscription words.
    if (!live) return cell_no_route;
    if (status == "idle" || status == "pending") return cell_pending;
    if (status == "error" || status == "rejected") return cell_failed;
    return cell_active;
}

// The status is empty for a local loop, "S" for staged, "-" when not live, otherwise the
// subscription's word.
struct Marks {
    std::string_view status;
    bool live = false;
    bool local_loop = false;
};

// Precondition: `live` implies `subscription` holds a value, since the live branch dereferences
// it; both callers compute live only with a subscription present.
Marks crosspoint_marks(bool local_loop, const std::optional<DiscoveredRxSubscription>& subscription,
                       bool live, bool staged) {
    Marks marks{"", live, local_loop};
    if (local_loop) return marks;
    if (staged) {
        marks.status = "S";
    } else {
        marks.status = live ? routing_subscription_word(*subscription) : "-";
    }
    return marks;
}

// Holds references only, so it must not outlive the receiver device and endpoint it was made from.
struct ReceiverSide {
    const std::string& key;
    const std::string& name;
    const RoutingArcEndpoint& arc;
};

RoutingCrosspoint make_crosspoint(const ReceiverSide& device, const RoutingReceiverChannel& rx,
                                  const RoutingChannel& tx, bool staged, std::size_t index) {
    // A local loop is decided by key equality between the receiving device and the transmit
    // channel's device, not by name.
    const bool live = rx.subscription && routing::subscription_matches_transmitter(*rx.subscription, tx);
    const auto marks = crosspoint_marks(device.key == tx.device_key, rx.subscription, live, staged);
    // `index` is the crosspoint's position in the caller's output vector at the moment it is made.
    return {.receiver_key = device.key,
            .receiver_name = device.name,
            .receiver_channel_name = rx.label,
            .transmitter_key = tx.device_key,
            .transmitter_name = tx.device_name,
            .transmitter_channel_name = tx.label,
            .status = std::string(marks.status),
            .index = index,
            .receiver_arc = device.arc,
            .receiver_channel = rx.channel,
            .transmitter_channel = tx.channel,
            .staged = staged,
            .live = marks.live,
            .local_loop = marks.local_loop};
}

// A staged route out of one receiving device, ordered for binary search.
struct StagedTarget {
    // Member order is the sort order of the defaulted <=>: receive channel, transmitter name,
    // transmit channel; staged_contains searches with a key tuple in this same order.
    std::uint16_t receiver_channel = 0;
    std::string transmitter_name;
    std::uint16_t transmitter_channel = 0;
    friend auto operator<=>(const StagedTarget&, const StagedTarget&) = default;
};

// Staged routes by receiving device name (staged routes name devices, byte for byte), each device's
// list sorted and without repeats, so a duplicate staged entry counts once.
class StagedIndex {
public:
    StagedIndex() = default;
    // Groups routes by receiving device name; the transparent std::less<> lets targets look names
    // up by string_view without building a string.
    explicit StagedIndex(const std::vector<AudioSubscription>& staged) {
        for (const auto& s : staged) {
            by_receiver_[s.receiver.device].push_back(
                {s.receiver.channel, s.transmitter.device, s.transmitter.channel});
        }
        for (auto& [name, targets] : by_receiver_) {
            std::ranges::sort(targets);
            // After sorting, std::unique drops adjacent equal entries, so every triple appears
            // once per receiving name.
            targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
        }
    }

    // The span points into the map's vector and stays valid while this index is unchanged; an
    // unknown name gives an empty span.
    [[nodiscard]] std::span<const StagedTarget> targets(std::string_view receiver_name) const {
        const auto entry = by_receiver_.find(receiver_name);
        if (entry == by_receiver_.end()) return {};
        return entry->second;
    }

    [[nodiscard]] const auto& all() const { return by_receiver_; }

private:
    std::map<std::string, std::vector<StagedTarget>, std::less<>> by_receiver_;
};

// Binary search needs targets sorted by StagedTarget's <=>; the projection compares std::string
// against string_view lexicographically, which agrees with that sort.
bool staged_contains(std::span<const StagedTarget> targets, std::uint16_t rx_channel,
                     std::string_view tx_device_name, std::uint16_t tx_channel) {
    if (targets.empty()) return false;
    using Key = std::tuple<std::uint16_t, std::string_view, std::uint16_t>;
    return std::ranges::binary_search(
        targets, Key{rx_channel, tx_device_name, tx_channel}, {}, [](const StagedTarget& t) {
            return Key{t.receiver_channel, t.transmitter_name, t.transmitter_channel};
        });
}

// Both texts must already be lower case; an empty filter is found at position 0, so it matches
// everything.
bool lowered_contains(std::string_view lowered_text, std::string_view lowered_filter) {
    return lowered_text.find(lowered_filter) != std::string_view::npos;
}

// "label => staged name" where the staged name, trimmed, is neither blank nor the label itself.
std::optional<std::string> staged_display_label(const std::string& label, const std::string& staged) {
    // Only the staged name is trimmed; the label is compared as is. Example: label "RX 3" with
    // staged " Vox " gives "RX 3 => Vox"; staged "RX 3" or "  " gives nothing.
    const auto name = trim(staged);
    if (name.empty() || name == label) return std::nullopt;
    std::string display;
    // The 4 is the length of " => ".
    display.reserve(label.size() + 4 + name.size());
    display.append(label).append(" => ").append(name);
    return display;
}

// Display labels that differ from the plain label, by position in the index's channel list.
using DisplayLabels = std::vector<std::pair<std::uint32_t, std::string>>;

// Keys unknown to the index and channels a device does not have are skipped, so every entry names
// a real channel position.
DisplayLabels display_labels(const RoutingIndex& index, const ChannelNames& names, bool transmit) {
    DisplayLabels labels;
    for (const auto& [key, settings] : names) {
        const auto d = index.device_with_key(key);
        if (!d) continue;
        for (const auto& [channel, staged] : transmit ? settings.tx : settings.rx) {
            const auto at =
                transmit ? index.transmit_channel(*d, channel) : index.receive_channel(*d, channel);
            if (!at) continue;
            const auto& label =
                transmit ? index.transmit_channels()[*at].label : index.receive_channels()[*at].label;
            if (auto display = staged_display_label(label, staged)) {
                labels.emplace_back(*at, std::move(*display));
            }
        }
    }
    // Sorted by position so display_label_at can binary search it.
    std::ranges::sort(labels, {}, &DisplayLabels::value_type::first);
    return labels;
}

// Returns a pointer into `labels`, or null when that channel keeps its plain label.
const std::string* display_label_at(const DisplayLabels& labels, std::uint32_t channel) {
    const auto at = std::ranges::lower_bound(labels, channel, {}, &DisplayLabels::value_type::first);
    return at != labels.end() && at->first == channel ? &at->second : nullptr;
}

}  // namespace

// One side of a view (its rows or its columns): a block per device group, in group order.
struct RoutingMatrixSide {
    struct Block {
        // Line numbers first_line+1 up to first_line+shown_count hold the channels, unless
        // collapsed.
        std::size_t first_line = 0;   // the group's header
        std::size_t build_first = 0;  // build position of its first shown channel
        std::size_t order_first = 0;  // columns: rank of its first channel in transmitter order
        std::uint32_t device = 0;     // into the index's devices
        std::uint32_t shown_first = 0;  // into `shown`, unless all of the device's channels show
        std::uint32_t shown_count = 0;
        // With `all`, shown channels are the device's contiguous range from its rx_first or
        // tx_first; otherwise they are shown[shown_first, shown_first+shown_count).
        bool all = true;
        bool crosses_all = true;  // false: crosses only the other side's name-matching devices
        bool collapsed = false;
    };
    // Ascending by first_line, which resolve's upper_bound relies on; a block's position here is
    // its group number.
    std::vector<Block> blocks;
    std::vector<std::uint32_t> shown;  // channel positions in the index, for filtered devices
    // Sum over blocks of one header plus shown_count when not collapsed.
    std::size_t lines = 0;
};

struct RoutingMatrixModel {
    // Holding the shared index keeps it alive as long as any view or line list using this model.
    std::shared_ptr<const RoutingIndex> index;
    RoutingMatrixSide rx;
    RoutingMatrixSide tx;
    DisplayLabels rx_labels;  // rows show receive channels with their staged names
    StagedIndex staged;
    // A crossing's index is the receive channel's build position times this count plus the
    // transmit channel's build position.
    std::size_t build_transmitters = 0;  // transmit channels of the build the crossing indices count
};

namespace {

using Block = RoutingMatrixSide::Block;

// A row or column resolved: its block and, unless it is a header, its channel.
struct Line {
    const Block* block = nullptr;
    std::size_t group = 0;
    // Empty for a header line.
    std::optional<std::uint32_t> channel;  // position in the index's channel list
    std::size_t position = 0;              // build position
    std::size_t order = 0;                 // columns: rank in transmitter order
};

Line resolve(const RoutingMatrixModel& model, bool columns, std::size_t line) {
    const auto& side = columns ? model.tx : model.rx;
    const auto after = std::ranges::upper_bound(side.blocks, line, {}, &Block::first_line);
    const auto& block = *(after - 1);
    Line resolved{&block, static_cast<std::size_t>(after - 1 - side.blocks.begin()), std::nullopt, 0, 0};
    if (line == block.first_line) return resolved;
    const auto k = line - block.first_line - 1;
    const auto& device = model.index->devices()[block.device];
    const auto first = columns ? device.tx_first : device.rx_first;
    // Collapsed blocks have no channel lines, so k is always below the block's shown_count here.
    resolved.channel = block.all ? first + static_cast<std::uint32_t>(k) : side.shown[block.shown_first + k];
    resolved.position = block.build_first + k;
    // Only meaningful for columns; row blocks store an order_first of 0.
    resolved.order = block.order_first + k;
    return resolved;
}

// A header line gets the device's key and name, an empty label, channel 0 and false; channel lines
// get true. Rows show staged display labels, columns the plain label.
RoutingMatrixRow make_line(const RoutingMatrixModel& model, bool columns, std::size_t line) {
    const auto at = resolve(model, columns, line);
    const auto& device = model.index->devices()[at.block->device];
    if (!at.channel) return {device.key, device.name, "", at.group, 0, false};
    if (columns) {
        const auto& tx = model.index->transmit_channels()[*at.channel];
        return {device.key, device.name, tx.label, at.group, tx.channel, true};
    }
    const auto& rx = model.index->receive_channels()[*at.channel];
    const auto* display = display_label_at(model.rx_labels, *at.channel);
    return {device.key, device.name, display != nullptr ? *display : rx.label, at.group, rx.channel, true};
}

}  // namespace

std::size_t RoutingMatrixLines::size() const {
    // A view never attached by routing_matrix_view has no model and no lines.
    if (!model_) return 0;
    return columns_ ? model_->tx.lines : model_->rx.lines;
}

RoutingMatrixRow RoutingMatrixLines::operator[](std::size_t i) const {
    // No bounds check: i must be below size().
    return make_line(*model_, columns_, i);
}

// Precondition: first + count does not exceed size(); routing_matrix_viewport clamps both before
// calling.
std::vector<RoutingMatrixRow> RoutingMatrixLines::slice(std::size_t first, std::size_t count) const {
    std::vector<RoutingMatrixRow> lines;
    lines.reserve(count);
    for (auto i = first; i < first + count; ++i) lines.push_back((*this)[i]);
    return lines;
}

// Compares with ASCII letters folded, bytes as unsigned, then puts the shorter text first, then
// breaks ties bytewise, so only identical texts are equal. Examples: "ab" precedes "AbC"; "Mic"
// precedes "mic" because 'M' is below 'm'.
std::strong_ordering routing_name_order(std::string_view a, std::string_view b) {
    const auto lower = [](char c) {
        return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    };
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        if (const auto order = lower(a[i]) <=> lower(b[i]); order != 0) return order;
    }
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a <=> b;
}

// Receiver name, key and channel, then transmitter name, key and channel, then creation index, so
// no two crosspoints of one list compare equal.
std::strong_ordering routing_crosspoint_matrix_order(const RoutingCrosspoint& a, const RoutingCrosspoint& b) {
    if (const auto o = routing_name_order(a.receiver_name, b.receiver_name); o != 0) return o;
    if (const auto o = a.receiver_key <=> b.receiver_key; o != 0) return o;
    if (const auto o = a.receiver_channel <=> b.receiver_channel; o != 0) return o;
    if (const auto o = routing_name_order(a.transmitter_name, b.transmitter_name); o != 0) return o;
    if (const auto o = a.transmitter_key <=> b.transmitter_key; o != 0) return o;
    if (const auto o = a.transmitter_channel <=> b.transmitter_channel; o != 0) return o;
    return a.index <=> b.index;
}

std::uint8_t routing_crosspoint_cell_state(const RoutingCrosspoint& crosspoint) {
    // A receiver is reachable only when its ARC endpoint has an address.
    return cell_state(crosspoint.local_loop, crosspoint.staged, crosspoint.receiver_arc.address.has_value(),
                      crosspoint.live, crosspoint.status);
}

// Cost grows with every receive channel times every transmit channel, the receiver's own channels
// included; routing_matrix_view avoids building this product.
std::vector<RoutingCrosspoint> routing_crosspoints(const DeviceInventory& inventory,
                                                   const std::vector<AudioSubscription>& staged,
                                                   std::string_view receiver_filter,
                                                   std::string_view transmitter_filter,
                                                   const ChannelNames& channel_names) {
    // Filters are lowered once here rather than per device.
    const auto rx_filter = ascii_lower(receiver_filter);
    const auto tx_filter = ascii_lower(transmitter_filter);
    std::vector<RoutingDevice> receivers;
    std::vector<RoutingChannel> transmitters;
    for (const auto& [key, device] : inventory.devices) {
        auto rx = routing::routing_receiver_device(device, rx_filter,
                                                   staged_names(channel_names, device.key, false));
        if (rx) receivers.push_back(std::move(*rx));
        auto tx = routing::routing_transmit_channels(device, tx_filter,
                                                     staged_names(channel_names, device.key, true));
        std::ranges::move(tx, std::back_inserter(transmitters));
    }
    // Built once; each receiving device then looks up its targets by name a single time.
    const StagedIndex staged_index(staged);
    std::vector<RoutingCrosspoint> crosspoints;
    for (const auto& device : receivers) {
        const auto arc = arc_endpoint(device.arc);
        const auto targets = staged_index.targets(device.name);
        for (const auto& rx : device.channels) {
            for (const auto& tx : transmitters) {
                const bool is_staged = staged_contains(targets, rx.channel, tx.device_name, tx.channel);
                crosspoints.push_back(
                    make_crosspoint({device.key, device.name, arc}, rx, tx, is_staged, crosspoints.size()));
            }
        }
    }
    return crosspoints;
}

namespace {

// Which channels of each device one side shows, and where the crossing indices put them.
struct DevicePlan {
    // build_first is the count of shown channels of earlier devices, set even for devices with no
    // channels on this side.
    std::uint32_t shown_first = 0;
    std::uint32_t shown_count = 0;
    std::size_t build_first = 0;
    bool all = true;
    bool crosses_all = true;
};

struct SidePlan {
    std::vector<DevicePlan> devices;  // by the index's device order
    std::vector<std::uint32_t> shown;
    // Also the size of this side's build, which crossing indices count against.
    std::size_t count = 0;         // shown channels
    // Devices that cross only the other side's name-matching devices are left out of this count.
    std::size_t crossing_all = 0;  // shown channels of devices that cross all
};

// The channels of a device whose name misses a per-side filter that pass on their display label.
void filter_channels(const RoutingIndex& index, bool transmit, const RoutingIndex::Device& device,
                     std::string_view filter, const DisplayLabels& labels,
                     std::vector<std::uint32_t>& shown) {
    // Example: a channel whose display label is "RX 3 => Vox" passes the filter "vox" though its
    // plain label does not.
    const auto first = transmit ? device.tx_first : device.rx_first;
    const auto count = transmit ? device.tx_count : device.rx_count;
    for (auto c = first; c < first + count; ++c) {
        // An empty list skips the search; only display labels are lowered per call, plain labels
        // come pre-lowered from the index.
        const auto* display = labels.empty() ? nullptr : display_label_at(labels, c);
        const std::string_view lowered = transmit ? index.transmit_channels()[c].lowered_label
                                                  : index.receive_channels()[c].lowered_label;
        if (lowered_contains(display != nullptr ? ascii_lower(*display) : lowered, filter)) {
            shown.push_back(c);
        }
    }
}

// With the common filter every channel is in the (unfiltered) build, and a device whose name misses
// the filter crosses only the other side's devices whose names hold it.
SidePlan plan_side(const RoutingIndex& index, bool transmit, std::string_view filter, bool common,
                   const DisplayLabels& labels) {
    // Devices are walked in index order (key order), so build positions follow that order too.
    SidePlan plan;
    plan.devices.resize(index.devices().size());
    for (std::size_t d = 0; d < index.devices().size(); ++d) {
        const auto& device = index.devices()[d];
        auto& entry = plan.devices[d];
        // Set before the zero-count skip so every device, shown or not, has a build position.
        entry.build_first = plan.count;
        const auto count = transmit ? device.tx_count : device.rx_count;
        if (count == 0) continue;
        // Example, common filter "stage": a receiver "Stage Box" keeps crosses_all, while "FOH"
        // shows all its channels but crosses only transmitters whose names hold "stage".
        const bool matched = filter.empty() || lowered_contains(device.lowered_name, filter);
        if (common) entry.crosses_all = matched;
        // Without the common filter a matching device name keeps every channel; a missing one
        // keeps only channels whose labels match.
        if (common || matched) {
            entry.shown_count = count;
        } else {
            entry.all = false;
            entry.shown_first = static_cast<std::uint32_t>(plan.shown.size());
            filter_channels(index, transmit, device, filter, labels, plan.shown);
            entry.shown_count = static_cast<std::uint32_t>(plan.shown.size()) - entry.shown_first;
        }
        plan.count += entry.shown_count;
        if (entry.crosses_all) plan.crossing_all += entry.shown_count;
    }
    return plan;
}

// A device's shown channels cross something of the other side.
bool appears(const SidePlan& side, const SidePlan& other, std::uint32_t d) {
    // A device that crosses all needs any shown channel on the other side; one that does not needs
    // shown channels of the other side's crossing-all devices.
    const auto& entry = side.devices[d];
    return entry.shown_count > 0 && (entry.crosses_all ? other.count > 0 : other.crossing_all > 0);
}

// Staged crossings of the unfiltered build: a staged route counts once for every receiving device of
// its name with its receive channel, times every transmitting device of its name with its channel.
std::size_t count_staged(const RoutingIndex& index, const StagedIndex& staged) {
    // Ignores filters: counts against every channel in the index. Example: two receivers named
    // "Amp" with channel 1 and one transmitter "Desk" with channel 5 make a route count twice.
    std::size_t count = 0;
    for (const auto& [name, targets] : staged.all()) {
        const auto receivers = index.receivers_named(name);
        if (receivers.empty()) continue;
        for (const auto& target : targets) {
            std::size_t rx = 0;
            for (const auto d : receivers) {
                rx += index.receive_channel(d, target.receiver_channel).has_value();
            }
            std::size_t tx = 0;
            for (const auto d : index.transmitters_named(target.transmitter_name)) {
                tx += index.transmit_channel(d, target.transmitter_channel).has_value();
            }
            count += rx * tx;
        }
    }
    return count;
}

// Live "active" crossings of reachable receivers that a staged route turns into staged cells.
std::size_t count_staged_live_active(const RoutingIndex& index, const StagedIndex& staged) {
    std::size_t count = 0;
    for (const auto& [name, targets] : staged.all()) {
        for (const auto d : index.receivers_named(name)) {
            // Unreachable receivers are skipped because their cells show as unreachable, not
            // active.
            if (!index.devices()[d].arc.address) continue;
            for (const auto& target : targets) {
                const auto rx = index.receive_channel(d, target.receiver_channel);
                if (!rx || !index.receive_channels()[*rx].active_word) continue;
                const auto live = index.live_targets(index.receive_channels()[*rx]);
                for (const auto t : index.transmitters_named(target.transmitter_name)) {
                    const auto tx = index.transmit_channel(t, target.transmitter_channel);
                    // live_targets are ascending, which binary_search needs; each staged
                    // transmitter channel found there counts once.
                    count += tx && std::ranges::binary_search(live, *tx);
                }
            }
        }
    }
    return count;
}

}  // namespace

// Builds a view's insides; a friend of the view and its lines.
struct RoutingMatrixBuilder {
    // The two plans read by appears, add_rows and add_columns.
    struct Plans {
        SidePlan rx;
        SidePlan tx;
    };

    // Group and block are pushed together, so a block's position in side.blocks equals its group's
    // position in `groups`, the number resolve reports.
    static void add_block(RoutingMatrixSide& side, std::vector<RoutingMatrixGroup>& groups,
                          const RoutingIndex& index, std::uint32_t d, const DevicePlan& plan,
                          const CollapsedGroups& collapsed, std::size_t order_first) {
        const auto& device = index.devices()[d];
        const bool folded = collapsed.contains(device.key);
        groups.push_back({device.key, device.name, plan.shown_count, folded});
        side.blocks.push_back({side.lines, plan.build_first, order_first, d, plan.shown_first,
                               plan.shown_count, plan.all, plan.crosses_all, folded});
        // A collapsed group keeps only its header line.
        side.lines += 1 + (folded ? 0 : plan.shown_count);
    }

    static void add_rows(RoutingMatrixView& view, RoutingMatrixModel& model, const Plans& plans,
                         const CollapsedGroups& collapsed) {
        const auto& index = *model.index;
        for (const auto d : index.receiver_order()) {
            if (appears(plans.rx, plans.tx, d)) {
                // Rows keep receiver order and never use their order rank, hence the 0.
                add_block(model.rx, view.receiver_groups, index, d, plans.rx.devices[d], collapsed, 0);
            }
        }
    }

    // Columns follow the transmitters' first crossings: when the first receiver crosses only the
    // name-matching transmitters, those come first and the others follow.
    static bool matching_columns_first(const RoutingIndex& index, const Plans& plans) {
        // Only the first appearing receiver decides; with none, columns keep transmitter order.
        for (const auto d : index.receiver_order()) {
            if (appears(plans.rx, plans.tx, d)) return !plans.rx.devices[d].crosses_all;
        }
        return false;
    }

    static void add_columns(RoutingMatrixView& view, RoutingMatrixModel& model, const Plans& plans,
                            const CollapsedGroups& collapsed) {
        const auto& index = *model.index;
        // Ranks are taken before any reordering, so a column keeps its transmitter-order rank
        // after the partition moves it; devices without transmit channels keep 0 and never appear.
        std::vector<std::size_t> first_order(index.devices().size());  // rank of a device's first channel
        std::size_t rank = 0;
        for (const auto d : index.transmitter_order()) {
            first_order[d] = rank;
            // Only appearing devices consume ranks, so ranks number the shown channels 0, 1, 2, …
            // in transmitter order.
            if (appears(plans.tx, plans.rx, d)) rank += plans.tx.devices[d].shown_count;
        }
        auto order = index.transmitter_order();
        if (matching_columns_first(index, plans)) {
            // Stable, so devices keep their transmitter order within each part. Without the common
            // filter every device crosses all and this is never reached.
            std::ranges::stable_partition(
                order, [&plans](std::uint32_t d) { return plans.tx.devices[d].crosses_all; });
        }
        for (const auto d : order) {
            if (appears(plans.tx, plans.rx, d)) {
                add_block(model.tx, view.transmitter_groups, index, d, plans.tx.devices[d], collapsed,
                          first_order[d]);
            }
        }
    }

    static std::size_t count_cells(const RoutingMatrixModel& model) {
        std::size_t all = 0;
        std::size_t crossing_all = 0;
        for (const auto& block : model.tx.blocks) {
            // Collapsed columns show no channel lines, so they add no cells.
            if (block.collapsed) continue;
            all += block.shown_count;
            if (block.crosses_all) crossing_all += block.shown_count;
        }
        std::size_t cells = 0;
        for (const auto& block : model.rx.blocks) {
            // Matches has_cell: a row that does not cross all meets only crossing-all columns.
            // Example: rows of 4 crossing-all and 2 other channels, columns of 3 crossing-all and
            // 5 other give 4×8 + 2×3 = 38.
            if (!block.collapsed) cells += block.shown_count * (block.crosses_all ? all : crossing_all);
        }
        return cells;
    }

    // The view and both line lists share one model; only the column list sets columns_, which
    // makes its lines resolve against the transmit side.
    static void attach(RoutingMatrixView& view, std::shared_ptr<const RoutingMatrixModel> model) {
        view.rows.model_ = model;
        view.columns.model_ = model;
        view.columns.columns_ = true;
        view.model_ = std::move(model);
    }
};

RoutingMatrixView routing_matrix_view(std::shared_ptr<const RoutingIndex> index,
                                      const std::vector<AudioSubscription>& staged,
                                      std::string_view receiver_filter, std::string_view transmitter_filter,
                                      const ChannelNames& channel_names,
                                      const CollapsedGroups& collapsed_receivers,
                                      const CollapsedGroups& collapsed_transmitters) {
    auto model = std::make_shared<RoutingMatrixModel>();
    model->index = std::move(index);
    // Staged routes are indexed once, so cell lookups and both staged counts reuse them.
    model->staged = StagedIndex(staged);
    const auto& ix = *model->index;
    // Computed before planning because the receive filter tests display labels.
    model->rx_labels = display_labels(ix, channel_names, false);
    RoutingMatrixView view;
    // Totals, active and staged counts use the whole index; filters and collapsed groups only
    // change the lines and cell_count.
    view.total_crosspoints = ix.receive_channel_count() * ix.transmit_channel_count();
    view.active_crosspoints = ix.live_active_crossings() - count_staged_live_active(ix, model->staged);
    view.staged_crosspoints = count_staged(ix, model->staged);

    // Compared before lowering, so "Mic" and "mic" are separate per-side filters, not a common
    // one.
    const bool common = !receiver_filter.empty() && receiver_filter == transmitter_filter;
    const auto rx_filter = ascii_lower(receiver_filter);
    const auto tx_filter = ascii_lower(transmitter_filter);
    // Transmit display labels only decide what a filter keeps; columns show the plain label.
    const auto tx_labels =
        tx_filter.empty() || common ? DisplayLabels{} : display_labels(ix, channel_names, true);
    // Both plans must exist before add_rows, since appears checks each side against the other.
    RoutingMatrixBuilder::Plans plans{plan_side(ix, false, rx_filter, common, model->rx_labels),
                                      plan_side(ix, true, tx_filter, common, tx_labels)};
    RoutingMatrixBuilder::add_rows(view, *model, plans, collapsed_receivers);
    RoutingMatrixBuilder::add_columns(view, *model, plans, collapsed_transmitters);
    model->rx.shown = std::move(plans.rx.shown);
    model->tx.shown = std::move(plans.tx.shown);
    // The transmit build size, which every crossing index is scaled by.
    model->build_transmitters = plans.tx.count;
    view.cell_count = RoutingMatrixBuilder::count_cells(*model);
    RoutingMatrixBuilder::attach(view, std::move(model));
    return view;
}

RoutingMatrixView routing_matrix_view(const DeviceInventory& inventory,
                                      const std::vector<AudioSubscription>& staged,
                                      std::string_view receiver_filter, std::string_view transmitter_filter,
                                      const ChannelNames& channel_names,
                                      const CollapsedGroups& collapsed_receivers,
                                      const CollapsedGroups& collapsed_transmitters) {
    // Builds a fresh index on every call; callers holding a shared index should call the other
    // overload.
    return routing_matrix_view(RoutingIndex::build(inventory), staged, receiver_filter, transmitter_filter,
                               channel_names, collapsed_receivers, collapsed_transmitters);
}

namespace {

// A crossing exists unless both devices cross only name-matching devices.
bool has_cell(const Line& rx, const Line& tx) { return rx.block->crosses_all || tx.block->crosses_all; }

struct Crossing {
    Marks marks;
    bool staged = false;
    std::uint8_t state = cell_no_route;
};

// What routing_crosspoints would mark on this crossing, from the index's parsed channels.
Crossing crossing(const RoutingMatrixModel& model, const Line& rx, const Line& tx) {
    const auto& index = *model.index;
    const auto& receiver = index.devices()[rx.block->device];
    const auto& transmitter = index.devices()[tx.block->device];
    const auto& channel = index.receive_channels()[*rx.channel];
    const auto& transmit = index.transmit_channels()[*tx.channel];
    Crossing c;
    // Staged routes name devices byte for byte, so the lookup uses the receiver's name, not its
    // key.
    c.staged = staged_contains(model.staged.targets(receiver.name), channel.channel, transmitter.name,
                               transmit.channel);
    const auto& subscription = channel.subscription;
    // The subscription's device name must equal the transmitter's name ignoring ASCII case, and
    // its trimmed channel text must match the transmit label or number.
    const bool live = subscription &&
                      equal_ignoring_ascii_case(subscription->tx_device_name, transmitter.name) &&
                      routing::transmit_channel_text_matches(trimmed(subscription->tx_channel_name),
                                                             transmit.label, transmit.channel);
    // A local loop here is the same device index on both sides, which is the same key since keys
    // are unique.
    c.marks = crosspoint_marks(rx.block->device == tx.block->device, subscription, live, c.staged);
    const bool reachable = receiver.arc.address.has_value();
    c.state = cell_state(c.marks.local_loop, c.staged, reachable, live, c.marks.status);
    return c;
}

RoutingMatrixCell make_cell(const RoutingMatrixModel& model, const Line& rx, const Line& tx, std::size_t row,
                            std::size_t column) {
    const auto c = crossing(model, rx, tx);
    // Example: receive build position 2, a build of 10 transmit channels and transmit position 3
    // give crossing 23.
    return {std::string(c.marks.status), row, column, rx.position * model.build_transmitters + tx.position,
            c.state};
}

}  // namespace

std::optional<RoutingMatrixCell> RoutingMatrixView::cell(std::size_t row, std::size_t column) const {
    // Out-of-range lines give nothing rather than reaching resolve's precondition.
    if (row >= rows.size() || column >= columns.size()) return std::nullopt;
    const auto rx = resolve(*model_, false, row);
    const auto tx = resolve(*model_, true, column);
    // Headers and pairs of devices that only cross matching names have no cell.
    if (!rx.channel || !tx.channel || !has_cell(rx, tx)) return std::nullopt;
    return make_cell(*model_, rx, tx, row, column);
}

std::optional<RoutingCrosspoint> RoutingMatrixView::crosspoint(std::size_t row, std::size_t column) const {
    // cell validates the position and supplies the crossing index, so the rest can dereference
    // both channels.
    const auto found = cell(row, column);
    if (!found) return std::nullopt;
    const auto rx = resolve(*model_, false, row);
    const auto tx = resolve(*model_, true, column);
    const auto& index = *model_->index;
    const auto& receiver = index.devices()[rx.block->device];
    const auto& transmitter = index.devices()[tx.block->device];
    const auto& channel = index.receive_channels()[*rx.channel];
    const auto& transmit = index.transmit_channels()[*tx.channel];
    const auto c = crossing(*model_, rx, tx);
    // The receive channel name uses the staged display label, as rows do.
    const auto* display = display_label_at(model_->rx_labels, *rx.channel);
    return RoutingCrosspoint{.receiver_key = receiver.key,
                             .receiver_name = receiver.name,
                             .receiver_channel_name = display != nullptr ? *display : channel.label,
                             .transmitter_key = transmitter.key,
                             .transmitter_name = transmitter.name,
                             .transmitter_channel_name = transmit.label,
                             .status = std::string(c.marks.status),
                             .index = found->crosspoint,
                             .receiver_arc = receiver.arc,
                             .receiver_channel = channel.channel,
                             .transmitter_channel = transmit.channel,
                             .staged = c.staged,
                             .live = c.marks.live,
                             .local_loop = c.marks.local_loop};
}

std::vector<RoutingMatrixCell> RoutingMatrixView::window_cells(std::size_t first_row, std::size_t row_count,
                                                               std::size_t first_column,
                                                               std::size_t column_count) const {
    std::vector<RoutingMatrixCell> window;
    if (row_count == 0 || column_count == 0) return window;
    // A row's cells follow the transmitters' sort order, which the common filter can make differ from
    // the columns' order; a window has at most a few dozen columns to put in that order.
    std::vector<std::pair<Line, std::size_t>> channel_columns;
    // Header columns are dropped; each channel column keeps its absolute column number.
    for (auto c = first_column; c < first_column + column_count; ++c) {
        auto line = resolve(*model_, true, c);
        if (line.channel) channel_columns.emplace_back(line, c);
    }
    // Ranks of channel columns are distinct, so the order is unambiguous.
    std::ranges::sort(channel_columns, {}, [](const auto& entry) { return entry.first.order; });
    for (auto r = first_row; r < first_row + row_count; ++r) {
        const auto rx = resolve(*model_, false, r);
        if (!rx.channel) continue;
        for (const auto& [tx, c] : channel_columns) {
            if (!has_cell(rx, tx)) continue;
            // Cell rows and columns are relative to the window's first row and column.
            window.push_back(make_cell(*model_, rx, tx, r - first_row, c - first_column));
        }
    }
    return window;
}

std::vector<RoutingMatrixCell> RoutingMatrixView::cells() const {
    // Every row and column at once; window_cells is the bounded form.
    return window_cells(0, rows.size(), 0, columns.size());
}

RoutingMatrixViewport routing_matrix_viewport(const RoutingMatrixView& view, std::size_t row_offset,
                                              std::size_t column_offset, std::size_t visible_rows,
                                              std::size_t visible_columns) {
    // Sizes are unsigned: a difference that would go below zero stops there instead of wrapping.
    const auto less = [](std::size_t a, std::size_t b) { return a > b ? a - b : 0; };
    // Offsets are clamped so a full window stays in view when possible. Example: 100 rows, 30
    // visible, offset 90 becomes 70; with 10 rows the offset becomes 0 and ten rows show.
    RoutingMatrixViewport window;
    window.total_rows = view.rows.size();
    window.total_columns = view.columns.size();
    window.row_offset = std::min(row_offset, less(window.total_rows, visible_rows));
    window.column_offset = std::min(column_offset, less(window.total_columns, visible_columns));
    // The clamped offset never exceeds the total, so this subtraction cannot wrap.
    const auto row_count = std::min(visible_rows, window.total_rows - window.row_offset);
    const auto column_count = std::min(visible_columns, window.total_columns - window.column_offset);
    window.rows = view.rows.slice(window.row_offset, row_count);
    window.columns = view.columns.slice(window.column_offset, column_count);
    window.cells = view.window_cells(window.row_offset, row_count, window.column_offset, column_count);
    return window;
}

std::optional<RoutingCrosspoint> routing_matrix_cell_crosspoint(const RoutingMatrixView& view,
                                                                const RoutingMatrixViewport& viewport,
                                                                std::size_t row, std::size_t column) {
    // row and column are positions in the viewport, turned into view positions by its offsets.
    if (row >= viewport.rows.size() || column >= viewport.columns.size()) return std::nullopt;
    return view.crosspoint(viewport.row_offset + row, viewport.column_offset + column);
}

namespace {

std::vector<RoutingMatrixGroupTarget> visible_group_targets(const std::vector<RoutingMatrixGroup>& groups,
                                                            const std::vector<RoutingMatrixRow>& visible,
                                                            std::size_t slots, std::string_view side) {
    std::vector<std::size_t> indices;
    std::set<std::size_t> listed;
    for (const auto& row : visible) {
        // Group numbers in the order they first appear in the visible lines, each once.
        if (listed.insert(row.group).second) indices.push_back(row.group);
    }
    // Collapsed groups stay reachable when scrolled out of the window.
    for (std::size_t g = 0; g < groups.size(); ++g) {
        // Collapsed groups not already listed follow in group order.
        if (groups[g].collapsed && listed.insert(g).second) indices.push_back(g);
    }
    return routing_matrix_indexed_group_targets(groups, indices, slots, side);
}

}  // namespace

std::vector<RoutingMatrixGroupTarget> routing_matrix_visible_receiver_group_targets(
    const std::vector<RoutingMatrixGroup>& groups, const std::vector<RoutingMatrixRow>& visible_rows) {
    return visible_group_targets(groups, visible_rows, receiver_group_slots, "receiver");
}

std::vector<RoutingMatrixGroupTarget> routing_matrix_visible_transmitter_group_targets(
    const std::vector<RoutingMatrixGroup>& groups, const std::vector<RoutingMatrixRow>& visible_columns) {
    return visible_group_targets(groups, visible_columns, transmitter_group_slots, "transmitter");
}

std::vector<RoutingMatrixGroupTarget> routing_matrix_indexed_group_targets(
    const std::vector<RoutingMatrixGroup>& groups, const std::vector<std::size_t>& indices, std::size_t slots,
    std::string_view /*side*/) {
    std::vector<RoutingMatrixGroupTarget> targets;
    targets.reserve(slots);
    for (const auto i : indices) {
        // Targets beyond `slots` are dropped; the visible groups come first and keep their slots.
        if (targets.size() == slots) break;
        if (i < groups.size()) {
            // Collapsed groups show "+" and expanded ones "-"; an out-of-range index gives an
            // empty, disabled target.
            targets.push_back({groups[i].collapsed ? "+" : "-", i, true});
        } else {
            targets.push_back({"", i, false});
        }
    }
    while (targets.size() < slots) targets.push_back({"", targets.size(), false});
    return targets;
}

}  // namespace bemlo_console::logic
