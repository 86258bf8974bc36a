#include "bemlo_lib/worker.hpp"

#include "bemlo_lib/log.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

namespace bemlo_lib::worker {

namespace {

// The lock and condition a stoppable wait needs; nothing else shares them.
class Sleeper {
public:
    bool until(const std::stop_token& stop, Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        // The token's callback notifies `wake_`, so a stop request ends the wait at once. libstdc++ 12
        // can answer false when it sees the request under its own lock, so ask the token afterwards
        // instead of trusting the result.
        (void)wake_.wait_until(lock, stop, deadline, [&stop] { return stop.stop_requested(); });
        return !stop.stop_requested();
    }

private:
    std::mutex mutex_;
    std::condition_variable_any wake_;
};

// The first deadline after `now` on the grid `previous` + k x `period`.
Clock::time_point next_deadline(Clock::time_point previous, Clock::duration period, Clock::time_point now) {
    const auto next = previous + period;
    if (next > now) return next;
    return next + ((now - next) / period + 1) * period;
}

}  // namespace

bool sleep_until(std::stop_token stop, Clock::time_point deadline) {
    Sleeper sleeper;
    return sleeper.until(stop, deadline);
}

bool sleep_for(std::stop_token stop, Clock::duration duration) {
    const auto now = Clock::now();
    const auto deadline =
        duration >= Clock::time_point::max() - now ? Clock::time_point::max() : now + duration;
    return sleep_until(std::move(stop), deadline);
}

std::expected<Worker, io::Error> Worker::start(Body body) {
    try {
        return Worker(std::jthread(std::move(body)));
    } catch (const std::system_error& e) {
        return std::unexpected(io::Error::from_errno(e.code().value()));
    }
}

Worker Worker::start_or_abort(Body body, std::string_view log_name, std::string_view what) {
    auto started = start(std::move(body));
    if (!started) {
        log::logger(log_name)->error("{} thread could not start: {}", what, started.error().to_string());
        std::abort();
    }
    return std::move(*started);
}

std::expected<Worker, io::Error> Worker::start_periodic(Clock::duration period, Tick tick) {
    assert(period > Clock::duration::zero());
    return start([period, tick = std::move(tick)](std::stop_token stop) mutable {
        Sleeper sleeper;
        auto deadline = Clock::now();
        do {
            tick();
            deadline = next_deadline(deadline, period, Clock::now());
        } while (sleeper.until(stop, deadline));
    });
}

void Worker::join() {
    assert(thread_.get_id() != std::this_thread::get_id());
    if (thread_.joinable()) thread_.join();
}

std::expected<StopWakeup, io::Error> StopWakeup::create() {
    io::Fd event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!event.valid()) return std::unexpected(io::Error::from_errno(errno));
    return StopWakeup(std::move(event));
}

void StopWakeup::Signal::operator()() const noexcept {
    // Only a counter at its maximum refuses a write; nothing reads this one, and it is written at most
    // once per stop request.
    const std::uint64_t one = 1;
    (void)::write(fd, &one, sizeof one);
}

void StopWakeup::watch(std::stop_token stop) {
    callback_ = std::make_unique<std::stop_callback<Signal>>(std::move(stop), Signal{event_.get()});
}

std::expected<Readiness, io::Error> wait_readable(int fd, const StopWakeup& wakeup,
                                                  Clock::duration timeout) noexcept {
    std::array<pollfd, 2> fds{{{wakeup.fd(), POLLIN, 0}, {fd, POLLIN, 0}}};
    // ppoll, not poll: receive time-outs go down to 100 us, below poll's millisecond.
    timespec limit{};
    const timespec* limit_or_none = nullptr;
    if (timeout != Clock::duration::max()) {
        const auto ns = std::max(timeout, Clock::duration::zero()).count();
        limit = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        limit_or_none = &limit;
    }
    if (::ppoll(fds.data(), fds.size(), limit_or_none, nullptr) < 0) {
        if (errno == EINTR) return Readiness::timed_out;
        return std::unexpected(io::Error::from_errno(errno));
    }
    if (fds[0].revents != 0) return Readiness::stopped;
    if (fds[1].revents != 0) return Readiness::readable;
    return Readiness::timed_out;
}

}  // namespace bemlo_lib::worker
