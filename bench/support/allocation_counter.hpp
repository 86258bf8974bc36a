#pragma once
// Counts every operator new of a benchmark program, in total and per thread, so a hot loop can prove
// it allocates nothing. It replaces the global allocation functions: include it in exactly one source
// of a program.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace bemlo_bench {

inline std::atomic<std::uint64_t> allocations_total{0};
inline thread_local std::uint64_t allocations_on_this_thread = 0;

[[nodiscard]] inline std::uint64_t allocations() { return allocations_total.load(std::memory_order_relaxed); }

inline void* counted_allocation(std::size_t size) {
    allocations_total.fetch_add(1, std::memory_order_relaxed);
    ++allocations_on_this_thread;
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

}  // namespace bemlo_bench

void* operator new(std::size_t size) { return bemlo_bench::counted_allocation(size); }
void* operator new[](std::size_t size) { return bemlo_bench::counted_allocation(size); }
// The replacements allocate with malloc, which g++ cannot see through.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
#pragma GCC diagnostic pop
