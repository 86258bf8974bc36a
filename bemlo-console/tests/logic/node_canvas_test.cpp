/*
 * Tests the node canvas logic. node_graph_view turns a device inventory, staged routes, staged
 * channel names and stored positions into placed device nodes with ports and cables.
 * node_graph_hit finds what lies under a point, and node_cable_path finds the points a cable is
 * drawn through between two ports. Small helpers build devices from property maps, run the view
 * with nothing staged and reduce a graph to keys and coordinates. Cables are checked against
 * hand-written cases and, over 400 seeded random networks, against the live or staged crossings of
 * the routing matrix; ports are checked against the projection's own labels.
 */
#include "logic/node_canvas.hpp"

#include "logic/routing_matrix.hpp"

#include "bemlo_lib/projection.hpp"

#include <gtest/gtest.h>

#include <asio/ip/address.hpp>

#include <random>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bemlo_console::logic {
namespace {

using bemlo_lib::discovery::DanteDevice;
using bemlo_lib::discovery::DeviceInventory;
using bemlo_lib::presets::ChannelNameSettings;
using bemlo_lib::subscriptions::AudioSubscription;
using Props = std::vector<std::pair<std::string, std::string>>;

// Channel counts are written as the rx_channels and tx_channels properties, and a count of zero or
// less is left out rather than stored as "0". Extra properties are applied afterwards, so they can
// overwrite those counts.
DanteDevice make_device(std::string key, std::string name, int rx, int tx, const Props& props = {}) {
    DanteDevice device;
    device.key = std::move(key);
    device.device.name = std::move(name);
    if (rx > 0) device.device.props["rx_channels"] = std::to_string(rx);
    if (tx > 0) device.device.props["tx_channels"] = std::to_string(tx);
    for (const auto& [k, v] : props) device.device.props[k] = v;
    return device;
}

// Runs the view with no staged routes, so every graph built here holds only the cables the devices
// report themselves.
NodeGraph graph_of(std::vector<DanteDevice> devices, const NodePositions& positions = {},
                   const NodeChannelNames& names = {}) {
    return node_graph_view(DeviceInventory::from_devices(std::move(devices)), {}, names, positions);
}

// A node reduced to its key and top-left position, so a whole layout compares with one EXPECT_EQ.
struct Placed {
    std::string key;
    double x = 0;
    double y = 0;
    friend bool operator==(const Placed&, const Placed&) = default;
};

// Keeps the order of graph.nodes, so each expected list also fixes the order in which the view
// emits nodes.
std::vector<Placed> placement(const NodeGraph& graph) {
    std::vector<Placed> placed;
    for (const auto& node : graph.nodes) placed.push_back({node.key, node.x, node.y});
    return placed;
}

// Transmit-only devices stack at x 30, devices with both sides at 310 and receive-only ones at
// 590. Each column starts at y 30 and grows by 18 per port of the taller side plus 58. For
// example, R1 with 8 ports moves the cursor from 30 to 30 + 144 + 58 = 232. A stored position
// replaces a node's column slot without using up its height, and a device with no ports gets no
// node.
TEST(NodeGraphView, LaysOutColumnsInNameOrder) {
    struct Case {
        std::string_view name;
        std::vector<DanteDevice> devices;
        NodePositions positions;
        std::vector<Placed> want;
    };
    // In NamesInByteOrder "Bet" sorts before "Beta", and upper-case "Beta" before "beta" because
    // 'B' is a smaller byte than 'b'. Each one-port node then moves the cursor by 18 + 58 = 76,
    // giving 30, 106 and 182; equal names fall back to key order.
    const Case cases[] = {
        {"NoDevices", {}, {}, {}},
        {"DeviceWithoutPortsLeftOff", {make_device("a", "A", 0, 0)}, {}, {}},
        {"ThreeColumns",
         {make_device("b", "Bravo", 0, 2), make_device("a", "Alpha", 2, 2),
          make_device("c", "Charlie", 2, 0)},
         {},
         {{"a", 310, 30}, {"b", 30, 30}, {"c", 590, 30}}},
        {"ColumnCursorGrowsByHeight",
         {make_device("r1", "R1", 8, 0), make_device("r2", "R2", 2, 0), make_device("r3", "R3", 1, 0)},
         {},
         {{"r1", 590, 30}, {"r2", 590, 232}, {"r3", 590, 232 + 2 * 18 + 58}}},
        {"TallerSideSetsHeight",
         {make_device("a", "A", 1, 4), make_device("b", "B", 3, 2)},
         {},
         {{"a", 310, 30}, {"b", 310, 30 + 4 * 18 + 58}}},
        {"StoredPositionLeavesColumn",
         {make_device("a", "A", 0, 2), make_device("b", "B", 0, 5), make_device("c", "C", 0, 1)},
         {{"b", {-40, 700}}},
         {{"a", 30, 30}, {"b", -40, 700}, {"c", 30, 30 + 2 * 18 + 58}}},
        {"PositionsForOtherKeysOnly", {make_device("a", "A", 1, 0)}, {{"zz", {5, 5}}}, {{"a", 590, 30}}},
        {"NamesInByteOrder",
         {make_device("k1", "beta", 1, 0), make_device("k2", "Beta", 1, 0), make_device("k3", "Bet", 1, 0)},
         {},
         {{"k3", 590, 30}, {"k2", 590, 106}, {"k1", 590, 182}}},
        {"EqualNamesByKey",
         {make_device("z", "Same", 0, 1), make_device("m", "Same", 0, 1)},
         {},
         {{"m", 30, 30}, {"z", 30, 106}}},
    };
    // Every case also checks that no cable appears, since these devices report no subscriptions
    // and nothing is staged.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto graph = graph_of(c.devices, c.positions);
        EXPECT_EQ(placement(graph), c.want);
        EXPECT_TRUE(graph.cables.empty());
    }
}

