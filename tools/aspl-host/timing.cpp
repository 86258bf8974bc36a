/*
 * Measures the host's own timing on the real clock: one watchdog thread per CPU the process may
 * use, pinned there and raised to SCHED_FIFO, sleeps to each millisecond after a shared origin and
 * stores every wake-up later than a threshold in a preallocated array. A watchdog's stalls are
 * written by its thread without locking, so they are read only after stop has joined it. write
 * then prints the cycle log and all stalls as text lines in milliseconds from the origin.
 */
#include "timing.hpp"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace aspl_host::timing {

namespace {

timespec at(std::int64_t ns) {
    return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

double ms(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }

}  // namespace

std::int64_t monotonic_ns() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

bool make_realtime(int priority) noexcept {
    const sched_param param{priority};
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

// thread_ is declared last, so the thread starts only after stalls_ is sized and the other fields
// are set.
Watchdog::Watchdog(unsigned cpu, std::int64_t origin_ns, std::int64_t threshold_ns, std::size_t capacity)
    : cpu_(cpu),
      origin_ns_(origin_ns),
      threshold_ns_(threshold_ns),
      stalls_(capacity),
      thread_([this](std::stop_token stop) { run(stop); }) {}

// The joinable check makes a second stop, as from the destructor after an explicit one, do
// nothing.
void Watchdog::stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

// Real-time: one sleep and one clock read per millisecond.
void Watchdog::run(const std::stop_token& stop) noexcept {
    cpu_set_t only{};
    CPU_SET(cpu_, &only);
    // realtime_ stays false if either pinning or the priority is refused; the watchdog still runs,
    // at normal priority.
    realtime_ = pthread_setaffinity_np(pthread_self(), sizeof only, &only) == 0 &&
                make_realtime(watchdog_priority);
    constexpr std::int64_t period_ns = 1'000'000;
    // The first wake-up is one period after construction, not at the origin.
    std::int64_t due = monotonic_ns() - origin_ns_;
    while (!stop.stop_requested()) {
        due += period_ns;
        const auto wake = at(origin_ns_ + due);
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
        }
        // Worked catch-up: a wake-up 3.4 ms late moves due on by 3 ms, so the next target is 0.6
        // ms ahead of now.
        const auto late = monotonic_ns() - origin_ns_ - due;
        if (late > threshold_ns_ && used_ < stalls_.size()) stalls_[used_++] = {cpu_, due, late};
        // After a stall, the next wake-up is the next millisecond to come, not the ones missed.
        if (late > period_ns) due += late / period_ns * period_ns;
    }
}

Watchdogs::Watchdogs(std::int64_t origin_ns, std::int64_t threshold_ns) {
    cpu_set_t allowed{};
    // If the mask cannot be read, no watchdog runs, no stalls are written and realtime() reports
    // false.
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed))
            all_.push_back(std::make_unique<Watchdog>(cpu, origin_ns, threshold_ns, 4096));
}

void Watchdogs::stop() {
    for (auto& w : all_) w->stop();
}

bool Watchdogs::realtime() const {
    return !all_.empty() && std::ranges::all_of(all_, [](const auto& w) { return w->realtime(); });
}

std::expected<void, std::string> write(const std::string& path, unsigned frames_per_cycle,
                                       std::int64_t origin_ns, const CycleLog& cycles,
                                       const Watchdogs& watchdogs) {
    // The unique_ptr closes the file on every return path.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "w"), &std::fclose);
    if (!file) return std::unexpected(path + ": " + std::strerror(errno));
    std::fprintf(file.get(), "frames_per_cycle %u origin_ms %.3f watchdogs %zu %s\n", frames_per_cycle,
                 ms(origin_ns), watchdogs.all().size(), watchdogs.realtime() ? "realtime" : "normal");
    std::size_t index = 0;
    for (const auto& c : cycles)
        std::fprintf(file.get(), "cycle %zu %.3f %.3f %.3f %u\n", index++, ms(c.due_ns), ms(c.late_ns),
                     ms(c.run_ns), c.silent_tail_frames);
    for (const auto& w : watchdogs.all())
        for (const auto& s : *w)
            std::fprintf(file.get(), "stall %u %.3f %.3f\n", s.cpu, ms(s.at_ns), ms(s.late_ns));
    if (std::ferror(file.get())) return std::unexpected(path + ": write failed");
    return {};
}

}  // namespace aspl_host::timing
