/*
 * Maps the flow kind and subscription status enums to display names; a value outside the listed
 * cases yields the first name.
 */
#include "bemlo_lib/subscriptions.hpp"

namespace bemlo_lib::subscriptions {

std::string_view to_string(FlowKind kind) {
    switch (kind) {
    case FlowKind::unicast: return "Unicast";
    case FlowKind::multicast: return "Multicast";
    }
    return "Unicast";
}

std::string_view to_string(SubscriptionStatus status) {
    switch (status) {
    case SubscriptionStatus::staged: return "Staged";
    }
    return "Staged";
}

}  // namespace bemlo_lib::subscriptions
