#pragma once
// The mixer part of a DAS state document (api.hpp). A header of its own because the Mac's device keeps
// a mixer of the same shape in its state: the device and the DAS readers share these records and
// neither depends on the other.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bemlo_lib::api {

struct DasMixerInput {
    std::uint16_t channel = 0;
    std::string name;
    std::int16_t gain_db = 0;
    bool mute = false;
    friend bool operator==(const DasMixerInput&, const DasMixerInput&) = default;
};

struct DasMixerOutput {
    std::uint16_t channel = 0;
    std::string name;
    std::int16_t level_db = 0;
    bool mute = false;
    std::optional<std::uint16_t> source;  // the input channel it follows, if any
    friend bool operator==(const DasMixerOutput&, const DasMixerOutput&) = default;
};

struct DasEffect {
    std::string name;
    bool enabled = false;
    std::uint8_t amount = 0;
    friend bool operator==(const DasEffect&, const DasEffect&) = default;
};

struct DasMixerState {
    std::vector<DasMixerInput> inputs;
    std::vector<DasMixerOutput> outputs;
    std::vector<DasEffect> effects;
    friend bool operator==(const DasMixerState&, const DasMixerState&) = default;

    // A neutral mixer: one input per receive channel and one output per transmit channel, named by
    // the device's channel-name rule, at 0 dB and unmuted; the effects "EQ", "Compressor" and
    // "Reverb", all off. Defined beside that rule with the device state (bemlo_device), the only
    // builder of a mixer: the console reads mixers and never links it.
    [[nodiscard]] static DasMixerState with_channels(std::uint16_t rx_channels, std::uint16_t tx_channels,
                                                     const std::vector<std::string>& rx_names,
                                                     const std::vector<std::string>& tx_names);
};

}  // namespace bemlo_lib::api
