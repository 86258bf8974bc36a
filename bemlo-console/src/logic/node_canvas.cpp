#include "logic/node_canvas.hpp"

#include "logic/routing_matrix.hpp"

#include "bemlo_lib/projection.hpp"
#include "bemlo_lib/routing.hpp"
#include "bemlo_lib/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <span>
#include <string_view>
#include <unordered_map>

namespace bemlo_console::logic {

namespace {

namespace projection = bemlo_lib::projection;
using bemlo_lib::discovery::DanteDevice;
using bemlo_lib::discovery::DeviceInventory;
using bemlo_lib::presets::ChannelNameSettings;
using bemlo_lib::subscriptions::AudioSubscription;
using StagedNames = std::map<std::uint16_t, std::string>;

constexpr double layout_margin = 30;  // left edge of column 0 and top of every column
constexpr double column_pitch = 280;  // from one column's left edge to the next
constexpr double column_gap = 24;     // between two nodes of a column
constexpr double info_button_left = 198;
constexpr double info_button_right = 212;
constexpr double info_button_top = 6;
constexpr double info_button_bottom = 20;
constexpr double cable_offset_min = 40;  // the curve's horizontal pull, so short cables still bend
constexpr double cable_offset_max = 160;

// ASCII case folding, as text::equal_ignoring_ascii_case compares: names and labels that receivers
// report may differ from the transmitter's in letter case.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

struct FoldedHash {
    std::size_t operator()(std::string_view text) const {
        std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
        for (const char c : text) hash = (hash ^ static_cast<unsigned char>(fold(c))) * 1099511628211ull;
        return static_cast<std::size_t>(hash);
    }
};
// text::equal_ignoring_ascii_case, inlined: the property pass compares every key with it.
bool folded_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}
struct FoldedEqual {
    bool operator()(std::string_view a, std::string_view b) const { return folded_equal(a, b); }
};

// text::trim, which knows every Unicode blank, is the costly part of reading a property; a value that
// starts and ends with a visible ASCII character has nothing to trim.
std::string_view trimmed(std::string_view value) {
    const auto visible = [](char c) { return c > ' ' && c < '\x7f'; };
    if (!value.empty() && visible(value.front()) && visible(value.back())) return value;
    return bemlo_lib::text::trim(value);
}

// Per-channel properties in one pass over a device's properties. The canvas needs a name for every
// port and the subscription of every receive channel: asked one by one, each key that is absent (an
// unsubscribed channel has no subscription keys) walks every property of the device looking for the
// same key in other letter case, which at 64 channels makes the graph of 500 devices take 100 ms.
// The pass answers as projection::prop_value does: the key as the projection writes it (lower case)
// when its value is not blank, else the first key in the map's order equal to it ignoring ASCII case
// whose value is not blank; the value trimmed.
class ChannelLookup {
public:
    void offer(bool exact, std::string_view value) {
        const auto text = trimmed(value);
        if (text.empty()) return;
        if (exact) {
            exact_ = text;
        } else if (variant_.empty()) {
            variant_ = text;
        }
    }
    [[nodiscard]] std::optional<std::string_view> value() const {
        if (!exact_.empty()) return exact_;
        if (!variant_.empty()) return variant_;
        return std::nullopt;
    }

private:
    // Empty for none: a blank value is never taken. Views keep a device's lookups small, as they are
    // cleared for every device.
    std::string_view exact_;
    std::string_view variant_;  // the first other-case key in map order
};

enum RxField : std::size_t { rx_name, rx_tx_channel_name, rx_tx_device_name, rx_subscription_status };
constexpr std::array<std::string_view, 4> rx_field_names{"name", "tx_channel_name", "tx_device_name",
                                                         "subscription_status"};

// A key "rx_channel_{n}_{field}" or "tx_channel_{n}_{field}" in any ASCII case, n written as the
// projection writes numbers (no sign, no leading zero), so only keys that equal a projection key
// ignoring case are taken.
struct ChannelKey {
    bool transmit = false;
    std::uint32_t channel = 0;
    std::string_view field;
    bool exact = false;  // no upper-case letter so far: equal to the projection's key byte for byte
};

// `text` equals the lower-case `word` ignoring ASCII case; `exact` is cleared unless byte for byte.
bool matches_word(std::string_view text, std::string_view word, bool& exact) {
    if (text == word) return true;
    if (!folded_equal(text, word)) return false;
    exact = false;
    return true;
}

std::optional<ChannelKey> parse_channel_key(std::string_view key) {
    constexpr std::string_view middle = "_channel_";
    if (key.size() < 2 + middle.size() + 3) return std::nullopt;
    bool exact = true;
    const bool transmit = fold(key[0]) == 't';
    if (!(transmit || fold(key[0]) == 'r') ||
        !matches_word(key.substr(1, 1 + middle.size()), "x_channel_", exact))
        return std::nullopt;
    exact = exact && (key[0] == 't' || key[0] == 'r');
    const auto rest = key.substr(2 + middle.size());
    std::uint32_t channel = 0;
    std::size_t digits = 0;
    for (; digits < rest.size() && digits < 6 && rest[digits] >= '0' && rest[digits] <= '9'; ++digits)
        channel = channel * 10 + static_cast<std::uint32_t>(rest[digits] - '0');
    if (digits == 0 || rest[0] == '0' || digits >= rest.size() || rest[digits] != '_') return std::nullopt;
    return ChannelKey{transmit, channel, rest.substr(digits + 1), exact};
}

// The rx field a key names; the names differ in length, so most comparisons stop at the size.
std::optional<RxField> rx_field(std::string_view field, bool& exact) {
    for (std::size_t f = 0; f < rx_field_names.size(); ++f) {
        if (matches_word(field, rx_field_names[f], exact)) return static_cast<RxField>(f);
    }
    return std::nullopt;
}

// Lookups of one device, indexed by channel number; kept between devices so its storage is reused.
struct ChannelProps {
    std::vector<std::array<ChannelLookup, rx_field_names.size()>> rx;
    std::vector<ChannelLookup> tx_names;

