/*
 * Builds a driver's per-device runtime from its device specs. The object map comes first, followed
 * by clock, IO client and gain slots, one per device. Then, for each device in map order, it
 * creates a live state, a clock at the nominal rate, and a one-second sample ring as wide as the
 * wider stream.
 */
#include "kelvat_aspl/raw/runtime.hpp"

#include <algorithm>

namespace kelvat_aspl::raw::runtime {

namespace {

// One second of frames at the nominal rate, at least 1.
std::size_t ring_frames_for(double rate_hz) {
    // NaN also fails this comparison, so a NaN rate or any rate under 1 Hz gives a one-frame ring.
    if (!(rate_hz >= 1)) return 1;
    return rate_hz >= 1e9 ? std::size_t{1'000'000'000} : static_cast<std::size_t>(rate_hz);
}

std::size_t ring_channels_for(const DeviceSpec& spec) {
    const std::uint32_t in = spec.input ? spec.input->format.channels_per_frame : 0;
    const std::uint32_t out = spec.output ? spec.output->format.channels_per_frame : 0;
    return std::max<std::size_t>({in, out, 1});
}

}  // namespace

DriverRuntime::DriverRuntime(std::shared_ptr<driver::AnyDriver> any_driver)
    : objects(objects::ObjectMap::from_specs(any_driver->devices())),
      clocks(objects.devices().size()),
      io_clients(objects.devices().size()),
      gains(objects.devices().size()),
      driver(std::move(any_driver)),
      info(driver->info()) {
    for (std::size_t i = 0; i < objects.devices().size(); ++i) {
        const auto& spec = objects.devices()[i].spec;
        states.push_back(DeviceLiveState::from_spec(spec));
        clocks[i].set_rate_hz(spec.nominal_sample_rate);
        rings.emplace_back(ring_frames_for(spec.nominal_sample_rate), ring_channels_for(spec));
    }
}

}  // namespace kelvat_aspl::raw::runtime
