#include "kelvat_aspl/raw/entry.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "bemlo_platform/mach_time.h"
#include "kelvat_aspl/dispatch.hpp"
#include "kelvat_aspl/raw.hpp"
#include "kelvat_aspl/raw/cf.hpp"
#include "kelvat_aspl/raw/marshal.hpp"

namespace kelvat_aspl::raw::entry {

namespace {

using objects::ObjectKind;
using runtime::DriverRuntime;

// The most samples (frames x channels) one IO operation may move; sizes the stack scratch buffers.
constexpr std::size_t max_io_samples = 8192;

OSStatus code(Status status) noexcept { return static_cast<OSStatus>(status); }

// Runs an entry's body so that no exception reaches the audio server.
template <class Body>
OSStatus guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return kAudioHardwareUnspecifiedError;
    }
}

bool same_uuid(const CFUUIDBytes& a, const CFUUIDBytes& b) noexcept {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The 'uidd' qualifier carries a CFString reference; other selectors ignore the qualifier.
std::expected<std::optional<std::string>, Status> qualifier_text(const AudioObjectPropertyAddress& address,
                                                                 uint32_t qualifier_size,
                                                                 const void* qualifier) {
    if (address.mSelector != kAudioPlugInPropertyTranslateUIDToDevice || qualifier_size == 0 ||
        qualifier == nullptr)
        return std::nullopt;
    // A shorter qualifier cannot hold a reference; reading one from it would run past the caller's bytes.
    if (qualifier_size < sizeof(CFStringRef)) return std::unexpected(Status::bad_property_size);
    CFStringRef string = nullptr;
    std::memcpy(&string, qualifier, sizeof string);
    return cf::copy_string(string);
}

// One property read as every property entry makes it: under the runtime lock, after the driver has
// brought names and enabled flags up to date.
std::expected<property::PropertyValue, Status> read_property(DriverRuntime& rt, AudioObjectID object,
                                                             const AudioObjectPropertyAddress& address,
                                                             const std::optional<std::string>& qualifier) {
    std::scoped_lock lock(rt.lock);
    rt.driver->sync_device_states(rt.states);
    return dispatch::get_property_data(rt.objects, rt.info, rt.states, object, address, qualifier);
}

std::expected<property::PropertyValue, Status> read_with_qualifier(RawDriver& raw, AudioObjectID object,
                                                                   const AudioObjectPropertyAddress& address,
                                                                   uint32_t qualifier_size,
                                                                   const void* qualifier) {
    const auto text = qualifier_text(address, qualifier_size, qualifier);
    if (!text) return std::unexpected(text.error());
    return read_property(raw.runtime, object, address, *text);
}

// Real-time: the cycle's time for the operation, zeros without cycle info.
const AudioTimeStamp* time_for(uint32_t operation, const AudioServerPlugInIOCycleInfo* cycle_info) noexcept {
    if (cycle_info == nullptr) return nullptr;
    return operation == kAudioServerPlugInIOOperationReadInput ? &cycle_info->mInputTime
                                                               : &cycle_info->mOutputTime;
}

// Stands in for the mix when there is none or the device is muted; never written.
constexpr float silence[max_io_samples] = {};

// Real-time: the loopback audio at the cycle's input time becomes the driver's source, unless the
// driver has an input of its own for the device; the driver fills the audio server's buffer.
OSStatus read_input(DriverRuntime& rt, driver::IoRequest& request, std::size_t samples, float* main,
                    driver::IoUse use) noexcept {
    float scratch[max_io_samples];  // the ring read fills what the request shows of it
    if (use.loopback) {
        rt.rings[request.device_index].read(request.sample_time, {scratch, samples});
        request.src = {scratch, samples};
    }
    request.dst = main != nullptr ? std::span<float>(main, samples) : std::span<float>();
    return to_os_status(rt.driver->process_io(request));
}

// Real-time: out = in x gain, cloned per instruction set so the loop runs on the widest registers the
// processor has.
[[gnu::target_clones("avx512f", "avx2", "default")]] void scale(const float* __restrict in, float gain,
                                                             float* __restrict out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) out[i] = in[i] * gain;
}

