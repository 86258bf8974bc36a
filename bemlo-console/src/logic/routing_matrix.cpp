#include "logic/routing_matrix.hpp"

#include "bemlo_lib/text.hpp"

#include <algorithm>
#include <span>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace bemlo_console::logic {

namespace routing = bemlo_lib::routing;
using bemlo_lib::discovery::DanteDevice;
using routing::DiscoveredRxSubscription;
using routing::RoutingChannel;
using routing::RoutingDevice;
using routing::RoutingReceiverChannel;

// Builds a view's private parts; its aliases lend the view's private records to the helpers below.
struct RoutingMatrixBuilder {
    using StagedTarget = RoutingMatrixView::StagedTarget;
    using ReceiverDevice = RoutingMatrixView::ReceiverDevice;
    using Receiver = RoutingMatrixView::Receiver;
    using Transmitter = RoutingMatrixView::Transmitter;
    static constexpr std::size_t header = RoutingMatrixView::header;
    struct Plan;

    static void add_rows(RoutingMatrixView& view, const Plan& plan, const CollapsedGroups& collapsed);
    static void add_columns(RoutingMatrixView& view, const Plan& plan, const CollapsedGroups& collapsed);
    static void count_cells(RoutingMatrixView& view);
};

namespace {

using StagedTarget = RoutingMatrixBuilder::StagedTarget;
using bemlo_lib::text::ascii_lower;
using bemlo_lib::text::equal_ignoring_ascii_case;
using bemlo_lib::text::trim;

const routing::StagedChannelNames* staged_names(const ChannelNames& names, const std::string& key, bool tx) {
    const auto entry = names.find(key);
    if (entry == names.end()) return nullptr;
    return tx ? &entry->second.tx : &entry->second.rx;
}

RoutingArcEndpoint arc_endpoint(const std::optional<routing::ArcEndpoint>& arc) {
    if (!arc) return {};
    return {arc->port, arc->address};
}

// trim, without its Unicode table for the usual text that starts and ends in visible ASCII.
std::string_view trimmed(std::string_view text) {
    const auto plain = [](char c) { return c > ' ' && c < 0x7f; };
    if (!text.empty() && plain(text.front()) && plain(text.back())) return text;
    return trim(text);
}

std::string_view subscription_word(const DiscoveredRxSubscription& subscription) {
    switch (subscription.subscription_status) {
        case 1:
            if (trimmed(subscription.tx_channel_name).empty() ||
                trimmed(subscription.tx_device_name).empty()) {
                return "idle";
            }
            return "active";
        case 2: return "pending";
        case 4: return "error";
        case 5: return "rejected";
        default: return "active";
    }
}

std::uint8_t cell_state(bool local_loop, bool staged, bool reachable, bool live, std::string_view status) {
    if (local_loop) return cell_local_loop;
    if (staged) return cell_staged;
    // Before the live flag: a route the console could not change is shown as out of reach.
    if (!reachable) return cell_unreachable;
    if (!live) return cell_no_route;
    if (status == "idle" || status == "pending") return cell_pending;
    if (status == "error" || status == "rejected") return cell_failed;
    return cell_active;
}

struct Marks {
    std::string_view status;
    bool live = false;
    bool local_loop = false;
};

Marks crosspoint_marks(std::string_view receiver_key,
                       const std::optional<DiscoveredRxSubscription>& subscription, const RoutingChannel& tx,
                       bool staged) {
    Marks marks;
    marks.local_loop = receiver_key == tx.device_key;
    marks.live = subscription && routing::subscription_matches_transmitter(*subscription, tx);
    if (marks.local_loop) {
        marks.status = "";
    } else if (staged) {
        marks.status = "S";
    } else {
        marks.status = marks.live ? subscription_word(*subscription) : "-";
    }
    return marks;
}

struct ReceiverSide {
    const std::string& key;
    const std::string& name;
    const RoutingArcEndpoint& arc;
};

RoutingCrosspoint make_crosspoint(const ReceiverSide& device, const RoutingReceiverChannel& rx,
                                  const RoutingChannel& tx, bool staged, std::size_t index) {
    const auto marks = crosspoint_marks(device.key, rx.subscription, tx, staged);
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

// Staged routes by receiving device name (staged routes name devices, byte for byte), each device's
// list sorted and without repeats, so a duplicate staged entry counts once.
class StagedIndex {
public:
    explicit StagedIndex(const std::vector<AudioSubscription>& staged) {
        for (const auto& s : staged) {
            by_receiver_[s.receiver.device].push_back(
                {s.receiver.channel, s.transmitter.device, s.transmitter.channel});
        }
        for (auto& [name, targets] : by_receiver_) {
            std::ranges::sort(targets);
            targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
        }
    }

    [[nodiscard]] std::span<const StagedTarget> targets(std::string_view receiver_name) const {
        const auto entry = by_receiver_.find(receiver_name);
        if (entry == by_receiver_.end()) return {};
        return entry->second;
    }

    [[nodiscard]] const auto& all() const { return by_receiver_; }

private:
    std::map<std::string, std::vector<StagedTarget>, std::less<>> by_receiver_;
};

bool staged_contains(std::span<const StagedTarget> targets, std::uint16_t rx_channel,
                     const RoutingChannel& tx) {
    if (targets.empty()) return false;
    using Key = std::tuple<std::uint16_t, std::string_view, std::uint16_t>;
    return std::ranges::binary_search(
        targets, Key{rx_channel, tx.device_name, tx.channel}, {}, [](const StagedTarget& t) {
            return Key{t.receiver_channel, t.transmitter_name, t.transmitter_channel};
        });
}

std::span<const StagedTarget> staged_from_channel(std::span<const StagedTarget> targets,
                                                  std::uint16_t channel) {
    const auto range = std::ranges::equal_range(targets, channel, {}, &StagedTarget::receiver_channel);
    return {range.begin(), range.end()};
}

// Both sides of the matrix without filters, by inventory position: the one read of the inventory.
struct Sides {
    std::vector<const DanteDevice*> devices;
    std::vector<std::optional<RoutingDevice>> receivers;
    std::vector<std::vector<RoutingChannel>> transmitters;
    std::size_t receive_channels = 0;
    std::size_t transmit_channels = 0;
};

Sides read_sides(const DeviceInventory& inventory, const ChannelNames& names) {
    Sides sides;
    sides.devices.reserve(inventory.devices.size());
    for (const auto& [key, device] : inventory.devices) {
        sides.devices.push_back(&device);
        auto both = routing::routing_device_sides(device, "", staged_names(names, device.key, false), "",
                                                  staged_names(names, device.key, true));
        if (both.receiver) sides.receive_channels += both.receiver->channels.size();
        sides.transmit_channels += both.transmitters.size();
        sides.receivers.push_back(std::move(both.receiver));
        sides.transmitters.push_back(std::move(both.transmitters));
    }
    return sides;
}

template <class Channel>
const Channel* find_channel(const std::vector<Channel>& channels, std::uint16_t number) {
    const auto at = std::ranges::lower_bound(channels, number, {}, &Channel::channel);
    return at != channels.end() && at->channel == number ? &*at : nullptr;
}

// How many of one device's transmit channels carry a label, ignoring ASCII case: one probe of an
// open-addressing table instead of a walk over the device's channels for every subscribed receiver.
class LabelCounts {
public:
    explicit LabelCounts(const std::vector<std::vector<RoutingChannel>>& transmitters, std::size_t total)
        : transmitters_(transmitters) {
        std::size_t size = 16;
        while (size < 2 * total) size *= 2;
        slots_.resize(size);
        for (std::size_t d = 0; d < transmitters.size(); ++d) {
            for (std::size_t c = 0; c < transmitters[d].size(); ++c) {
                const auto& label = transmitters[d][c].label;
                const auto hash = hash_of(d, label);
                auto& slot = slots_[find(hash, d, label)];
                if (slot.count == 0) {
                    slot = {hash, static_cast<std::uint32_t>(d), static_cast<std::uint32_t>(c), 0};
                }
                ++slot.count;
            }
        }
    }

    [[nodiscard]] std::uint32_t count(std::size_t device, std::string_view label) const {
        return slots_[find(hash_of(device, label), device, label)].count;
    }

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t device = 0;
        std::uint32_t channel = 0;  // one channel holding the label, to tell hash collisions apart
        std::uint32_t count = 0;    // 0: an empty slot
    };

    static std::uint64_t hash_of(std::size_t device, std::string_view label) {
        std::uint64_t hash = 0xcbf29ce484222325ULL ^ (device * 0x9e3779b97f4a7c15ULL);
        for (const char c : label) {
            hash ^= static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            hash *= 0x100000001b3ULL;
        }
        return hash ^ (hash >> 29);
    }

    // The slot holding the device's label, or the empty slot where it would go.
    [[nodiscard]] std::size_t find(std::uint64_t hash, std::size_t device, std::string_view label) const {
        const auto mask = slots_.size() - 1;
        for (auto i = hash & mask;; i = (i + 1) & mask) {
            const auto& slot = slots_[i];
            if (slot.count == 0) return i;
            if (slot.hash == hash && slot.device == device &&
                equal_ignoring_ascii_case(transmitters_[device][slot.channel].label, label)) {
                return i;
            }
        }
    }

    const std::vector<std::vector<RoutingChannel>>& transmitters_;
    std::vector<Slot> slots_;
};

// The unfiltered crossings counted without listing them: a subscribed receive channel finds the
// transmit channels it names through the transmitters' lowered names and the label table, and the
// staged ones through the staged routes' names. Local loops and staged pairs are taken off the live
// ones, since their cell states come first.
class CrosspointCounter {
public:
    CrosspointCounter(const Sides& sides, const StagedIndex& staged)
        : sides_(sides), staged_(staged), labels_(sides.transmitters, sides.transmit_channels) {
        for (std::size_t d = 0; d < sides.devices.size(); ++d) {
            const auto& name = sides.devices[d]->device.name;
            if (!sides.transmitters[d].empty()) {
                tx_by_lowered_name_[ascii_lower(name)].push_back(d);
                tx_by_name_[name].push_back(d);
            }
            if (sides.receivers[d] && !sides.receivers[d]->channels.empty()) rx_by_name_[name].push_back(d);
        }
    }