// A staged receive name from names["desk"] wins over the stored rx_channel_n_name and is kept
// untrimmed, and an empty staged name stays empty. Staged names kept under another key never reach
// this device.
TEST(NodeGraphView, PortsCarryStagedNamesAsStored) {
    auto device = make_device(
        "desk", "Desk", 3, 0,
        {{"rx_channel_1_name", "Mic"}, {"rx_channel_3_name", "Vox"}, {"tx_channel_2_name", "Main R"}});
    bemlo_lib::discovery::DanteService channel;
    channel.kind = bemlo_lib::discovery::DanteServiceKind::Tag::channel;
    // Channel services arrive as 7 then 2, so the expected transmit list (2 then 7) shows that
    // ports are sorted by channel number.
    for (const auto* id : {"7", "2"}) {
        channel.properties["id"] = id;
        device.services.push_back(channel);
    }
    NodeChannelNames names;
    names["desk"].rx = {{1, "  Lead  "}, {2, ""}};
    names["desk"].tx = {{7, "Click"}};
    names["other"].rx = {{3, "Not mine"}};
    const auto graph = graph_of({device}, {}, names);
    ASSERT_EQ(graph.nodes.size(), 1u);
    const std::vector<NodePort> rx{{"  Lead  ", 1}, {"", 2}, {"Vox", 3}};
    const std::vector<NodePort> tx{{"Main R", 2}, {"Click", 7}};
    EXPECT_EQ(graph.nodes[0].receive_ports, rx);
    EXPECT_EQ(graph.nodes[0].transmit_ports, tx);
    EXPECT_EQ(graph.nodes[0].name, "Desk");
}

// A Routing service, so the device is reachable over ARC (or not, without an address).
bemlo_lib::discovery::DanteService routing_service(bool with_address) {
    bemlo_lib::discovery::DanteService service;
    service.kind = bemlo_lib::discovery::DanteServiceKind::Tag::routing;
    service.port = 4440;
    if (with_address) service.addresses.push_back(asio::ip::make_address("192.0.2.10"));
    return service;
}