// Real-time: the clients' mix shaped by volume and mute. Silence and unity gain cost no copy; another
// volume is either left to the driver or applied here into `scaled`.
std::span<const float> mix_source(const runtime::OutputGain& gain, const float* main, std::size_t samples,
                                  driver::IoRequest& request, driver::IoUse use, float* scaled) noexcept {
    const float volume = std::bit_cast<float>(gain.volume_bits.load(std::memory_order_acquire));
    if (main == nullptr || gain.muted.load(std::memory_order_acquire)) return {silence, samples};
    if (volume == 1.0f) return {main, samples};
    if (use.gain) {
        request.gain = volume;
        return {main, samples};
    }
    scale(main, volume, scaled, samples);
    return {scaled, samples};
}

// Real-time: the mix goes to the driver; what the driver hands back is written into the loopback ring
// at the cycle's output time, when anything will read it there.
OSStatus write_mix(DriverRuntime& rt, driver::IoRequest& request, std::size_t samples, const float* main,
                   driver::IoUse use) noexcept {
    float scratch[max_io_samples];
    float scaled[max_io_samples];
    request.src = mix_source(rt.gains[request.device_index], main, samples, request, use, scaled);
    if (use.loopback) {
        std::fill_n(scratch, samples, 0.0f);
        request.dst = {scratch, samples};
    }
    if (const auto done = rt.driver->process_io(request); !done) return code(done.error());
    if (use.loopback) rt.rings[request.device_index].write(request.sample_time, request.dst);
    return kAudioHardwareNoError;
}

}  // namespace

HRESULT query_interface(void* driver, REFIID uuid, LPVOID* out_interface) noexcept {
    if (driver == nullptr) return kAudioHardwareBadObjectError;
    if (!same_uuid(uuid, kAudioServerPlugInDriverInterfaceUUIDBytes) && !same_uuid(uuid, IUnknownUUIDBytes)) {
        if (out_interface != nullptr) *out_interface = nullptr;
        return E_NOINTERFACE;
    }
    // A reference nobody receives could never be released: without an out pointer, hand out nothing.
    if (out_interface == nullptr) return E_POINTER;
    from_ref(driver)->refcount.fetch_add(1);
    *out_interface = driver;
    return 0;
}

ULONG add_ref(void* driver) noexcept {
    if (driver == nullptr) return 0;
    return from_ref(driver)->refcount.fetch_add(1) + 1;
}

ULONG release(void* driver) noexcept {
    if (driver == nullptr) return 0;
    RawDriver* raw = from_ref(driver);
    const uint32_t before = raw->refcount.fetch_sub(1);
    if (before != 1) return before - 1;
    // The driver goes first, while the rest of the runtime it may still refer to is intact.
    raw->runtime.driver.reset();
    delete raw;
    return 0;
}

OSStatus initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host) noexcept {
    if (driver == nullptr) return kAudioHardwareBadObjectError;
    return guarded([&]() -> OSStatus {
        auto& rt = from_ref(driver)->runtime;
        rt.host.store(host);
        // Bound before the driver initialises, so its start-up may already notify the host.
        rt.driver->bind_host(host::DriverHostContext(host, rt.objects));
        return to_os_status(rt.driver->initialize());
    });
}

OSStatus add_device_client(AudioServerPlugInDriverRef driver, AudioObjectID,
                           const AudioServerPlugInClientInfo*) noexcept {
    return driver == nullptr ? kAudioHardwareBadObjectError : kAudioHardwareNoError;
}

Boolean has_property(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                     const AudioObjectPropertyAddress* address) noexcept {
    if (driver == nullptr || address == nullptr) return false;
    if (address->mSelector == kAudioPlugInPropertyTranslateUIDToDevice)
        return object == object::plugin_object_id;
    try {
        return read_property(from_ref(driver)->runtime, object, *address, std::nullopt).has_value();
    } catch (...) {
        return false;
    }
}

OSStatus is_property_settable(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                              const AudioObjectPropertyAddress* address, Boolean* out_settable) noexcept {
    if (driver == nullptr || address == nullptr) return kAudioHardwareBadObjectError;
    return guarded([&]() -> OSStatus {
        auto& rt = from_ref(driver)->runtime;
        std::scoped_lock lock(rt.lock);
        rt.driver->sync_device_states(rt.states);
        const auto settable =
            dispatch::is_property_settable(rt.objects, rt.info, rt.states, object, *address);
        if (!settable) return code(settable.error());
        if (out_settable != nullptr) *out_settable = *settable;
        return kAudioHardwareNoError;
    });
}

