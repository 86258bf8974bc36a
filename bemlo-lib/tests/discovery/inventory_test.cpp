/*
 * Exercises DeviceInventory and the free PropertyMap helpers. DeviceInventory groups discovered
 * services into devices, keyed by the host name lower-cased with its trailing dot dropped, or by
 * the lower-cased instance name when the host is empty. Tests build services with the helpers
 * below and feed them through upsert_service, upsert_channel_metadata, remove_service,
 * schedule_service_removal and expire_due_removals. They then read the public devices map and
 * pending_removals directly to check outcomes, derived device text, channel property keys, service
 * order and the 15 s removal grace. A randomized run rechecks the structural invariants after
 * every step.
 */
#include "bemlo_lib/discovery/inventory.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace bemlo_lib::discovery {
namespace {

using namespace std::chrono_literals;
using arc::protocol::ChannelMetadata;
using arc::protocol::RxChannel;
using arc::protocol::TxChannel;

// Fixed reference instant; the grace tests only ever add durations to it, so only the differences
// between instants matter.
const Instant t0{};

// The make_address overload without an error_code throws on bad text, which is acceptable for
// fixed literals.
IpAddress ip(const char* text) { return asio::ip::make_address(text); }

// Builds a service as discovery would report it: the kind comes from the type string, fullname is
// instance and type joined by a dot, and the port is always 4440. Only a test that edits the port
// sees a port change.
DanteService make(std::string_view type, std::string instance, std::string host,
                  std::map<std::string, std::string> props = {}, std::vector<IpAddress> addresses = {}) {
    DanteService s;
    s.service_type = std::string(type);
    s.kind = DanteServiceKind::from_service_type(type);
    s.instance_name = std::move(instance);
    s.fullname = s.instance_name + "." + s.service_type;
    s.hostname = std::move(host);
    s.port = 4440;
    s.properties = std::move(props);
    s.addresses = std::move(addresses);
    return s;
}

// Equal arguments give equal services, so calling this twice re-announces the very same routing
// service, which upsert reports as unchanged.
DanteService arc_service(std::string host = "box.local.",
                         std::vector<IpAddress> addresses = {ip("10.0.0.5")}) {
    return make(routing_service_type, "Box", std::move(host), {}, std::move(addresses));
}

// The TXT id is the channel number; the instance text before '@' becomes the channel name and the
// text after it the device name, as the channel tests show.
DanteService channel_service(std::string instance, std::string id, std::string host = "box.local.") {
    return make(channel_service_type, std::move(instance), std::move(host), {{"id", std::move(id)}});
}

// at() throws when no device has that key, so a missing device fails the test instead of yielding
// a default map.
const PropertyMap& props_of(const DeviceInventory& inventory, const std::string& key = "box.local") {
    return inventory.devices.at(key).device.props;
}

// Key names only, for tests that check which properties survive rather than their values.
std::set<std::string> keys(const PropertyMap& props) {
    std::set<std::string> out;
    for (const auto& [k, v] : props) out.insert(k);
    return out;
}

// Walks every merge outcome: the first service creates a device, a new fullname on the same host
// is added, an identical re-announce is unchanged, and a changed port or kind is updated in place.
TEST(DeviceInventory, UpsertOutcomes) {
    DeviceInventory inventory;
    // The capital in the host name is dropped from the key, and later lower-case announcements
    // land on the same device.
    EXPECT_EQ(inventory.upsert_service(arc_service("Box.local.")), UpsertOutcome::new_device);
    EXPECT_EQ(
        inventory.upsert_service(make(monitoring_service_type, "Box", "box.local.", {}, {ip("fe80::1")})),
        UpsertOutcome::service_added);
    // Same service again after the monitoring service joined: nothing stored differs, so no change
    // is reported.
    EXPECT_EQ(inventory.upsert_service(arc_service("Box.local.")), UpsertOutcome::unchanged);
    auto moved = arc_service("Box.local.");
    moved.port = 4441;
    // Only the port differs from the stored entry (4440 to 4441), and that is enough to count as
    // an update.
    EXPECT_EQ(inventory.upsert_service(moved), UpsertOutcome::service_updated);
    auto other_kind = moved;
    other_kind.kind = DanteServiceKind::make_other("x");
    // The kind alone changes while type and fullname stay the same, so the stored entry is
    // replaced rather than a third one being added.
    EXPECT_EQ(inventory.upsert_service(other_kind), UpsertOutcome::service_updated);

    ASSERT_EQ(inventory.devices.size(), 1u);
    const auto& device = inventory.devices.at("box.local");
    EXPECT_EQ(device.key, "box.local");
    // Device addresses are the sorted union of its services' addresses: the IPv4 address from
    // routing comes before the IPv6 one from monitoring.
    EXPECT_EQ(device.device.addresses, (std::vector<IpAddress>{ip("10.0.0.5"), ip("fe80::1")}));
    ASSERT_EQ(device.services.size(), 2u);
    // Services are ordered by kind label; Monitoring sorts before the updated entry, which still
    // carries port 4441.
    EXPECT_EQ(device.services[0].kind.label(), "Monitoring");
    EXPECT_EQ(device.services[1].port, 4441);
}

// Arrival order is shuffled on purpose; the stored order depends only on kind label and then
// fullname, which is why the two channel services end up A before B.
TEST(DeviceInventory, ServicesOrderedByLabelThenFullname) {
    DeviceInventory inventory;
    for (auto s : {channel_service("B@Box", "2"), arc_service(), channel_service("A@Box", "1"),
                   make(aes67_flow_service_type, "flow", "box.local."),
                   make("_other._udp.local.", "Box", "box.local.")})
        inventory.upsert_service(s);
    std::vector<std::string> order;
    for (const auto& s : inventory.devices.at("box.local").services) order.push_back(s.fullname);
    // The unknown type is sorted by its own label between Channel and the routing service, not
    // appended at the end.
    EXPECT_EQ(order, (std::vector<std::string>{"flow._rtsp._tcp.local.", "A@Box._netaudio-chan._udp.local.",
                                               "B@Box._netaudio-chan._udp.local.", "Box._other._udp.local.",
                                               "Box._netaudio-arc._udp.local."}));
}

// Device name and descriptive text are derived from TXT records of whichever services arrive, and
// each later service can refine them.
TEST(DeviceInventory, NameAndTextsFollowTheServices) {
    DeviceInventory inventory;
    inventory.upsert_service(
        make(aes67_flow_service_type, "flow", "stage.local.", {{"model", "M1"}, {"mf", "Acme"}}));
    // A reference into the live device, so each later assertion sees the effect of the upserts in
    // between.
    auto& device = inventory.devices.at("stage.local").device;
    EXPECT_EQ(device.name, "stage");  // an AES67 flow announces no name: the host name stands in
    // One server_vers value fills both the product and the Dante version; the empty MODEL value
    // leaves M1 in place.
    inventory.upsert_service(make(routing_service_type, "Stage Box", "stage.local.",
                                  {{"server_vers", "4.2"}, {"MODEL", ""}, {"lock", "0"}}));
    EXPECT_EQ(device.name, "Stage Box");
    EXPECT_EQ(device.model, "M1");  // an empty value keeps the previous text
    EXPECT_EQ(device.manufacturer, "Acme");
    EXPECT_EQ(device.product_version, "4.2");
    EXPECT_EQ(device.dante_version, "4.2");
    EXPECT_EQ(device.lock_state, "0");
    inventory.upsert_service(channel_service("In1@", "1", "stage.local."));  // announces the empty name
    EXPECT_EQ(device.name, "Stage Box");

    // A fresh device first seen through a channel service with no device name keeps an empty name;
    // the host "x" is not used as a fallback here.
    DeviceInventory empty_name;
    empty_name.upsert_service(channel_service("In1@", "1", "x.local."));
    EXPECT_EQ(empty_name.devices.at("x.local").device.name, "");
}

// With an empty host both services fall back to the instance name as key, lower-cased, so they
// share one device.
TEST(DeviceInventory, HostlessServicesGroupByFallbackName) {
    DeviceInventory inventory;
    EXPECT_EQ(inventory.upsert_service(make(routing_service_type, "Lone Box", "")),
              UpsertOutcome::new_device);
    EXPECT_EQ(inventory.upsert_service(make(monitoring_service_type, "Lone Box", "")),
              UpsertOutcome::service_added);
    EXPECT_EQ(inventory.devices.begin()->first, "lone box");
}

// The count of transmit channels is the highest accepted id. Here that is 4, from "@Box". "x" is
// not a number, and 300 is not taken as a channel, so neither changes the count.
TEST(DeviceInventory, ChannelServicesCountAndNameChannels) {
    DeviceInventory inventory;
    // Spaces around the channel name are trimmed before it is stored.
    inventory.upsert_service(channel_service(" In1 @Box", "1"));
    inventory.upsert_service(channel_service("In3@Box", "3"));
    inventory.upsert_service(channel_service("In2@Box", "2"));
    inventory.upsert_service(channel_service("Zero@Box", "0"));
    // Nothing before '@' means channel 4 is counted but gets no name key.
    inventory.upsert_service(channel_service("@Box", "4"));
    inventory.upsert_service(channel_service("Bad@Box", "x"));
    inventory.upsert_service(channel_service("Big@Box", "300"));
    const auto& props = props_of(inventory);
    EXPECT_EQ(props.at("tx_channels"), "4");
    EXPECT_EQ(props.at("tx_channel_1_name"), "In1");
    EXPECT_EQ(props.at("tx_channel_2_name"), "In2");
    EXPECT_EQ(props.at("tx_channel_3_name"), "In3");
    EXPECT_EQ(props.at("tx_channel_0_name"), "Zero");
    EXPECT_FALSE(props.contains("tx_channel_4_name"));
    EXPECT_EQ(props.at("id"), "300");  // the TXT key itself is stored as announced
    EXPECT_EQ(inventory.devices.at("box.local").device.name, "Box");
}

// Counts from routing metadata outrank a tx_channels TXT value, but a channel service with a
// higher id still raises the count. Fresh metadata then lowers it again and prunes names above the
// new count.
TEST(DeviceInventory, CountsFromArcWinOverTxt) {
    DeviceInventory inventory;
    inventory.upsert_service(arc_service());
    // Field order is receive list, transmit list, transmit count, receive count, lock state. A
    // non-empty list decides the count, so this gives 16, not the 2 or the count field.
    ChannelMetadata sixteen{{}, {}, 16, 2, std::nullopt};
    for (std::uint16_t n = 1; n <= 16; ++n)
        sixteen.tx.push_back(TxChannel{n, "Out" + std::to_string(n), std::nullopt});
    inventory.upsert_channel_metadata(arc_service(), sixteen);
    auto txt = arc_service();
    // tx_channels 8 loses to the metadata's 16, while Rx_Channels is stored as a separate key.
    txt.properties = {{"tx_channels", "8"}, {"Rx_Channels", "9"}};
    inventory.upsert_service(txt);
    EXPECT_EQ(props_of(inventory).at("tx_channels"), "16");
    EXPECT_EQ(props_of(inventory).at("Rx_Channels"), "9");  // a key of another case is another key
    // Id 20 exceeds the metadata's 16, so the channel service raises the count to 20 and adds
    // tx_channel_20_name.
    inventory.upsert_service(channel_service("Late@Box", "20"));
    EXPECT_EQ(props_of(inventory).at("tx_channels"), "20");

    ChannelMetadata four{{}, {}, 4, 0, std::nullopt};
    for (std::uint16_t n = 1; n <= 4; ++n)
        four.tx.push_back(TxChannel{n, "Out" + std::to_string(n), std::nullopt});
    // Four transmit channels: every tx_channel_N_name with N above 4 goes, including the one from
    // the late channel service.
    inventory.upsert_channel_metadata(arc_service(), four);
    EXPECT_EQ(props_of(inventory).at("tx_channels"), "4");
    EXPECT_TRUE(props_of(inventory).contains("tx_channel_4_name"));
    EXPECT_FALSE(props_of(inventory).contains("tx_channel_5_name"));
    EXPECT_FALSE(props_of(inventory).contains("tx_channel_20_name"));
}

TEST(DeviceInventory, ChannelMetadataProps) {
    DeviceInventory inventory;
    inventory.upsert_service(arc_service());
    // Three receive and three transmit entries against count fields of 7 and 7: the list sizes
    // give 3 and 3. Transmit names prefer the friendly name, fall back to the plain name, and give
    // no key when both are absent.
    ChannelMetadata first{
        {{1, "In1", "Out1", "Remote", 1, 9},
         {2, "In2", "Out2", "Remote", 0, 0},
         {3, "In3", std::nullopt, std::nullopt, 0, 0}},
        {{1, "Out1", "Friendly"}, {2, "Out2", std::nullopt}, {3, std::nullopt, std::nullopt}},
        7,
        7,
        true};
    inventory.upsert_channel_metadata(arc_service(), first);
    const PropertyMap want_first = {
        {"tx_channels", "3"},
        {"rx_channels", "3"},
        {"access_locked", "true"},
        {"rx_channel_1_name", "In1"},
        {"rx_channel_1_tx_channel_name", "Out1"},
        {"rx_channel_1_tx_device_name", "Remote"},
        {"rx_channel_1_rx_status", "1"},
        {"rx_channel_1_subscription_status", "9"},
        {"rx_channel_2_name", "In2"},
        {"rx_channel_2_tx_channel_name", "Out2"},
        {"rx_channel_2_tx_device_name", "Remote"},
        {"rx_channel_2_rx_status", "0"},
        {"rx_channel_2_subscription_status", "0"},
        {"rx_channel_3_name", "In3"},
        {"rx_channel_3_rx_status", "0"},
        {"rx_channel_3_subscription_status", "0"},
        {"tx_channel_1_name", "Friendly"},
        {"tx_channel_2_name", "Out2"},
    };
    EXPECT_EQ(props_of(inventory), want_first);

    // Unsubscribed and unnamed channels lose their keys; an unknown lock keeps the previous one; the
    // counts come from the fields when the lists are empty.
    ChannelMetadata second{{{1, std::nullopt, std::nullopt, std::nullopt, 0, 0}}, {}, 0, 5, std::nullopt};
    inventory.upsert_channel_metadata(arc_service(), second);
    const PropertyMap want_second = {
        {"tx_channels", "0"},
        {"rx_channels", "1"},
        {"access_locked", "true"},
        {"rx_channel_1_rx_status", "0"},
        {"rx_channel_1_subscription_status", "0"},
    };
    EXPECT_EQ(props_of(inventory), want_second);

    const auto before = inventory;
    // Metadata for a host with no device is dropped whole: no device is created and the existing
    // one is left exactly as it was.
    inventory.upsert_channel_metadata(arc_service("elsewhere.local."), first);
    EXPECT_EQ(inventory, before);
}

// Link speeds come from several TXT keys of one routing service.
TEST(DeviceInventory, LinkSpeeds) {
    DeviceInventory inventory;
    auto with_link = [](std::map<std::string, std::string> props) {
        return make(routing_service_type, "Box", "box.local.", std::move(props));
    };
    inventory.upsert_service(with_link({{"Link_Speed", "100"}, {"linkB", "100"}}));
    // A reference to the live vector, read again after each upsert.
    const auto& speeds = inventory.devices.at("box.local").device.link_speeds;
    // Two keys announcing 100 yield a single entry.
    EXPECT_EQ(speeds, (std::vector<std::string>{"100"}));
    // A new Link_Speed value replaces 100 instead of joining it.
    inventory.upsert_service(with_link({{"Link_Speed", "1000"}}));
    EXPECT_EQ(speeds, (std::vector<std::string>{"1000"}));
    inventory.upsert_service(with_link({{"Link_Speed", "1000"}}));
    EXPECT_EQ(speeds, (std::vector<std::string>{"1000"}));
    // The uplink value is added beside the kept 1000.
    inventory.upsert_service(with_link({{"uplink", "10G"}}));
    EXPECT_EQ(speeds, (std::vector<std::string>{"1000", "10G"}));
}

TEST(DeviceInventory, RemoveOutcomes) {
    DeviceInventory inventory;
    inventory.upsert_service(arc_service("box.local.", {ip("10.0.0.5")}));
    inventory.upsert_service(make(monitoring_service_type, "Box", "box.local.", {}, {ip("10.0.0.6")}));
    // A pending entry for a service no device holds, to show that removal clears it anyway.
    inventory.pending_removals[{"_x._udp.local.", "gone"}] = t0;

    // Unknown services give the default outcome, but their pending removal is still dropped.
    EXPECT_EQ(inventory.remove_service("_x._udp.local.", "gone"), RemoveOutcome{});
    EXPECT_TRUE(inventory.pending_removals.empty());
    // Type and fullname must both match: the monitoring type with the routing fullname removes
    // nothing.
    EXPECT_EQ(inventory.remove_service(monitoring_service_type, "Box._netaudio-arc._udp.local."),
              RemoveOutcome{});
    EXPECT_EQ(inventory.remove_service(monitoring_service_type, "Box._netaudio-cmc._udp.local."),
              (RemoveOutcome{RemoveOutcome::Kind::service_removed, "Box"}));
    EXPECT_EQ(inventory.devices.at("box.local").device.addresses, std::vector<IpAddress>{ip("10.0.0.5")});
    // Removing the last service removes the device, and the outcome still names it.
    EXPECT_EQ(inventory.remove_service(routing_service_type, "Box._netaudio-arc._udp.local."),
              (RemoveOutcome{RemoveOutcome::Kind::device_removed, "Box"}));
    EXPECT_TRUE(inventory.devices.empty());
}

// Losing the routing service strips every numbered channel key and count, even ones a remaining
// channel service supplied. TXT keys such as model and id survive, and the device stays because
// the channel service still holds it.
TEST(DeviceInventory, LosingTheRoutingServiceDropsArcData) {
    DeviceInventory inventory;
    inventory.upsert_service(make(routing_service_type, "Box", "box.local.", {{"model", "M"}}));
    inventory.upsert_service(channel_service("Out1@Box", "1"));
    inventory.upsert_channel_metadata(
        arc_service(), ChannelMetadata{{{1, "In1", "a", "b", 1, 1}}, {{1, "O", {}}}, 1, 1, false});
    auto& props = inventory.devices.at("box.local").device.props;
    // A non-numeric index is not a channel number and is kept; "+2" is read as a number and
    // removed.
    props["tx_channel_x_name"] = "kept";
    props["rx_channel_+2_name"] = "gone";

    inventory.remove_service(routing_service_type, "Box._netaudio-arc._udp.local.");
    ASSERT_TRUE(inventory.devices.contains("box.local"));
    EXPECT_EQ(keys(inventory.devices.at("box.local").device.props),
              (std::set<std::string>{"id", "model", "tx_channel_x_name"}));
}

// Removal is not immediate: schedule_service_removal starts a 15 s grace per (type, fullname) and
// expire_due_removals applies those whose deadline has arrived.
TEST(DeviceInventory, RemovalGrace) {
    DeviceInventory inventory;
    inventory.upsert_service(arc_service());
    inventory.upsert_service(channel_service("Out1@Box", "1"));
    const std::string arc_name = "Box._netaudio-arc._udp.local.",
                      chan_name = "Out1@Box._netaudio-chan._udp.local.";

    // Scheduling needs a held service with matching type and fullname; otherwise it returns false
    // and records nothing.
    EXPECT_FALSE(inventory.schedule_service_removal(routing_service_type, "unknown", t0));
    EXPECT_FALSE(
        inventory.schedule_service_removal(channel_service_type, arc_name, t0));  // type must match too
    EXPECT_TRUE(inventory.pending_removals.empty());

    // A second announcement 10 s later moves the deadline to 15 s after it.
    EXPECT_TRUE(inventory.schedule_service_removal(channel_service_type, chan_name, t0));
    // Rescheduling moves the deadline to 10 s + 15 s = 25 s.
    EXPECT_TRUE(inventory.schedule_service_removal(channel_service_type, chan_name, t0 + 10s));
    EXPECT_TRUE(inventory.expire_due_removals(t0 + 24s).empty());
    // The deadline itself counts as due: at 24 s nothing happens, at exactly 25 s the channel
    // service goes and the device stays.
    EXPECT_EQ(inventory.expire_due_removals(t0 + 25s),
              (std::vector<DueRemoval>{
                  {std::string(channel_service_type), {RemoveOutcome::Kind::service_removed, "Box"}}}));

    // Resolving again cancels the pending removal: the later expiry finds nothing to do.
    EXPECT_TRUE(inventory.schedule_service_removal(routing_service_type, arc_name, t0 + 30s));
    // A re-announcement cancels the pending removal even though the service itself is unchanged.
    EXPECT_EQ(inventory.upsert_service(arc_service()), UpsertOutcome::unchanged);
    EXPECT_TRUE(inventory.pending_removals.empty());
    EXPECT_TRUE(inventory.expire_due_removals(t0 + 60s).empty());
    EXPECT_EQ(inventory.devices.size(), 1u);

    EXPECT_TRUE(inventory.schedule_service_removal(routing_service_type, arc_name, t0 + 70s));
    // 70 s + 14.999 s is one millisecond short of the deadline.
    EXPECT_TRUE(inventory.expire_due_removals(t0 + 70s + 14999ms).empty());
    // At 85 s the only remaining service goes, so the outcome is device_removed and both maps end
    // empty.
    EXPECT_EQ(inventory.expire_due_removals(t0 + 85s),
              (std::vector<DueRemoval>{
                  {std::string(routing_service_type), {RemoveOutcome::Kind::device_removed, "Box"}}}));
    EXPECT_TRUE(inventory.devices.empty());
    EXPECT_TRUE(inventory.pending_removals.empty());
}

// Expiry must cope with a pending entry whose service vanished some other way: it reports nothing
// and still drops the entry.
TEST(DeviceInventory, DueRemovalOfAServiceAlreadyGone) {
    DeviceInventory inventory;
    inventory.upsert_service(arc_service());
    ASSERT_TRUE(
        inventory.schedule_service_removal(routing_service_type, "Box._netaudio-arc._udp.local.", t0));
    inventory.devices.clear();  // e.g. replaced wholesale meanwhile
    EXPECT_TRUE(inventory.expire_due_removals(t0 + 15s).empty());
    EXPECT_TRUE(inventory.pending_removals.empty());
}

// from_devices keys by each device's key, and a later entry replaces an earlier one with the same
// key: B overwrites A, leaving two devices.
TEST(DeviceInventory, FromDevicesLaterWins) {
    DanteDevice a{"k", devices::new_device("A"), {}}, b{"k", devices::new_device("B"), {}},
        c{"j", devices::new_device("C"), {}};
    const auto inventory = DeviceInventory::from_devices({a, b, c});
    EXPECT_EQ(inventory.devices.size(), 2u);
    EXPECT_EQ(inventory.devices.at("k").device.name, "B");
    EXPECT_TRUE(inventory.pending_removals.empty());
}

// Random merges, removals, expiries and channel data over a few hosts and names: the inventory's
// invariants hold after every step.
TEST(DeviceInventory, InvariantsUnderRandomOperations) {
    // Fixed seed, so any failing step reproduces exactly.
    std::mt19937 rng(1212);
    const std::string_view types[] = {routing_service_type, channel_service_type, monitoring_service_type,
                                      aes67_flow_service_type, "_x._udp.local."};
    // "a.local." and "A.local" normalise to one key, and the empty host forces the instance-name
    // fallback.
    const std::string hosts[] = {"a.local.", "A.local", "b.local.", ""};
    const IpAddress addresses[] = {ip("10.0.0.1"), ip("10.0.0.2"), ip("fe80::1")};
    DeviceInventory inventory;
    Instant now = t0;
    for (int step = 0; step < 3000; ++step) {
        const auto type = types[rng() % std::size(types)];
        // Only twelve instance names, so services collide often and updates, removals and expiries
        // hit held services.
        const auto instance =
            std::string(rng() % 2 ? "In" : "Out") + std::to_string(rng() % 3) + (rng() % 2 ? "@Dev" : "");
        auto service =
            make(type, instance, hosts[rng() % std::size(hosts)], {{"id", std::to_string(rng() % 4)}},
                 {addresses[rng() % 3], addresses[rng() % 3]});
        // Sorted and deduplicated like stored addresses, so merges compare like with like.
        devices::sort_unique_addresses(service.addresses);
        now += std::chrono::milliseconds(rng() % 4000);
        // The values 0 to 4 give each branch about one step in five; default covers 4, the plain
        // upsert.
        switch (rng() % 5) {
            case 0: inventory.remove_service(service.service_type, service.fullname); break;
            case 1: inventory.schedule_service_removal(service.service_type, service.fullname, now); break;
            case 2:
                inventory.expire_due_removals(now);
                // After expiry, every remaining deadline lies strictly after now.
                for (const auto& [pair, deadline] : inventory.pending_removals) ASSERT_GT(deadline, now);
                break;
            case 3:
                inventory.upsert_channel_metadata(service,
                                                  ChannelMetadata{{},
                                                                  {},
                                                                  static_cast<std::uint16_t>(rng() % 3),
                                                                  static_cast<std::uint16_t>(rng() % 3),
                                                                  {}});
                break;
            default: inventory.upsert_service(service);
        }
        // Per device: map key equals device key, no device without services, fullnames unique,
        // services ordered by label then fullname, and addresses the sorted union of its services'
        // addresses.
        for (const auto& [key, device] : inventory.devices) {
            SCOPED_TRACE(step);
            ASSERT_EQ(key, device.key);
            ASSERT_FALSE(device.services.empty());
            std::vector<IpAddress> want;
            std::set<std::string> fullnames;
            for (std::size_t i = 0; i < device.services.size(); ++i) {
                const auto& s = device.services[i];
                ASSERT_TRUE(fullnames.insert(s.fullname).second) << s.fullname;
                if (i > 0) {
                    const auto& p = device.services[i - 1];
                    ASSERT_LE(std::pair(p.kind.label(), std::string_view(p.fullname)),
                              std::pair(s.kind.label(), std::string_view(s.fullname)));
                }
                want.insert(want.end(), s.addresses.begin(), s.addresses.end());
            }
            devices::sort_unique_addresses(want);
            ASSERT_EQ(device.device.addresses, want);
        }
        // A pending removal always names a service that some device still holds.
        for (const auto& [pair, deadline] : inventory.pending_removals) {
            const bool held =
                std::any_of(inventory.devices.begin(), inventory.devices.end(), [&](const auto& d) {
                    return std::any_of(d.second.services.begin(), d.second.services.end(),
                                       [&](const auto& s) {
                                           return s.service_type == pair.first && s.fullname == pair.second;
                                       });
                });
            ASSERT_TRUE(held) << pair.second;
        }
    }
}

// remove_channel_props_after drops keys of the form prefix_channel_N_suffix with N above the
// limit, where N may carry a leading plus. Here the 3, +3 and 10 keys go. Keys with N of 2, no
// digits, no suffix, a minus sign, digits too long to parse, another prefix or another case are
// all kept.
TEST(PropertyOperations, RemoveNumberedKeys) {
    const PropertyMap props = {
        {"rx_channel_2_name", "a"},       {"rx_channel_3_name", "b"},
        {"rx_channel_10_rx_status", "c"}, {"rx_channels", "d"},
        {"rx_channel_x_name", "e"},       {"rx_channel__name", "f"},
        {"rx_channel_+3_name", "g"},      {"rx_channel_3", "h"},
        {"tx_channel_3_name", "i"},       {"rx_channel_99999999999999999999_name", "j"},
        {"rx_channel_-3_name", "k"},      {"RX_channel_3_name", "l"},
        {"rx_channel_+_name", "m"},
    };
    auto rx = props;
    remove_channel_props_after(rx, "rx", 2);
    EXPECT_EQ(keys(rx), (std::set<std::string>{"rx_channel_2_name", "rx_channels", "rx_channel_x_name",
                                               "rx_channel__name", "rx_channel_3", "tx_channel_3_name",
                                               "rx_channel_99999999999999999999_name", "rx_channel_-3_name",
                                               "RX_channel_3_name", "rx_channel_+_name"}));

    PropertyMap interfaces = {{"interface_1_ip", "a"},
                              {"interface_2_ip", "b"},
                              {"interface_count", "c"},
                              {"interface_2", "d"},
                              {"interface_+3_mode", "e"}};
    // The same rule for interface keys with a limit of 1: interface_2_ip and interface_+3_mode go,
    // while interface_2, lacking a suffix, stays.
    remove_interface_props_after(interfaces, 1);
    EXPECT_EQ(keys(interfaces), (std::set<std::string>{"interface_1_ip", "interface_count", "interface_2"}));
}

TEST(PropertyOperations, UpsertAndRemove) {
    PropertyMap props;
    // True only when the key is new or its value differs; writing the same value reports no
    // change.
    EXPECT_TRUE(upsert_prop_if_changed(props, "k", "v"));
    EXPECT_FALSE(upsert_prop_if_changed(props, "k", "v"));
    EXPECT_TRUE(upsert_prop_if_changed(props, "k", "w"));
    EXPECT_EQ(props.at("k"), "w");
    // True only when a key was actually erased, so a second removal reports false.
    EXPECT_TRUE(remove_prop_if_present(props, "k"));
    EXPECT_FALSE(remove_prop_if_present(props, "k"));
}

}  // namespace
}  // namespace bemlo_lib::discovery