    void read(const DanteDevice& device, std::size_t rx_count, std::size_t tx_max) {
        rx.assign(rx_count + 1, {});
        tx_names.assign(tx_max + 1, {});
        for (const auto& [name, value] : device.device.props) {
            auto key = parse_channel_key(name);
            if (!key) continue;
            if (key->transmit) {
                if (key->channel <= tx_max && matches_word(key->field, "name", key->exact))
                    tx_names[key->channel].offer(key->exact, value);
            } else if (key->channel <= rx_count) {
                if (const auto field = rx_field(key->field, key->exact))
                    rx[key->channel][*field].offer(key->exact, value);
            }
        }
    }
};

// The property's number as channel_property_u16 reads it: an optional "+", then digits within 16 bits.
std::uint16_t status_number(std::optional<std::string_view> text) {
    if (!text) return 0;
    auto digits = *text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint16_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return 0;
    return value;
}

// A receive subscription as routing::discovered_rx_subscription reads it (both names reported); the
// receive status is left out, nothing here shows it. Copied while the property pass has the bytes at
// hand: read again later, scattered over the inventory, they would cost a cache miss each.
struct ReportedRoute {
    std::uint16_t channel = 0;  // the receive channel
    std::uint16_t subscription_status = 0;
    std::string tx_channel_name;  // trimmed
    std::string tx_device_name;   // trimmed
};

// What the cables read of one device, in copies laid out close together.
struct DeviceChannels {
    const DanteDevice* device = nullptr;
    std::string name;  // the device's name
    std::uint16_t rx_count = 0;
    std::vector<ReportedRoute> routes;       // by receive channel, ascending; subscribed channels only
    std::vector<std::uint16_t> tx_channels;  // the device's transmit channel order
    // Per transmit channel: its reported name, which is its plain label (empty: none, and the label
    // is "TX n"), and that name's folded hash, so matching a receiver's text mostly compares numbers.
    std::vector<std::string> tx_names;
    std::vector<std::size_t> tx_name_hashes;
};

struct ReadDevice {
    DeviceNode node;
    DeviceChannels channels;
};

// Staged names stand as stored, blanks and all: the canvas shows what the preset holds.
std::string port_label(const StagedNames* staged, std::uint16_t channel, std::optional<std::string_view> name,
                       std::string_view side) {
    if (staged != nullptr) {
        if (const auto it = staged->find(channel); it != staged->end()) return it->second;
    }
    return name ? std::string(*name) : fmt::format("{} {}", side, channel);
}

void read_receive_side(const ChannelProps& props, const StagedNames* staged, ReadDevice& read) {
    read.node.receive_ports.reserve(read.channels.rx_count);
    for (std::uint16_t n = 1; n <= read.channels.rx_count; ++n) {
        const auto& fields = props.rx[n];
        read.node.receive_ports.push_back({port_label(staged, n, fields[rx_name].value(), "RX"), n});
        const auto tx_channel = fields[rx_tx_channel_name].value();
        const auto tx_device = fields[rx_tx_device_name].value();
        if (!tx_channel || !tx_device) continue;
        read.channels.routes.push_back({n, status_number(fields[rx_subscription_status].value()),
                                        std::string(*tx_channel), std::string(*tx_device)});
    }
}

void read_transmit_side(const ChannelProps& props, const StagedNames* staged, ReadDevice& read) {
    const auto& channels = read.channels.tx_channels;
    read.node.transmit_ports.reserve(channels.size());
    read.channels.tx_names.reserve(channels.size());
    read.channels.tx_name_hashes.reserve(channels.size());
    for (const auto n : channels) {
        const auto name = props.tx_names[n].value();  // never empty when present
        read.node.transmit_ports.push_back({port_label(staged, n, name, "TX"), n});
        read.channels.tx_names.emplace_back(name.value_or(""));
        read.channels.tx_name_hashes.push_back(name ? FoldedHash{}(*name) : 0);
    }
}

// The device's node (placed later) and what its cables need, from one pass over its properties.
ReadDevice read_device(const DanteDevice& device, const ChannelNameSettings* names, ChannelProps& props) {
    ReadDevice read{
        DeviceNode{device.key, device.device.name, {}, {}, 0, 0},
        DeviceChannels{
            &device, device.device.name, 0, {}, projection::device_transmit_channels(device), {}, {}}};
    read.channels.rx_count =
        projection::explicit_channel_count(device, projection::rx_channel_count_keys).value_or(0);
    const auto& tx = read.channels.tx_channels;
    props.read(device, read.channels.rx_count, tx.empty() ? 0 : std::ranges::max(tx));
    read_receive_side(props, names ? &names->rx : nullptr, read);
    read_transmit_side(props, names ? &names->tx : nullptr, read);
    return read;
}

// Senders left, devices that do both in the middle, receivers right.
std::size_t auto_column(const DeviceNode& node) {
    if (node.receive_ports.empty()) return node.transmit_ports.empty() ? 2 : 0;
    return node.transmit_ports.empty() ? 2 : 1;
}

void place_nodes(std::vector<DeviceNode>& nodes, const NodePositions& positions) {
    std::array<double, 3> cursors{layout_margin, layout_margin, layout_margin};
    for (auto& node : nodes) {
        if (const auto stored = positions.find(node.key); stored != positions.end()) {
            node.x = static_cast<double>(stored->second.first);
            node.y = static_cast<double>(stored->second.second);
            continue;
        }
        const auto column = auto_column(node);
        node.x = layout_margin + column_pitch * static_cast<double>(column);
        node.y = cursors[column];
        cursors[column] += node.height() + column_gap;
    }
}

double port_centre_y(const DeviceNode& node, std::size_t index) {
    return node.y + node_header_height + node_row_height * static_cast<double>(index) + node_row_height / 2;
}

bool within(double value, double low, double high) { return value >= low && value <= high; }

bool near(double px, double py, double cx, double cy) {
    return std::hypot(px - cx, py - cy) <= node_port_radius;
}

std::optional<NodeHit> hit_node(const DeviceNode& node, double px, double py) {
    if (within(px, node.x + info_button_left, node.x + info_button_right) &&
        within(py, node.y + info_button_top, node.y + info_button_bottom)) {
        return NodeHit{NodeHit::Kind::info_button, node.key, 0};
    }
    for (std::size_t i = 0; i < node.transmit_ports.size(); ++i) {
        if (near(px, py, node.x + node_width, port_centre_y(node, i)))
            return NodeHit{NodeHit::Kind::transmit_port, node.key, node.transmit_ports[i].channel};
    }
    for (std::size_t i = 0; i < node.receive_ports.size(); ++i) {
        if (near(px, py, node.x, port_centre_y(node, i)))
            return NodeHit{NodeHit::Kind::receive_port, node.key, node.receive_ports[i].channel};
    }
    if (within(px, node.x, node.x + node_width) && within(py, node.y, node.y + node.height()))
        return NodeHit{NodeHit::Kind::body, node.key, 0};
    return std::nullopt;
}

std::optional<std::size_t> port_index(const std::vector<NodePort>& ports, std::uint16_t channel) {
    const auto it = std::ranges::find(ports, channel, &NodePort::channel);
    if (it == ports.end()) return std::nullopt;
    return static_cast<std::size_t>(it - ports.begin());
}

const DeviceNode* find_node(const std::vector<DeviceNode>& nodes, const std::string& key) {
    const auto it = std::ranges::find(nodes, key, &DeviceNode::key);
    return it == nodes.end() ? nullptr : &*it;
}

// Cables without the cross product of receive and transmit channels, which a large network cannot
// hold (500 devices of 64 channels each way make a billion crossings). A crossing gives a cable only
// when it is live or staged, and each receive channel names its candidates: its discovered
// subscription the transmit channels that match it, its staged routes the ones they name. So the
// cables come from lookups, in the order the matrix builds its crossings: receivers in key order,
// their channels, then transmit channels in listing order (devices in key order).

// Every transmit channel of the network as the matrix lists them, and where to find a device's.
class TransmitIndex {
public:
    explicit TransmitIndex(const std::vector<DeviceChannels>& devices) : devices_(devices) {
        first_.reserve(devices.size());
        std::size_t next = 0;
        for (std::size_t d = 0; d < devices.size(); ++d) {
            first_.push_back(next);
            next += devices[d].tx_channels.size();
            if (devices[d].tx_channels.empty()) continue;
            const std::string_view name = devices[d].name;
            by_name_[name].push_back(d);
            by_folded_name_[name].push_back(d);
        }
    }

