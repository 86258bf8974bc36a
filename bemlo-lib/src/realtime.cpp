/*
 * Wraps the platform promotion into a RealtimeThread, and offers a promotion to user-interactive
 * QoS alone that records its attempt and its outcome in the shared counters.
 */
#include "bemlo_lib/realtime.hpp"

namespace bemlo_lib::realtime {

RealtimeThread RealtimeThread::promote(std::string_view name, std::chrono::nanoseconds period) {
    return RealtimeThread(macos::PlatformRealtime::promote(name, period));
}

void promote_qos_only() noexcept {
    // Each call adds one attempt and exactly one of a QoS success or a failure.
    PROMOTION_ATTEMPTS.fetch_add(1, std::memory_order_relaxed);
    if (macos::set_user_interactive_qos())
        QOS_SUCCESSES.fetch_add(1, std::memory_order_relaxed);
    else
        PROMOTION_FAILURES.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace bemlo_lib::realtime
