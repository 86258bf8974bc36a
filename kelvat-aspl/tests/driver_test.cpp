/*
 * Tests the driver instance's state machine, its own reference count and the atomic state cell
 * under it. A table of call sequences drives a fresh DriverInstance over a TestDriver and a shared
 * Probe. After every step it checks the returned result, the state, and the count of starts not
 * yet matched by a stop. The state-cell test checks that a refused transition reports the
 * expected, wanted and found states and leaves the cell as it was.
 */
#include "kelvat_aspl/driver.hpp"

#include <gtest/gtest.h>

#include "test_driver.hpp"

namespace {

using namespace kelvat_aspl;
using driver::State;
using kelvat_aspl_test::Probe;
using kelvat_aspl_test::TestDriver;

// The four calls a sequence step can make on the instance.
enum class Op { initialize, start, stop, process };

// One call and what must hold after it. io_count_after counts starts not yet matched by a stop, so
// two starts and one stop leave the instance running with a count of 1.
struct Step {
    Op op;
    std::expected<void, Status> want;
    State state_after;
    uint32_t io_count_after;
};

struct SequenceCase {
    const char* name;
    std::vector<Step> steps;
};

// Shorthand results: success, a call made in the wrong state, and IO asked for while not running.
const auto ok = std::expected<void, Status>{};
const auto nope = std::expected<void, Status>(std::unexpected(Status::illegal_operation));
const auto stopped = std::expected<void, Status>(std::unexpected(Status::not_running));

TEST(DriverInstance, StateMachineFollowsInitializeStartAndStop) {
    const std::vector<SequenceCase> cases = {
        {"StartBeforeInitialize", {{Op::start, nope, State::uninitialized, 0}}},
        {"StopBeforeInitialize", {{Op::stop, nope, State::uninitialized, 0}}},
        {"InitializeTwice",
         {{Op::initialize, ok, State::initialized, 0}, {Op::initialize, nope, State::initialized, 0}}},
        {"TwoStartsTwoStops",
         {{Op::initialize, ok, State::initialized, 0},
          {Op::start, ok, State::running, 1},
          {Op::start, ok, State::running, 2},
          {Op::stop, ok, State::running, 1},
          {Op::stop, ok, State::initialized, 0},
          {Op::stop, nope, State::initialized, 0}}},
        {"RestartAfterStop",
         {{Op::initialize, ok, State::initialized, 0},
          {Op::start, ok, State::running, 1},
          {Op::stop, ok, State::initialized, 0},
          {Op::start, ok, State::running, 1}}},
        {"ProcessOnlyWhileRunning",
         {{Op::process, stopped, State::uninitialized, 0},
          {Op::initialize, ok, State::initialized, 0},
          {Op::process, stopped, State::initialized, 0},
          {Op::start, ok, State::running, 1},
          {Op::process, ok, State::running, 1},
          {Op::stop, ok, State::initialized, 0},
          {Op::process, stopped, State::initialized, 0}}},
    };
    // Each case gets its own probe and instance, so no state carries from one sequence into the
    // next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto probe = std::make_shared<Probe>();
        driver::DriverInstance<TestDriver> instance(probe);
        // process_io gets a small zeroed destination, so only the state decides its result.
        float dst[4] = {};
        driver::IoRequest request;
        request.dst = dst;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& step = c.steps[i];
            std::expected<void, Status> got;
            switch (step.op) {
                case Op::initialize: got = instance.initialize(); break;
                case Op::start: got = instance.start_io(); break;
                case Op::stop: got = instance.stop_io(); break;
                case Op::process: got = instance.process_io(request); break;
            }
            EXPECT_EQ(got, step.want);
            EXPECT_EQ(instance.state(), step.state_after);
            EXPECT_EQ(instance.io_count(), step.io_count_after);
        }
        // However many Initialize calls a sequence makes, the test driver's own initialize runs at
        // most once, so a refused second call never reaches it.
        EXPECT_LE(probe->initialize_calls, 1);
    }
}

TEST(DriverInstance, OwnReferenceCountFreesNothing) {
    driver::DriverInstance<TestDriver> instance(std::make_shared<Probe>());
    // The count starts at 1 for the instance's own reference.
    EXPECT_EQ(instance.refcount(), 1u);
    EXPECT_EQ(instance.add_ref(), 2u);
    EXPECT_EQ(instance.release(), 1u);
    // Dropping the count to 0 frees nothing here: the instance lives on the stack and its device
    // is still readable below.
    EXPECT_EQ(instance.release(), 0u);
    EXPECT_EQ(instance.device().uid, "test.dev-a");  // still usable
}

TEST(StateCell, TransitionReportsWhatItFound) {
    realtime::state::StateCell cell;
    // When the cell holds the expected state, it moves to the new state and returns it.
    EXPECT_EQ(cell.transition(State::uninitialized, State::initialized), State::initialized);
    // The cell now holds initialized, so expecting uninitialized fails and the error carries all
    // three states.
    const auto refused = cell.transition(State::uninitialized, State::running);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().expected, State::uninitialized);
    EXPECT_EQ(refused.error().wanted, State::running);
    EXPECT_EQ(refused.error().found, State::initialized);
    EXPECT_EQ(cell.load(), State::initialized);
}

}  // namespace