    // Devices whose name equals `name` byte for byte, in key order; null for none.
    [[nodiscard]] const std::vector<std::size_t>* named(std::string_view name) const {
        return find(by_name_, name);
    }
    // Devices whose name equals `name` ignoring ASCII case, in key order; null for none.
    [[nodiscard]] const std::vector<std::size_t>* named_in_any_case(std::string_view name) const {
        return find(by_folded_name_, name);
    }
    // The listing position of the device's i-th transmit channel.
    [[nodiscard]] std::size_t position(std::size_t device, std::size_t i) const { return first_[device] + i; }
    [[nodiscard]] const DeviceChannels& device(std::size_t d) const { return devices_[d]; }

private:
    template <typename Names>
    static const std::vector<std::size_t>* find(const Names& names, std::string_view name) {
        const auto it = names.find(name);
        return it == names.end() ? nullptr : &it->second;
    }

    const std::vector<DeviceChannels>& devices_;
    std::vector<std::size_t> first_;  // per device: listing position of its first transmit channel
    std::unordered_map<std::string_view, std::vector<std::size_t>> by_name_;
    std::unordered_map<std::string_view, std::vector<std::size_t>, FoldedHash, FoldedEqual> by_folded_name_;
};

// A crossing that gives a cable: the transmit channel (device, index in it) and what marks it.
struct Candidate {
    std::size_t position = 0;  // in the listing of transmit channels: the crossings' order
    std::size_t device = 0;
    std::size_t index = 0;
    bool live = false;
    bool staged = false;
};

// The transmit channels a reported route names, as routing::subscription_matches_transmitter decides:
// device name equal ignoring ASCII case; channel text (trimmed) equal to the plain label ignoring
// ASCII case, or naming the channel's number ("3", "TX 3"). An unnamed channel's label "TX n" names
// its own number, so only reported names need comparing.
void add_live(const TransmitIndex& index, const ReportedRoute& route, std::vector<Candidate>& out) {
    const auto* devices = index.named_in_any_case(route.tx_device_name);
    if (devices == nullptr) return;
    const std::string_view text = route.tx_channel_name;
    const auto number = bemlo_lib::routing::named_transmit_channel_number(text);
    const auto hash = FoldedHash{}(text);
    for (const auto d : *devices) {
        const auto& channels = index.device(d);
        for (std::size_t i = 0; i < channels.tx_channels.size(); ++i) {
            const auto& name = channels.tx_names[i];
            const bool by_label =
                channels.tx_name_hashes[i] == hash && !name.empty() && folded_equal(text, name);
            if (by_label || number == channels.tx_channels[i])
                out.push_back({index.position(d, i), d, i, true, false});
        }
    }
}

void add_staged(const TransmitIndex& index, const AudioSubscription& route, std::vector<Candidate>& out) {
    const auto* devices = index.named(route.transmitter.device);
    if (devices == nullptr) return;
    for (const auto d : *devices) {
        const auto& channels = index.device(d).tx_channels;
        for (std::size_t i = 0; i < channels.size(); ++i) {
            if (channels[i] == route.transmitter.channel)
                out.push_back({index.position(d, i), d, i, false, true});
        }
    }
}

// Crossing order, and one entry per transmit channel carrying both marks.
void merge_candidates(std::vector<Candidate>& candidates) {
    std::ranges::sort(candidates, {}, &Candidate::position);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (kept > 0 && candidates[kept - 1].position == candidates[i].position) {
            candidates[kept - 1].live |= candidates[i].live;
            candidates[kept - 1].staged |= candidates[i].staged;
            continue;
        }
        candidates[kept++] = candidates[i];
    }
    candidates.resize(kept);
}

