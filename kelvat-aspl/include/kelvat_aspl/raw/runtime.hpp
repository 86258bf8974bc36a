#pragma once
// The framework state behind the raw driver object: per device a clock, an IO client count, a loopback
// ring, an output gain and a live state, plus the driver, its info and the host binding.
//
// Threads: property entries hold `lock` for their whole call (and the driver may take its own locks
// inside it: runtime lock first, always). StartIO and StopIO take it briefly. The IO path and
// GetZeroTimeStamp never take it: they read only what never changes and atomics.

#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "bemlo_platform/audio_server_plugin.h"
#include "kelvat_aspl/driver.hpp"
#include "kelvat_aspl/lib.hpp"
#include "kelvat_aspl/objects.hpp"
#include "kelvat_aspl/raw/clock.hpp"
#include "kelvat_aspl/raw/ring.hpp"

namespace kelvat_aspl::raw::runtime {

// Volume and mute as the IO path sees them; written after every successful control write.
struct OutputGain {
    std::atomic<std::uint32_t> volume_bits{std::bit_cast<std::uint32_t>(1.0f)};  // f32 bits
    std::atomic<bool> muted{false};
};

struct DriverRuntime {
    // Asks the driver for its devices and its info, once. Lists are sized here and never change.
    explicit DriverRuntime(std::shared_ptr<driver::AnyDriver> any_driver);

    objects::ObjectMap objects;
    std::vector<clock::DeviceClock> clocks;
    std::vector<std::atomic<std::uint32_t>> io_clients;  // StartIO calls not yet matched, per device
    std::vector<ring::DeviceRing> rings;
    std::vector<OutputGain> gains;
    std::shared_ptr<driver::AnyDriver> driver;
    DriverInfo info;
    std::mutex lock;                      // the runtime lock
    std::vector<DeviceLiveState> states;  // guarded by lock
    std::atomic<AudioServerPlugInHostRef> host{nullptr};
};

}  // namespace kelvat_aspl::raw::runtime