    [[nodiscard]] std::size_t active() const {
        std::size_t active = 0;
        for (const auto& rx : sides_.receivers) {
            if (!rx || !rx->arc) continue;
            const auto targets = staged_.targets(rx->name);
            for (const auto& channel : rx->channels) {
                const auto& subscription = channel.subscription;
                if (!subscription || subscription_word(*subscription) != "active") continue;
                active += live_elsewhere(*subscription, rx->key);
                active -= staged_live_elsewhere(*subscription, rx->key,
                                                staged_from_channel(targets, channel.channel));
            }
        }
        return active;
    }

    [[nodiscard]] std::size_t staged() const {
        std::size_t staged = 0;
        for (const auto& [name, targets] : staged_.all()) {
            const auto receivers = rx_by_name_.find(name);
            if (receivers == rx_by_name_.end()) continue;
            for (const auto& target : targets) {
                std::size_t rx = 0;
                for (const auto d : receivers->second) {
                    rx += find_channel(sides_.receivers[d]->channels, target.receiver_channel) != nullptr;
                }
                staged += rx * transmitters_named(target.transmitter_name, target.transmitter_channel).size();
            }
        }
        return staged;
    }

private:
    // Transmit channels of other devices than the receiver's that the subscription names.
    [[nodiscard]] std::size_t live_elsewhere(const DiscoveredRxSubscription& subscription,
                                             std::string_view receiver_key) const {
        const auto group = tx_by_lowered_name_.find(ascii_lower(subscription.tx_device_name));
        if (group == tx_by_lowered_name_.end()) return 0;
        const auto text = trimmed(subscription.tx_channel_name);
        const auto number = routing::named_transmit_channel_number(text);
        std::size_t live = 0;
        for (const auto d : group->second) {
            if (sides_.devices[d]->key == receiver_key) continue;
            live += labels_.count(d, text);
            // A channel named by both its label and its number is already counted.
            const auto* numbered = number ? find_channel(sides_.transmitters[d], *number) : nullptr;
            if (numbered != nullptr && !equal_ignoring_ascii_case(numbered->label, text)) ++live;
        }
        return live;
    }

