#include "bemlo_asp/lib.hpp"

#include <algorithm>
#include <utility>

#include "bemlo_platform/audio_server_plugin.h"

namespace bemlo_asp {

namespace shm = bemlo_lib::audio::shm;

namespace {

// Real-time: plays the framework's loopback as input and passes the mix through on output.
void loopback_copy(const kelvat_aspl::driver::IoRequest& request) noexcept {
    const auto n = std::min(request.src.size(), request.dst.size());
    std::copy_n(request.src.begin(), n, request.dst.begin());
    std::fill(request.dst.begin() + static_cast<std::ptrdiff_t>(n), request.dst.end(), 0.0f);
}

// Real-time: the mix (src x gain) into dst, as far as both reach.
void pass_through(const kelvat_aspl::driver::IoRequest& request) noexcept {
    const auto n = std::min(request.src.size(), request.dst.size());
    if (request.gain == 1.0f) {
        std::copy_n(request.src.begin(), n, request.dst.begin());
        return;
    }
    for (std::size_t i = 0; i < n; ++i) request.dst[i] = request.src[i] * request.gain;
}

std::unique_ptr<shm::ShmArena> open_arena(const std::string& name, shm::ShmLayout layout) {
    if (auto shared = shm::ShmArena::open_or_create(name, layout))
        return std::make_unique<shm::ShmArena>(std::move(*shared));
    // Nobody else sees a private arena: applications keep working, the network side hears nothing.
    if (auto own = shm::ShmArena::create_memory(layout))
        return std::make_unique<shm::ShmArena>(std::move(*own));
    return nullptr;
}

}  // namespace

BemloAudio::BemloAudio(Config config)
    : config_(std::move(config)), pool_(pool::make_shared_pool(config_.devices)) {}

void BemloAudio::initialize() {
    const auto slots = static_cast<std::uint32_t>(pool_->lock()->slots.size());
    const shm::ShmLayout layout{slots, pool::channels, ring_frames,
                                static_cast<std::uint32_t>(pool::sample_rate_hz)};
    views_.clear();
    arena_ = open_arena(config_.arena_name, layout);
    if (arena_) {
        for (std::uint32_t i = 0; i < layout.devices; ++i) {
            auto view = arena_->device_mut(i);
            if (!view) break;
            views_.push_back(*view);
        }
    }
    if (!host_) return;
    control_server::ControlState state{pool_, host_, config_.arena_name};
    auto thread = control_server::spawn_control_server(std::move(state), config_.socket_path);
    // Detached, never joined: the server answers bemlo-menubar for as long as the audio server runs,
    // also after the audio server has released this driver, and it has no stop (its accept loop ends
    // only with the process), so a join would hang the release. It serves its own clones of the pool
    // and the host binding, so nothing it uses goes with this object. A failed start leaves the
    // devices working without control.
    if (thread) thread->detach();
}

std::vector<kelvat_aspl::DeviceSpec> BemloAudio::devices() {
    std::vector<kelvat_aspl::DeviceSpec> specs;
    auto pool = pool_->lock();
    for (const auto& slot : pool->slots) specs.push_back(slot.device_spec());
    return specs;
}

void BemloAudio::sync_device_states(std::span<kelvat_aspl::DeviceLiveState> states) {
    auto pool = pool_->lock();
    const auto n = std::min(states.size(), pool->slots.size());
    for (std::size_t i = 0; i < n; ++i) {
        states[i].alive = pool->slots[i].enabled;
        states[i].name = pool->slots[i].name;
    }
}

void BemloAudio::process_io_device(std::size_t index,
                                   const kelvat_aspl::driver::IoRequest& request) noexcept {
    // The views were built before IO could start and never change while it runs.
    if (index >= views_.size()) return loopback_copy(request);
    auto& device = views_[index];
    const auto anchor = shm::timing_anchor_for_cycle(request.sample_time, request.host_time);
    switch (request.operation) {
    case kAudioServerPlugInIOOperationReadInput: {
        device.publish_timing_anchor(false, anchor);
        const auto taken = device.read_hal_input(request.dst, request.dst.size() / pool::channels);
        // An empty or short input ring plays silence after what it had.
        std::fill(request.dst.begin() + static_cast<std::ptrdiff_t>(taken * pool::channels),
                  request.dst.end(), 0.0f);
        return;
    }
    case kAudioServerPlugInIOOperationWriteMix: {
        device.publish_timing_anchor(true, anchor);
        // src is the whole cycle; dst is empty unless the framework keeps a loopback for the device.
        device.write_hal_output(request.src, request.src.size() / pool::channels, request.gain);
        pass_through(request);
        return;
    }
    default:
        return loopback_copy(request);
    }
}

kelvat_aspl::driver::IoUse BemloAudio::io_use(std::size_t index) const noexcept {
    // A device with its rings in the arena never plays the loopback: the framework may skip it, and
    // leave the volume to the output ring's copy.
    const bool own_path = index < views_.size();
    return {.loopback = !own_path, .gain = own_path};
}

kelvat_aspl::DriverInfo BemloAudio::info() { return {"Bemlo Audio", "Bemlo", "0.1.0"}; }

void BemloAudio::bind_host(kelvat_aspl::host::DriverHostContext context) { host_ = std::move(context); }

const shm::ShmArena* BemloAudio::arena() const noexcept { return arena_.get(); }

std::shared_ptr<kelvat_aspl::driver::AnyDriver> __kelvat_aspl_create() {
    return std::make_shared<kelvat_aspl::driver::DriverInstance<BemloAudio>>();
}

}  // namespace bemlo_asp
