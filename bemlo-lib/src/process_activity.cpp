/*
 * Begins a user-initiated, latency-critical activity on the process info for the given reason, and
 * wraps both in a ProcessActivity.
 */
#include "bemlo_lib/process_activity.hpp"

namespace bemlo_lib::process_activity {

ProcessActivity ProcessActivity::begin(std::string_view reason) {
    namespace pi = bemlo_platform::process_info;
    auto* info = pi::process_info();
    static_assert(activity_options == (pi::activity_user_initiated | pi::activity_latency_critical));
    return ProcessActivity(info, pi::begin_activity(info, activity_options, reason));
}

}  // namespace bemlo_lib::process_activity
