#pragma once
// The node canvas as the console shows it: one box per routable device with receive ports on its
// left edge and transmit ports on its right, laid out in three columns unless the user placed it,
// and one cable per reported or staged route. Pure functions of their arguments; callers hold the
// state lock while the graph is built, and every paint and click rebuilds or re-tests it.
//
// Coordinates are points, flipped: y grows downward, (x, y) is a node's top-left corner.

#include "logic/routing_index.hpp"

#include "bemlo_lib/discovery/inventory.hpp"
#include "bemlo_lib/presets.hpp"
#include "bemlo_lib/subscriptions.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bemlo_console::logic {

// Node geometry, in points. The canvas view draws with these and the functions below, and the hit
// test and the cable paths use the same: a box is where a press finds it.
inline constexpr double node_width = 220;
inline constexpr double node_header_height = 26;
inline constexpr double node_row_height = 18;
inline constexpr double node_footer_height = 8;
inline constexpr double node_port_radius = 8;  // a hit within this distance of a port centre
// How far a cable's curve pulls away from its ports: half their horizontal distance, within these.
inline constexpr double cable_bend_min = 40;
inline constexpr double cable_bend_max = 160;

struct NodePort {
    std::string label;
    std::uint16_t channel = 0;
    friend bool operator==(const NodePort&, const NodePort&) = default;
};

// One device on the canvas.
struct DeviceNode {
    std::string key;
    std::string name;
    std::vector<NodePort> receive_ports;   // channels 1 to the receive count
    std::vector<NodePort> transmit_ports;  // in the device's transmit channel order
    double x = 0;
    double y = 0;

    // max(receive ports, transmit ports) rows under the header, and a footer.
    [[nodiscard]] double height() const;
    friend bool operator==(const DeviceNode&, const DeviceNode&) = default;
};

// One drawn route, from a transmit port to a receive port.
struct NodeCable {
    std::string transmitter_key;
    std::string receiver_key;
    std::uint16_t transmitter_channel = 0;
    std::uint16_t receiver_channel = 0;
    std::uint8_t state = 0;  // the routing matrix's cell state of the crossing
    friend bool operator==(const NodeCable&, const NodeCable&) = default;
};

struct NodeGraph {
    std::vector<DeviceNode> nodes;  // in drawing order: the last is on top
    std::vector<NodeCable> cables;
    friend bool operator==(const NodeGraph&, const NodeGraph&) = default;
};

// What a point touches on a node.
struct NodeHit {
    enum class Kind : std::uint8_t { info_button, transmit_port, receive_port, body };
    Kind kind = Kind::body;
    std::string key;            // the node's device key
    std::uint16_t channel = 0;  // the port's channel; 0 for the button and the body
    friend bool operator==(const NodeHit&, const NodeHit&) = default;
};

struct CanvasPoint {
    double x = 0;
    double y = 0;
    friend bool operator==(const CanvasPoint&, const CanvasPoint&) = default;
};

// One cubic Bezier curve.
struct CablePath {
    CanvasPoint start;
    CanvasPoint control1;
    CanvasPoint control2;
    CanvasPoint end;
    friend bool operator==(const CablePath&, const CablePath&) = default;
};

// An upright rectangle: top-left corner and size.
struct CanvasRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const CanvasRect&, const CanvasRect&) = default;
};

using NodePositions = std::map<std::string, bemlo_lib::presets::NodePosition>;            // by device key
using NodeChannelNames = std::map<std::string, bemlo_lib::presets::ChannelNameSettings>;  // by device key

// The canvas: every device with a port, sorted by name then key (bytewise), at its stored position
// or the next free place of its column, and a cable for every crossing the routing matrix marks live
// or staged, local loops left out, in the matrix's build order. Costs O(ports + cables + staged
// routes) over the routing index of the inventory, never receive channels times transmit channels.
[[nodiscard]] NodeGraph node_graph_view(
    const RoutingIndex& index, const std::vector<bemlo_lib::subscriptions::AudioSubscription>& staged,
    const NodeChannelNames& channel_names, const NodePositions& positions);

// The same from an inventory, through an index built for this call alone.
[[nodiscard]] NodeGraph node_graph_view(
    const bemlo_lib::discovery::DeviceInventory& inventory,
    const std::vector<bemlo_lib::subscriptions::AudioSubscription>& staged,
    const NodeChannelNames& channel_names, const NodePositions& positions);

// The topmost node part under (x, y): the info button, then ports (8 points around their centres,
// also outside the box), then the body.
[[nodiscard]] std::optional<NodeHit> node_graph_hit(const std::vector<DeviceNode>& nodes, double x, double y);

// The centre of the receive port at `index` of `node` (on its left edge), and of the transmit port at
// `index` (on its right edge); indexes count from 0 down the box.
[[nodiscard]] CanvasPoint receive_port_centre(const DeviceNode& node, std::size_t index);
[[nodiscard]] CanvasPoint transmit_port_centre(const DeviceNode& node, std::size_t index);

// The square of the node's information button, in its header's right end: a press inside it (edges
// included) opens the device's panel.
[[nodiscard]] CanvasRect info_button_rect(const DeviceNode& node);

// The curve from `start` to `end`, left and entered horizontally and bent by half their horizontal
// distance, never less than `cable_bend_min` nor more than `cable_bend_max`: a routed cable, and a
// cable the user is drawing.
[[nodiscard]] CablePath cable_curve(CanvasPoint start, CanvasPoint end);

// The point of `path` at `t` (0 its start, 1 its end).
[[nodiscard]] CanvasPoint point_on(const CablePath& path, double t);

// The curve from the cable's transmit port to its receive port; none when either node or port is not
// on the canvas.
[[nodiscard]] std::optional<CablePath> node_cable_path(const std::vector<DeviceNode>& nodes,
                                                       const NodeCable& cable);
// The same between the cable's two nodes, found by the caller; none when a port is missing.
[[nodiscard]] std::optional<CablePath> node_cable_path(const DeviceNode& transmitter,
                                                       const DeviceNode& receiver, const NodeCable& cable);

}  // namespace bemlo_console::logic
