#pragma once
// Leaves a poisoning mutex (bemlo_lib::sync) poisoned, as a holder that failed in the middle of a
// change would: the guard unwinds through an exception.

#include <stdexcept>

namespace bemlo_console::test {

template <class Mutex>
void poison(Mutex& mutex) {
    try {
        auto guard = mutex.lock();
        throw std::runtime_error("a holder failed");
    } catch (const std::runtime_error&) {
    }
}

}  // namespace bemlo_console::test
