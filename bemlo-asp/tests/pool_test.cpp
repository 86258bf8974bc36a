// The device pool: how many slots, their names and what the audio server is told about each.
#include "bemlo_asp/pool.hpp"

#include <gtest/gtest.h>

namespace {

using namespace bemlo_asp::pool;

// The count is clamped to between one and four slots: 0 gives one slot and 9 gives four. Each slot
// i is named "Bemlo Stereo i", enabled, and has a UID built from its index.
TEST(DevicePool, ClampsCountAndNamesSlots) {
    struct Case {
        const char* name;
        std::size_t count;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {"Zero", 0, {"Bemlo Stereo 0"}},
        {"Two", 2, {"Bemlo Stereo 0", "Bemlo Stereo 1"}},
        {"Four", 4, {"Bemlo Stereo 0", "Bemlo Stereo 1", "Bemlo Stereo 2", "Bemlo Stereo 3"}},
        {"Nine", 9, {"Bemlo Stereo 0", "Bemlo Stereo 1", "Bemlo Stereo 2", "Bemlo Stereo 3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pool = DevicePool::make(c.count);
        ASSERT_EQ(pool.slots.size(), c.names.size());
        for (std::size_t i = 0; i < pool.slots.size(); ++i) {
            EXPECT_EQ(pool.slots[i], (StereoSlot{c.names[i], i, true}));
            EXPECT_EQ(pool.slots[i].device_spec().uid, "com.bemlo.audio.stereo-" + std::to_string(i));
        }
    }
}

// A disabled slot at index 2 with a custom name. The UID follows only the index. Direction 0 marks
// the input stream and 1 the output stream; both are float32 stereo at 48000.
TEST(DevicePool, SpecIsAStereoFloatDeviceWithControls) {
    const StereoSlot slot{"Studio", 2, false};
    const auto spec = slot.device_spec();
    EXPECT_EQ(spec.uid, "com.bemlo.audio.stereo-2") << "enabling or renaming never changes the UID";
    EXPECT_EQ(spec.name, "Studio");
    EXPECT_EQ(spec.manufacturer, "Bemlo");
    const auto format = kelvat_aspl::format::StreamFormat::float32(2, 48000.0);
    ASSERT_TRUE(spec.input && spec.output);
    EXPECT_EQ(spec.input->format, format);
    EXPECT_EQ(spec.input->direction, 0);
    EXPECT_EQ(spec.input->starting_channel, 1u);
    EXPECT_EQ(spec.output->format, format);
    EXPECT_EQ(spec.output->direction, 1);
    EXPECT_EQ(spec.nominal_sample_rate, 48000.0);
    EXPECT_TRUE(spec.volume && spec.mute);
}

}  // namespace
