#pragma once
// The Mac's Dante device as it knows itself: channel configuration and identity (fixed once the
// service runs, copied with every copy) and three tables that every copy shares: the receive
// subscriptions controllers make over ARC, the transmit flows other devices request, and the mixer.
//
// Threads: the tables are shared by the service thread, the routing thread, the transmit flow
// manager's threads and the menu-bar program. Each has its own lock; never hold two at once, and
// never hold one across a network operation.

#include "bemlo_lib/api_mixer.hpp"
#include "bemlo_lib/sync.hpp"

#include <asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bemlo_lib::device::state {

// Channel n (from 1): its configured name when there is one that is not blank (kept untrimmed), else
// "{word} {n}", e.g. "Input 3".
[[nodiscard]] std::string channel_name(const std::vector<std::string>& names, std::uint16_t n, std::string_view word);

struct DeviceConfig {
    std::vector<std::string> rx_channel_names;  // may be shorter than rx_channels
    std::vector<std::string> tx_channel_names;  // may be shorter than tx_channels
    std::uint16_t rx_channels = 0;
    std::uint16_t tx_channels = 0;

    [[nodiscard]] std::string rx_channel_name(std::uint16_t n) const { return channel_name(rx_channel_names, n, "Input"); }
    [[nodiscard]] std::string tx_channel_name(std::uint16_t n) const { return channel_name(tx_channel_names, n, "Output"); }
};

struct DeviceMeta {
    std::string name;
    std::string model;
    std::string manufacturer;
    std::uint32_t sample_rate = 48000;  // Hz
    std::uint32_t latency_ns = 0;       // receive latency
    std::array<std::uint8_t, 6> mac{};  // link-layer identity
};

// A receive channel's subscription, stored under the receive channel number it feeds.
struct Subscription {
    std::string tx_channel;  // the transmit channel's name on its device
    std::string tx_device;   // that device's name
    friend bool operator==(const Subscription&, const Subscription&) = default;
};

using FlowHandle = std::array<std::uint8_t, 6>;

// One transmit flow, as the transmit flow manager keeps it.
struct TxFlow {
    FlowHandle handle{};
    std::string receiver;                                // the receiving device
    std::string rx_flow;                                 // the receiver's name for the flow
    std::vector<std::optional<std::uint16_t>> channels;  // local transmit channel from 0 per slot
    asio::ip::udp::endpoint destination;
    std::uint16_t fpp = 0;
    std::uint8_t bytes_per_sample = 3;
    friend bool operator==(const TxFlow&, const TxFlow&) = default;
};

using SubscriptionTable = sync::Mutex<std::map<std::uint16_t, Subscription>>;
using TxFlowTable = sync::Mutex<std::map<FlowHandle, TxFlow>>;
using MixerTable = sync::Mutex<api::DasMixerState>;

// Copies share the three tables (copying is the "clone" that hands the state to another component).
struct DeviceState {
    DeviceConfig config;
    DeviceMeta meta;
    std::shared_ptr<SubscriptionTable> subscriptions;  // lock name "DAS subscription lock"
    std::shared_ptr<TxFlowTable> tx_flows;             // lock name "tx flows lock"
    std::shared_ptr<MixerTable> mixer;                 // lock name "DAS mixer lock"

    // Empty subscription and flow tables and a neutral mixer for the configured channels.
    [[nodiscard]] static DeviceState with_meta(DeviceConfig config, DeviceMeta meta);
};

}  // namespace bemlo_lib::device::state
