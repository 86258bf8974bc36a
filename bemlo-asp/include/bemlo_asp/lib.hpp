#pragma once
// BemloAudio, the product driver the framework runs: a pool of up to four stereo devices whose output
// goes into the shared-memory arena's output rings and whose input comes from its input rings, plus
// the control server that renames and enables the devices.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bemlo_asp/control_server.hpp"
#include "bemlo_asp/pool.hpp"
#include "bemlo_lib/audio/control.hpp"
#include "bemlo_lib/audio/shm.hpp"
#include "kelvat_aspl/driver.hpp"
#include "kelvat_aspl/host.hpp"
#include "kelvat_aspl/lib.hpp"

namespace bemlo_asp {

inline constexpr std::size_t device_count = 4;
inline constexpr std::uint32_t ring_frames = 4096;

// Where the driver meets bemlo-menubar. The product uses the defaults; tests use names of their own.
struct Config {
    std::string arena_name = std::string(bemlo_lib::audio::shm::default_arena_name);
    std::string socket_path = std::string(bemlo_lib::audio::control::default_socket_path);
    std::size_t devices = device_count;
};

// Threads: the framework calls initialize, devices, sync_device_states, info and bind_host on the
// audio server's control threads (under its runtime lock, which is taken before the pool lock), and
// process_io_device on each device's IO thread.
class BemloAudio {
public:
    explicit BemloAudio(Config config = {});

    // Maps the shared arena (or, failing that, a private one; failing that too, none) and starts the
    // control server when a host is bound. Called once, after bind_host.
    void initialize();
    [[nodiscard]] std::vector<kelvat_aspl::DeviceSpec> devices();
    void sync_device_states(std::span<kelvat_aspl::DeviceLiveState> states);
    // Real-time: one anchor write, one ring copy and at most one buffer copy or zero fill; no lock.
    void process_io_device(std::size_t index, const kelvat_aspl::driver::IoRequest& request) noexcept;
    // Real-time: devices in the arena need neither the framework's loopback nor its volume pass.
    [[nodiscard]] kelvat_aspl::driver::IoUse io_use(std::size_t index) const noexcept;
    [[nodiscard]] kelvat_aspl::DriverInfo info();
    void bind_host(kelvat_aspl::host::DriverHostContext context);

    // For tests and tools: the arena the IO path uses, if any, and the shared pool.
    [[nodiscard]] const bemlo_lib::audio::shm::ShmArena* arena() const noexcept;
    [[nodiscard]] const pool::SharedPool& shared_pool() const noexcept { return pool_; }

private:
    Config config_;
    pool::SharedPool pool_;
    std::optional<kelvat_aspl::host::DriverHostContext> host_;
    // Written by initialize before any IO starts; read without a lock on the IO threads.
    std::unique_ptr<bemlo_lib::audio::shm::ShmArena> arena_;
    std::vector<bemlo_lib::audio::shm::ShmDeviceMut> views_;  // one per arena device
};

static_assert(kelvat_aspl::driver::Driver<BemloAudio> && kelvat_aspl::driver::DeclaresIoUse<BemloAudio>);

// The create hook the exported factory calls: a fresh driver with the product's fixed names.
std::shared_ptr<kelvat_aspl::driver::AnyDriver> __kelvat_aspl_create();

}  // namespace bemlo_asp
