/*
 * Serves host ticks either from a frozen virtual counter or from CLOCK_MONOTONIC nanoseconds
 * scaled by the inverse of the current timebase, so that ticks * numer / denom gives nanoseconds
 * back. The timebase is one packed atomic word and the clock choice an atomic flag, so reads take
 * no lock.
 */
#include "bemlo_platform/mach_time.h"

#include <atomic>
#include <ctime>

namespace {

std::atomic<bool> virtual_clock{false};
std::atomic<uint64_t> virtual_ticks{0};
// numer in the high half, denom in the low half: one load gives a consistent pair.
std::atomic<uint64_t> timebase{uint64_t{1} << 32 | 1};

uint64_t monotonic_ns() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

extern "C" uint64_t mach_absolute_time(void) {
    // Acquire pairs with the release stores in use_virtual_clock, which writes the ticks before
    // the flag, so a reader that sees the flag also sees those ticks.
    if (virtual_clock.load(std::memory_order_acquire)) return virtual_ticks.load(std::memory_order_acquire);
    const uint64_t packed = timebase.load(std::memory_order_relaxed);
    const auto numer = static_cast<unsigned __int128>(packed >> 32);
    const auto denom = static_cast<unsigned __int128>(packed & 0xffffffffu);
    // 128-bit arithmetic keeps ns * denom from overflowing. With 125/3, 1000 ns gives 24 ticks,
    // and 24 * 125 / 3 is 1000 again.
    return static_cast<uint64_t>(static_cast<unsigned __int128>(monotonic_ns()) * denom / numer);
}

extern "C" int mach_timebase_info(mach_timebase_info_t info) {
    if (info == nullptr) return 4;  // the platform's "invalid argument" status
    const uint64_t packed = timebase.load(std::memory_order_relaxed);
    info->numer = static_cast<uint32_t>(packed >> 32);
    info->denom = static_cast<uint32_t>(packed & 0xffffffffu);
    return 0;
}

namespace bemlo_platform::mach_time {

void use_virtual_clock(uint64_t ticks) noexcept {
    virtual_ticks.store(ticks, std::memory_order_release);
    virtual_clock.store(true, std::memory_order_release);
}

void advance_virtual_clock(uint64_t ticks) noexcept {
    virtual_ticks.fetch_add(ticks, std::memory_order_acq_rel);
}

void use_real_clock() noexcept {
    virtual_clock.store(false, std::memory_order_release);
    // Also restores the 1/1 timebase, so a test that changed it leaves no trace.
    timebase.store(uint64_t{1} << 32 | 1, std::memory_order_relaxed);
}

void set_timebase(uint32_t numer, uint32_t denom) noexcept {
    if (numer == 0 || denom == 0) return;  // a zero ratio has no meaning; keep the current one
    timebase.store(uint64_t{numer} << 32 | denom, std::memory_order_relaxed);
}

}  // namespace bemlo_platform::mach_time
