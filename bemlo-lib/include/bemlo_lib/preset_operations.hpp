#pragma once
// Preset operations: the saved setup joined with the live device inventory. The staged name of a
// device, the subscriptions a save records, what re-creating one saved subscription over ARC needs,
// and the audio bandwidth the preset's flows would take. Pure functions of their arguments: no lock,
// no I/O, nothing fails; callers pass copies taken under their own locks.

#include "bemlo_lib/discovery/inventory.hpp"
#include "bemlo_lib/presets.hpp"

#include <asio/ip/udp.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bemlo_lib::presets {

// What an ARC add-subscription request for one saved subscription needs, with names and labels spelt
// as the inventory spells them (the file's letter case may differ).
struct PresetSubscriptionTarget {
    std::string receiver_key;
    std::string transmitter_name;
    std::string transmitter_channel_label;  // the channel's reported name, else "TX {n}"
    // The first address and the port of the receiver's first Routing service; none when that service
    // has no address or the receiver has no Routing service.
    std::optional<asio::ip::udp::endpoint> receiver_endpoint;
    std::uint16_t receiver_channel = 0;     // from 1
    std::uint16_t transmitter_channel = 0;  // from 1

    friend bool operator==(const PresetSubscriptionTarget&, const PresetSubscriptionTarget&) = default;
};

// The trimmed `device_name` the device's settings stage for it; "-" when it has no settings, or the
// trimmed name is empty or already the device's name.
[[nodiscard]] std::string staged_device_name(const discovery::DanteDevice& device,
                                             const std::map<std::string, DeviceSettings>& device_settings);

// What a save records: every staged subscription (the last one per receive channel) and the live
// routes the inventory's receivers report to a transmit channel of another known device, stamped
// `updated_unix_ms`. Staged entries win over live routes of the same channel. Ordered by receiver
// device name (bytes), then receive channel.
[[nodiscard]] std::vector<AudioSubscription> preset_subscriptions(const discovery::DeviceInventory& inventory,
                                                                  std::span<const AudioSubscription> staged,
                                                                  std::uint64_t updated_unix_ms);

// The saved subscription against the inventory: both device names matched ignoring ASCII letter case
// (not trimmed), two different devices, a receive channel within the receiver's reported count and a
// transmit channel the transmitter has. None otherwise.
[[nodiscard]] std::optional<PresetSubscriptionTarget> preset_subscription_target(
    const discovery::DeviceInventory& inventory, const AudioSubscription& subscription);

// Megabits per second of the enabled AES67 flows: channels x bits (16 for "L16", 32 for "L32", else 24)
// x rate (96000 for "96 kHz", else 48000), summed in key order in single precision. Channel texts are
// decimal numbers ("2", "+2", "2.5", "2e0"); anything else, surrounding spaces included, counts as 0.
[[nodiscard]] float aes67_audio_bandwidth_mbps(const std::map<std::string, Aes67FlowSettings>& flows);

// The same over the transmit flows whose kind is "multicast" in any ASCII case, with the bit depth read
// like the channel count.
[[nodiscard]] float multicast_audio_bandwidth_mbps(const std::map<std::string, TxFlowSettings>& flows);

}  // namespace bemlo_lib::presets
