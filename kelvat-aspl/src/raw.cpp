/*
 * Builds the raw driver object that the audio server's factory call returns. The object holds the
 * interface table, a reference count of 1, and a runtime built around the driver made by the
 * create hook.
 */
#include "kelvat_aspl/raw.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "kelvat_aspl/raw/vtable.hpp"

namespace kelvat_aspl::raw {

// The allocator and the type id are ignored. No failure returns null: a missing driver or any
// exception is logged to stderr and the process aborts.
AudioServerPlugInDriverRef driver_factory_dispatch(CFAllocatorRef, CFUUIDRef, CreateHook create) noexcept {
    try {
        auto driver = create();
        if (!driver) {
            std::fputs("kelvat_aspl driver factory: the create hook made no driver\n", stderr);
            std::abort();
        }
        auto* raw = new RawDriver{&vtable::DRIVER_INTERFACE, 1, runtime::DriverRuntime(std::move(driver))};
        return reinterpret_cast<AudioServerPlugInDriverRef>(raw);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelvat_aspl driver factory: %s\n", e.what());
    } catch (...) {
        std::fputs("kelvat_aspl driver factory: unknown failure\n", stderr);
    }
    std::abort();
}

}  // namespace kelvat_aspl::raw
