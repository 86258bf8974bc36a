#pragma once
// Stand-in for the platform's per-thread scheduling controls: the quality-of-service class of the
// calling thread and the time-constraint (real-time) policy of a Mach thread.
//   - QoS is attempted as the calling thread's niceness (user-interactive -10 down to background +10);
//     the kernel may refuse a lower niceness to an unprivileged process, and that is the failure.
//   - The time-constraint policy is checked by the platform's rules (flavor, count, computation no
//     longer than the constraint, constraint no longer than a non-zero period) and recorded for the
//     thread. Only when `enable_sched_fifo(true)` was called is it also attempted as SCHED_FIFO: tests
//     leave that off, so a test thread never takes the CPU from the rest of the machine.
// Both act only on the calling thread.

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned int qos_class_t;
#define QOS_CLASS_USER_INTERACTIVE 0x21u
#define QOS_CLASS_USER_INITIATED 0x19u
#define QOS_CLASS_DEFAULT 0x15u
#define QOS_CLASS_UTILITY 0x11u
#define QOS_CLASS_BACKGROUND 0x09u
#define QOS_MIN_RELATIVE_PRIORITY (-15)

// 0, or an errno value: EINVAL (unknown class, relative priority outside [-15, 0]), or the kernel's
// refusal of the niceness (EPERM, EACCES).
int pthread_set_qos_class_self_np(qos_class_t qos_class, int relative_priority);

typedef int kern_return_t;
#define KERN_SUCCESS 0
#define KERN_INVALID_ARGUMENT 4
#define KERN_FAILURE 5

typedef uint32_t mach_port_t;
typedef mach_port_t thread_act_t;
typedef uint32_t thread_policy_flavor_t;
typedef int32_t integer_t;
typedef integer_t* thread_policy_t;
typedef uint32_t mach_msg_type_number_t;

#define THREAD_TIME_CONSTRAINT_POLICY 2u

// Times in mach_absolute_time ticks.
typedef struct thread_time_constraint_policy {
    uint32_t period;
    uint32_t computation;
    uint32_t constraint;
    uint32_t preemptible;
} thread_time_constraint_policy_data_t;
#define THREAD_TIME_CONSTRAINT_POLICY_COUNT 4u

// The Mach thread of `thread`. The stand-in knows only the calling thread; any other gives 0.
thread_act_t pthread_mach_thread_np(pthread_t thread);

// KERN_SUCCESS; KERN_INVALID_ARGUMENT for another thread, another flavor, a short count or a policy
// that breaks the rules; KERN_FAILURE when the SCHED_FIFO attempt is refused.
kern_return_t thread_policy_set(thread_act_t thread, thread_policy_flavor_t flavor,
                                thread_policy_t policy_info, mach_msg_type_number_t count);

#ifdef __cplusplus
}

#include <optional>

namespace bemlo_platform::thread_policy {

// Off at start. When on, an accepted time-constraint policy is also attempted as SCHED_FIFO.
void enable_sched_fifo(bool on) noexcept;

// Test hooks.
enum class Op { qos, time_constraint };
// The next `count` calls of `op`, on any thread, fail (EPERM, KERN_FAILURE) without touching the thread.
void inject_failures(Op op, unsigned count) noexcept;
void clear_injected_failures() noexcept;

// What the calling thread was last given, if anything.
[[nodiscard]] std::optional<qos_class_t> current_qos_class() noexcept;
[[nodiscard]] std::optional<thread_time_constraint_policy_data_t> current_time_constraint() noexcept;

}  // namespace bemlo_platform::thread_policy
#endif