    [[nodiscard]] std::size_t staged_live_elsewhere(const DiscoveredRxSubscription& subscription,
                                                    std::string_view receiver_key,
                                                    std::span<const StagedTarget> targets) const {
        std::size_t live = 0;
        for (const auto& target : targets) {
            for (const auto* tx : transmitters_named(target.transmitter_name, target.transmitter_channel)) {
                live += tx->device_key != receiver_key &&
                        routing::subscription_matches_transmitter(subscription, *tx);
            }
        }
        return live;
    }

    [[nodiscard]] std::vector<const RoutingChannel*> transmitters_named(std::string_view name,
                                                                        std::uint16_t channel) const {
        std::vector<const RoutingChannel*> found;
        const auto group = tx_by_name_.find(name);
        if (group == tx_by_name_.end()) return found;
        for (const auto d : group->second) {
            if (const auto* tx = find_channel(sides_.transmitters[d], channel)) found.push_back(tx);
        }
        return found;
    }

    const Sides& sides_;
    const StagedIndex& staged_;
    LabelCounts labels_;
    std::unordered_map<std::string, std::vector<std::size_t>> tx_by_lowered_name_;
    std::unordered_map<std::string_view, std::vector<std::size_t>> tx_by_name_;
    std::unordered_map<std::string_view, std::vector<std::size_t>> rx_by_name_;
};

// Devices with channels on one side, in the matrix's order: name as routing_name_order has it, then
// key. Channels within a device are already ascending, so sorting devices sorts every channel.
std::vector<std::size_t> sorted_devices(const Sides& sides, bool receive) {
    std::vector<std::size_t> order;
    for (std::size_t d = 0; d < sides.devices.size(); ++d) {
        const bool any = receive ? sides.receivers[d] && !sides.receivers[d]->channels.empty()
                                 : !sides.transmitters[d].empty();
        if (any) order.push_back(d);
    }
    std::ranges::sort(order, [&sides](std::size_t a, std::size_t b) {
        const auto& x = *sides.devices[a];
        const auto& y = *sides.devices[b];
        const auto by_name = routing_name_order(x.device.name, y.device.name);
        if (by_name != 0) return by_name < 0;
        return x.key < y.key;
    });
    return order;
}

bool lowered_contains(std::string_view text, std::string_view lowered_filter) {
    return ascii_lower(text).find(lowered_filter) != std::string::npos;
}

}  // namespace

