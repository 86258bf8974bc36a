#include "bemlo_lib/worker.hpp"

#include "audio/test_support.hpp"
#include "eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace bemlo_lib::worker {
namespace {

using bemlo_test::eventually;
using namespace std::chrono_literals;

// The hang guard of every wait below: long enough for any load, and it only ever bounds a failure.
constexpr auto hang_guard = 60s;

// Joins `worker` on a helper thread, after a stop request when `stop_first`; false when that did not
// finish within the hang guard. A worker that never ends is leaked with its helper, so the test fails
// instead of hanging.
bool join_finishes(Worker worker, bool stop_first) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread joiner([worker = std::move(worker), stop_first, done]() mutable {
        if (stop_first) worker.request_stop();
        worker.join();
        done->store(true);
    });
    if (!eventually([&] { return done->load(); }, hang_guard)) {
        joiner.detach();
        return false;
    }
    joiner.join();
    return true;
}

bool drop_finishes(Worker worker) {
    return join_finishes(std::move(worker), true);
}

// What a body saw, written on the worker thread and read after the join.
struct Outcome {
    std::atomic<bool> waiting{false};
    std::optional<bool> slept_whole;
    std::optional<std::expected<Readiness, io::Error>> readiness;
};

TEST(WorkerSleep, StopWakesASleepOfAnHourAndSaysSo) {
    auto outcome = std::make_shared<Outcome>();
    auto worker = Worker::start([outcome](std::stop_token stop) {
        outcome->waiting = true;
        outcome->slept_whole = sleep_for(stop, 1h);
    });
    ASSERT_TRUE(worker) << worker.error().to_string();
    ASSERT_TRUE(eventually([&] { return outcome->waiting.load(); }, hang_guard));
    ASSERT_TRUE(drop_finishes(std::move(*worker))) << "the sleep ignored the stop request";
    EXPECT_EQ(outcome->slept_whole, false);
}

