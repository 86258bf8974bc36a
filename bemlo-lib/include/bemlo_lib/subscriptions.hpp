#pragma once
// A routing of one receive channel to one transmit channel, as the console stages it and the network
// preset stores it. Plain values, copied whole; channel references are also compared and sorted.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace bemlo_lib::subscriptions {

// The kind of flow that carries a routing. Routings the console stages from the matrix are unicast.
enum class FlowKind { unicast, multicast };

// Every subscription in a preset is staged; the type leaves room for the states a live one can take.
enum class SubscriptionStatus { staged };

// "Unicast", "Multicast": the names the preset file and the views use.
[[nodiscard]] std::string_view to_string(FlowKind kind);
// "Staged".
[[nodiscard]] std::string_view to_string(SubscriptionStatus status);

// One channel of one device. `device` is the name the device shows, not its inventory key.
// Ordered by device name byte by byte (a prefix sorts first), then by channel.
struct ChannelRef {
    std::string device;
    std::uint16_t channel = 0;  // numbered from 1 by the console; 0 is a legal value in a file

    friend bool operator==(const ChannelRef&, const ChannelRef&) = default;
    // std::string compares through char_traits<char>, which orders bytes as unsigned: UTF-8 byte order.
    friend std::strong_ordering operator<=>(const ChannelRef&, const ChannelRef&) = default;
};

struct AudioSubscription {
    ChannelRef receiver;
    ChannelRef transmitter;  // whose audio the receive channel takes
    FlowKind flow = FlowKind::unicast;
    SubscriptionStatus status = SubscriptionStatus::staged;
    std::uint64_t updated_unix_ms = 0;  // when the routing was recorded

    friend bool operator==(const AudioSubscription&, const AudioSubscription&) = default;
};

}  // namespace bemlo_lib::subscriptions