// Which channels each side shows and where the crossings' indices put them. With the common filter
// every channel is in the (unfiltered) build, and a device whose name misses the filter crosses only
// the other side's devices whose names hold it.
struct RoutingMatrixBuilder::Plan {
    struct Shown {
        std::size_t index = 0;  // into the device's channel list
        std::size_t build_position = 0;
    };
    struct Side {
        std::vector<std::vector<Shown>> shown;  // per device
        std::vector<char> crosses_all;          // per device
        std::vector<std::size_t> order;         // sorted devices with channels
        std::size_t count = 0;                  // shown channels
        std::size_t crossing_all = 0;           // shown channels of devices that cross all
    };
    Sides& sides;  // the rows and columns take their channels from it
    const StagedIndex& staged;
    Side rx;
    Side tx;

    // A device's shown channels cross something of the other side.
    [[nodiscard]] static bool appears(const Side& side, const Side& other, std::size_t d) {
        return !side.shown[d].empty() && (side.crosses_all[d] ? other.count > 0 : other.crossing_all > 0);
    }
    // Columns follow the transmitters' first crossings: when the first receiver crosses only the
    // name-matching transmitters, those come first and the others follow.
    [[nodiscard]] bool matching_columns_first() const {
        for (const auto d : rx.order) {
            if (appears(rx, tx, d)) return !rx.crosses_all[d];
        }
        return false;
    }
};