// The matrix's word for a live route that is not staged. A reported route names both sides (neither
// is blank), so status 1 reads "active", never "idle".
std::string_view live_status(const ReportedRoute& route) {
    switch (route.subscription_status) {
    case 2: return "pending";
    case 4: return "error";
    case 5: return "rejected";
    default: return "active";
    }
}

// What a receiving device contributes to every cable out of it.
struct Receiver {
    const DanteDevice* device = nullptr;
    RoutingArcEndpoint arc;
};

RoutingArcEndpoint receiver_arc(const DanteDevice& device) {
    for (const auto& service : device.services) {
        if (service.kind.tag() != bemlo_lib::discovery::DanteServiceKind::Tag::routing) continue;
        if (service.addresses.empty()) return {};
        return {service.port, service.addresses.front()};
    }
    return {};
}

// The matrix decides the state from the crossing's marks, its status and the receiver's ARC address.
std::uint8_t cable_state(const Receiver& receiver, const Candidate& candidate, const ReportedRoute* route) {
    RoutingCrosspoint crosspoint;
    crosspoint.receiver_arc = receiver.arc;
    crosspoint.staged = candidate.staged;
    crosspoint.live = candidate.live;
    crosspoint.status = candidate.staged ? "S" : live_status(*route);
    return routing_crosspoint_cell_state(crosspoint);
}

