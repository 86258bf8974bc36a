#include "bemlo_lib/sync.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using bemlo_lib::sync::Mutex;
using bemlo_lib::sync::TryLockError;

void poison(Mutex<std::vector<int>>& m) {
    try {
        auto guard = m.lock();
        guard->push_back(1);
        throw std::runtime_error("half-way");
    } catch (const std::runtime_error&) {
    }
}

TEST(SyncMutex, GuardedSectionThatUnwindsPoisonsTheLock) {
    Mutex<std::vector<int>> m("test lock");
    { m.lock()->push_back(0); }
    EXPECT_FALSE(m.is_poisoned());
    poison(m);
    EXPECT_TRUE(m.is_poisoned());
    EXPECT_FALSE(m.lock_or_skip().has_value());
    EXPECT_EQ(m.try_lock().error(), TryLockError::poisoned);
}

TEST(SyncMutex, GuardCreatedWhileUnwindingStillCountsOnlyItsOwnSection) {
    // A lock taken in a destructor during someone else's unwinding is not itself poisoned by it.
    Mutex<int> m("inner lock");
    struct Cleanup {
        Mutex<int>& m;
        ~Cleanup() { *m.lock() += 1; }
    };
    try {
        Cleanup c{m};
        throw std::runtime_error("outer");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(m.is_poisoned());
    EXPECT_EQ(m.copy(), 1);
}

TEST(SyncMutex, TryLockReportsBusyWhileHeld) {
    Mutex<int> m("busy lock", 5);
    auto held = m.lock();
    std::thread other([&] { EXPECT_EQ(m.try_lock().error(), TryLockError::busy); });
    other.join();
}

TEST(SyncMutexDeathTest, LockOnPoisonedAbortsNamingTheLock) {
    Mutex<std::vector<int>> m("discovery inventory lock");
    poison(m);
    EXPECT_DEATH({ (void)m.lock(); }, "discovery inventory lock poisoned");
}

}  // namespace
