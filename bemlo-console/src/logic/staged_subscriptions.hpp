#pragma once
// The two edits of the staged routes list: routes the user asked for that the devices do not (yet)
// report. Staged entries name devices by their display name; each edit keeps at most one entry per
// receive channel for the channel it touches. Pure; the caller holds the state lock.

#include "bemlo_lib/subscriptions.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace bemlo_console::logic {

// Removes every entry whose receiver device name equals `receiver_device` byte for byte and whose
// receive channel is `receiver_channel`; the others keep their order.
void clear_staged_subscription(std::vector<bemlo_lib::subscriptions::AudioSubscription>& staged,
                               std::string_view receiver_device, std::uint16_t receiver_channel);

// Clears the receive channel as above, then appends one unicast staged entry for it, stamped
// `updated_unix_ms`: the channel has exactly one entry afterwards, at the end of the list.
void upsert_staged_subscription(std::vector<bemlo_lib::subscriptions::AudioSubscription>& staged,
                                std::string_view receiver_device, std::uint16_t receiver_channel,
                                std::string_view transmitter_device, std::uint16_t transmitter_channel,
                                std::uint64_t updated_unix_ms);

}  // namespace bemlo_console::logic