namespace {

using Plan = RoutingMatrixBuilder::Plan;

template <class Label>
Plan::Side plan_side(const Sides& sides, std::size_t devices, std::optional<std::string_view> common,
                     std::string_view filter, Label label_of) {
    Plan::Side side;
    side.shown.resize(devices);
    side.crosses_all.resize(devices, 1);
    for (std::size_t d = 0; d < devices; ++d) {
        const auto& name = sides.devices[d]->device.name;
        if (common) side.crosses_all[d] = lowered_contains(name, *common);
        const auto labels = label_of(d);
        for (std::size_t i = 0; i < labels.size(); ++i) {
            if (!common && !routing::routing_filter_admits(name, labels[i], filter)) continue;
            side.shown[d].push_back({i, side.count++});
            if (side.crosses_all[d]) ++side.crossing_all;
        }
    }
    return side;
}

Plan make_plan(Sides& sides, const StagedIndex& staged, std::string_view receiver_filter,
               std::string_view transmitter_filter) {
    const bool common = !receiver_filter.empty() && receiver_filter == transmitter_filter;
    const auto rx_filter = ascii_lower(receiver_filter);
    const auto tx_filter = ascii_lower(transmitter_filter);
    const auto shared = common ? std::optional<std::string_view>(rx_filter) : std::nullopt;
    const auto n = sides.devices.size();
    Plan plan{sides, staged, {}, {}};
    plan.rx = plan_side(sides, n, shared, rx_filter, [&sides](std::size_t d) {
        std::vector<std::string_view> labels;
        if (sides.receivers[d]) {
            for (const auto& c : sides.receivers[d]->channels) labels.push_back(c.label);
        }
        return labels;
    });
    plan.tx = plan_side(sides, n, shared, tx_filter, [&sides](std::size_t d) {
        std::vector<std::string_view> labels;
        for (const auto& c : sides.transmitters[d]) labels.push_back(c.display_label);
        return labels;
    });
    plan.rx.order = sorted_devices(sides, true);
    plan.tx.order = sorted_devices(sides, false);
    return plan;
}

RoutingMatrixRow header_row(const std::string& key, const std::string& name, std::size_t group) {
    return {key, name, "", group, 0, false};
}

}  // namespace

void RoutingMatrixBuilder::add_rows(RoutingMatrixView& view, const Plan& plan,
                                    const CollapsedGroups& collapsed) {
    view.rows.reserve(plan.rx.count + plan.rx.order.size());
    view.receivers_.reserve(plan.rx.count);
    for (const auto d : plan.rx.order) {
        if (!Plan::appears(plan.rx, plan.tx, d)) continue;
        auto& device = *plan.sides.receivers[d];
        const auto group = view.receiver_groups.size();
        const bool folded = collapsed.contains(device.key);
        view.receiver_groups.push_back({device.key, device.name, plan.rx.shown[d].size(), folded});
        view.rows.push_back(header_row(device.key, device.name, group));
        view.row_receiver_.push_back(header);
        if (folded) continue;
        const auto targets = plan.staged.targets(device.name);
        view.receiver_devices_.push_back(
            {device.key, device.name, arc_endpoint(device.arc), {targets.begin(), targets.end()}});
        for (const auto& shown : plan.rx.shown[d]) {
            auto& channel = device.channels[shown.index];
            view.rows.push_back({device.key, device.name, channel.label, group, channel.channel, true});
            view.row_receiver_.push_back(view.receivers_.size());
            view.receivers_.push_back({view.receiver_devices_.size() - 1, std::move(channel),
                                       shown.build_position, plan.rx.crosses_all[d] != 0});
        }
    }
}

void RoutingMatrixBuilder::add_columns(RoutingMatrixView& view, const Plan& plan,
                                       const CollapsedGroups& collapsed) {
    std::vector<std::size_t> first_order(plan.sides.devices.size());  // rank of a device's first channel
    std::size_t rank = 0;
    for (const auto d : plan.tx.order) {
        first_order[d] = rank;
        if (Plan::appears(plan.tx, plan.rx, d)) rank += plan.tx.shown[d].size();
    }
    auto order = plan.tx.order;
    if (plan.matching_columns_first()) {
        std::ranges::stable_partition(order, [&plan](std::size_t d) { return plan.tx.crosses_all[d] != 0; });
    }
    view.columns.reserve(plan.tx.count + order.size());
    view.transmitters_.reserve(plan.tx.count);
    for (const auto d : order) {
        if (!Plan::appears(plan.tx, plan.rx, d)) continue;
        const auto& key = plan.sides.devices[d]->key;
        const auto& name = plan.sides.devices[d]->device.name;
        const auto group = view.transmitter_groups.size();
        const bool folded = collapsed.contains(key);
        view.transmitter_groups.push_back({key, name, plan.tx.shown[d].size(), folded});
        view.columns.push_back(header_row(key, name, group));
        view.column_transmitter_.push_back(header);
        if (folded) continue;
        for (std::size_t i = 0; i < plan.tx.shown[d].size(); ++i) {
            const auto& shown = plan.tx.shown[d][i];
            auto& channel = plan.sides.transmitters[d][shown.index];
            view.columns.push_back({key, name, channel.label, group, channel.channel, true});
            view.column_transmitter_.push_back(view.transmitters_.size());
            view.transmitters_.push_back(
                {std::move(channel), shown.build_position, first_order[d] + i, plan.tx.crosses_all[d] != 0});
        }
    }
    view.build_transmitters_ = plan.tx.count;
}

