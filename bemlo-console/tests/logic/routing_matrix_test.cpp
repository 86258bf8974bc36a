#include "logic/routing_matrix.hpp"

#include "routing_matrix_reference.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace bemlo_console::logic;
using bemlo_lib::discovery::DanteDevice;
using bemlo_lib::discovery::DanteService;
using Tag = bemlo_lib::discovery::DanteServiceKind::Tag;
using bemlo_lib::subscriptions::ChannelRef;
using Props = std::unordered_map<std::string, std::string>;

DanteService routing_service(std::vector<std::string> addresses) {
    DanteService s;
    s.kind = Tag::routing;
    s.port = 4440;
    for (const auto& a : addresses) s.addresses.push_back(asio::ip::make_address(a));
    return s;
}

// A device with a reachable Routing service unless `addresses` is empty.
DanteDevice device(std::string key, std::string name, Props props,
                   std::vector<std::string> addresses = {"10.0.0.1"}) {
    DanteDevice d;
    d.key = std::move(key);
    d.device.name = std::move(name);
    d.device.props = std::move(props);
    d.services.push_back(routing_service(std::move(addresses)));
    return d;
}

DeviceInventory inventory(std::vector<DanteDevice> devices) {
    return DeviceInventory::from_devices(std::move(devices));
}

// rx_channel_{n}_tx_channel_name / _tx_device_name / _subscription_status.
void subscribe(Props& props, int n, std::string device, std::string channel, int status) {
    props[fmt::format("rx_channel_{}_tx_device_name", n)] = std::move(device);
    props[fmt::format("rx_channel_{}_tx_channel_name", n)] = std::move(channel);
    props[fmt::format("rx_channel_{}_subscription_status", n)] = std::to_string(status);
}

AudioSubscription staged_route(std::string rx_device, std::uint16_t rx, std::string tx_device,
                               std::uint16_t tx) {
    return {ChannelRef{std::move(rx_device), rx}, ChannelRef{std::move(tx_device), tx}};
}

RoutingMatrixView view_of(const DeviceInventory& inv, std::string_view rx_filter = "",
                          std::string_view tx_filter = "", const CollapsedGroups& collapsed_rx = {},
                          const std::vector<AudioSubscription>& staged = {}) {
    return routing_matrix_view(inv, staged, rx_filter, tx_filter, {}, collapsed_rx, {});
}

std::vector<std::string> row_texts(const std::vector<RoutingMatrixRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.is_channel ? r.channel_label : "[" + r.device_name + "]");
    return out;
}

