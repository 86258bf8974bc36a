#include "bemlo_lib/api.hpp"

#include "bemlo_lib/device/state.hpp"

namespace bemlo_lib::api {

DasMixerState DasMixerState::with_channels(std::uint16_t rx_channels, std::uint16_t tx_channels,
                                           const std::vector<std::string>& rx_names,
                                           const std::vector<std::string>& tx_names) {
    using device::state::channel_name;
    DasMixerState mixer;
    mixer.inputs.reserve(rx_channels);
    for (unsigned n = 1; n <= rx_channels; ++n) {
        const auto channel = static_cast<std::uint16_t>(n);
        mixer.inputs.push_back({channel, channel_name(rx_names, channel, "Input"), 0, false});
    }
    mixer.outputs.reserve(tx_channels);
    for (unsigned n = 1; n <= tx_channels; ++n) {
        const auto channel = static_cast<std::uint16_t>(n);
        mixer.outputs.push_back({channel, channel_name(tx_names, channel, "Output"), 0, false, std::nullopt});
    }
    mixer.effects = {{"EQ", false, 0}, {"Compressor", false, 0}, {"Reverb", false, 0}};
    return mixer;
}

}  // namespace bemlo_lib::api
