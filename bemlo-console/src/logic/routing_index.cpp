/*
 * Builds the read-only routing index that the matrix and the node canvas query: devices, with each
 * device's receive and transmit channels stored as one contiguous range of the shared channel
 * vectors, name tables and sort orders, and, for each receive channel, the transmit channels its
 * reported subscription matches. RoutingIndex::build runs the builder's passes in a fixed order.
 * read() fills devices and channels, order() builds the name tables and orders from those counts,
 * and link() hashes the transmit labels and resolves the subscriptions against them. Once built,
 * the index is shared as a const pointer and only queried.
 */
#include "logic/routing_index.hpp"

#include "logic/routing_matrix.hpp"

#include "bemlo_lib/text.hpp"

#include <algorithm>
#include <utility>

namespace bemlo_console::logic {

namespace routing = bemlo_lib::routing;
using bemlo_lib::discovery::DanteDevice;
using bemlo_lib::discovery::DeviceInventory;
using bemlo_lib::text::ascii_lower;
using bemlo_lib::text::equal_ignoring_ascii_case;

namespace {

// text::trim, without its Unicode table for the usual text that starts and ends in visible ASCII.
std::string_view trimmed(std::string_view text) {
    // Visible ASCII is 0x21 to 0x7e. A byte at or above 0x80 fails the test because it is either
    // negative or at least 0x7f, so UTF-8 text takes the library path.
    const auto plain = [](char c) { return c > ' ' && c < 0x7f; };
    if (!text.empty() && plain(text.front()) && plain(text.back())) return text;
    return bemlo_lib::text::trim(text);
}

// Lowercasing A to Z before mixing gives "CH1" and "ch1" the same hash, matching
// equal_ignoring_ascii_case. Equal hashes still need that comparison, since different labels can
// collide.
std::uint64_t folded_hash(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a over the ASCII-lowered bytes
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// A receiver without an ARC endpoint gets a default endpoint, whose address the live-active count
// treats as absent.
RoutingArcEndpoint arc_endpoint(const std::optional<routing::ArcEndpoint>& arc) {
    if (!arc) return {};
    return {arc->port, arc->address};
}

std::uint32_t narrow(std::size_t value) { return static_cast<std::uint32_t>(value); }

}  // namespace

// Status 1 becomes "idle" when either the reported transmit channel or device name is blank after
// trimming. Statuses 2, 4 and 5 have their own words, and any other value, 0 or 3 included, reads
// as "active".
std::string_view routing_subscription_word(const routing::DiscoveredRxSubscription& subscription) {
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

// Fills an index in passes: the devices' channels, the name tables and orders, then the live targets.
class RoutingIndexBuilder {
public:
    explicit RoutingIndexBuilder(RoutingIndex& index) : index_(index) {}

    // Devices are appended in the inventory's iteration order, which device_with_key's binary
    // search by key depends on.
    void read(const DeviceInventory& inventory) {
        index_.devices_.reserve(inventory.devices.size());
        for (const auto& [key, device] : inventory.devices) read_device(device);
        index_.fingerprint_ = RoutingIndex::fingerprint_of(inventory);
    }

    // Must run after read(), because it decides membership from the receive and transmit counts. A
    // device with neither kind of channel is in no order and no name table.
    void order() {
        auto& devices = index_.devices_;
        for (std::uint32_t d = 0; d < devices.size(); ++d) {
            if (devices[d].rx_count > 0) {
                index_.rx_order_.push_back(d);
                index_.rx_by_name_[devices[d].name].push_back(d);
            }
            if (devices[d].tx_count > 0) {
                index_.tx_order_.push_back(d);
                index_.tx_by_name_[devices[d].name].push_back(d);
                tx_by_lowered_name_[devices[d].lowered_name].push_back(d);
            }
            if (devices[d].rx_count > 0 || devices[d].tx_count > 0) index_.canvas_order_.push_back(d);
        }
        // The matrix orders devices by routing_name_order, breaking ties by key. The canvas order
        // below compares names bytewise instead, so the two orders can differ.
        const auto matrix_order = [&devices](std::uint32_t a, std::uint32_t b) {
            const auto by_name = routing_name_order(devices[a].name, devices[b].name);
            return by_name != 0 ? by_name < 0 : devices[a].key < devices[b].key;
        };
        std::ranges::sort(index_.rx_order_, matrix_order);
        std::ranges::sort(index_.tx_order_, matrix_order);
        std::ranges::sort(index_.canvas_order_, [&devices](std::uint32_t a, std::uint32_t b) {
            return devices[a].name != devices[b].name ? devices[a].name < devices[b].name
                                                      : devices[a].key < devices[b].key;
        });
    }

    // hash_labels must run first, since add_live_targets searches labels_. Each receive channel's
    // targets are appended as one block, so live_first and live_count describe a slice of live_.
    void link() {
        hash_labels();
        for (auto& rx : index_.rx_) {
            rx.live_first = narrow(index_.live_.size());
            if (rx.subscription) add_live_targets(rx);
            rx.live_count = narrow(index_.live_.size()) - rx.live_first;
            const auto& device = index_.devices_[rx.device];
            // Only channels whose word is "active" on a receiver with an ARC address add their
            // targets to live_active_. For example, two matches on such a channel add 2.
            if (rx.active_word && device.arc.address) index_.live_active_ += rx.live_count;
        }
    }

private:
    void read_device(const DanteDevice& device) {
        auto sides = routing::routing_device_sides(device, "", nullptr, "", nullptr);
        const auto d = narrow(index_.devices_.size());
        // rx_first and tx_first are the current vector sizes, so this device's channels occupy the
        // next slots. The counts start at zero and are set below.
        RoutingIndex::Device entry{device.key, device.device.name, ascii_lower(device.device.name), {},
                                   narrow(index_.rx_.size()), 0, narrow(index_.tx_.size()), 0};
        if (sides.receiver) {
            entry.arc = arc_endpoint(sides.receiver->arc);
            entry.rx_count = narrow(sides.receiver->channels.size());
            for (auto& channel : sides.receiver->channels) {
                // The subscription word is taken before the subscription is moved into the index.
                const bool active =
                    channel.subscription && routing_subscription_word(*channel.subscription) == "active";
                auto lowered = ascii_lower(channel.label);
                index_.rx_.push_back({std::move(channel.label), std::move(lowered),
                                      std::move(channel.subscription), d, 0, 0, channel.channel, active});
            }
        }
        entry.tx_count = narrow(sides.transmitters.size());
        for (auto& channel : sides.transmitters) {
            auto lowered = ascii_lower(channel.label);
            index_.tx_.push_back({std::move(channel.label), std::move(lowered), d, channel.channel});
        }
        index_.devices_.push_back(std::move(entry));
    }

    // Per device, its transmit channels by folded label hash, so a receiver's text finds the channels
    // it names without a walk over the device's channels.
    void hash_labels() {
        labels_.reserve(index_.tx_.size());
        for (std::uint32_t t = 0; t < index_.tx_.size(); ++t) {
            labels_.push_back({folded_hash(index_.tx_[t].label), t});
        }
        // labels_ runs parallel to tx_, so each device's tx_first and tx_count mark its slice here
        // as well. Sorting by hash, then by tx, allows equal_range per device.
        for (const auto& device : index_.devices_) {
            const auto first = labels_.begin() + device.tx_first;
            std::sort(first, first + device.tx_count);
        }
    }

    // The device name matches without ASCII case. The channel text matches either a transmit label
    // without case or, through named_transmit_channel_number, a channel number.
    void add_live_targets(const RoutingIndex::ReceiveChannel& rx) {
        const auto group = tx_by_lowered_name_.find(ascii_lower(rx.subscription->tx_device_name));
        if (group == tx_by_lowered_name_.end()) return;
        const auto first = index_.live_.size();
        const auto text = trimmed(rx.subscription->tx_channel_name);
        const auto number = routing::named_transmit_channel_number(text);
        const auto hash = folded_hash(text);
        for (const auto d : group->second) {
            if (d == rx.device) continue;  // a local loop: never live in the counts or on the canvas
            const auto& device = index_.devices_[d];
            const auto begin = labels_.begin() + device.tx_first;
            const auto by_hash = [](const Label& a, const Label& b) { return a.hash < b.hash; };
            // Equal hashes only narrow the search. The case-insensitive comparison drops
            // collisions.
            const auto range = std::equal_range(begin, begin + device.tx_count, Label{hash, 0}, by_hash);
            for (auto at = range.first; at != range.second; ++at) {
                if (equal_ignoring_ascii_case(index_.tx_[at->tx].label, text)) index_.live_.push_back(at->tx);
            }
            const auto numbered = number ? index_.transmit_channel(d, *number) : std::nullopt;
            // A channel named by both its label and its number counts once.
            if (numbered && !equal_ignoring_ascii_case(index_.tx_[*numbered].label, text)) {
                index_.live_.push_back(*numbered);
            }
        }
        // Sorting this channel's block puts its targets in ascending transmit-channel position,
        // which is the crossing order, even when several same-named devices contribute.
        std::sort(index_.live_.begin() + static_cast<std::ptrdiff_t>(first), index_.live_.end());
    }

    struct Label {
        std::uint64_t hash = 0;
        std::uint32_t tx = 0;
        friend auto operator<=>(const Label&, const Label&) = default;
    };

    RoutingIndex& index_;
    std::vector<Label> labels_;  // in the transmit channels' ranges, each sorted
    // Private to the build: it exists only for matching subscriptions and is discarded with the
    // builder.
    std::unordered_map<std::string, std::vector<std::uint32_t>> tx_by_lowered_name_;
};

std::shared_ptr<const RoutingIndex> RoutingIndex::build(const DeviceInventory& inventory) {
    auto index = std::make_shared<RoutingIndex>();
    RoutingIndexBuilder builder(*index);
    builder.read(inventory);
    builder.order();
    builder.link();
    return index;
}

// Built once, on first call, and shared by every caller. It holds no devices, so every query on it
// returns nothing.
const std::shared_ptr<const RoutingIndex>& RoutingIndex::empty() {
    static const std::shared_ptr<const RoutingIndex> none = std::make_shared<RoutingIndex>();
    return none;
}

// Only counts: devices, and the totals of properties and services. An inventory change that keeps
// all three totals gives the same fingerprint.
RoutingIndex::Fingerprint RoutingIndex::fingerprint_of(const DeviceInventory& inventory) {
    Fingerprint fingerprint{inventory.devices.size(), 0, 0};
    for (const auto& [key, device] : inventory.devices) {
        fingerprint.properties += device.device.props.size();
        fingerprint.services += device.services.size();
    }
    return fingerprint;
}

std::span<const std::uint32_t> RoutingIndex::live_targets(const ReceiveChannel& channel) const {
    return std::span(live_).subspan(channel.live_first, channel.live_count);
}

namespace {

// A missing name gives an empty span. A found name gives the stored device positions in order()
// iteration order.
std::span<const std::uint32_t> named(const auto& table, std::string_view name) {
    const auto found = table.find(name);
    if (found == table.end()) return {};
    return found->second;
}

}  // namespace

std::span<const std::uint32_t> RoutingIndex::receivers_named(std::string_view name) const {
    return named(rx_by_name_, name);
}

std::span<const std::uint32_t> RoutingIndex::transmitters_named(std::string_view name) const {
    return named(tx_by_name_, name);
}

// Binary search by key. It needs devices_ ascending by key.
std::optional<std::uint32_t> RoutingIndex::device_with_key(std::string_view key) const {
    const auto at = std::ranges::lower_bound(devices_, key, {}, [](const Device& d) -> std::string_view {
        return d.key;
    });
    if (at == devices_.end() || at->key != key) return std::nullopt;
    return narrow(static_cast<std::size_t>(at - devices_.begin()));
}

std::optional<std::uint32_t> RoutingIndex::transmit_channel(std::uint32_t device,
                                                             std::uint16_t channel) const {
    // The result is a position in the whole tx_ vector, not within the device.
    const auto& d = devices_[device];
    const auto first = tx_.begin() + d.tx_first;
    const auto last = first + d.tx_count;
    // Ascending within a device: 1 to the count, or the sorted numbers of its channel services.
    const auto at = std::lower_bound(first, last, channel,
                                     [](const TransmitChannel& t, std::uint16_t n) { return t.channel < n; });
    if (at == last || at->channel != channel) return std::nullopt;
    return narrow(static_cast<std::size_t>(at - tx_.begin()));
}

std::optional<std::uint32_t> RoutingIndex::receive_channel(std::uint32_t device,
                                                            std::uint16_t channel) const {
    const auto& d = devices_[device];
    // Receive channels run from 1 to the device's receive count.
    if (channel < 1 || channel > d.rx_count) return std::nullopt;
    // For example, with rx_first 10, channel 3 maps to position 12. Channels 0 and anything above
    // rx_count were already refused.
    return d.rx_first + channel - 1u;
}

}  // namespace bemlo_console::logic
