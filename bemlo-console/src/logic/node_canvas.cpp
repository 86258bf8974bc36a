#include "logic/node_canvas.hpp"

#include "bemlo_lib/projection.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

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

// What the ports and the cables both read of one device, looked up once.
struct DeviceChannels {
    const DanteDevice* device = nullptr;
    std::uint16_t rx_count = 0;
    std::vector<std::uint16_t> tx_channels;  // the device's transmit channel order
    std::vector<std::string> tx_labels;      // plain labels, as receivers name them
};

DeviceChannels read_channels(const DanteDevice& device) {
    DeviceChannels channels{&device, 0, projection::device_transmit_channels(device), {}};
    channels.rx_count =
        projection::explicit_channel_count(device, projection::rx_channel_count_keys).value_or(0);
    channels.tx_labels.reserve(channels.tx_channels.size());
    for (const auto n : channels.tx_channels)
        channels.tx_labels.push_back(projection::transmit_channel_label(device, n));
    return channels;
}

// Staged names stand as stored, blanks and all: the canvas shows what the preset holds.
const std::string* staged_name(const StagedNames* names, std::uint16_t channel) {
    if (names == nullptr) return nullptr;
    const auto it = names->find(channel);
    return it == names->end() ? nullptr : &it->second;
}

DeviceNode make_node(const DeviceChannels& channels, const ChannelNameSettings* names) {
    const auto& device = *channels.device;
    DeviceNode node{device.key, device.device.name, {}, {}, 0, 0};
    node.receive_ports.reserve(channels.rx_count);
    for (std::uint16_t n = 1; n <= channels.rx_count; ++n) {
        const auto* staged = staged_name(names ? &names->rx : nullptr, n);
        node.receive_ports.push_back({staged ? *staged : projection::receive_channel_label(device, n), n});
    }
    node.transmit_ports.reserve(channels.tx_channels.size());
    for (std::size_t i = 0; i < channels.tx_channels.size(); ++i) {
        const auto n = channels.tx_channels[i];
        const auto* staged = staged_name(names ? &names->tx : nullptr, n);
        node.transmit_ports.push_back({staged ? *staged : channels.tx_labels[i], n});
    }
    return node;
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

}  // namespace

double DeviceNode::height() const {
    const auto rows = std::max(receive_ports.size(), transmit_ports.size());
    return static_cast<double>(rows) * node_row_height + node_header_height + node_footer_height;
}

NodeGraph node_graph_view(const DeviceInventory& inventory, const std::vector<AudioSubscription>& staged,
                          const NodeChannelNames& channel_names, const NodePositions& positions) {
    std::vector<DeviceChannels> devices;
    devices.reserve(inventory.devices.size());
    for (const auto& [key, device] : inventory.devices) devices.push_back(read_channels(device));

    NodeGraph graph;
    for (const auto& channels : devices) {
        if (channels.rx_count == 0 && channels.tx_channels.empty()) continue;
        const auto names = channel_names.find(channels.device->key);
        graph.nodes.push_back(make_node(channels, names == channel_names.end() ? nullptr : &names->second));
    }
    std::ranges::stable_sort(graph.nodes, [](const DeviceNode& a, const DeviceNode& b) {
        return a.name != b.name ? a.name < b.name : a.key < b.key;
    });
    place_nodes(graph.nodes, positions);
    (void)staged;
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
