/*
 * Keeps a run state as one atomic byte. load reads it with acquire ordering and aborts on any byte
 * beyond running. transition compare-and-swaps from an expected state and, when the swap fails,
 * reports the state actually found.
 */
#include "kelvat_aspl/realtime/state.hpp"

#include <cstdio>
#include <cstdlib>

namespace kelvat_aspl::realtime::state {

namespace {

State checked(std::uint8_t byte) noexcept {
    if (byte > static_cast<std::uint8_t>(State::running)) {
        std::fputs("StateCell stored an invalid State byte\n", stderr);
        std::abort();
    }
    return static_cast<State>(byte);
}

}  // namespace

State StateCell::load() const noexcept { return checked(byte_.load(std::memory_order_acquire)); }

std::expected<State, TransitionError> StateCell::transition(State expected, State next) noexcept {
    auto found = static_cast<std::uint8_t>(expected);
    if (byte_.compare_exchange_strong(found, static_cast<std::uint8_t>(next))) return next;
    return std::unexpected(TransitionError{expected, next, checked(found)});
}

}  // namespace kelvat_aspl::realtime::state
