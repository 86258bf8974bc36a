#pragma once
// A process activity: declares that the whole process does latency-critical, user-initiated work, so
// the system neither throttles it nor lets it idle. The menu-bar program begins one at start-up
// ("Bemlo realtime network audio") and holds it for its whole run.

#include "bemlo_platform/process_info.h"

#include <string_view>
#include <utility>

namespace bemlo_lib::process_activity {

// User-initiated combined with latency-critical.
inline constexpr bemlo_platform::process_info::ActivityOptions activity_options = 0xFF00FFFFFFull;

class ProcessActivity {
public:
    // Begins the activity with `reason` (UTF-8). Never fails. The activity is never ended: it lasts
    // until the process exits, even after this value is gone.
    [[nodiscard]] static ProcessActivity begin(std::string_view reason);

    // False only when the platform refused the reason (empty or not UTF-8).
    [[nodiscard]] bool active() const noexcept { return token_ != nullptr; }

private:
    ProcessActivity(bemlo_platform::process_info::ProcessInfo* info,
                    bemlo_platform::process_info::ActivityToken token)
        : info_(info), token_(std::move(token)) {}

    bemlo_platform::process_info::ProcessInfo* info_;
    bemlo_platform::process_info::ActivityToken token_;  // retained, never ended
};

}  // namespace bemlo_lib::process_activity
