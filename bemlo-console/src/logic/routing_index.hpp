#pragma once
// The device inventory in the form the routing matrix and the node canvas read: every device's
// receive and transmit channels with their labels and reported subscriptions, parsed once, the
// devices in the matrix's order, and lookup tables by device name. Immutable and derived from one
// inventory only (staged routes, staged names, filters and collapsed groups stay call arguments):
// build it whenever the inventory changes, outside any lock when it can be, and share it.
//
// Reading the per-channel properties of 500 devices of 64 channels costs tens of milliseconds; the
// views run on every paint and mouse move, so they read this instead.

#include "bemlo_lib/devices.hpp"
#include "bemlo_lib/discovery/inventory.hpp"
#include "bemlo_lib/routing_matching.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace bemlo_console::logic {

// Where the receiving device answers ARC; no address when it has no Routing service or its first one
// lists none (the port is then 0).
struct RoutingArcEndpoint {
    std::uint16_t port = 0;
    std::optional<bemlo_lib::devices::IpAddress> address;
    friend bool operator==(const RoutingArcEndpoint&, const RoutingArcEndpoint&) = default;
};

// The status word of a reported subscription, as the matrix shows it when the crossing is live and
// neither a local loop nor staged: "idle", "active", "pending", "error" or "rejected".
[[nodiscard]] std::string_view routing_subscription_word(
    const bemlo_lib::routing::DiscoveredRxSubscription& subscription);

class RoutingIndex {
public:
    struct ReceiveChannel {
        std::string label;          // the plain label: the reported name, or "RX n"
        std::string lowered_label;  // ASCII lower case, for filters
        std::optional<bemlo_lib::routing::DiscoveredRxSubscription> subscription;
        std::uint32_t device = 0;     // into devices()
        std::uint32_t live_first = 0;  // its range of live_targets()
        std::uint32_t live_count = 0;
        std::uint16_t channel = 0;
        bool active_word = false;  // a subscription whose status word is "active"
    };
    struct TransmitChannel {
        std::string label;  // the plain label: the reported name, or "TX n"
        std::string lowered_label;
        std::uint32_t device = 0;
        std::uint16_t channel = 0;
    };
    // Channel ranges index the flat lists, which follow the devices' key order: a transmit channel's
    // position there is its place in the matrix's build order.
    struct Device {
        std::string key;
        std::string name;
        std::string lowered_name;
        RoutingArcEndpoint arc;
        std::uint32_t rx_first = 0;
        std::uint32_t rx_count = 0;
        std::uint32_t tx_first = 0;
        std::uint32_t tx_count = 0;
    };
    // What a cheap comparison tells of the inventory an index was built from.
    struct Fingerprint {
        std::size_t devices = 0;
        std::size_t properties = 0;
        std::size_t services = 0;
        friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
    };

    [[nodiscard]] static std::shared_ptr<const RoutingIndex> build(
        const bemlo_lib::discovery::DeviceInventory& inventory);
    // The index of an empty inventory, shared.
    [[nodiscard]] static const std::shared_ptr<const RoutingIndex>& empty();
    [[nodiscard]] static Fingerprint fingerprint_of(const bemlo_lib::discovery::DeviceInventory& inventory);

    [[nodiscard]] const std::vector<Device>& devices() const { return devices_; }  // key order
    [[nodiscard]] const std::vector<ReceiveChannel>& receive_channels() const { return rx_; }
    [[nodiscard]] const std::vector<TransmitChannel>& transmit_channels() const { return tx_; }
    // Per receive channel with a subscription, the transmit channels of other devices it names, by
    // subscription_matches_transmitter's rules, ascending.
    [[nodiscard]] std::span<const std::uint32_t> live_targets(const ReceiveChannel& channel) const;
    // Devices with receive [transmit] channels in the matrix's order: routing_name_order, then key.
    [[nodiscard]] const std::vector<std::uint32_t>& receiver_order() const { return rx_order_; }
    [[nodiscard]] const std::vector<std::uint32_t>& transmitter_order() const { return tx_order_; }
    // Devices with a port, by name then key, bytewise: the node canvas's drawing order.
    [[nodiscard]] const std::vector<std::uint32_t>& canvas_order() const { return canvas_order_; }

    // Devices with receive [transmit] channels whose name is `name` byte for byte, in key order.
    [[nodiscard]] std::span<const std::uint32_t> receivers_named(std::string_view name) const;
    [[nodiscard]] std::span<const std::uint32_t> transmitters_named(std::string_view name) const;
    // The device with that key, byte for byte.
    [[nodiscard]] std::optional<std::uint32_t> device_with_key(std::string_view key) const;
    // Position in transmit_channels() of the device's transmit channel `channel`.
    [[nodiscard]] std::optional<std::uint32_t> transmit_channel(std::uint32_t device,
                                                                std::uint16_t channel) const;
    // Position in receive_channels() of the device's receive channel `channel`.
    [[nodiscard]] std::optional<std::uint32_t> receive_channel(std::uint32_t device,
                                                               std::uint16_t channel) const;

    [[nodiscard]] std::size_t receive_channel_count() const { return rx_.size(); }
    [[nodiscard]] std::size_t transmit_channel_count() const { return tx_.size(); }
    // Crossings of reachable receivers, other devices and an "active" subscription that are live: the
    // unfiltered active count before staged routes take their share.
    [[nodiscard]] std::size_t live_active_crossings() const { return live_active_; }
    [[nodiscard]] const Fingerprint& fingerprint() const { return fingerprint_; }

private:
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    using NameTable = std::unordered_map<std::string, std::vector<std::uint32_t>, NameHash, std::equal_to<>>;
    friend class RoutingIndexBuilder;  // in the source file

    std::vector<Device> devices_;
    std::vector<ReceiveChannel> rx_;
    std::vector<TransmitChannel> tx_;
    std::vector<std::uint32_t> live_;
    std::vector<std::uint32_t> rx_order_;
    std::vector<std::uint32_t> tx_order_;
    std::vector<std::uint32_t> canvas_order_;
    NameTable rx_by_name_;
    NameTable tx_by_name_;
    std::size_t live_active_ = 0;
    Fingerprint fingerprint_;
};

}  // namespace bemlo_console::logic
