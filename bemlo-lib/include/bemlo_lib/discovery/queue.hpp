#pragma once
// An unbounded many-to-one channel between discovery's threads: the browse thread's stop messages and
// the enrichment queue of resolved services. The channel closes when its last sender is dropped;
// queued items stay receivable until then, and a receiver can ask whether it closed.
//
// Thread: senders and the receiver may live on different threads.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace bemlo_lib::discovery {

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;

namespace detail {

template <class T>
struct QueueCore {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;  // guarded by mutex
    int senders = 0;      // guarded by mutex; 0 means closed
    bool receiver_alive = true;
};

}  // namespace detail

// What a wait on the queue gave: an item, nothing yet, or the end (closed and empty).
enum class QueueWait { item, timeout, closed };

template <class T>
class QueueSender {
public:
    QueueSender(const QueueSender& other) : core_(other.core_) {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        ++core_->senders;
    }
    QueueSender(QueueSender&& other) noexcept : core_(std::move(other.core_)) {}
    QueueSender& operator=(QueueSender other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~QueueSender() { close(); }

    // False when the receiver is gone; the item is then dropped.
    bool send(T item) {
        if (!core_) return false;
        {
            std::lock_guard lock(core_->mutex);
            if (!core_->receiver_alive) return false;
            core_->items.push_back(std::move(item));
        }
        core_->ready.notify_one();
        return true;
    }

    // Drops this sender now; the channel closes when it was the last one.
    void close() {
        if (!core_) return;
        {
            std::lock_guard lock(core_->mutex);
            --core_->senders;
        }
        core_->ready.notify_all();
        core_.reset();
    }

private:
    template <class U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue();
    explicit QueueSender(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
class QueueReceiver {
public:
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&&) noexcept = default;
    ~QueueReceiver() {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        core_->receiver_alive = false;
        core_->items.clear();
    }

    // Never blocks; none when the queue is empty, whether closed or not.
    std::optional<T> try_recv() {
        std::lock_guard lock(core_->mutex);
        return pop_locked();
    }

    // Waits up to `timeout` for an item; `out` receives it when the result is `item`.
    QueueWait recv_timeout(std::chrono::steady_clock::duration timeout, std::optional<T>& out) {
        std::unique_lock lock(core_->mutex);
        core_->ready.wait_for(lock, timeout, [this] { return !core_->items.empty() || core_->senders == 0; });
        out = pop_locked();
        if (out) return QueueWait::item;
        return core_->senders == 0 ? QueueWait::closed : QueueWait::timeout;
    }

    // True once every sender is gone, even while items remain queued.
    bool senders_gone() {
        std::lock_guard lock(core_->mutex);
        return core_->senders == 0;
    }

private:
    template <class U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue();
    explicit QueueReceiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}

    std::optional<T> pop_locked() {
        if (core_->items.empty()) return std::nullopt;
        std::optional<T> item(std::move(core_->items.front()));
        core_->items.pop_front();
        return item;
    }

    std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
    auto core = std::make_shared<detail::QueueCore<T>>();
    core->senders = 1;
    return {QueueSender<T>(core), QueueReceiver<T>(core)};
}

}  // namespace bemlo_lib::discovery