void add_cables(const TransmitIndex& index, const Receiver& receiver, std::uint16_t channel,
                const ReportedRoute* reported, std::vector<Candidate>& candidates,
                std::vector<NodeCable>& cables) {
    merge_candidates(candidates);
    for (const auto& candidate : candidates) {
        const auto& transmitter = index.device(candidate.device);
        if (transmitter.device->key == receiver.device->key) continue;  // a local loop: routing refused
        cables.push_back({transmitter.device->key, receiver.device->key,
                          transmitter.tx_channels[candidate.index], channel,
                          cable_state(receiver, candidate, reported)});
    }
}

// The cables into one device, channel by channel: only channels that report a route or have a staged
// one are visited. `staged` holds the staged routes naming the device, by receive channel.
void add_receiver_cables(const TransmitIndex& index, const DeviceChannels& channels,
                         std::span<const AudioSubscription* const> staged, std::vector<Candidate>& candidates,
                         std::vector<NodeCable>& cables) {
    const Receiver receiver{channels.device, receiver_arc(*channels.device)};
    auto route = channels.routes.begin();
    auto stage = staged.begin();
    while (route != channels.routes.end() || stage != staged.end()) {
        const auto channel =
            std::min(route != channels.routes.end() ? route->channel : std::uint16_t{0xFFFF},
                     stage != staged.end() ? (*stage)->receiver.channel : std::uint16_t{0xFFFF});
        candidates.clear();
        const ReportedRoute* reported = nullptr;
        if (route != channels.routes.end() && route->channel == channel) {
            reported = &*route++;
            add_live(index, *reported, candidates);
        }
        for (; stage != staged.end() && (*stage)->receiver.channel == channel; ++stage)
            add_staged(index, **stage, candidates);
        add_cables(index, receiver, channel, reported, candidates, cables);
    }
}

