#pragma once
// Test helper: polls a condition until it holds or a bounded time runs out, so no test waits forever.
//
// For waiting on something that must happen (a reply, a counter, a file) when nothing can signal it.
// The limit is a hang guard: it only bounds a failure, so it is generous for a loaded machine, and a
// verdict never rests on it. Never use it to show that something did not happen: a false after the
// limit would pass just as well when nothing ran at all.

#include <chrono>
#include <thread>

namespace bemlo_test {

// Polls `done` every 5 ms for at most `limit`; false on time-out.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace bemlo_test