// A staged route with the receiver first, each side given as a device name (not a key) and a
// channel number.
AudioSubscription route(std::string rx_device, std::uint16_t rx, std::string tx_device, std::uint16_t tx) {
    AudioSubscription s;
    s.receiver = {std::move(rx_device), rx};
    s.transmitter = {std::move(tx_device), tx};
    return s;
}

// Reported subscriptions match transmitter devices by name regardless of case, so "STAGE" reaches
// both "Stage" and "stage", and "Main" matches "main". A staged route must name both devices
// exactly: "amp" stages nothing, while "Amp" from "stage" gives a staged cable even though Amp has
// no Routing service. Routes from a device to itself draw no cable, and the repeated staged route
// yields one cable.
TEST(NodeGraphView, CablesForReportedAndStagedRoutes) {
    auto desk = make_device("desk", "Desk", 4, 2,
                            {{"rx_channel_1_tx_channel_name", "Main"},  // live from both "stage" devices
                             {"rx_channel_1_tx_device_name", "STAGE"},
                             {"rx_channel_1_subscription_status", "2"},
                             {"rx_channel_2_tx_channel_name", "tx 1"},  // a local loop
                             {"rx_channel_2_tx_device_name", "Desk"},
                             {"rx_channel_3_tx_channel_name", "2"},  // live, and another route staged
                             {"rx_channel_3_tx_device_name", "Stage"},
                             {"rx_channel_3_subscription_status", "4"}});
    desk.services.push_back(routing_service(true));
    auto stage = make_device("stage-a", "Stage", 0, 2, {{"tx_channel_1_name", "main"}});
    auto stage_b = make_device("stage-b", "stage", 0, 1, {{"tx_channel_1_name", "Main"}});
    auto amp = make_device("amp", "Amp", 2, 0);  // no Routing service: unreachable
    const std::vector<AudioSubscription> staged{
        route("Desk", 3, "Stage", 1), route("Desk", 4, "Desk", 1),  // staged local loop: no cable
        route("Amp", 1, "stage", 1),  route("amp", 2, "Stage", 1),  // receiver named by case: not staged
        route("Desk", 3, "Stage", 1),                               // the same route twice
    };
    const auto graph =
        node_graph_view(DeviceInventory::from_devices({desk, stage, stage_b, amp}), staged, {}, {});
    // Cables come in matrix order: Amp before Desk, then by receive channel, with stage-a before
    // stage-b. Receive channel 3 holds both its live route from channel 2 and the staged one from
    // channel 1.
    const std::vector<NodeCable> want{
        {"stage-b", "amp", 1, 1, cell_staged},   {"stage-a", "desk", 1, 1, cell_pending},
        {"stage-b", "desk", 1, 1, cell_pending}, {"stage-a", "desk", 1, 3, cell_staged},
        {"stage-a", "desk", 2, 3, cell_failed},
    };
    EXPECT_EQ(graph.cables, want);
}

// Cables the plain way: every crossing of the matrix built, those live or staged and not local loops.
std::vector<NodeCable> reference_cables(const DeviceInventory& inventory,
                                        const std::vector<AudioSubscription>& staged,
                                        const NodeChannelNames& names) {
    // Each cable carries the crosspoint's own cell state, so any difference between the canvas and
    // the matrix in how states are chosen shows up.
    std::vector<NodeCable> cables;
    for (const auto& c : routing_crosspoints(inventory, staged, "", "", names)) {
        // Crossings that are neither live nor staged are only possible routes and draw nothing;
        // local loops are skipped even when live or staged.
        if ((!c.live && !c.staged) || c.local_loop) continue;
        cables.push_back({c.transmitter_key, c.receiver_key, c.transmitter_channel, c.receiver_channel,
                          routing_crosspoint_cell_state(c)});
    }
    return cables;
}

