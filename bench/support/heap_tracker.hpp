#pragma once
// Tracks the live heap of a benchmark program (every operator new and delete, by usable size) and its
// peak, so a benchmark can report how much one call needs at most. It replaces the global allocation
// functions: include it in exactly one source of a program.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace bemlo_bench {

inline std::atomic<std::size_t> heap_live{0};
inline std::atomic<std::size_t> heap_peak{0};

inline void* tracked_allocation(std::size_t size) {
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) throw std::bad_alloc();
    const std::size_t usable = malloc_usable_size(memory);
    const auto live = heap_live.fetch_add(usable, std::memory_order_relaxed) + usable;
    auto peak = heap_peak.load(std::memory_order_relaxed);
    while (live > peak && !heap_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
    return memory;
}

inline void tracked_free(void* memory) {
    if (memory == nullptr) return;
    heap_live.fetch_sub(malloc_usable_size(memory), std::memory_order_relaxed);
    std::free(memory);
}

// The live heap now, with the peak reset to it: what `report_heap_peak` measures from.
[[nodiscard]] inline std::size_t start_heap_peak() {
    const auto before = heap_live.load();
    heap_peak = before;
    return before;
}

// The peak above `before` since `start_heap_peak`, as the counter "peak_KiB".
inline void report_heap_peak(benchmark::State& state, std::size_t before) {
    state.counters["peak_KiB"] = static_cast<double>(heap_peak.load() - before) / 1024.0;
}

}  // namespace bemlo_bench

void* operator new(std::size_t size) { return bemlo_bench::tracked_allocation(size); }
void* operator new[](std::size_t size) { return bemlo_bench::tracked_allocation(size); }
// The replacements allocate with malloc, which g++ cannot see through.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept { bemlo_bench::tracked_free(memory); }
void operator delete[](void* memory) noexcept { bemlo_bench::tracked_free(memory); }
void operator delete(void* memory, std::size_t) noexcept { bemlo_bench::tracked_free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { bemlo_bench::tracked_free(memory); }
#pragma GCC diagnostic pop
