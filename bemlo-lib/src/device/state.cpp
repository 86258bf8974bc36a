#include "bemlo_lib/device/state.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace bemlo_lib::device::state {

std::string channel_name(const std::vector<std::string>& names, std::uint16_t n, std::string_view word) {
    if (n >= 1 && n <= names.size()) {
        const std::string& name = names[n - 1u];
        const bool blank = std::ranges::all_of(name, [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
        if (!blank) return name;
    }
    return fmt::format("{} {}", word, n);
}

DeviceState DeviceState::with_meta(DeviceConfig config, DeviceMeta meta) {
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
