/*
 * Tests the thread-policy emulation. Each case runs on a fresh thread, so niceness, scheduler and
 * thread-local records start clean and the main thread is never changed. The fixture clears
 * injected failures afterwards, so a count a test did not consume cannot fail a later test.
 */
#include "bemlo_platform/thread_policy.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <thread>

namespace {

namespace tp = bemlo_platform::thread_policy;

struct ThreadPolicy : testing::Test {
    ~ThreadPolicy() override { tp::clear_injected_failures(); }
};

int own_niceness() {
    // getpriority can legitimately return -1, so errno is cleared first to let a caller tell that
    // value from an error.
    errno = 0;
    // With PRIO_PROCESS and a thread id, Linux reads that one thread's niceness.
    return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
}

// Each case runs on a fresh thread: niceness and policy stay with the thread that got them.
template <class F>
void on_new_thread(F f) {
    // join makes each case finish, assertions included, before the next one starts.
    std::thread(f).join();
}

TEST_F(ThreadPolicy, QosSetsTheCallingThreadsNicenessOnly) {
    const int main_nice = own_niceness();
    on_new_thread([] {
        ASSERT_EQ(pthread_set_qos_class_self_np(QOS_CLASS_USER_INTERACTIVE, 0), 0);
        EXPECT_EQ(own_niceness(), -10);
        EXPECT_EQ(tp::current_qos_class(), QOS_CLASS_USER_INTERACTIVE);
        ASSERT_EQ(pthread_set_qos_class_self_np(QOS_CLASS_BACKGROUND, -15), 0);
        // BACKGROUND is 10, and -15 / 3 is -5, so the niceness is 10 + 5 = 15.
        EXPECT_EQ(own_niceness(), 15);
    });
    EXPECT_EQ(own_niceness(), main_nice);
    // The main thread never set a class, so its thread-local record is still empty.
    EXPECT_FALSE(tp::current_qos_class().has_value());
}

TEST_F(ThreadPolicy, QosRefusesUnknownClassesAndInjectedFailures) {
    on_new_thread([] {
        const int before = own_niceness();
        // A value that is none of the five known classes.
        EXPECT_EQ(pthread_set_qos_class_self_np(0x22, 0), EINVAL);
        EXPECT_EQ(pthread_set_qos_class_self_np(QOS_CLASS_DEFAULT, 1), EINVAL);
        // -16 is below the accepted minimum; -15 passed above.
        EXPECT_EQ(pthread_set_qos_class_self_np(QOS_CLASS_DEFAULT, -16), EINVAL);
        tp::inject_failures(tp::Op::qos, 1);
        // The three refused calls above did not consume the injected failure; this valid call
        // does, and changes nothing.
        EXPECT_EQ(pthread_set_qos_class_self_np(QOS_CLASS_USER_INTERACTIVE, 0), EPERM);
        EXPECT_EQ(own_niceness(), before);
        EXPECT_FALSE(tp::current_qos_class().has_value());
    });
}

struct PolicyCase {
    std::string_view name;
    thread_policy_flavor_t flavor;
    mach_msg_type_number_t count;
    thread_time_constraint_policy_data_t policy;
    kern_return_t want;
};

TEST_F(ThreadPolicy, TimeConstraintKeepsThePlatformRules) {
    // Policies are {period, computation, constraint, preemptible}; 4 is the word count the call
    // needs, so 3 is short.
    const PolicyCase cases[] = {
        {"Valid", THREAD_TIME_CONSTRAINT_POLICY, 4, {1000, 250, 750, 1}, KERN_SUCCESS},
        {"NoPeriod", THREAD_TIME_CONSTRAINT_POLICY, 4, {0, 250, 750, 1}, KERN_SUCCESS},
        {"ComputationEqualsConstraint", THREAD_TIME_CONSTRAINT_POLICY, 4, {1000, 750, 750, 1}, KERN_SUCCESS},
        {"ComputationOverConstraint",
         THREAD_TIME_CONSTRAINT_POLICY,
         4,
         {1000, 751, 750, 1},
         KERN_INVALID_ARGUMENT},
        {"ConstraintOverPeriod", THREAD_TIME_CONSTRAINT_POLICY, 4, {700, 250, 750, 1}, KERN_INVALID_ARGUMENT},
        {"OtherFlavor", 1, 4, {1000, 250, 750, 1}, KERN_INVALID_ARGUMENT},
        {"ShortCount", THREAD_TIME_CONSTRAINT_POLICY, 3, {1000, 250, 750, 1}, KERN_INVALID_ARGUMENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        on_new_thread([&c] {
            auto policy = c.policy;
            EXPECT_EQ(thread_policy_set(pthread_mach_thread_np(pthread_self()), c.flavor,
                                        reinterpret_cast<thread_policy_t>(&policy), c.count),
                      c.want);
            const auto recorded = tp::current_time_constraint();
            // On a fresh thread a record exists only if this call succeeded.
            ASSERT_EQ(recorded.has_value(), c.want == KERN_SUCCESS);
            if (recorded) {
                EXPECT_EQ(recorded->computation, c.policy.computation);
            }
            // With the SCHED_FIFO switch off the kernel policy never changes.
            EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
        });
    }
}

TEST_F(ThreadPolicy, TimeConstraintOnlyForTheCallingThread) {
    const pthread_t main_thread = pthread_self();
    thread_time_constraint_policy_data_t policy{1000, 250, 750, 1};
    on_new_thread([main_thread, &policy] {
        // Another thread's pthread maps to port 0.
        EXPECT_EQ(pthread_mach_thread_np(main_thread), 0u);
        EXPECT_EQ(thread_policy_set(pthread_mach_thread_np(main_thread), THREAD_TIME_CONSTRAINT_POLICY,
                                    reinterpret_cast<thread_policy_t>(&policy), 4),
                  KERN_INVALID_ARGUMENT);
        // Queued only after the refused call, which returned before reaching the injection check.
        tp::inject_failures(tp::Op::time_constraint, 1);
        EXPECT_EQ(thread_policy_set(pthread_mach_thread_np(pthread_self()), THREAD_TIME_CONSTRAINT_POLICY,
                                    reinterpret_cast<thread_policy_t>(&policy), 4),
                  KERN_FAILURE);
        // A failed call, injected or not, records nothing.
        EXPECT_FALSE(tp::current_time_constraint().has_value());
    });
}

}  // namespace
