#pragma once
// Test helper: polls a condition until it holds or a bounded time runs out, so no test waits forever.

#include <chrono>
#include <thread>

namespace bemlo_test {

// Polls `done` every 5 ms for at most `limit`; false on time-out.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace bemlo_test
