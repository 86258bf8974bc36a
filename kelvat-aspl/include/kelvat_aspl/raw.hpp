#pragma once
// The raw driver object the audio server holds and the factory that makes it. A product plug-in
// exports its factory with KELVAT_ASPL_DRIVER_FACTORY(create_hook) in one of its sources.

#include <atomic>
#include <cstdint>
#include <memory>

#include "bemlo_platform/audio_server_plugin.h"
#include "kelvat_aspl/driver.hpp"
#include "kelvat_aspl/raw/runtime.hpp"

namespace kelvat_aspl::raw {

// Lives on the heap from the factory call to the last Release. `interface` must stay the first member:
// the audio server dereferences the driver reference to reach the table.
struct RawDriver {
    const AudioServerPlugInDriverInterface* interface;
    std::atomic<std::uint32_t> refcount;  // references the audio server holds
    runtime::DriverRuntime runtime;
};

using CreateHook = std::shared_ptr<driver::AnyDriver> (*)();

// Calls `create` once and returns a new driver object with a reference count of 1. The allocator and
// the requested type are ignored. Never returns null: a failure ends the process.
AudioServerPlugInDriverRef driver_factory_dispatch(CFAllocatorRef allocator, CFUUIDRef requested_type,
                                                   CreateHook create) noexcept;

// The driver object behind a reference; null for null.
inline RawDriver* from_ref(const void* driver) noexcept {
    return static_cast<RawDriver*>(const_cast<void*>(driver));
}

}  // namespace kelvat_aspl::raw

// Defines the plug-in's exported factory, the one C function the bundle names.
#define KELVAT_ASPL_DRIVER_FACTORY(create_hook)                                                       \
    extern "C" __attribute__((visibility("default"))) void* KelvatAsplDriverFactory(                  \
        CFAllocatorRef allocator, CFUUIDRef requested_type) {                                         \
        return ::kelvat_aspl::raw::driver_factory_dispatch(allocator, requested_type, (create_hook)); \
    }
