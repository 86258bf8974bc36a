#pragma once
// Stand-in for the platform's audio work intervals (workgroups): create, join, leave, interval start
// and finish, release. An in-process record that keeps the platform's rules, so code that breaks them
// fails here as it would there:
//   - a thread is a member of at most one workgroup at a time (a second join fails with EALREADY);
//   - leave runs on the joining thread with that join's token, and no interval is left open;
//   - interval start and finish run on a member thread (EPERM otherwise); start needs start <= deadline
//     (EINVAL) and no open interval (EALREADY); finish needs an open interval (EINVAL);
//   - a workgroup is released exactly once, and not while threads are still joined to it.
// A broken leave or release rule crashes the real platform; here it is counted in `violations`, so
// tests can assert there were none. Start and finish are lock-free: real-time threads call them.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct os_workgroup_s* os_workgroup_t;
// An audio work interval is a workgroup that also takes interval start and finish.
typedef os_workgroup_t os_workgroup_interval_t;
typedef void* os_workgroup_attr_t;
typedef void* os_workgroup_interval_data_t;
typedef uint32_t os_clockid_t;

#define OS_CLOCK_MACH_ABSOLUTE_TIME 32u

// Filled by a join and needed, unchanged, by the matching leave.
typedef struct os_workgroup_join_token_s {
    uint64_t opaque[4];
} os_workgroup_join_token_s;
typedef os_workgroup_join_token_s* os_workgroup_join_token_t;

// A new work interval holding one reference, or null: the name must not be null, the clock must be
// OS_CLOCK_MACH_ABSOLUTE_TIME and no attributes are supported.
os_workgroup_interval_t AudioWorkIntervalCreate(const char* name, os_clockid_t clock,
                                                os_workgroup_attr_t attr);

// 0, or an errno value: EINVAL (null argument), EALREADY (the thread is already in a workgroup).
int os_workgroup_join(os_workgroup_t wg, os_workgroup_join_token_t token);
void os_workgroup_leave(os_workgroup_t wg, os_workgroup_join_token_t token);

// Times are mach_absolute_time ticks. 0, or an errno value as the header comment lists.
int os_workgroup_interval_start(os_workgroup_interval_t wg, uint64_t start, uint64_t deadline,
                                os_workgroup_interval_data_t data);
int os_workgroup_interval_finish(os_workgroup_interval_t wg, os_workgroup_interval_data_t data);

// Drops one reference to a workgroup.
void os_release(void* object);

#ifdef __cplusplus
}

#include <cstddef>
#include <optional>
#include <string_view>

namespace bemlo_platform::work_interval {

// Test hooks. The record is process-wide: tests read differences, not absolute values.

enum class Op { create, join, interval_start, interval_finish };

// The next `count` calls of `op`, on any thread, fail (create returns null, the others EINVAL).
void inject_failures(Op op, unsigned count) noexcept;
void clear_injected_failures() noexcept;

struct Stats {
    uint64_t created = 0;
    uint64_t destroyed = 0;  // the last reference released and no thread joined
    uint64_t joins = 0;      // successful joins
    uint64_t leaves = 0;     // leaves that kept the rules
    uint64_t interval_starts = 0;
    uint64_t interval_finishes = 0;
    uint64_t violations = 0;  // broken leave or release rules
};
[[nodiscard]] Stats stats() noexcept;

// How many work intervals were ever created under `name`.
[[nodiscard]] std::size_t created_with_name(std::string_view name);

// The workgroup the calling thread has joined, or null.
[[nodiscard]] os_workgroup_t current_workgroup() noexcept;
struct IntervalTimes {
    uint64_t start = 0;
    uint64_t deadline = 0;
};
// The start and deadline of `wg`'s open interval; none when no interval is open.
[[nodiscard]] std::optional<IntervalTimes> open_interval(os_workgroup_t wg);

}  // namespace bemlo_platform::work_interval
#endif