// Small networks where names collide: equal names on different devices, names differing only in
// case or by a blank, receivers naming transmit channels by label, number or "TX n" in any case.
// Channel properties come as devices and DAS servers write them: keys in any case, the same key
// twice in different case, blank values, numbers with a leading zero.
class RandomNetwork {
public:
    // Seeding the generator makes each network repeatable, so the seed printed by SCOPED_TRACE
    // rebuilds a failing case.
    explicit RandomNetwork(unsigned seed) : random_(seed) {}

    // Two to five devices. Keys end in the loop index, so they never collide, while the random
    // digit before it varies their sort order.
    DeviceInventory inventory() {
        std::vector<DanteDevice> devices;
        const auto count = pick(2, 5);
        for (int d = 0; d < count; ++d)
            devices.push_back(device("k" + std::to_string(pick(0, 9)) + std::to_string(d)));
        return DeviceInventory::from_devices(std::move(devices));
    }

    // Up to eight staged routes between names from the device-name pool, with channel numbers 0 to
    // 4. Some routes therefore name no existing device, or a channel 0 below every port numbered
    // here.
    std::vector<AudioSubscription> staged() {
        std::vector<AudioSubscription> routes;
        for (int i = pick(0, 8); i > 0; --i)
            routes.push_back(route(name(), static_cast<std::uint16_t>(pick(0, 4)), name(),
                                   static_cast<std::uint16_t>(pick(0, 4))));
        return routes;
    }

private:
    // Inclusive at both ends. Every random choice draws from this one generator, so the order of
    // calls is part of what a seed produces.
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    template <std::size_t N>
    std::string one_of(const std::array<std::string_view, N>& texts) {
        return std::string(texts[static_cast<std::size_t>(pick(0, static_cast<int>(N) - 1))]);
    }
    // Names that differ only in case or by a trailing blank, so name matching is exercised on
    // near-collisions.
    std::string name() {
        return one_of(std::array<std::string_view, 6>{"Amp", "amp", "AMP", "Desk", "Desk ", "Stage"});
    }

    // One key in four gets some lower-case letters raised, each with chance one in three; for
    // example, "tx_channels" may become "Tx_chAnnels".
    std::string some_case(std::string key) {
        if (pick(0, 3) == 0) {
            for (auto& c : key)
                if (c >= 'a' && c <= 'z' && pick(0, 2) == 0) c = static_cast<char>(c - 'a' + 'A');
        }
        return key;
    }

    // "{side}_channel_{n}_{field}" in some letter case, maybe beside a twin in other case or a decoy.
    void put(DanteDevice& d, std::string_view side, int n, std::string_view field, std::string value) {
        // One value in six is blanked or padded with a space and a tab. One key in six gets a
        // second spelling, which may equal the first and then overwrites it. One in ten adds a key
        // with a zero-padded channel number.
        const auto key = std::string(side) + "_channel_" + std::to_string(n) + "_" + std::string(field);
        auto& props = d.device.props;
        if (pick(0, 5) == 0) value = pick(0, 1) == 0 ? "" : " " + value + "\t";
        props[some_case(key)] = value;
        if (pick(0, 5) == 0) props[some_case(key)] = one_of(std::array<std::string_view, 3>{"", " ", "Twin"});
        if (pick(0, 9) == 0)
            props[std::string(side) + "_channel_0" + std::to_string(n) + "_" + std::string(field)] = "Decoy";
    }