OSStatus get_property_data_size(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                                const AudioObjectPropertyAddress* address, uint32_t qualifier_size,
                                const void* qualifier, uint32_t* out_size) noexcept {
    if (driver == nullptr || address == nullptr) return kAudioHardwareBadObjectError;
    return guarded([&]() -> OSStatus {
        const auto value =
            read_with_qualifier(*from_ref(driver), object, *address, qualifier_size, qualifier);
        if (!value) return code(value.error());
        if (out_size != nullptr) *out_size = static_cast<uint32_t>(property::value_size(*value));
        return kAudioHardwareNoError;
    });
}

OSStatus get_property_data(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                           const AudioObjectPropertyAddress* address, uint32_t qualifier_size,
                           const void* qualifier, uint32_t data_size, uint32_t* out_size,
                           void* out_data) noexcept {
    if (driver == nullptr || address == nullptr) return kAudioHardwareBadObjectError;
    return guarded([&]() -> OSStatus {
        const auto value =
            read_with_qualifier(*from_ref(driver), object, *address, qualifier_size, qualifier);
        if (!value) return code(value.error());
        if (const auto* text = std::get_if<property::Text>(&*value)) {
            if (out_data == nullptr || data_size < sizeof(CFStringRef))
                return code(Status::bad_property_size);
            CFStringRef string = cf::create_string(text->value);
            if (string == nullptr) return code(Status::unspecified);
            std::memcpy(out_data, &string, sizeof string);  // the caller now owns the string
            if (out_size != nullptr) *out_size = sizeof string;
            return kAudioHardwareNoError;
        }
        const std::span<std::byte> buffer(static_cast<std::byte*>(out_data),
                                          out_data == nullptr ? 0 : data_size);
        const auto written = marshal::write_property_value(*value, buffer);
        if (!written) return code(written.error());
        if (out_size != nullptr) *out_size = static_cast<uint32_t>(*written);
        return kAudioHardwareNoError;
    });
}

OSStatus set_property_data(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                           const AudioObjectPropertyAddress* address, uint32_t, const void*,
                           uint32_t data_size, const void* data) noexcept {
    if (driver == nullptr || address == nullptr) return kAudioHardwareBadObjectError;
    return guarded([&]() -> OSStatus {
        auto& rt = from_ref(driver)->runtime;
        const std::span<const std::byte> bytes(static_cast<const std::byte*>(data),
                                               data == nullptr ? 0 : data_size);
        std::scoped_lock lock(rt.lock);
        rt.driver->sync_device_states(rt.states);
        const auto result =
            dispatch::set_property_data(rt.objects, rt.info, rt.states, object, *address, bytes);
        if (!result) return code(result.error());
        const auto ref = rt.objects.find(object);
        const auto& live = rt.states[ref->device_index];
        // The IO path never takes the lock: hand it the new values through atomics.
        if (ref->kind == ObjectKind::volume_control || ref->kind == ObjectKind::mute_control) {
            auto& gain = rt.gains[ref->device_index];
            gain.volume_bits.store(std::bit_cast<uint32_t>(live.volume), std::memory_order_release);
            gain.muted.store(live.muted, std::memory_order_release);
        } else if (ref->kind == ObjectKind::device) {
            rt.clocks[ref->device_index].set_rate_hz(live.sample_rate);
        }
        return kAudioHardwareNoError;
    });
}

OSStatus start_io(AudioServerPlugInDriverRef driver, AudioObjectID device, uint32_t) noexcept {
    if (driver == nullptr) return kAudioHardwareBadObjectError;
    return guarded([&]() -> OSStatus {
        auto& rt = from_ref(driver)->runtime;
        if (const auto started = rt.driver->start_io(); !started) return code(started.error());
        const std::size_t index = rt.objects.device_index_for(device);
        if (rt.io_clients[index].fetch_add(1) != 0) return kAudioHardwareNoError;
        {
            std::scoped_lock lock(rt.lock);
            rt.states[index].running = true;
        }
        rt.clocks[index].start(mach_absolute_time());
        return kAudioHardwareNoError;
    });
}