void RoutingMatrixBuilder::count_cells(RoutingMatrixView& view) {
    const auto all = view.transmitters_.size();
    const auto crossing_all = static_cast<std::size_t>(
        std::ranges::count_if(view.transmitters_, [](const Transmitter& tx) { return tx.crosses_all; }));
    for (const auto& rx : view.receivers_) view.cell_count += rx.crosses_all ? all : crossing_all;
}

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
    return cell_state(crosspoint.local_loop, crosspoint.staged, crosspoint.receiver_arc.address.has_value(),
                      crosspoint.live, crosspoint.status);
}

std::vector<RoutingCrosspoint> routing_crosspoints(const DeviceInventory& inventory,
                                                   const std::vector<AudioSubscription>& staged,
                                                   std::string_view receiver_filter,
                                                   std::string_view transmitter_filter,
                                                   const ChannelNames& channel_names) {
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
    const StagedIndex staged_index(staged);
    std::vector<RoutingCrosspoint> crosspoints;
    for (const auto& device : receivers) {
        const auto arc = arc_endpoint(device.arc);
        const auto targets = staged_index.targets(device.name);
        for (const auto& rx : device.channels) {
            for (const auto& tx : transmitters) {
                const bool is_staged = staged_contains(targets, rx.channel, tx);
                crosspoints.push_back(
                    make_crosspoint({device.key, device.name, arc}, rx, tx, is_staged, crosspoints.size()));
            }
        }
    }
    return crosspoints;
}

RoutingMatrixView routing_matrix_view(const DeviceInventory& inventory,
                                      const std::vector<AudioSubscription>& staged,
                                      std::string_view receiver_filter, std::string_view transmitter_filter,
                                      const ChannelNames& channel_names,
                                      const CollapsedGroups& collapsed_receivers,
                                      const CollapsedGroups& collapsed_transmitters) {
    auto sides = read_sides(inventory, channel_names);
    const StagedIndex staged_index(staged);
    RoutingMatrixView view;
    const CrosspointCounter counter(sides, staged_index);
    view.total_crosspoints = sides.receive_channels * sides.transmit_channels;
    view.active_crosspoints = counter.active();
    view.staged_crosspoints = counter.staged();
    const auto plan = make_plan(sides, staged_index, receiver_filter, transmitter_filter);
    RoutingMatrixBuilder::add_rows(view, plan, collapsed_receivers);
    RoutingMatrixBuilder::add_columns(view, plan, collapsed_transmitters);
    RoutingMatrixBuilder::count_cells(view);
    return view;
}

bool RoutingMatrixView::has_cell(const Receiver& rx, const Transmitter& tx) const {
    return rx.crosses_all || tx.crosses_all;
}

RoutingMatrixCell RoutingMatrixView::make_cell(std::size_t row, std::size_t column) const {
    const auto& rx = receivers_[row_receiver_[row]];
    const auto& tx = transmitters_[column_transmitter_[column]];
    const auto& device = receiver_devices_[rx.device];
    const bool staged = staged_contains(device.staged, rx.channel.channel, tx.channel);
    const auto marks = crosspoint_marks(device.key, rx.channel.subscription, tx.channel, staged);
    const auto state =
        cell_state(marks.local_loop, staged, device.arc.address.has_value(), marks.live, marks.status);
    return {std::string(marks.status), row, column,
            rx.build_position * build_transmitters_ + tx.build_position, state};
}

std::optional<RoutingMatrixCell> RoutingMatrixView::cell(std::size_t row, std::size_t column) const {
    if (row >= rows.size() || column >= columns.size()) return std::nullopt;
    if (row_receiver_[row] == header || column_transmitter_[column] == header) return std::nullopt;
    const auto& rx = receivers_[row_receiver_[row]];
    if (!has_cell(rx, transmitters_[column_transmitter_[column]])) return std::nullopt;
    return make_cell(row, column);
}