    // The receive count is 0 to 4 under the plain key. Three devices in four get the transmit
    // count as a tx_channels property in some case; the others get up to three Channel services
    // whose ids may repeat or skip. Names and subscriptions are written for channels 1 to 5
    // whatever the counts, so some belong to channels the device lacks.
    DanteDevice device(std::string key) {
        auto d = make_device(std::move(key), name(), pick(0, 4), 0);
        if (pick(0, 3) > 0) {
            d.device.props[some_case("tx_channels")] = std::to_string(pick(0, 4));
        } else {  // transmit channels from Channel services, out of order
            bemlo_lib::discovery::DanteService channel;
            channel.kind = bemlo_lib::discovery::DanteServiceKind::Tag::channel;
            for (int i = pick(0, 3); i > 0; --i) {
                channel.properties["id"] = std::to_string(pick(1, 5));
                d.services.push_back(channel);
            }
        }
        for (int n = 1; n <= 5; ++n) {
            if (pick(0, 2) == 0)
                put(d, "tx", n, "name",
                    one_of(std::array<std::string_view, 4>{"Main", "main", "Mix", "TX 2"}));
            if (pick(0, 2) == 0)
                put(d, "rx", n, "name", one_of(std::array<std::string_view, 2>{"Vox", "In"}));
            subscribe(d, n);
        }
        // Three devices in four get a Routing service, and a quarter of those have no address.
        if (pick(0, 3) > 0) d.services.push_back(routing_service(pick(0, 3) > 0));
        if (pick(0, 4) == 0) d.services.push_back(routing_service(true));  // only the first one counts
        return d;
    }

    // One receive channel in four gets no subscription properties. Otherwise the channel and
    // device names are each written five times in six, with the device set to the receiver's own
    // name one time in five. A status is always written, including signed, out-of-range and
    // non-numeric ones.
    void subscribe(DanteDevice& d, int n) {
        if (pick(0, 3) == 0) return;
        if (pick(0, 5) > 0)
            put(d, "rx", n, "tx_channel_name",
                one_of(std::array<std::string_view, 9>{"Main", "MAIN", " tx 2 ", "2", "02", "TX 3", "Mix",
                                                       "1", ""}));
        if (pick(0, 5) > 0) put(d, "rx", n, "tx_device_name", pick(0, 4) == 0 ? d.device.name : name());
        put(d, "rx", n, "subscription_status",
            one_of(std::array<std::string_view, 11>{"0", "1", "2", "3", "4", "5", "6", "+4", "70000", "x",
                                                    "-2"}));
    }

    std::mt19937 random_;
};

// Ports as the projection labels them, for a network without staged channel names.
std::vector<NodePort> projected_ports(const DanteDevice& device, bool transmit) {
    namespace projection = bemlo_lib::projection;
    std::vector<NodePort> ports;
    if (transmit) {
        for (const auto n : projection::device_transmit_channels(device))
            ports.push_back({projection::transmit_channel_label(device, n), n});
        return ports;
    }
    // Receive ports exist only when an explicit receive count is found among
    // rx_channel_count_keys; without one the device has none.
    const auto count =
        projection::explicit_channel_count(device, projection::rx_channel_count_keys).value_or(0);
    for (std::uint16_t n = 1; n <= count; ++n)
        ports.push_back({projection::receive_channel_label(device, n), n});
    return ports;
}

// Across 400 seeds, cables built with staged channel names must equal the reference list in
// content and order. A graph built without names must label its ports exactly as the projection
// does.
TEST(NodeGraphView, CablesMatchEveryLiveOrStagedCrossingOfTheMatrix) {
    std::array<std::size_t, 7> states{};  // cables seen per cell state
    for (unsigned seed = 1; seed <= 400; ++seed) {
        SCOPED_TRACE(seed);
        RandomNetwork network(seed);
        const auto inventory = network.inventory();
        const auto staged = network.staged();
        NodeChannelNames names;
        // Only receive channel 1 of the inventory's first device gets a staged name; the
        // comparison shows that staged names leave the cable list as the reference gives it.
        names[inventory.devices.begin()->first].rx = {{1, "Staged"}};
        const auto want = reference_cables(inventory, staged, names);
        // at() throws for a state outside the seven slots instead of writing past the array.
        for (const auto& cable : want) ++states.at(cable.state);
        const auto graph = node_graph_view(inventory, staged, {}, {});
        // ASSERT stops the test at the first failing seed, so one broken rule does not print
        // hundreds of failures.
        ASSERT_EQ(node_graph_view(inventory, staged, names, {}).cables, want);
        for (const auto& node : graph.nodes) {
            const auto& device = inventory.devices.at(node.key);
            ASSERT_EQ(node.receive_ports, projected_ports(device, false)) << node.key;
            ASSERT_EQ(node.transmit_ports, projected_ports(device, true)) << node.key;
        }
    }
    // The networks route in every way a cable can show, so the comparison is not between empty lists.
    for (const auto state : {cell_active, cell_staged, cell_unreachable, cell_pending, cell_failed}) {
        EXPECT_GT(states.at(state), 5u) << "state " << int(state);
    }
}