// Staged routes by the receiving device's name (byte for byte), each list by receive channel; routes
// to channels the device does not have make no crossing and are left out.
using StagedByReceiver = std::unordered_map<std::string_view, std::vector<const AudioSubscription*>>;

std::vector<const AudioSubscription*> staged_into(const StagedByReceiver& staged,
                                                  const DeviceChannels& channels) {
    const auto it = staged.find(channels.name);
    if (it == staged.end()) return {};
    auto routes = it->second;
    std::erase_if(routes, [&channels](const AudioSubscription* route) {
        return route->receiver.channel < 1 || route->receiver.channel > channels.rx_count;
    });
    std::ranges::stable_sort(routes, {},
                             [](const AudioSubscription* route) { return route->receiver.channel; });
    return routes;
}

std::vector<NodeCable> build_cables(const std::vector<DeviceChannels>& devices,
                                    const std::vector<AudioSubscription>& staged) {
    StagedByReceiver staged_by_receiver;
    for (const auto& route : staged) staged_by_receiver[route.receiver.device].push_back(&route);

    const TransmitIndex index(devices);
    std::vector<NodeCable> cables;
    std::vector<Candidate> candidates;
    for (const auto& channels : devices) {
        if (channels.rx_count == 0) continue;
        add_receiver_cables(index, channels, staged_into(staged_by_receiver, channels), candidates, cables);
    }
    return cables;
}

}  // namespace

double DeviceNode::height() const {
    const auto rows = std::max(receive_ports.size(), transmit_ports.size());
    return static_cast<double>(rows) * node_row_height + node_header_height + node_footer_height;
}

NodeGraph node_graph_view(const DeviceInventory& inventory, const std::vector<AudioSubscription>& staged,
                          const NodeChannelNames& channel_names, const NodePositions& positions) {
    NodeGraph graph;
    std::vector<DeviceChannels> devices;  // every device, in key order: the cables' build order
    devices.reserve(inventory.devices.size());
    ChannelProps props;
    for (const auto& [key, device] : inventory.devices) {
        const auto names = channel_names.find(key);
        auto read = read_device(device, names == channel_names.end() ? nullptr : &names->second, props);
        const auto& node = read.node;
        if (!node.receive_ports.empty() || !node.transmit_ports.empty())
            graph.nodes.push_back(std::move(read.node));
        devices.push_back(std::move(read.channels));
    }
    std::ranges::stable_sort(graph.nodes, [](const DeviceNode& a, const DeviceNode& b) {
        return a.name != b.name ? a.name < b.name : a.key < b.key;
    });
    place_nodes(graph.nodes, positions);
    graph.cables = build_cables(devices, staged);
    return graph;
}

std::optional<NodeHit> node_graph_hit(const std::vector<DeviceNode>& nodes, double x, double y) {
    for (auto node = nodes.rbegin(); node != nodes.rend(); ++node) {
        if (auto hit = hit_node(*node, x, y)) return hit;
    }
    return std::nullopt;
}

std::optional<CablePath> node_cable_path(const std::vector<DeviceNode>& nodes, const NodeCable& cable) {
    const auto* transmitter = find_node(nodes, cable.transmitter_key);
    const auto* receiver = find_node(nodes, cable.receiver_key);
    if (transmitter == nullptr || receiver == nullptr) return std::nullopt;
    const auto t = port_index(transmitter->transmit_ports, cable.transmitter_channel);
    const auto r = port_index(receiver->receive_ports, cable.receiver_channel);
    if (!t || !r) return std::nullopt;
    const CanvasPoint start{transmitter->x + node_width, port_centre_y(*transmitter, *t)};
    const CanvasPoint end{receiver->x, port_centre_y(*receiver, *r)};
    const auto offset = std::clamp(std::abs(end.x - start.x) * 0.5, cable_offset_min, cable_offset_max);
    return CablePath{start, {start.x + offset, start.y}, {end.x - offset, end.y}, end};
}

}  // namespace bemlo_console::logic
