/*
 * Sets up a device's starting state. with_meta builds the mixer from the configured channel counts
 * and names, then moves it, the config and the meta into a DeviceState along with two other
 * shared, named, lock-guarded tables. channel_name supplies each mixer channel's label.
 */
#include "bemlo_lib/device/state.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace bemlo_lib::device::state {

std::string channel_name(const std::vector<std::string>& names, std::uint16_t n, std::string_view word) {
    // n is 1-based; 0 or a number past the list falls back to the generated label.
    if (n >= 1 && n <= names.size()) {
        const std::string& name = names[n - 1u];
        // An empty name counts as blank too, since all_of holds on an empty range; whitespace here
        // means a space or any byte from \t to \r.
        const bool blank = std::ranges::all_of(name, [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
        if (!blank) return name;
    }
    // Example: word "Input" and n = 3 give "Input 3".
    return fmt::format("{} {}", word, n);
}

DeviceState DeviceState::with_meta(DeviceConfig config, DeviceMeta meta) {
    // The mixer is built first because config is moved into the state below and the mixer needs
    // its counts and names.
    auto mixer = api::DasMixerState::with_channels(config.rx_channels, config.tx_channels, config.rx_channel_names,
                                                   config.tx_channel_names);
    return DeviceState{
        std::move(config),
        std::move(meta),
        std::make_shared<SubscriptionTable>("DAS subscription lock"),
        std::make_shared<TxFlowTable>("tx flows lock"),
        std::make_shared<MixerTable>("DAS mixer lock", std::move(mixer)),
    };
}

}  // namespace bemlo_lib::device::state

// Here rather than with the DAS readers: only the device builds a mixer, by its channel-name rule.
namespace bemlo_lib::api {

DasMixerState DasMixerState::with_channels(std::uint16_t rx_channels, std::uint16_t tx_channels,
                                           const std::vector<std::string>& rx_names,
                                           const std::vector<std::string>& tx_names) {
    using device::state::channel_name;
    DasMixerState mixer;
    mixer.inputs.reserve(rx_channels);
    // An unsigned counter lets the loop end when rx_channels is 65535; a 16-bit counter would wrap
    // to 0 and never exceed it.
    for (unsigned n = 1; n <= rx_channels; ++n) {
        const auto channel = static_cast<std::uint16_t>(n);
        mixer.inputs.push_back({channel, channel_name(rx_names, channel, "Input"), 0, false});
    }
    mixer.outputs.reserve(tx_channels);
    for (unsigned n = 1; n <= tx_channels; ++n) {
        const auto channel = static_cast<std::uint16_t>(n);
        mixer.outputs.push_back({channel, channel_name(tx_names, channel, "Output"), 0, false, std::nullopt});
    }
    // The same three effects, each starting at false and 0, whatever the channel counts.
    mixer.effects = {{"EQ", false, 0}, {"Compressor", false, 0}, {"Reverb", false, 0}};
    return mixer;
}

}  // namespace bemlo_lib::api