// Receive channels are 1 to rx and labelled "r"; transmit channels start at 11 and are labelled
// "t". A hit's channel number therefore also tells which side was found.
DeviceNode node_at(std::string key, double x, double y, int rx, int tx) {
    DeviceNode node{std::move(key), "N", {}, {}, x, y};
    for (int n = 1; n <= rx; ++n) node.receive_ports.push_back({"r", static_cast<std::uint16_t>(n)});
    for (int n = 1; n <= tx; ++n) node.transmit_ports.push_back({"t", static_cast<std::uint16_t>(10 + n)});
    return node;
}

// From the cases: the body spans x 100 to 320 and y 50 to 138 inclusive, and the info button is
// the square x 298 to 312, y 56 to 70. Receive ports sit on the left edge and transmit ports on
// the right, the first at y 85 and each next 18 lower. A point counts for a port up to 8 away, and
// a port wins over the body it overlaps.
TEST(NodeGraphHit, FindsButtonPortsAndBody) {
    using Kind = NodeHit::Kind;
    // One node at (100, 50): 2 receive ports, 3 transmit ports (channels 11 to 13), height 88.
    const std::vector<DeviceNode> nodes{node_at("n", 100, 50, 2, 3)};
    struct Case {
        std::string_view name;
        double x;
        double y;
        std::optional<NodeHit> want;
    };
    const Case cases[] = {
        {"InfoButtonTopLeftEdge", 298, 56, NodeHit{Kind::info_button, "n", 0}},
        {"InfoButtonBottomRightEdge", 312, 70, NodeHit{Kind::info_button, "n", 0}},
        {"JustRightOfInfoButton", 312.01, 70, NodeHit{Kind::body, "n", 0}},
        {"JustAboveInfoButton", 305, 55.99, NodeHit{Kind::body, "n", 0}},
        {"TransmitPortCentre", 320, 85, NodeHit{Kind::transmit_port, "n", 11}},
        {"TransmitPortExactlyEightOut", 328, 85, NodeHit{Kind::transmit_port, "n", 11}},
        {"TransmitPortJustPastEight", 328.01, 85, std::nullopt},
        {"ThirdTransmitPortBelow", 320, 121 + 8, NodeHit{Kind::transmit_port, "n", 13}},
        {"ReceivePortExactlyEightLeft", 92, 103, NodeHit{Kind::receive_port, "n", 2}},
        {"ReceivePortJustPastEight", 91.99, 103, std::nullopt},
        {"PortInsideBox", 106, 85, NodeHit{Kind::receive_port, "n", 1}},
        {"BodyTopLeftCorner", 100, 50, NodeHit{Kind::body, "n", 0}},
        {"BodyBottomRightCorner", 320, 138, NodeHit{Kind::body, "n", 0}},
        {"BelowBody", 200, 138.01, std::nullopt},
        {"LeftOfBody", 99.99, 60, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(node_graph_hit(nodes, c.x, c.y), c.want);
    }
}

// Later nodes are checked first. Where "under" (x 0 to 220) and "over" (from x 100) overlap, the
// later node is the one hit.
TEST(NodeGraphHit, LastNodeIsOnTop) {
    const std::vector<DeviceNode> nodes{node_at("under", 0, 0, 1, 1), node_at("over", 100, 0, 1, 1),
                                        node_at("apart", 900, 900, 1, 1)};
    EXPECT_EQ(node_graph_hit(nodes, 150, 30), (NodeHit{NodeHit::Kind::body, "over", 0}));
    // Inside the body of "under", the receive port of "over" (drawn later) wins.
    EXPECT_EQ(node_graph_hit(nodes, 100, 35), (NodeHit{NodeHit::Kind::receive_port, "over", 1}));
    EXPECT_EQ(node_graph_hit(nodes, 50, 30), (NodeHit{NodeHit::Kind::body, "under", 0}));
    EXPECT_EQ(node_graph_hit({}, 50, 30), std::nullopt);
}

// The cable leaves the transmitter's right edge (x + 220) and enters the receiver's left edge. The
// bend offset is half the horizontal distance, taken as positive and clamped to 40..160. For
// example, 60 apart gives 30, raised to 40; 200 gives 100; 780 gives 390, lowered to 160; 620
// leftwards also gives 160.
TEST(NodeCablePath, BendsBetweenPortsWithClampedOffset) {
    struct Case {
        std::string_view name;
        double tx_x;
        double rx_x;
        std::optional<CablePath> want;
    };
    // Transmitter port 2 (index 1) at y 100 + 26 + 18 + 9 = 153; receiver port 1 at y 20 + 35 = 55.
    const auto path = [](double start_x, double end_x, double offset) {
        return CablePath{{start_x, 153}, {start_x + offset, 153}, {end_x - offset, 55}, {end_x, 55}};
    };
    const Case cases[] = {
        {"ShortRaisedTo40", 30, 310, path(250, 310, 40)},
        {"MidwayIsHalf", 0, 420, path(220, 420, 100)},
        {"LongLoweredTo160", 0, 1000, path(220, 1000, 160)},
        {"ReceiverLeftOfTransmitter", 500, 100, path(720, 100, 160)},
        {"SameX", 0, 220, path(220, 220, 40)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<DeviceNode> nodes{node_at("rx", c.rx_x, 20, 2, 0),
                                            node_at("tx", c.tx_x, 100, 0, 2)};
        // Transmit channel 12 is the second port of "tx", hence y 153 in every expected path.
        EXPECT_EQ(node_cable_path(nodes, NodeCable{"tx", "rx", 12, 1, 1}), c.want);
    }
}

// A path needs the transmitter key to have the transmit channel and the receiver key to have the
// receive channel. The swapped cable fails because "rx" has no transmit ports.
TEST(NodeCablePath, NoPathWithoutBothNodesAndPorts) {
    const std::vector<DeviceNode> nodes{node_at("rx", 0, 0, 2, 0), node_at("tx", 400, 0, 0, 2)};
    const NodeCable cables[] = {
        {"gone", "rx", 11, 1, 1},  // transmitter node not on the canvas
        {"tx", "gone", 11, 1, 1},  // receiver node not on the canvas
        {"tx", "rx", 13, 1, 1},    // no such transmit port
        {"tx", "rx", 11, 3, 1},    // no such receive port
        {"rx", "tx", 11, 1, 1},    // the sides swapped
    };
    for (const auto& cable : cables) {
        SCOPED_TRACE(cable.transmitter_key + " -> " + cable.receiver_key);
        EXPECT_EQ(node_cable_path(nodes, cable), std::nullopt);
    }
    // The unchanged cable does get a path, so each nullopt above comes from the one field that
    // case alters.
    EXPECT_TRUE(node_cable_path(nodes, {"tx", "rx", 11, 1, 1}).has_value());
}

}  // namespace
}  // namespace bemlo_console::logic
