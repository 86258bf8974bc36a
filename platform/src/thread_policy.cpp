/*
 * Emulates Darwin thread-priority calls on Linux. pthread_set_qos_class_self_np turns a QoS class
 * and relative priority into a niceness for the calling thread only, and pthread_mach_thread_np
 * hands out the caller's kernel thread id as its thread port. thread_policy_set accepts a
 * time-constraint policy for that same port only, and switches to SCHED_FIFO only if
 * enable_sched_fifo turned that on. Each accepted setting is kept in thread-local state that the
 * current_* accessors return. Failures queued with inject_failures are consumed one per call, and
 * only once a call's arguments have passed their checks.
 */
#include "bemlo_platform/thread_policy.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace {

using bemlo_platform::thread_policy::Op;

// Process-wide switch, off by default. While off, thread_policy_set records a policy but leaves
// the kernel scheduler alone.
std::atomic<bool> sched_fifo{false};
// Pending injected failures, one counter per Op, indexed by the Op's numeric value.
std::array<std::atomic<unsigned>, 2> injected{};

// Thread-local, so each thread sees only what it set itself; empty until a call on that thread
// succeeds.
thread_local std::optional<qos_class_t> qos_class_set;
thread_local std::optional<thread_time_constraint_policy_data_t> time_constraint_set;

pid_t thread_id() noexcept {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// Decrements only while the count is above zero. A failed compare-exchange reloads n and retries,
// so with one failure pending and two racing callers exactly one gets true.
bool take_injected(Op op) noexcept {
    auto& pending = injected[static_cast<std::size_t>(op)];
    unsigned n = pending.load(std::memory_order_relaxed);
    while (n > 0 && !pending.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {}
    return n > 0;
}

// An unknown class yields nullopt, which the caller turns into EINVAL.
std::optional<int> niceness_of(qos_class_t qos_class) noexcept {
    switch (qos_class) {
    case QOS_CLASS_USER_INTERACTIVE: return -10;
    case QOS_CLASS_USER_INITIATED: return -5;
    case QOS_CLASS_DEFAULT: return 0;
    case QOS_CLASS_UTILITY: return 5;
    case QOS_CLASS_BACKGROUND: return 10;
    default: return std::nullopt;
    }
}

bool keeps_policy_rules(const thread_time_constraint_policy_data_t& p) noexcept {
    // Example: {period 1000, computation 250, constraint 750} passes, since 250 ≤ 750 ≤ 1000;
    // period 700 fails the second test, and a period of 0 skips it.
    if (p.computation > p.constraint) return false;
    return p.period == 0 || p.constraint <= p.period;
}

}  // namespace

extern "C" int pthread_set_qos_class_self_np(qos_class_t qos_class, int relative_priority) {
    const auto nice = niceness_of(qos_class);
    // The relative priority must lie in [QOS_MIN_RELATIVE_PRIORITY, 0]. The niceness below is the
    // class value minus relative_priority / 3, with truncating division: BACKGROUND at -15 gives
    // 10 + 5 = 15, and -1 / 3 is 0.
    if (!nice || relative_priority < QOS_MIN_RELATIVE_PRIORITY || relative_priority > 0) return EINVAL;
    // Invalid arguments return before this, so they never use up an injected failure.
    if (take_injected(Op::qos)) return EPERM;
    // On Linux the niceness of a thread id belongs to that thread alone.
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(thread_id()), *nice - relative_priority / 3) != 0)
        return errno;
    // Recorded only after setpriority succeeded.
    qos_class_set = qos_class;
    return 0;
}

extern "C" thread_act_t pthread_mach_thread_np(pthread_t thread) {
    // Any other thread maps to 0, which thread_policy_set rejects.
    return pthread_equal(thread, pthread_self()) ? static_cast<thread_act_t>(thread_id()) : 0;
}

extern "C" kern_return_t thread_policy_set(thread_act_t thread, thread_policy_flavor_t flavor,
                                           thread_policy_t policy_info, mach_msg_type_number_t count) {
    if (thread == 0 || thread != static_cast<thread_act_t>(thread_id())) return KERN_INVALID_ARGUMENT;
    if (flavor != THREAD_TIME_CONSTRAINT_POLICY || policy_info == nullptr ||
        count < THREAD_TIME_CONSTRAINT_POLICY_COUNT)
        return KERN_INVALID_ARGUMENT;
    // Reads four 32-bit words in the order period, computation, constraint, preemptible; count has
    // already guaranteed that at least THREAD_TIME_CONSTRAINT_POLICY_COUNT of them are there.
    const auto* words = reinterpret_cast<const uint32_t*>(policy_info);
    const thread_time_constraint_policy_data_t policy{words[0], words[1], words[2], words[3]};
    if (!keeps_policy_rules(policy)) return KERN_INVALID_ARGUMENT;
    if (take_injected(Op::time_constraint)) return KERN_FAILURE;
    if (sched_fifo.load(std::memory_order_relaxed)) {
        // Low in the FIFO range: above every normal thread, below the kernel's own real-time work.
        const sched_param param{sched_get_priority_min(SCHED_FIFO) + 9};
        // If the kernel refuses FIFO, nothing is recorded and KERN_FAILURE is returned.
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) return KERN_FAILURE;
    }
    time_constraint_set = policy;
    return KERN_SUCCESS;
}

namespace bemlo_platform::thread_policy {

void enable_sched_fifo(bool on) noexcept {
    // Affects only later thread_policy_set calls; threads already switched keep their policy.
    sched_fifo.store(on, std::memory_order_relaxed);
}

void inject_failures(Op op, unsigned count) noexcept {
    // Replaces any pending count for op rather than adding to it.
    injected[static_cast<std::size_t>(op)].store(count, std::memory_order_relaxed);
}

void clear_injected_failures() noexcept {
    for (auto& pending : injected) pending.store(0, std::memory_order_relaxed);
}

std::optional<qos_class_t> current_qos_class() noexcept {
    return qos_class_set;
}

std::optional<thread_time_constraint_policy_data_t> current_time_constraint() noexcept {
    return time_constraint_set;
}

}  // namespace bemlo_platform::thread_policy
