#pragma once
// How the framework reaches a product driver. A driver type satisfies the `Driver` concept;
// `DriverInstance<T>` wraps it into `AnyDriver`, the object-safe form the runtime holds, and adds the
// driver-wide state machine and IO count that every driver shares.

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "kelvat_aspl/host.hpp"
#include "kelvat_aspl/lib.hpp"
#include "kelvat_aspl/realtime/state.hpp"

namespace kelvat_aspl::driver {

using realtime::state::State;

// One IO operation's samples, interleaved float32 in the device ring's channel count. The source is
// src[i] x gain: gain is 1 unless the driver asked to apply the output volume itself (`IoUse::gain`).
struct IoRequest {
    std::span<const float> src;
    std::span<float> dst;
    double sample_time = 0;
    std::uint64_t host_time = 0;
    std::size_t device_index = 0;
    std::uint32_t operation = 0;  // kAudioServerPlugInIOOperationReadInput or ...WriteMix
    float gain = 1.0f;
};

// Which of the framework's per-cycle work a driver consumes on one device; the framework skips the
// rest. A device whose audio has a path of its own (shared memory, hardware) never reads the loopback
// ring, so copying into and out of it would only take time from the IO thread.
struct IoUse {
    // ReadInput's src is read from the loopback ring and WriteMix's dst is written back into it.
    // Without it src and dst of those two operations are empty.
    bool loopback = true;
    // WriteMix hands over the clients' mix unscaled with the volume in `IoRequest::gain`, so the driver
    // scales on its way to its destination instead of the framework into a buffer of its own.
    bool gain = false;
};

// What a product driver implements. `process_io_device` runs on the audio server's IO thread:
// Real-time: it must not allocate, lock or make system calls, hence noexcept.
template <class T>
concept Driver = requires(T& driver, std::span<DeviceLiveState> states, std::size_t index,
                          const IoRequest& request, host::DriverHostContext context) {
    driver.initialize();
    { driver.devices() } -> std::same_as<std::vector<DeviceSpec>>;
    driver.sync_device_states(states);
    { driver.process_io_device(index, request) }
    noexcept;
    { driver.info() } -> std::same_as<DriverInfo>;
    driver.bind_host(std::move(context));
};

// Optional: a driver that knows it does without part of the framework's IO work says so per device.
// Real-time: asked on every IO operation; the answer must not change once IO has started.
template <class T>
concept DeclaresIoUse = requires(const T& driver, std::size_t index) {
    { driver.io_use(index) } noexcept -> std::same_as<IoUse>;
};

class AnyDriver {
public:
    virtual ~AnyDriver() = default;

    virtual std::uint32_t add_ref() noexcept = 0;
    virtual std::uint32_t release() noexcept = 0;
    virtual std::uint32_t refcount() const noexcept = 0;
    virtual State state() const noexcept = 0;
    virtual std::expected<void, Status> initialize() = 0;
    virtual std::expected<void, Status> start_io() noexcept = 0;
    virtual std::expected<void, Status> stop_io() noexcept = 0;
    // Real-time: called from DoIOOperation.
    virtual std::expected<void, Status> process_io(const IoRequest& request) noexcept = 0;
    virtual std::vector<DeviceSpec> devices() = 0;
    virtual DeviceSpec device() = 0;
    virtual DriverInfo info() = 0;
    // Called under the runtime lock before every property read, settable test and write.
    virtual void sync_device_states(std::span<DeviceLiveState> states) = 0;
    virtual void bind_host(host::DriverHostContext context) = 0;
    // Real-time: called from DoIOOperation. Drivers that do not declare it consume everything.
    virtual IoUse io_use(std::size_t device_index) const noexcept = 0;
};

template <Driver T>
class DriverInstance final : public AnyDriver {
public:
    template <class... Args>
    explicit DriverInstance(Args&&... args) : driver_(std::forward<Args>(args)...) {}

    // This count is the instance's own; the framework counts references on the raw driver object.
    std::uint32_t add_ref() noexcept override { return refcount_.fetch_add(1) + 1; }
    std::uint32_t release() noexcept override { return refcount_.fetch_sub(1) - 1; }
    std::uint32_t refcount() const noexcept override { return refcount_.load(); }
    State state() const noexcept override { return state_.load(); }

    // Once only: a second call answers illegal_operation without reaching the driver.
    std::expected<void, Status> initialize() override {
        if (!state_.transition(State::uninitialized, State::initialized))
            return std::unexpected(Status::illegal_operation);
        driver_.initialize();
        return {};
    }

    // Counted over all devices and clients; the first start moves Initialized to Running.
    std::expected<void, Status> start_io() noexcept override {
        if (io_count_.fetch_add(1) != 0) return {};
        if (state_.transition(State::initialized, State::running)) return {};
        io_count_.fetch_sub(1);
        return std::unexpected(Status::illegal_operation);
    }

    // The stop that takes the count back to 0 moves Running to Initialized.
    std::expected<void, Status> stop_io() noexcept override {
        if (state_.load() != State::running) return std::unexpected(Status::illegal_operation);
        std::uint32_t before = io_count_.load();
        do {
            if (before == 0) return std::unexpected(Status::illegal_operation);
        } while (!io_count_.compare_exchange_weak(before, before - 1));
        if (before > 1) return {};
        if (!state_.transition(State::running, State::initialized))
            return std::unexpected(Status::illegal_operation);
        return {};
    }

    // Real-time: one acquire load, then the driver's own IO path.
    std::expected<void, Status> process_io(const IoRequest& request) noexcept override {
        if (state_.load() != State::running) return std::unexpected(Status::not_running);
        driver_.process_io_device(request.device_index, request);
        return {};
    }

    std::vector<DeviceSpec> devices() override { return driver_.devices(); }
    DeviceSpec device() override {
        auto all = driver_.devices();
        if (all.empty()) {
            std::fputs("pool\n", stderr);
            std::abort();
        }
        return std::move(all.front());
    }
    DriverInfo info() override { return driver_.info(); }
    void sync_device_states(std::span<DeviceLiveState> states) override {
        driver_.sync_device_states(states);
    }
    void bind_host(host::DriverHostContext context) override { driver_.bind_host(std::move(context)); }
    // Real-time: like process_io, the driver is asked only once it runs; until then its IO state may
    // still be in the making, and the operation is refused anyway.
    IoUse io_use(std::size_t device_index) const noexcept override {
        if constexpr (DeclaresIoUse<T>) {
            if (state_.load() == State::running) return driver_.io_use(device_index);
        }
        return IoUse{};
    }

    T& driver() noexcept { return driver_; }
    std::uint32_t io_count() const noexcept { return io_count_.load(); }

private:
    T driver_;
    std::atomic<std::uint32_t> refcount_{1};
    std::atomic<std::uint32_t> io_count_{0};  // IO starts not yet stopped, over all devices and clients
    realtime::state::StateCell state_;
};

}  // namespace kelvat_aspl::driver