std::optional<RoutingCrosspoint> RoutingMatrixView::crosspoint(std::size_t row, std::size_t column) const {
    const auto found = cell(row, column);
    if (!found) return std::nullopt;
    const auto& rx = receivers_[row_receiver_[row]];
    const auto& tx = transmitters_[column_transmitter_[column]];
    const auto& device = receiver_devices_[rx.device];
    const bool staged = staged_contains(device.staged, rx.channel.channel, tx.channel);
    return make_crosspoint({device.key, device.name, device.arc}, rx.channel, tx.channel, staged,
                           found->crosspoint);
}

std::vector<RoutingMatrixCell> RoutingMatrixView::window_cells(std::size_t first_row, std::size_t row_count,
                                                               std::size_t first_column,
                                                               std::size_t column_count) const {
    // A row's cells follow the transmitters' sort order, which the common filter can make differ from
    // the columns' order; a window has at most a few dozen columns to put in that order.
    std::vector<std::size_t> channel_columns;
    for (auto c = first_column; c < first_column + column_count; ++c) {
        if (column_transmitter_[c] != header) channel_columns.push_back(c);
    }
    std::ranges::sort(channel_columns, {},
                      [this](std::size_t c) { return transmitters_[column_transmitter_[c]].order; });
    std::vector<RoutingMatrixCell> window;
    for (auto r = first_row; r < first_row + row_count; ++r) {
        if (row_receiver_[r] == header) continue;
        for (const auto c : channel_columns) {
            if (!has_cell(receivers_[row_receiver_[r]], transmitters_[column_transmitter_[c]])) continue;
            auto cell = make_cell(r, c);
            cell.row -= first_row;
            cell.column -= first_column;
            window.push_back(std::move(cell));
        }
    }
    return window;
}

std::vector<RoutingMatrixCell> RoutingMatrixView::cells() const {
    return window_cells(0, rows.size(), 0, columns.size());
}

RoutingMatrixViewport routing_matrix_viewport(const RoutingMatrixView& view, std::size_t row_offset,
                                              std::size_t column_offset, std::size_t visible_rows,
                                              std::size_t visible_columns) {
    // Sizes are unsigned: a difference that would go below zero stops there instead of wrapping.
    const auto less = [](std::size_t a, std::size_t b) { return a > b ? a - b : 0; };
    RoutingMatrixViewport window;
    window.total_rows = view.rows.size();
    window.total_columns = view.columns.size();
    window.row_offset = std::min(row_offset, less(window.total_rows, visible_rows));
    window.column_offset = std::min(column_offset, less(window.total_columns, visible_columns));
    const auto row_count = std::min(visible_rows, window.total_rows - window.row_offset);
    const auto column_count = std::min(visible_columns, window.total_columns - window.column_offset);
    const auto first_row = view.rows.begin() + static_cast<std::ptrdiff_t>(window.row_offset);
    const auto first_column = view.columns.begin() + static_cast<std::ptrdiff_t>(window.column_offset);
    window.rows.assign(first_row, first_row + static_cast<std::ptrdiff_t>(row_count));
    window.columns.assign(first_column, first_column + static_cast<std::ptrdiff_t>(column_count));
    window.cells = view.window_cells(window.row_offset, row_count, window.column_offset, column_count);
    return window;
}

std::optional<RoutingCrosspoint> routing_matrix_cell_crosspoint(const RoutingMatrixView& view,
                                                                const RoutingMatrixViewport& viewport,
                                                                std::size_t row, std::size_t column) {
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
        if (listed.insert(row.group).second) indices.push_back(row.group);
    }
    // Collapsed groups stay reachable when scrolled out of the window.
    for (std::size_t g = 0; g < groups.size(); ++g) {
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
        if (targets.size() == slots) break;
        if (i < groups.size()) {
            targets.push_back({groups[i].collapsed ? "+" : "-", i, true});
        } else {
            targets.push_back({"", i, false});
        }
    }
    while (targets.size() < slots) targets.push_back({"", targets.size(), false});
    return targets;
}

}  // namespace bemlo_console::logic
