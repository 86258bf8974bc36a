#pragma once
// Routing changes: what a click on one crosspoint does (drop a staged entry, refuse a local loop, or
// add or remove a live subscription over ARC) and the re-read of the receiver until the device shows
// the change. Runs on job threads; the outcome is one line in `AppState.action_status`.
//
// The window never waits on the network: no ARC exchange here is made while the `AppState` lock is
// held. The lock is taken only to read the receiver's endpoint, to store what a re-read learnt and
// to write the staged list and the status line, each for one short step.

#include "app/state.hpp"
#include "logic/routing_matrix.hpp"

#include "bemlo_lib/discovery/records.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

namespace bemlo_console::app {

// What the re-read waits for on one receive channel.
struct ReceiverExpectation {
    // The channel reports this transmit channel, with a status other than 0, 4 and 5.
    struct Subscribed {
        std::uint16_t receive_channel = 0;
        std::uint16_t transmit_channel = 0;
        std::string transmitter_name;          // device name, compared ignoring ASCII case
        std::string transmitter_channel_name;  // the plain label, or "TX {n}" / "{n}" by number
        friend bool operator==(const Subscribed&, const Subscribed&) = default;
    };
    // The channel reports status 0, or no transmit channel or device.
    struct Unsubscribed {
        std::uint16_t receive_channel = 0;
        friend bool operator==(const Unsubscribed&, const Unsubscribed&) = default;
    };

    std::variant<Subscribed, Unsubscribed> expected;

    [[nodiscard]] std::uint16_t receive_channel() const;
    friend bool operator==(const ReceiverExpectation&, const ReceiverExpectation&) = default;
};

inline constexpr std::chrono::milliseconds arc_timeout{800};
inline constexpr int reread_attempts = 8;
inline constexpr std::chrono::milliseconds reread_pause{150};

// Time as the routing jobs see it. The defaults are the product's; tests shorten the waits or record
// them instead of sleeping.
struct RoutingOptions {
    std::chrono::milliseconds timeout = arc_timeout;  // of each ARC exchange
    std::chrono::milliseconds pause = reread_pause;   // between two re-read attempts
    // Waits between attempts, never with the lock held; empty: the thread sleeps.
    std::function<void(std::chrono::milliseconds)> sleep;
    // Stamps a staged route; empty: the system clock.
    std::function<bemlo_lib::discovery::SystemTime()> wall_now;
};

// Re-reads the receiver `receiver_key` until its channel shows `expectation`: at most 8 attempts with
// a pause between two. Each attempt looks the receiver's first Routing service up under the lock,
// queries its channel count and receive channels without it, then stores the channel data under it
// (discovery state, DAS poller, `AppState.inventory`, in that order) so the matrix shows it at once.
// Failures end the re-read at once: "application state lock poisoned", "receiver ARC service
// unavailable", "receiver ARC address unavailable", or an ARC error in its debug form. After an
// unsettled eighth attempt it fails with "last receiver status subscription=0x{:04X}, rx=0x{:04X}"
// of that attempt, or "subscription state did not settle" when the channel was not listed.
// The caller must not hold the lock. Blocks for up to 8 x 2 time-outs: job threads only.
[[nodiscard]] std::expected<void, std::string> refresh_receiver_channel_metadata_on_shared(
    SharedMutex& state, std::string_view receiver_key, const ReceiverExpectation& expectation,
    const RoutingOptions& options = {});

// Carries out one click on `crosspoint` and stores the outcome in `action_status`:
//   same device on both ends -> clear the staged channel, "Local device loop subscriptions are disabled"
//   staged                   -> clear the staged channel, "Removed staged subscription"
//   no receiver address      -> "Receiver ARC endpoint unavailable"
//   live                     -> ARC remove, re-read until unsubscribed, clear the staged channel
//   otherwise                -> ARC add, re-read until subscribed; an add the device accepted but
//                               did not confirm stays staged
// The address and port come from the crosspoint. A poisoned lock suppresses every write. Never
// throws: an exception becomes the status line. Job threads only.
void apply_routing_crosspoint_on_shared(SharedAppState state, logic::RoutingCrosspoint crosspoint,
                                        const RoutingOptions& options = {});

}  // namespace bemlo_console::app
