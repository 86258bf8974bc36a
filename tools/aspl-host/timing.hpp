#pragma once
// What the stand-in audio server saw of its own timing on the real clock, so that a glitch in a
// recording can be laid beside it: when each IO cycle woke and how long it ran, and how late a
// watchdog thread on each CPU woke. The watchdogs run above every audio thread and do nothing but
// sleep, so a late one means its CPU ran no real-time work at all for that long: the kernel or the
// hypervisor under it held the CPU, which no real-time program rides through. An audio glitch without
// such a stall is the audio path's own fault.
//
// Both records are allocated and touched up front: recording allocates nothing and faults no page in.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace aspl_host::timing {

// Nanoseconds of CLOCK_MONOTONIC.
[[nodiscard]] std::int64_t monotonic_ns() noexcept;

// Raises the calling thread to SCHED_FIFO `priority` (1 to 99); false when refused.
bool make_realtime(int priority) noexcept;
// The audio threads' priority, as the device service gives its own: above every normal thread.
inline constexpr int audio_priority = 10;
// The watchdogs': above every audio thread, so that none of them can hold a watchdog up.
inline constexpr int watchdog_priority = 50;

struct Cycle {
    std::int64_t due_ns = 0;   // when the cycle should have started, from the IO start
    std::int64_t late_ns = 0;  // how much later it woke
    std::int64_t run_ns = 0;   // the time its ReadInput and WriteMix took
    std::uint32_t silent_tail_frames = 0;  // silent frames that ended its input: a ring that ran short
};

// One IO thread's cycles. Not thread-safe: the IO thread records, and reads after IO stopped.
class CycleLog {
public:
    explicit CycleLog(std::size_t capacity) : cycles_(capacity) {}
    // Real-time: drops the cycle when the log is full.
    void record(const Cycle& cycle) noexcept {
        if (used_ < cycles_.size()) cycles_[used_++] = cycle;
    }
    [[nodiscard]] const Cycle* begin() const noexcept { return cycles_.data(); }
    [[nodiscard]] const Cycle* end() const noexcept { return cycles_.data() + used_; }

private:
    std::vector<Cycle> cycles_;
    std::size_t used_ = 0;
};

struct Stall {
    unsigned cpu = 0;
    std::int64_t at_ns = 0;    // when the watchdog should have woken, from the IO start
    std::int64_t late_ns = 0;  // how much later it did
};

// A thread bound to `cpu` at the watchdog priority that sleeps to every whole millisecond from
// `origin_ns` and keeps each wake-up later than `threshold_ns` (at most `capacity` of them). Stops and
// joins when destroyed; the stalls may be read only after `stop`.
class Watchdog {
public:
    Watchdog(unsigned cpu, std::int64_t origin_ns, std::int64_t threshold_ns, std::size_t capacity);
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog() { stop(); }
    void stop();
    [[nodiscard]] const Stall* begin() const noexcept { return stalls_.data(); }
    [[nodiscard]] const Stall* end() const noexcept { return stalls_.data() + used_; }
    [[nodiscard]] bool realtime() const { return realtime_.load(); }

private:
    void run(const std::stop_token& stop) noexcept;

    unsigned cpu_;
    std::int64_t origin_ns_, threshold_ns_;
    std::vector<Stall> stalls_;  // sized up front; the first `used_` are recorded
    std::size_t used_ = 0;
    std::atomic<bool> realtime_{false};
    std::jthread thread_;
};

// One watchdog on each CPU this process may run on.
class Watchdogs {
public:
    Watchdogs(std::int64_t origin_ns, std::int64_t threshold_ns);
    void stop();
    // True when every watchdog got the real-time priority (and so measured what it claims).
    [[nodiscard]] bool realtime() const;
    [[nodiscard]] const std::vector<std::unique_ptr<Watchdog>>& all() const { return all_; }

private:
    std::vector<std::unique_ptr<Watchdog>> all_;
};

// Writes "cycle INDEX DUE_MS LATE_MS RUN_MS SILENT_TAIL" and "stall CPU AT_MS LATE_MS" lines, times
// from `origin_ns`, after a header naming the frames per cycle, the origin (CLOCK_MONOTONIC, the same
// in every process, so two hosts' files line up) and whether the watchdogs ran at real-time priority.
// Errors: "path: cause".
[[nodiscard]] std::expected<void, std::string> write(const std::string& path, unsigned frames_per_cycle,
                                                     std::int64_t origin_ns, const CycleLog& cycles,
                                                     const Watchdogs& watchdogs);

}  // namespace aspl_host::timing