TEST(WorkerSleep, AnsweringWhetherTheWholeWaitPassed) {
    struct Case {
        const char* name;
        bool stop_first;
        bool until_past;  // sleep_until a deadline already gone, else sleep_for the duration
        Clock::duration duration;
        bool want;
    };
    const Case cases[] = {
        {"ShortSleepRunsOut", false, false, 1ms, true},
        {"PastDeadlineRunsOutAtOnce", false, true, 0ms, true},
        {"StopBeforeTheSleep", true, false, 1h, false},
        {"StopBeforeALongestSleep", true, false, Clock::duration::max(), false},
        {"StopBeforeAPastDeadline", true, true, 0ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = std::make_shared<Outcome>();
        auto worker = Worker::start([c, outcome](std::stop_token stop) {
            if (c.stop_first) {
                // The worker's own source: the request lands before the sleep starts.
                std::stop_source source;
                source.request_stop();
                stop = source.get_token();
            }
            outcome->slept_whole =
                c.until_past ? sleep_until(stop, Clock::now() - 1s) : sleep_for(stop, c.duration);
        });
        ASSERT_TRUE(worker);
        ASSERT_TRUE(join_finishes(std::move(*worker), false));
        EXPECT_EQ(outcome->slept_whole, c.want);
    }
}

// The body and what it captured die on the worker thread, when the body returns: an owner can tell
// that a loop ended from the destruction of its handler.
TEST(Worker, BodyIsDestroyedOnItsThreadWhenItReturns) {
    struct Marker {
        std::shared_ptr<std::atomic<std::thread::id>> destroyed_on;
        ~Marker() {
            if (destroyed_on) destroyed_on->store(std::this_thread::get_id());
        }
        Marker(std::shared_ptr<std::atomic<std::thread::id>> on) : destroyed_on(std::move(on)) {}
        Marker(Marker&& other) noexcept = default;
    };
    auto destroyed_on = std::make_shared<std::atomic<std::thread::id>>();
    auto ran_on = std::make_shared<std::atomic<std::thread::id>>();
    auto worker = Worker::start([marker = Marker(destroyed_on), ran_on](std::stop_token) {
        ran_on->store(std::this_thread::get_id());
    });
    ASSERT_TRUE(worker);
    ASSERT_TRUE(eventually([&] { return destroyed_on->load() != std::thread::id(); }, hang_guard));
    EXPECT_TRUE(worker->joinable()) << "the handle still holds the ended thread";
    EXPECT_EQ(destroyed_on->load(), ran_on->load());
    worker->join();
    EXPECT_FALSE(worker->joinable());
}

// Owners that must stop several threads in order ask each to stop, then join each.
TEST(Worker, RequestStopAndJoinForOwnersThatOrderTheirStops) {
    auto first_done = std::make_shared<std::atomic<bool>>(false);
    auto second_saw_first_done = std::make_shared<std::optional<bool>>();
    auto first = Worker::start([first_done](std::stop_token stop) {
        while (sleep_for(stop, 1h)) {
        }
        first_done->store(true);
    });
    ASSERT_TRUE(first);
    auto second = Worker::start([first_done, second_saw_first_done](std::stop_token stop) {
        while (sleep_for(stop, 1h)) {
        }
        *second_saw_first_done = first_done->load();
    });
    ASSERT_TRUE(second);

    EXPECT_TRUE(first->request_stop());
    EXPECT_FALSE(first->request_stop()) << "asked already";
    first->join();
    EXPECT_TRUE(first_done->load());
    EXPECT_FALSE(first->joinable());
    first->join();  // nothing left to join
    ASSERT_TRUE(drop_finishes(std::move(*second)));
    EXPECT_EQ(*second_saw_first_done, true);

    Worker none;
    EXPECT_FALSE(none.joinable());
    EXPECT_FALSE(none.request_stop());
    none.join();
}

TEST(Worker, MovingOntoARunningHandleStopsAndJoinsItsThreadFirst) {
    auto ended = std::make_shared<std::atomic<int>>(0);
    const auto sleeper = [ended](std::stop_token stop) {
        while (sleep_for(stop, 1h)) {
        }
        *ended += 1;
    };
    auto held = Worker::start(sleeper);
    auto other = Worker::start(sleeper);
    ASSERT_TRUE(held && other);
    *held = std::move(*other);
    EXPECT_EQ(ended->load(), 1) << "the thread held before was joined by the assignment";
    EXPECT_FALSE(other->joinable());
    EXPECT_TRUE(held->joinable());
    ASSERT_TRUE(drop_finishes(std::move(*held)));
    EXPECT_EQ(ended->load(), 2);
}

TEST(WorkerPeriodic, TicksAtOnceThenEveryPeriodUntilStopped) {
    auto ticks = std::make_shared<std::atomic<int>>(0);
    auto fast = Worker::start_periodic(1ms, [ticks] { *ticks += 1; });
    ASSERT_TRUE(fast);
    ASSERT_TRUE(eventually([&] { return ticks->load() >= 3; }, hang_guard));
    ASSERT_TRUE(drop_finishes(std::move(*fast)));

    // The second tick is an hour away: only the first one happens, and the stop ends the wait.
    auto slow_ticks = std::make_shared<std::atomic<int>>(0);
    auto slow = Worker::start_periodic(1h, [slow_ticks] { *slow_ticks += 1; });
    ASSERT_TRUE(slow);
    ASSERT_TRUE(eventually([&] { return slow_ticks->load() == 1; }, hang_guard));
    ASSERT_TRUE(drop_finishes(std::move(*slow))) << "the wait for the next tick ignored the stop";
    EXPECT_EQ(slow_ticks->load(), 1);
}

// A loopback UDP socket with a peer that sends to it.
struct Loopback {
    bemlo_test::UdpPeer socket, peer;
    Loopback() { EXPECT_TRUE(socket.bind("127.0.0.1", 0)); }
    void send() const { peer.send_to(std::vector<std::uint8_t>{1, 2, 3}, "127.0.0.1", socket.local_port()); }
};

TEST(WaitReadable, StopWakesAThreadBlockedOnASilentSocket) {
    Loopback loopback;
    auto wakeup = StopWakeup::create();
    ASSERT_TRUE(wakeup) << wakeup.error().to_string();
    auto outcome = std::make_shared<Outcome>();
    auto worker = Worker::start(
        [fd = loopback.socket.fd(), wakeup = std::move(*wakeup), outcome](std::stop_token stop) mutable {
            wakeup.watch(stop);
            outcome->waiting = true;
            outcome->readiness = wait_readable(fd, wakeup, Clock::duration::max());
        });
    ASSERT_TRUE(worker);
    ASSERT_TRUE(eventually([&] { return outcome->waiting.load(); }, hang_guard));
    ASSERT_TRUE(drop_finishes(std::move(*worker))) << "the wait ignored the stop request";
    ASSERT_TRUE(outcome->readiness.has_value() && outcome->readiness->has_value());
    EXPECT_EQ(**outcome->readiness, Readiness::stopped);
}

TEST(WaitReadable, TellsDataTimeOutAndStopApart) {
    struct Case {
        const char* name;
        bool datagram_waiting;
        bool stop_requested;
        Clock::duration timeout;
        Readiness want;
    };
    const Case cases[] = {
        {"DatagramWaiting", true, false, Clock::duration::max(), Readiness::readable},
        {"SilenceTimesOut", false, false, 1ms, Readiness::timed_out},
        {"ZeroTimeOutOnSilence", false, false, 0ms, Readiness::timed_out},
        {"StopBeforeWatching", false, true, Clock::duration::max(), Readiness::stopped},
        {"StopComesBeforeAWaitingDatagram", true, true, Clock::duration::max(), Readiness::stopped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loopback loopback;
        if (c.datagram_waiting) {
            loopback.send();
            ASSERT_TRUE(eventually([&] {
                pollfd p{loopback.socket.fd(), POLLIN, 0};
                return ::poll(&p, 1, 0) == 1;
            }, hang_guard));
        }
        std::stop_source source;
        if (c.stop_requested) source.request_stop();
        auto wakeup = StopWakeup::create();
        ASSERT_TRUE(wakeup);
        wakeup->watch(source.get_token());
        const auto got = wait_readable(loopback.socket.fd(), *wakeup, c.timeout);
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        EXPECT_EQ(*got, c.want);
    }
}

}  // namespace
}  // namespace bemlo_lib::worker
