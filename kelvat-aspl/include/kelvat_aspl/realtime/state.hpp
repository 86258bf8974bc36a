#pragma once
// The driver-wide state in one atomic byte, moved only by compare-and-swap.
//
//   Uninitialized --initialize--> Initialized --first start--> Running
//                                      ^                          |
//                                      +-------last stop----------+

#include <atomic>
#include <cstdint>
#include <expected>

namespace kelvat_aspl::realtime::state {

enum class State : std::uint8_t { uninitialized = 0, initialized = 1, running = 2 };

struct TransitionError {
    State expected;
    State wanted;
    State found;
};

class StateCell {
public:
    explicit StateCell(State initial = State::uninitialized) noexcept
        : byte_(static_cast<std::uint8_t>(initial)) {}

    State load() const noexcept;  // acquire
    // One compare-and-swap from `expected` to `next`; the new state, or what was found instead.
    [[nodiscard]] std::expected<State, TransitionError> transition(State expected, State next) noexcept;

private:
    std::atomic<std::uint8_t> byte_;
};

}  // namespace kelvat_aspl::realtime::state
