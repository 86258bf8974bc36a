#include "logic/node_canvas.hpp"

#include "logic/routing_matrix.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <string_view>
#include <unordered_map>

namespace bemlo_console::logic {

namespace {

using bemlo_lib::discovery::DeviceInventory;
using bemlo_lib::presets::ChannelNameSettings;
using bemlo_lib::subscriptions::AudioSubscription;
using StagedNames = std::map<std::uint16_t, std::string>;

constexpr double layout_margin = 30;  // left edge of column 0 and top of every column
constexpr double column_pitch = 280;  // from one column's left edge to the next
constexpr double column_gap = 24;     // between two nodes of a column
constexpr double info_button_left = 198;  // from the node's corner
constexpr double info_button_top = 6;
constexpr double info_button_size = 14;

// Staged names stand as stored, blanks and all: the canvas shows what the preset holds.
const std::string& port_label(const StagedNames* staged, std::uint16_t channel, const std::string& label) {
    if (staged != nullptr) {
        if (const auto it = staged->find(channel); it != staged->end()) return it->second;
    }
    return label;
}

template <class Channel>
std::vector<NodePort> ports(std::span<const Channel> channels, const StagedNames* staged) {
    std::vector<NodePort> out;
    out.reserve(channels.size());
    for (const auto& c : channels) out.push_back({port_label(staged, c.channel, c.label), c.channel});
    return out;
}

DeviceNode make_node(const RoutingIndex& index, std::uint32_t d, const NodeChannelNames& channel_names) {
    const auto& device = index.devices()[d];
    const auto names = channel_names.find(device.key);
    const ChannelNameSettings* staged = names == channel_names.end() ? nullptr : &names->second;
    const auto rx = std::span(index.receive_channels()).subspan(device.rx_first, device.rx_count);
    const auto tx = std::span(index.transmit_channels()).subspan(device.tx_first, device.tx_count);
    return {device.key, device.name, ports(rx, staged != nullptr ? &staged->rx : nullptr),
            ports(tx, staged != nullptr ? &staged->tx : nullptr), 0, 0};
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

bool near(double px, double py, CanvasPoint centre) {
    return std::hypot(px - centre.x, py - centre.y) <= node_port_radius;
}

std::optional<NodeHit> hit_node(const DeviceNode& node, double px, double py) {
    const auto button = info_button_rect(node);
    if (within(px, button.x, button.x + button.width) && within(py, button.y, button.y + button.height)) {
        return NodeHit{NodeHit::Kind::info_button, node.key, 0};
    }
    for (std::size_t i = 0; i < node.transmit_ports.size(); ++i) {
        if (near(px, py, transmit_port_centre(node, i)))
            return NodeHit{NodeHit::Kind::transmit_port, node.key, node.transmit_ports[i].channel};
    }
    for (std::size_t i = 0; i < node.receive_ports.size(); ++i) {
        if (near(px, py, receive_port_centre(node, i)))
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
// when it is live or staged, and each receive channel names its candidates: the index lists the
// transmit channels its reported subscription matches, and its staged routes name theirs. So the
// cables come from lookups, in the order the matrix builds its crossings: receivers in key order,
// their channels, then transmit channels in listing order (the index's transmit channel order).

// A crossing that gives a cable: the transmit channel and what marks it.
struct Candidate {
    std::uint32_t tx = 0;  // position in the index's transmit channels: the crossings' order
    bool live = false;
    bool staged = false;
};

// Crossing order, and one entry per transmit channel carrying both marks.
void merge_candidates(std::vector<Candidate>& candidates) {
    std::ranges::sort(candidates, {}, &Candidate::tx);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (kept > 0 && candidates[kept - 1].tx == candidates[i].tx) {
            candidates[kept - 1].live |= candidates[i].live;
            candidates[kept - 1].staged |= candidates[i].staged;
            continue;
        }
        candidates[kept++] = candidates[i];
    }
    candidates.resize(kept);
}

// The matrix decides the state from the crossing's marks, its status and the receiver's ARC address.
std::uint8_t cable_state(const RoutingIndex::Device& receiver, const RoutingIndex::ReceiveChannel& channel,
                         const Candidate& candidate) {
    RoutingCrosspoint crosspoint;
    crosspoint.receiver_arc = receiver.arc;
    crosspoint.staged = candidate.staged;
    crosspoint.live = candidate.live;
    crosspoint.status = candidate.staged ? "S" : routing_subscription_word(*channel.subscription);
    return routing_crosspoint_cell_state(crosspoint);
}

void add_staged(const RoutingIndex& index, const AudioSubscription& route, std::vector<Candidate>& out) {
    for (const auto d : index.transmitters_named(route.transmitter.device)) {
        if (const auto tx = index.transmit_channel(d, route.transmitter.channel)) {
            out.push_back({*tx, false, true});
        }
    }
}

// Staged routes by the receiving device's name (byte for byte).
using StagedByReceiver = std::unordered_map<std::string_view, std::vector<const AudioSubscription*>>;

// The staged routes into a device, by receive channel; routes to channels the device does not have
// make no crossing and are left out.
std::vector<const AudioSubscription*> staged_into(const StagedByReceiver& staged,
                                                  const RoutingIndex::Device& device) {
    const auto it = staged.find(device.name);
    if (it == staged.end()) return {};
    auto routes = it->second;
    std::erase_if(routes, [&device](const AudioSubscription* route) {
        return route->receiver.channel < 1 || route->receiver.channel > device.rx_count;
    });
    std::ranges::stable_sort(routes, {},
                             [](const AudioSubscription* route) { return route->receiver.channel; });
    return routes;
}

struct CableSink {
    const RoutingIndex& index;
    std::vector<Candidate> candidates;
    std::vector<NodeCable> cables;

    void add(std::uint32_t d, const RoutingIndex::ReceiveChannel& channel) {
        merge_candidates(candidates);
        const auto& receiver = index.devices()[d];
        for (const auto& candidate : candidates) {
            const auto& tx = index.transmit_channels()[candidate.tx];
            if (tx.device == d) continue;  // a local loop: routing refused
            cables.push_back({index.devices()[tx.device].key, receiver.key, tx.channel, channel.channel,
                              cable_state(receiver, channel, candidate)});
        }
        candidates.clear();
    }
};

// The cables into one device, channel by channel, in channel order.
void add_receiver_cables(CableSink& sink, std::uint32_t d, std::span<const AudioSubscription* const> staged) {
    const auto& index = sink.index;
    const auto& device = index.devices()[d];
    auto stage = staged.begin();
    for (auto c = device.rx_first; c < device.rx_first + device.rx_count; ++c) {
        const auto& channel = index.receive_channels()[c];
        for (const auto tx : index.live_targets(channel)) sink.candidates.push_back({tx, true, false});
        for (; stage != staged.end() && (*stage)->receiver.channel == channel.channel; ++stage)
            add_staged(index, **stage, sink.candidates);
        if (!sink.candidates.empty()) sink.add(d, channel);
    }
}

std::vector<NodeCable> build_cables(const RoutingIndex& index, const std::vector<AudioSubscription>& staged) {
    StagedByReceiver staged_by_receiver;
    for (const auto& route : staged) staged_by_receiver[route.receiver.device].push_back(&route);
    CableSink sink{index, {}, {}};
    for (std::uint32_t d = 0; d < index.devices().size(); ++d) {
        if (index.devices()[d].rx_count == 0) continue;
        add_receiver_cables(sink, d, staged_into(staged_by_receiver, index.devices()[d]));
    }
    return std::move(sink.cables);
}

}  // namespace

double DeviceNode::height() const {
    const auto rows = std::max(receive_ports.size(), transmit_ports.size());
    return static_cast<double>(rows) * node_row_height + node_header_height + node_footer_height;
}

NodeGraph node_graph_view(const RoutingIndex& index, const std::vector<AudioSubscription>& staged,
                          const NodeChannelNames& channel_names, const NodePositions& positions) {
    NodeGraph graph;
    graph.nodes.reserve(index.canvas_order().size());
    for (const auto d : index.canvas_order()) graph.nodes.push_back(make_node(index, d, channel_names));
    place_nodes(graph.nodes, positions);
    graph.cables = build_cables(index, staged);
    return graph;
}

NodeGraph node_graph_view(const DeviceInventory& inventory, const std::vector<AudioSubscription>& staged,
                          const NodeChannelNames& channel_names, const NodePositions& positions) {
    return node_graph_view(*RoutingIndex::build(inventory), staged, channel_names, positions);
}

std::optional<NodeHit> node_graph_hit(const std::vector<DeviceNode>& nodes, double x, double y) {
    for (auto node = nodes.rbegin(); node != nodes.rend(); ++node) {
        if (auto hit = hit_node(*node, x, y)) return hit;
    }
    return std::nullopt;
}

CanvasPoint receive_port_centre(const DeviceNode& node, std::size_t index) {
    return {node.x, port_centre_y(node, index)};
}

CanvasPoint transmit_port_centre(const DeviceNode& node, std::size_t index) {
    return {node.x + node_width, port_centre_y(node, index)};
}

CanvasRect info_button_rect(const DeviceNode& node) {
    return {node.x + info_button_left, node.y + info_button_top, info_button_size, info_button_size};
}

CablePath cable_curve(CanvasPoint start, CanvasPoint end) {
    const auto bend = std::clamp(std::abs(end.x - start.x) * 0.5, cable_bend_min, cable_bend_max);
    return {start, {start.x + bend, start.y}, {end.x - bend, end.y}, end};
}

CanvasPoint point_on(const CablePath& path, double t) {
    const double u = 1 - t;
    const double a = u * u * u, b = 3 * t * u * u, c = 3 * t * t * u, d = t * t * t;
    return {a * path.start.x + b * path.control1.x + c * path.control2.x + d * path.end.x,
            a * path.start.y + b * path.control1.y + c * path.control2.y + d * path.end.y};
}

std::optional<CablePath> node_cable_path(const std::vector<DeviceNode>& nodes, const NodeCable& cable) {
    const auto* transmitter = find_node(nodes, cable.transmitter_key);
    const auto* receiver = find_node(nodes, cable.receiver_key);
    if (transmitter == nullptr || receiver == nullptr) return std::nullopt;
    return node_cable_path(*transmitter, *receiver, cable);
}

std::optional<CablePath> node_cable_path(const DeviceNode& transmitter, const DeviceNode& receiver,
                                         const NodeCable& cable) {
    const auto t = port_index(transmitter.transmit_ports, cable.transmitter_channel);
    const auto r = port_index(receiver.receive_ports, cable.receiver_channel);
    if (!t || !r) return std::nullopt;
    return cable_curve(transmit_port_centre(transmitter, *t), receive_port_centre(receiver, *r));
}

}  // namespace bemlo_console::logic
