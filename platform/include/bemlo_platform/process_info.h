#pragma once
// Stand-in for the platform's process-information object and its activities: a process declares
// work the system must not throttle (or let idle sleep interrupt) by beginning an activity with
// options and a reason, and keeps the returned token until the work is done. Here the activity is a
// token in an in-process record, so tests can see what was declared and whether it was ended.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bemlo_platform::process_info {

using ActivityOptions = std::uint64_t;
inline constexpr ActivityOptions activity_user_initiated = 0x00FFFFFFull;
inline constexpr ActivityOptions activity_latency_critical = 0xFF00000000ull;

struct Activity {
    ActivityOptions options = 0;
    std::string reason;
    friend bool operator==(const Activity&, const Activity&) = default;
};

// Opaque to callers; holding it keeps nothing alive but the token itself, as on the platform, where
// only `end_activity` ends an activity.
using ActivityToken = std::shared_ptr<const Activity>;

class ProcessInfo;

// The process's one information object; never null, lives as long as the process.
[[nodiscard]] ProcessInfo* process_info() noexcept;

// Begins an activity. The reason must be non-empty UTF-8 text (the platform refuses a missing
// reason); otherwise no activity begins and the token is null. Thread-safe.
[[nodiscard]] ActivityToken begin_activity(ProcessInfo* info, ActivityOptions options,
                                           std::string_view reason);
// Ends an activity begun by `begin_activity`; a null or already ended token is ignored.
void end_activity(ProcessInfo* info, const ActivityToken& token);

// Test hook: the activities begun and not yet ended, oldest first.
[[nodiscard]] std::vector<Activity> active_activities();

}  // namespace bemlo_platform::process_info