TEST(RoutingCrosspointCellState, FirstApplicableRuleDecidesTable) {
    struct Case {
        const char* name;
        bool local_loop, staged, reachable, live;
        const char* status;
        std::uint8_t want;
    };
    const Case cases[] = {
        {"LocalLoopBeatsAll", true, true, false, true, "", 3},
        {"StagedBeatsUnreachable", false, true, false, true, "S", 2},
        {"UnreachableBeatsLive", false, false, false, true, "active", 4},
        {"UnreachableWithoutRoute", false, false, false, false, "-", 4},
        {"NoRoute", false, false, true, false, "-", 0},
        {"Idle", false, false, true, true, "idle", 5},
        {"Pending", false, false, true, true, "pending", 5},
        {"Error", false, false, true, true, "error", 6},
        {"Rejected", false, false, true, true, "rejected", 6},
        {"Active", false, false, true, true, "active", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RoutingCrosspoint crosspoint;
        crosspoint.local_loop = c.local_loop;
        crosspoint.staged = c.staged;
        crosspoint.live = c.live;
        crosspoint.status = c.status;
        if (c.reachable) crosspoint.receiver_arc.address = asio::ip::make_address("10.0.0.1");
        EXPECT_EQ(routing_crosspoint_cell_state(crosspoint), c.want);
    }
}

// Stage Box (key box.local) transmits "Guitar" and "TX 2" and has a Routing service without an
// address; its one receive channel takes Desk's channel 1. Desk (desk.local) transmits one channel
// and receives five, subscribed to Stage Box in every form and status.
DeviceInventory studio() {
    Props box{{"tx_channels", "2"}, {"tx_channel_1_name", "Guitar"}, {"rx_channels", "1"}};
    subscribe(box, 1, "Desk", "TX 1", 1);
    Props desk{{"tx_channels", "1"}, {"rx_channels", "5"}};
    subscribe(desk, 1, "Stage Box", "Guitar", 3);
    subscribe(desk, 2, "stage box", " tx 2 ", 2);
    subscribe(desk, 3, "Stage Box", "1", 5);
    subscribe(desk, 4, "Stage Box", "2", 4);
    subscribe(desk, 5, "Stage Box", "GUITAR", 3);
    return inventory({device("box.local", "Stage Box", box, {}), device("desk.local", "Desk", desk)});
}

TEST(RoutingCrosspoints, FlagsStatusAndStateTable) {
    // Staged by device name only: the second names the receiver by its key and stages nothing.
    const std::vector<AudioSubscription> staged{staged_route("Desk", 1, "Stage Box", 1),
                                                staged_route("desk.local", 2, "Stage Box", 2)};
    const auto crosspoints = routing_crosspoints(studio(), staged, "", "", {});
    struct Row {
        std::size_t index;
        const char* status;
        std::uint8_t state;
        bool live, staged, local_loop;
    };
    const Row rows[] = {
        {0, "", 3, false, false, true},        {2, "active", 4, true, false, false},
        {3, "S", 2, true, true, false},        {4, "-", 0, false, false, false},
        {5, "", 3, false, false, true},        {6, "-", 0, false, false, false},
        {7, "pending", 5, true, false, false}, {9, "rejected", 6, true, false, false},
        {13, "error", 6, true, false, false},  {15, "active", 1, true, false, false},
    };
    ASSERT_EQ(crosspoints.size(), 18u);  // receive channels 1 + 5, transmit channels 2 + 1
    for (const auto& r : rows) {
        SCOPED_TRACE(r.index);
        const auto& c = crosspoints[r.index];
        EXPECT_EQ(c.index, r.index);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(routing_crosspoint_cell_state(c), r.state);
        EXPECT_EQ(c.live, r.live);
        EXPECT_EQ(c.staged, r.staged);
        EXPECT_EQ(c.local_loop, r.local_loop);
    }
    const auto& first = crosspoints[15];
    EXPECT_EQ(first.receiver_key, "desk.local");
    EXPECT_EQ(first.receiver_channel_name, "RX 5");
    EXPECT_EQ(first.transmitter_name, "Stage Box");
    EXPECT_EQ(first.transmitter_channel_name, "Guitar");
    EXPECT_EQ(first.receiver_arc, (RoutingArcEndpoint{4440, asio::ip::make_address("10.0.0.1")}));
    EXPECT_EQ(crosspoints[2].receiver_arc, RoutingArcEndpoint{});
}

TEST(RoutingCrosspoints, ChannelLabelsCarryStagedNamesOnlyWhereTheyShow) {
    const ChannelNames names{{"desk.local", {{{1, "Lead"}}, {}}}, {"box.local", {{}, {{1, "Solo"}}}}};
    const auto crosspoints = routing_crosspoints(studio(), {}, "", "", names);
    EXPECT_EQ(crosspoints[3].receiver_channel_name, "RX 1 => Lead");
    EXPECT_EQ(crosspoints[3].transmitter_channel_name, "Guitar");  // the plain label, still matched live
    EXPECT_TRUE(crosspoints[3].live);
    const auto view = routing_matrix_view(studio(), {}, "", "", names, {}, {});
    EXPECT_EQ(view.columns[3].channel_label, "Guitar");  // after Desk's group: Desk sorts first
}

TEST(RoutingNameOrder, FoldsCaseThenBreaksTiesOnTheTextTable) {
    struct Case {
        const char* a;
        const char* b;
        std::strong_ordering want;
    };
    const Case cases[] = {
        {"Amp", "amp", std::strong_ordering::less},  {"amp", "Bass", std::strong_ordering::less},
        {"Amp", "Amp", std::strong_ordering::equal}, {"ab", "ABC", std::strong_ordering::less},
        {"zed", "Ä", std::strong_ordering::less},    {"Ä", "ä", std::strong_ordering::less},
        {"", "a", std::strong_ordering::less},       {"b_", "B1", std::strong_ordering::greater},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(routing_name_order(c.a, c.b), c.want);
        EXPECT_EQ(routing_name_order(c.b, c.a), 0 <=> c.want);
    }
}

TEST(RoutingMatrixView, EmptyInventory) {
    const auto view = view_of({});
    EXPECT_TRUE(view.receiver_groups.empty() && view.transmitter_groups.empty());
    EXPECT_TRUE(view.rows.empty() && view.columns.empty() && view.cells().empty());
    EXPECT_EQ(view.total_crosspoints + view.cell_count + view.active_crosspoints + view.staged_crosspoints,
              0u);
    const auto window = routing_matrix_viewport(view, 5, 5, 32, 48);
    EXPECT_EQ(window, RoutingMatrixViewport{});
    for (const auto& t : routing_matrix_visible_receiver_group_targets(view.receiver_groups, window.rows)) {
        EXPECT_FALSE(t.present);
    }
    EXPECT_EQ(routing_matrix_visible_receiver_group_targets({}, {}).size(), 32u);
    EXPECT_EQ(routing_matrix_visible_transmitter_group_targets({}, {}).size(), 48u);
}

TEST(RoutingMatrixView, OneDeviceCrossesItselfAsLocalLoops) {
    const auto view =
        view_of(inventory({device("solo", "Solo", {{"rx_channels", "2"}, {"tx_channels", "2"}})}));
    EXPECT_EQ(view.receiver_groups, (std::vector<RoutingMatrixGroup>{{"solo", "Solo", 2, false}}));
    EXPECT_EQ(view.transmitter_groups, view.receiver_groups);
    EXPECT_EQ(row_texts(view.rows.to_vector()), (std::vector<std::string>{"[Solo]", "RX 1", "RX 2"}));
    EXPECT_EQ(row_texts(view.columns.to_vector()), (std::vector<std::string>{"[Solo]", "TX 1", "TX 2"}));
    const auto cells = view.cells();
    ASSERT_EQ(cells.size(), 4u);
    EXPECT_EQ(view.cell_count, 4u);
    EXPECT_EQ(cells[1], (RoutingMatrixCell{"", 1, 2, 1, 3}));
    EXPECT_EQ(view.cell(0, 1), std::nullopt);  // a header row
    EXPECT_EQ(view.cell(1, 3), std::nullopt);  // past the columns
}

TEST(RoutingMatrixView, RowsFollowNameOrderAcrossCase) {
    const Props one{{"rx_channels", "1"}, {"tx_channels", "1"}};
    const auto view =
        view_of(inventory({device("k1", "Bass", one), device("k2", "amp", one), device("k3", "Amp", one)}));
    EXPECT_EQ(row_texts(view.rows.to_vector()),
              (std::vector<std::string>{"[Amp]", "RX 1", "[amp]", "RX 1", "[Bass]", "RX 1"}));
}

// Devices named so that the first receiver in order ("Amp") misses the common filter.
DeviceInventory stage_and_desks() {
    const Props both{{"rx_channels", "1"}, {"tx_channels", "1"}};
    return inventory({device("a", "Amp", both), device("d", "Desk", both), device("s", "Stage Box", both)});
}

TEST(RoutingMatrixView, CommonFilterShowsCrossingsMatchingEitherSide) {
    const auto view = view_of(stage_and_desks(), "STAGE", "STAGE");
    // Amp and Desk cross only Stage Box; Stage Box crosses all. Amp comes first, so Stage Box's column
    // is the first to appear and the others follow in order.
    EXPECT_EQ(row_texts(view.columns.to_vector()),
              (std::vector<std::string>{"[Stage Box]", "TX 1", "[Amp]", "TX 1", "[Desk]", "TX 1"}));
    const auto desk_row = 3;
    EXPECT_TRUE(view.cell(desk_row, 1));   // Desk from Stage Box
    EXPECT_FALSE(view.cell(desk_row, 5));  // Desk from Desk: neither name holds the filter
    EXPECT_TRUE(view.cell(5, 5));          // Stage Box from Desk
    EXPECT_EQ(view.cell_count, 5u);
    // A row's cells run in transmitter order, not column order.
    const auto cells = view.cells();
    EXPECT_EQ(cells[2].row, 5u);
    EXPECT_EQ(cells[2].column, 3u);  // Stage Box from Amp, before Stage Box from Desk and from itself

    // Filters that differ only in case are two per-side filters: Desk then takes no part.
    const auto split = view_of(stage_and_desks(), "STAGE", "stage");
    EXPECT_EQ(row_texts(split.rows.to_vector()), (std::vector<std::string>{"[Stage Box]", "RX 1"}));
}

TEST(RoutingMatrixView, CollapsedGroupKeepsItsHeaderAndCount) {
    const auto inv = stage_and_desks();
    const auto view = view_of(inv, "", "", {"d"});
    EXPECT_EQ(row_texts(view.rows.to_vector()),
              (std::vector<std::string>{"[Amp]", "RX 1", "[Desk]", "[Stage Box]", "RX 1"}));
    EXPECT_EQ(view.receiver_groups[1], (RoutingMatrixGroup{"d", "Desk", 1, true}));
    EXPECT_EQ(view.cell_count, 6u);
    for (const auto& cell : view.cells()) EXPECT_NE(cell.row, 2u);
    EXPECT_EQ(view.total_crosspoints, 9u);
}

TEST(RoutingMatrixView, CellMapsBackToTheCrosspointItShows) {
    // Under the common filter the indices count in the unfiltered build; a filtered build with the
    // same index would name another crossing.
    const auto view = view_of(stage_and_desks(), "stage", "stage");
    const auto window = routing_matrix_viewport(view, 0, 0, 32, 48);
    const auto crosspoint = routing_matrix_cell_crosspoint(view, window, 3, 1);
    ASSERT_TRUE(crosspoint);
    EXPECT_EQ(crosspoint->receiver_name, "Desk");
    EXPECT_EQ(crosspoint->transmitter_name, "Stage Box");
    EXPECT_EQ(crosspoint->index, 5u);  // Desk's channel is the second of three, Stage Box's the third
    EXPECT_EQ(routing_crosspoints(stage_and_desks(), {}, "", "", {})[5], *crosspoint);
    EXPECT_EQ(routing_matrix_cell_crosspoint(view, window, 3, 5), std::nullopt);
    EXPECT_EQ(routing_matrix_cell_crosspoint(view, window, 99, 1), std::nullopt);
}

// One receiver with `channels` receive channels and one transmitter: rows = channels + 1.
RoutingMatrixView tall_view(int channels) {
    return view_of(inventory({device("r", "R", {{"rx_channels", std::to_string(channels)}}),
                              device("t", "T", {{"tx_channels", "1"}})}));
}

TEST(RoutingMatrixViewport, ClampsOffsetsAndCountsWithoutWrappingTable) {
    constexpr auto huge = std::numeric_limits<std::size_t>::max();
    struct Case {
        const char* name;
        int channels;
        std::size_t offset, visible;
        std::size_t want_offset, want_rows;
    };
    const Case cases[] = {
        {"PastTheEnd", 39, 100, 32, 8, 32},    {"FitsWhole", 19, 100, 32, 0, 20},
        {"HugeOffset", 39, huge, 32, 8, 32},   {"HugeVisible", 39, 3, huge, 0, 40},
        {"NothingVisible", 39, 100, 0, 40, 0}, {"Exact", 31, 1, 32, 0, 32},
        {"WithinRange", 39, 5, 32, 5, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto view = tall_view(c.channels);
        const auto window = routing_matrix_viewport(view, c.offset, c.offset, c.visible, c.visible);
        EXPECT_EQ(window.row_offset, c.want_offset);
        EXPECT_EQ(window.rows.size(), c.want_rows);
        EXPECT_EQ(window.total_rows, view.rows.size());
        EXPECT_EQ(window.column_offset + window.columns.size(), 2u);  // the same clamp on two columns
    }
}

TEST(RoutingMatrixViewport, CellsKeepTheirOrderRelativeToTheWindow) {
    const auto view = tall_view(39);
    const auto window = routing_matrix_viewport(view, 100, 0, 32, 48);
    ASSERT_EQ(window.cells.size(), 32u);
    EXPECT_EQ(window.rows.front(), view.rows[8]);
    for (std::size_t i = 0; i < window.cells.size(); ++i) {
        EXPECT_EQ(window.cells[i].row, i);
        EXPECT_EQ(window.cells[i].column, 1u);
        EXPECT_EQ(window.cells[i].crosspoint, i + 7);  // row 8 is receive channel 8, index 7
    }
}

TEST(RoutingMatrixGroupTargets, VisibleGroupsThenCollapsedOnes) {
    std::vector<RoutingMatrixGroup> groups(6);
    groups[0].collapsed = true;
    groups[5].collapsed = true;
    std::vector<RoutingMatrixRow> rows;
    for (const std::size_t g : {3, 3, 4, 3, 5}) rows.push_back({"", "", "", g, 0, false});
    const auto targets = routing_matrix_visible_receiver_group_targets(groups, rows);
    ASSERT_EQ(targets.size(), 32u);
    EXPECT_EQ(targets[0], (RoutingMatrixGroupTarget{"-", 3, true}));
    EXPECT_EQ(targets[1], (RoutingMatrixGroupTarget{"-", 4, true}));
    EXPECT_EQ(targets[2], (RoutingMatrixGroupTarget{"+", 5, true}));
    EXPECT_EQ(targets[3], (RoutingMatrixGroupTarget{"+", 0, true}));
    EXPECT_EQ(targets[4], (RoutingMatrixGroupTarget{"", 4, false}));
    EXPECT_EQ(targets[31], (RoutingMatrixGroupTarget{"", 31, false}));
    EXPECT_EQ(routing_matrix_visible_transmitter_group_targets(groups, {}).size(), 48u);
}

TEST(RoutingMatrixGroupTargets, IndexedSlotsTable) {
    const std::vector<RoutingMatrixGroup> groups{{"a", "A", 1, false}, {"b", "B", 1, true}};
    const auto targets = routing_matrix_indexed_group_targets(groups, {1, 7, 0}, 4, "transmitter");
    EXPECT_EQ(targets, (std::vector<RoutingMatrixGroupTarget>{
                           {"+", 1, true}, {"", 7, false}, {"-", 0, true}, {"", 3, false}}));
    EXPECT_EQ(routing_matrix_indexed_group_targets(groups, {0, 1, 0}, 2, "receiver").size(), 2u);
    EXPECT_TRUE(routing_matrix_indexed_group_targets(groups, {0}, 0, "receiver").empty());
}

// Random networks small enough to list every crossing, drawn from pools that collide on purpose:
// names equal but for case (ASCII or not), equal names on different devices, labels that read as
// numbers or "TX n", subscriptions in every form and status, staged routes and names, both filters.
class RandomNetwork {
public:
    explicit RandomNetwork(unsigned seed) : rng_(seed) {}

    DeviceInventory inventory() {
        std::vector<DanteDevice> devices;
        const auto count = 1 + below(8);
        for (std::size_t i = 0; i < count; ++i) {
            // The key's letter is random so that key order and name order disagree.
            const auto& name = pick(names_);
            auto d = device(fmt::format("{}{}", static_cast<char>('a' + below(26)), i), name, props(name),
                            chance(25) ? std::vector<std::string>{} : std::vector<std::string>{"10.0.0.2"});
            if (chance(20)) d.services.clear();
            if (chance(15)) d.services.push_back(routing_service({"10.0.0.3"}));
            if (chance(20)) add_channel_services(d);
            devices.push_back(std::move(d));
        }
        return DeviceInventory::from_devices(std::move(devices));
    }

    // Mostly names of the network's own devices, so that staged routes land on crossings.
    std::vector<AudioSubscription> staged(const DeviceInventory& inv) {
        std::vector<std::string> present{names_};
        for (const auto& [key, d] : inv.devices) present.insert(present.end(), 3, d.device.name);
        std::vector<AudioSubscription> staged;
        // Some stage what a receiver already reports: staged and live at once, at times a local loop.
        for (const auto& [key, d] : inv.devices) {
            for (std::uint16_t n = 1; n <= 3; ++n) {
                const auto reported = d.device.props.find(fmt::format("rx_channel_{}_tx_device_name", n));
                if (reported == d.device.props.end() || !chance(40)) continue;
                staged.push_back(staged_route(d.device.name, n, reported->second, channel()));
            }
        }
        for (auto n = below(7); n > 0; --n) {
            staged.push_back(staged_route(pick(present), channel(), pick(present), channel()));
            if (chance(20)) staged.push_back(staged.back());
        }
        return staged;
    }

    ChannelNames channel_names(const DeviceInventory& inv) {
        ChannelNames names;
        for (const auto& [key, d] : inv.devices) {
            if (!chance(40)) continue;
            for (std::uint16_t n = 1; n <= 3; ++n) {
                if (chance(50)) names[key].rx[n] = pick(staged_names_);
                if (chance(50)) names[key].tx[n] = pick(staged_names_);
            }
        }
        return names;
    }

    CollapsedGroups collapsed(const DeviceInventory& inv) {
        CollapsedGroups keys;
        for (const auto& [key, d] : inv.devices) {
            if (chance(15)) keys.insert(key);
        }
        return keys;
    }

    std::string filter() { return chance(40) ? std::string() : pick(filters_); }
    bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }

private:
    std::uint16_t channel() { return static_cast<std::uint16_t>(chance(80) ? 1 + below(3) : below(5)); }
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    const std::string& pick(const std::vector<std::string>& pool) { return pool[below(pool.size())]; }

    // Receive channels subscribed now and then to the device's own transmit channels.
    Props props(const std::string& own_name) {
        Props p;
        const auto rx_key = chance(20) ? "Receive_Channels" : "rx_channels";
        if (const auto rx = below(6); rx > 0) p[rx_key] = std::to_string(std::min<std::size_t>(rx - 1, 3));
        if (const auto tx = below(6); tx > 0)
            p["tx_channels"] = std::to_string(std::min<std::size_t>(tx - 1, 3));
        for (int n = 0; n <= 3; ++n) {
            if (chance(40)) p[fmt::format("rx_channel_{}_name", n)] = pick(rx_labels_);
            if (chance(50)) p[fmt::format("tx_channel_{}_name", n)] = pick(tx_labels_);
            if (!chance(70)) continue;
            const auto& source = chance(20) ? own_name : pick(sub_devices_);
            subscribe(p, n, source, pick(sub_channels_), static_cast<int>(below(7)));
            if (chance(10)) p.erase(fmt::format("rx_channel_{}_tx_device_name", n));
            if (chance(10)) p[fmt::format("rx_channel_{}_subscription_status", n)] = "x";
        }
        return p;
    }

    void add_channel_services(DanteDevice& d) {
        d.device.props.erase("tx_channels");
        for (auto n = below(4); n > 0; --n) {
            DanteService s;
            s.kind = Tag::channel;
            s.properties = {{"id", std::to_string(below(4))}};
            d.services.push_back(std::move(s));
        }
    }

    std::mt19937 rng_;
    const std::vector<std::string> names_{"Stage Box", "stage box", "STAGE BOX", "Desk", "desk",
                                          "Bühne",     "BÜHNE",     "bühne",     "Amp",  "amp",
                                          "Mic Rack",  "Ä",         ""};
    const std::vector<std::string> sub_devices_{"Stage Box", "stage box", "Desk", " Desk", "Bühne",   "BÜHNE",
                                                "Amp",       "AMP",       "Ä",    "ä",     "Mic Rack"};
    const std::vector<std::string> rx_labels_{"Mic", "mic", "Lead", "Bühne", "RX 3", "stage", " "};
    const std::vector<std::string> tx_labels_{"Guitar", "GUITAR", "Out 1", "tx 2", "3",
                                              "03",     "Vox",    "TX 1",  "Ä"};
    const std::vector<std::string> sub_channels_{"Guitar", "guitar", " tx 2 ", "TX 1",  "1",
                                                 "2",      "3",      "03",     "Out 1", "Guitar => Lead",
                                                 "Vox",    "TX  1",  "0"};
    const std::vector<std::string> staged_names_{" Lead ", "Lead", "Mic", "", "Guitar", "TX 1", "Solo", "Ä"};
    const std::vector<std::string> filters_{"",    "stage", "STAGE", "st",   "desk", "ü", "Ü",
                                            "box", "1",     "tx",    "lead", "mic",  "a", " "};
};

void expect_same_view(const RoutingMatrixView& view, const reference::View& want) {
    EXPECT_EQ(view.receiver_groups, want.receiver_groups);
    EXPECT_EQ(view.transmitter_groups, want.transmitter_groups);
    EXPECT_EQ(view.rows.to_vector(), want.rows);
    EXPECT_EQ(view.columns.to_vector(), want.columns);
    EXPECT_EQ(view.cells(), want.cells);
    EXPECT_EQ(view.cell_count, want.cells.size());
    EXPECT_EQ(view.total_crosspoints, want.total_crosspoints);
    EXPECT_EQ(view.active_crosspoints, want.active_crosspoints);
    EXPECT_EQ(view.staged_crosspoints, want.staged_crosspoints);
    std::map<std::pair<std::size_t, std::size_t>, RoutingMatrixCell> at;
    for (const auto& cell : want.cells) at[{cell.row, cell.column}] = cell;
    std::map<std::size_t, RoutingCrosspoint> by_index;
    for (const auto& c : want.shown) by_index[c.index] = c;
    for (std::size_t r = 0; r <= want.rows.size(); ++r) {
        for (std::size_t c = 0; c <= want.columns.size(); ++c) {
            const auto cell = at.find({r, c});
            ASSERT_EQ(view.cell(r, c), cell == at.end() ? std::nullopt : std::optional(cell->second));
            const auto crosspoint = view.crosspoint(r, c);
            ASSERT_EQ(crosspoint.has_value(), cell != at.end());
            if (crosspoint) {
                ASSERT_EQ(*crosspoint, by_index.at(cell->second.crosspoint));
            }
        }
    }
}

void expect_same_viewports(const RoutingMatrixView& view, const reference::View& want) {
    const auto rows = want.rows.size();
    const auto columns = want.columns.size();
    const std::pair<std::size_t, std::size_t> sizes[] = {{1, 1}, {2, 3}, {5, 4}, {rows + 1, columns + 2}};
    for (const auto& [visible_rows, visible_columns] : sizes) {
        for (std::size_t r = 0; r <= rows + 1; ++r) {
            for (std::size_t c = 0; c <= columns + 1; ++c) {
                ASSERT_EQ(routing_matrix_viewport(view, r, c, visible_rows, visible_columns),
                          reference::matrix_viewport(want, r, c, visible_rows, visible_columns))
                    << "window " << visible_rows << "x" << visible_columns << " at " << r << "," << c;
            }
        }
    }
}

// What the pools reach over a run, so the test notices when they stop reaching the cases it is for.
struct Reach {
    std::size_t cells = 0;
    std::size_t active = 0;
    std::size_t staged = 0;
    std::size_t common = 0;
};

// One random set of view arguments over `inv`, checked through `index` against the reference.
void expect_agreement(RandomNetwork& net, const DeviceInventory& inv,
                      const std::shared_ptr<const RoutingIndex>& index, Reach& reach) {
    const auto staged = net.staged(inv);
    const auto names = net.channel_names(inv);
    const auto rx_filter = net.filter();
    const auto tx_filter = net.chance(35) ? rx_filter : net.filter();
    const auto collapsed_rx = net.collapsed(inv);
    const auto collapsed_tx = net.collapsed(inv);
    const auto view = index ? routing_matrix_view(index, staged, rx_filter, tx_filter, names, collapsed_rx,
                                                  collapsed_tx)
                            : routing_matrix_view(inv, staged, rx_filter, tx_filter, names, collapsed_rx,
                                                  collapsed_tx);
    const auto want =
        reference::matrix_view(inv, staged, rx_filter, tx_filter, names, collapsed_rx, collapsed_tx);
    expect_same_view(view, want);
    expect_same_viewports(view, want);
    reach.cells += want.cells.size();
    reach.active += want.active_crosspoints;
    reach.staged += want.staged_crosspoints;
    reach.common += !rx_filter.empty() && rx_filter == tx_filter;
}

void expect_reach(const Reach& reach) {
    EXPECT_GT(reach.cells, 3000u);
    EXPECT_GT(reach.active, 50u);
    EXPECT_GT(reach.staged, 50u);
    EXPECT_GT(reach.common, 50u);
}

TEST(RoutingMatrixView, AgreesWithTheStraightforwardBuildOnRandomNetworks) {
    Reach reach;
    for (unsigned seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE(fmt::format("seed {}", seed));
        RandomNetwork net(seed);
        const auto inv = net.inventory();
        expect_agreement(net, inv, nullptr, reach);
        if (HasFailure()) break;
    }
    expect_reach(reach);
}

// The index depends on the inventory alone: one index serves views of any staged routes, names,
// filters and collapsed groups, and views made from it stay right after their arguments are gone.
TEST(RoutingMatrixView, OneIndexServesEveryArgumentSet) {
    Reach reach;
    for (unsigned seed = 301; seed <= 500; ++seed) {
        SCOPED_TRACE(fmt::format("seed {}", seed));
        RandomNetwork net(seed);
        const auto inv = net.inventory();
        const auto index = RoutingIndex::build(inv);
        for (int round = 0; round < 3 && !HasFailure(); ++round) expect_agreement(net, inv, index, reach);
        if (HasFailure()) break;
    }
    expect_reach(reach);
}

TEST(RoutingMatrixView, OutlivesItsArgumentsAndItsIndexHandle) {
    const auto inv = studio();
    std::optional<RoutingMatrixView> view;
    {
        auto index = RoutingIndex::build(inv);
        const std::vector<AudioSubscription> staged{staged_route("Desk", 1, "Stage Box", 1)};
        const ChannelNames names{{"desk.local", {{{2, "Lead"}}, {}}}};
        view = routing_matrix_view(std::move(index), staged, "", "", names, {}, {});
    }
    const auto want = reference::matrix_view(inv, {staged_route("Desk", 1, "Stage Box", 1)}, "", "",
                                             {{"desk.local", {{{2, "Lead"}}, {}}}}, {}, {});
    expect_same_view(*view, want);
    const auto copy = *view;
    view.reset();
    EXPECT_EQ(copy.rows.to_vector(), want.rows);
    EXPECT_EQ(copy.cells(), want.cells);
}

}  // namespace
