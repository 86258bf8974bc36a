#pragma once
// One policy for the threads that move audio: `RealtimeThread::promote` raises the calling thread to
// user-interactive QoS, gives it a time-constraint policy from its period and joins it to a named
// audio work interval; `begin_cycle` marks the start of each period. Process-wide counters record how
// promotions, cycles and deadlines went; the service's status line reads them.

#include "bemlo_lib/realtime/macos.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

namespace bemlo_lib::realtime {

// Only grow; raised with relaxed adds, read with plain loads, by any thread.
inline std::atomic<std::uint64_t> PROMOTION_ATTEMPTS{0};
inline std::atomic<std::uint64_t> QOS_SUCCESSES{0};
inline std::atomic<std::uint64_t> TIME_CONSTRAINT_SUCCESSES{0};
inline std::atomic<std::uint64_t> WORKGROUP_SUCCESSES{0};
// Failed promotion steps, QoS-only promotions that failed, and failed cycle starts and finishes.
inline std::atomic<std::uint64_t> PROMOTION_FAILURES{0};
// Raised by playout and transmit pacing when they find themselves late.
inline std::atomic<std::uint64_t> DEADLINE_MISSES{0};
// Raised when a try-lock on a shared status fails.
inline std::atomic<std::uint64_t> LOCK_CONTENTIONS{0};

// The real-time state of one thread, used only on that thread. Move-only; destroying it closes an
// open cycle and leaves the work interval.
class RealtimeThread {
public:
    // Called once on the thread to promote, before its loop. `name` names the work interval (a
    // constant without NUL bytes); `period` is one packet, raised to 100 us when shorter. Never
    // fails: each failed step is counted and the thread keeps what succeeded.
    [[nodiscard]] static RealtimeThread promote(std::string_view name, std::chrono::nanoseconds period);

    // Real-time: at the start of every period. Closes an open cycle and opens the next with a
    // deadline one period from now; does nothing when the thread has no work interval.
    void begin_cycle() noexcept { platform_.begin_cycle(); }
    // Real-time: when the period's work is done. Closes an open cycle, if any.
    void end_cycle() noexcept { platform_.end_cycle(); }

    [[nodiscard]] bool has_work_interval() const noexcept { return platform_.has_work_interval(); }
    [[nodiscard]] std::chrono::nanoseconds period() const noexcept { return platform_.period(); }

private:
    explicit RealtimeThread(macos::PlatformRealtime platform) : platform_(std::move(platform)) {}
    macos::PlatformRealtime platform_;
};

// For threads that want user-interactive QoS but no work interval (the PTP threads): counts one
// attempt, then a QoS success or one failure.
void promote_qos_only() noexcept;

}  // namespace bemlo_lib::realtime