OSStatus stop_io(AudioServerPlugInDriverRef driver, AudioObjectID device, uint32_t) noexcept {
    if (driver == nullptr) return kAudioHardwareBadObjectError;
    return guarded([&]() -> OSStatus {
        auto& rt = from_ref(driver)->runtime;
        const std::size_t index = rt.objects.device_index_for(device);
        // The device's own count is checked before the driver-wide one is lowered: an unmatched StopIO
        // on one device must not take the driver out of Running while another device has clients.
        uint32_t before = rt.io_clients[index].load();
        do {
            if (before == 0) return code(Status::illegal_operation);
        } while (!rt.io_clients[index].compare_exchange_weak(before, before - 1));
        if (const auto stopped = rt.driver->stop_io(); !stopped) {
            rt.io_clients[index].fetch_add(1);
            return code(stopped.error());
        }
        if (before > 1) return kAudioHardwareNoError;
        {
            std::scoped_lock lock(rt.lock);
            rt.states[index].running = false;
        }
        rt.clocks[index].stop();
        return kAudioHardwareNoError;
    });
}

// Real-time: atomics only. The live rate is read from the clock's mirror rather than under the runtime
// lock, which a property call may hold for as long as the driver's own lock keeps it waiting.
OSStatus get_zero_time_stamp(AudioServerPlugInDriverRef driver, AudioObjectID device, uint32_t,
                             double* out_sample_time, uint64_t* out_host_time, uint64_t* out_seed) noexcept {
    if (driver == nullptr) return kAudioHardwareBadObjectError;
    auto& rt = from_ref(driver)->runtime;
    const std::size_t index = rt.objects.device_index_for(device);
    auto& clock = rt.clocks[index];
    const double period_frames = rt.objects.devices()[index].spec.nominal_sample_rate;
    const double rate_hz = clock.rate_hz();
    mach_timebase_info_data_t timebase{};
    mach_timebase_info(&timebase);
    const uint64_t now = mach_absolute_time();
    if (!clock.running.load(std::memory_order_acquire)) return kAudioHardwareNotRunningError;
    const uint64_t anchor = clock.anchor_host_time.load(std::memory_order_acquire);
    const uint64_t seed = clock.seed.load(std::memory_order_acquire);
    const auto stamp = clock::zero_time_stamp(period_frames, rate_hz, timebase, anchor, now);
    if (out_sample_time != nullptr) *out_sample_time = stamp.sample_time;
    if (out_host_time != nullptr) *out_host_time = stamp.host_time;
    if (out_seed != nullptr) *out_seed = seed;
    return kAudioHardwareNoError;
}

OSStatus will_do_io_operation(AudioServerPlugInDriverRef driver, AudioObjectID, uint32_t, uint32_t operation,
                              Boolean* out_will_do, Boolean* out_will_do_in_place) noexcept {
    if (driver == nullptr) return kAudioHardwareBadObjectError;
    if (out_will_do != nullptr)
        *out_will_do = operation == kAudioServerPlugInIOOperationReadInput ||
                       operation == kAudioServerPlugInIOOperationWriteMix;
    if (out_will_do_in_place != nullptr) *out_will_do_in_place = true;
    return kAudioHardwareNoError;
}

OSStatus end_io_operation(AudioServerPlugInDriverRef driver, AudioObjectID, uint32_t, uint32_t, uint32_t,
                          const AudioServerPlugInIOCycleInfo*) noexcept {
    return driver == nullptr ? kAudioHardwareBadObjectError : kAudioHardwareNoError;
}

OSStatus do_io_operation(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectID, uint32_t,
                         uint32_t operation, uint32_t frame_size,
                         const AudioServerPlugInIOCycleInfo* cycle_info, void* main_buffer, void*) noexcept {
    if (driver == nullptr) return kAudioHardwareBadObjectError;
    const bool read = operation == kAudioServerPlugInIOOperationReadInput;
    if (!read && operation != kAudioServerPlugInIOOperationWriteMix) return kAudioHardwareNoError;
    auto& rt = from_ref(driver)->runtime;
    const std::size_t index = rt.objects.device_index_for(device);
    const std::size_t samples = std::size_t{frame_size} * rt.rings[index].channels();
    if (samples > max_io_samples) return kAudioHardwareUnspecifiedError;

    const AudioTimeStamp* time = time_for(operation, cycle_info);
    driver::IoRequest request;
    request.sample_time = time != nullptr ? time->mSampleTime : 0.0;
    request.host_time = time != nullptr ? time->mHostTime : 0;
    request.device_index = index;
    request.operation = operation;
    float* main = static_cast<float*>(main_buffer);
    const driver::IoUse use = rt.driver->io_use(index);
    return read ? read_input(rt, request, samples, main, use) : write_mix(rt, request, samples, main, use);
}

}  // namespace kelvat_aspl::raw::entry
