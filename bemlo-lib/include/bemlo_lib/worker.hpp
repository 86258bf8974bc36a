#pragma once
// One kind of worker thread for the whole tree: a move-only handle whose destruction requests stop and
// joins, waits that a stop request ends at once (sleeps, and waits on a socket beside an eventfd), and
// a periodic form. Nothing here polls a flag: a stop wakes the thread in the middle of its wait.
//
// A body receives the thread's `std::stop_token`. It sleeps with `sleep_for`/`sleep_until`, or, when it
// blocks on a descriptor, waits with `wait_readable` and a `StopWakeup` it created before the thread.

#include "bemlo_lib/io.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>
#include <thread>

namespace bemlo_lib::worker {

using Clock = std::chrono::steady_clock;

// Waits until `deadline`, or less when stop is requested on `stop`. True when the whole wait passed,
// false when stop was requested (before the call or during it). Allocates and locks: not for a
// real-time path.
[[nodiscard]] bool sleep_until(std::stop_token stop, Clock::time_point deadline);
// The same for `duration` from now; a duration too long to add to now waits until stop.
[[nodiscard]] bool sleep_for(std::stop_token stop, Clock::duration duration);

// A running thread; dropping the handle requests stop and joins. Move-only; moving onto a handle that
// holds a thread stops and joins that thread first. A handle made by the default constructor (or moved
// from) holds no thread.
//
// Thread: the handle belongs to its owner's thread; the body runs on its own. The body and everything
// it captured are destroyed on the worker thread when the body returns.
class Worker {
public:
    using Body = std::move_only_function<void(std::stop_token)>;
    using Tick = std::move_only_function<void()>;

    Worker() noexcept = default;

    // Starts `body` on a new thread. Errors: the thread could not be created (the OS refused a
    // thread: EAGAIN); `body` is then destroyed unrun.
    [[nodiscard]] static std::expected<Worker, io::Error> start(Body body);
    // Calls `tick` at once and then every `period` (> 0) from the first call, until stop. A tick that
    // overruns its period skips the deadlines it missed instead of ticking back to back. Errors: as
    // `start`.
    [[nodiscard]] static std::expected<Worker, io::Error> start_periodic(Clock::duration period, Tick tick);
    // For a thread the program cannot go on without, whose absence would pass for a quiet network or
    // a silent route: starts `body`, or logs "{what} thread could not start: {error}" under the logger
    // `log_name` and aborts.
    [[nodiscard]] static Worker start_or_abort(Body body, std::string_view log_name, std::string_view what);

    // Asks the body to stop and wakes its waits; returns at once. False when it had been asked
    // already or no thread is held.
    bool request_stop() noexcept { return thread_.request_stop(); }
    [[nodiscard]] bool joinable() const noexcept { return thread_.joinable(); }
    // Waits for the body to return (it was asked to stop, or ends by itself). Does nothing when no
    // thread is held. Never call it on the worker thread itself.
    void join();

private:
    explicit Worker(std::jthread thread) noexcept : thread_(std::move(thread)) {}
    std::jthread thread_;  // its destructor and move assignment request stop, then join
};

// An eventfd that becomes readable when stop is requested, so that a thread blocked in poll(2) on a
// socket wakes at once instead of after its receive time-out. Create it before starting the thread
// (creation can fail), move it into the body and call `watch` there with the body's token. Move-only.
class StopWakeup {
public:
    // Errors: eventfd(2) failed (the process or system is out of descriptors).
    [[nodiscard]] static std::expected<StopWakeup, io::Error> create();

    // From now until this object dies, a stop request on `stop` makes `fd()` readable for good; at
    // once when stop was requested already. Call once, on the thread that waits; allocates once.
    void watch(std::stop_token stop);
    [[nodiscard]] int fd() const noexcept { return event_.get(); }

private:
    struct Signal {
        int fd;
        void operator()() const noexcept;
    };
    explicit StopWakeup(io::Fd event) noexcept : event_(std::move(event)) {}

    io::Fd event_;
    // Declared after `event_`, so it is unregistered (and a running signal finished) before the
    // descriptor closes.
    std::unique_ptr<std::stop_callback<Signal>> callback_;
};

enum class Readiness {
    readable,   // `fd` has something to read (or an error to report on the read)
    timed_out,  // nothing within the time-out; a signal that interrupted the wait counts as one too
    stopped,    // stop was requested; the caller should leave its loop
};

// Waits until `fd` is readable, `wakeup` signals a stop or `timeout` passes; `Clock::duration::max()`
// waits without a limit. A stop takes precedence over a readable `fd`. Errors: poll(2) failed.
// Real-time: one ppoll(2) call over two descriptors on the stack, no allocation, no lock.
[[nodiscard]] std::expected<Readiness, io::Error> wait_readable(int fd, const StopWakeup& wakeup,
                                                                Clock::duration timeout) noexcept;

}  // namespace bemlo_lib::worker
