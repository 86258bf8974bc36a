/*
 * Both edits change the caller's vector in place, and the upsert calls the clear first, so the two
 * share one rule for matching a channel.
 */
#include "logic/staged_subscriptions.hpp"

#include <string>

namespace bemlo_console::logic {

namespace subs = bemlo_lib::subscriptions;

void clear_staged_subscription(std::vector<subs::AudioSubscription>& staged,
                               std::string_view receiver_device, std::uint16_t receiver_channel) {
    // An empty list, or a channel with no entry, is left unchanged.
    std::erase_if(staged, [&](const auto& entry) {
        return entry.receiver.device == receiver_device && entry.receiver.channel == receiver_channel;
    });
}

void upsert_staged_subscription(std::vector<subs::AudioSubscription>& staged,
                                std::string_view receiver_device, std::uint16_t receiver_channel,
                                std::string_view transmitter_device, std::uint16_t transmitter_channel,
                                std::uint64_t updated_unix_ms) {
    // Clearing first is what keeps one entry per channel: repeating an upsert with the same pair
    // still moves its entry to the end, with the new stamp.
    clear_staged_subscription(staged, receiver_device, receiver_channel);
    // The flow is set to unicast whatever the replaced entry held.
    staged.push_back(subs::AudioSubscription{
        .receiver = {std::string(receiver_device), receiver_channel},
        .transmitter = {std::string(transmitter_device), transmitter_channel},
        .flow = subs::FlowKind::unicast,
        .status = subs::SubscriptionStatus::staged,
        .updated_unix_ms = updated_unix_ms,
    });
}

}  // namespace bemlo_console::logic
