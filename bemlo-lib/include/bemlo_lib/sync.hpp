#pragma once
// A value behind one mutex that remembers when a guarded section unwound by an exception, leaving the
// value half-changed. The next `lock` aborts with "<name> poisoned"; callers that prefer to skip their
// work (the console's views and jobs) use `lock_or_skip`, and best-effort readers use `try_lock`.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace bemlo_lib::sync {

enum class TryLockError {
    busy,      // another thread holds the lock now
    poisoned,  // a holder unwound; the value may be inconsistent
};

template <class T>
class Mutex {
public:
    // `name` names the lock in the abort message, e.g. "tx flows lock".
    explicit Mutex(std::string name, T value = T{}) : name_(std::move(name)), value_(std::move(value)) {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)),
              exceptions_at_entry_(other.exceptions_at_entry_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            // More exceptions in flight than at entry: we are unwinding out of the guarded section.
            if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_entry_)
                owner_->poisoned_.store(true, std::memory_order_release);
        }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        friend class Mutex;
        Guard(Mutex* owner, std::unique_lock<std::mutex> lock)
            : owner_(owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}
        Mutex* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_entry_;
    };

    // Blocks for the lock; aborts the process when it is poisoned, since the state can't be trusted.
    Guard lock() {
        std::unique_lock lock(mutex_);
        if (is_poisoned()) abort_poisoned();
        return Guard(this, std::move(lock));
    }

    // Blocks for the lock; nullopt when it is poisoned.
    std::optional<Guard> lock_or_skip() {
        std::unique_lock lock(mutex_);
        if (is_poisoned()) return std::nullopt;
        return Guard(this, std::move(lock));
    }

    // Never blocks.
    std::expected<Guard, TryLockError> try_lock() {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return std::unexpected(TryLockError::busy);
        if (is_poisoned()) return std::unexpected(TryLockError::poisoned);
        return Guard(this, std::move(lock));
    }

    // A copy taken under the lock: readers never hold it across their own work.
    T copy() { return *lock(); }

    bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
    const std::string& name() const { return name_; }

private:
    [[noreturn]] void abort_poisoned() const {
        std::fprintf(stderr, "%s poisoned\n", name_.c_str());
        std::fflush(stderr);
        std::abort();
    }

    std::string name_;
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_;  // guarded by mutex_
};

}  // namespace bemlo_lib::sync
