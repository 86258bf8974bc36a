// Posting UI messages from many threads, and after the window has gone.
#include "ui_message.hpp"

#include "recording_sink.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace bemlo_console::ui_message {
namespace {

using test::RecordingSink;

TEST(UiDispatch, TwoThreadsEachMessageOnceInTheirOwnOrder) {
    constexpr std::int64_t per_thread = 2000;
    UiDispatcher dispatcher;
    auto sink = std::make_shared<RecordingSink>();
    dispatcher.attach(sink);
    {
        // Each jthread joins when the inner block closes, so every dispatch has returned before
        // the sink is read below.
        std::jthread rows([&] {
            for (std::int64_t i = 0; i < per_thread; ++i) dispatcher.dispatch(ScrollRows{i});
        });
        std::jthread columns([&] {
            for (std::int64_t i = 0; i < per_thread; ++i) dispatcher.dispatch(ScrollColumns{i});
        });
    }
    std::vector<std::int64_t> rows, columns;
    for (const auto& message : sink->messages()) {
        if (const auto* m = std::get_if<ScrollRows>(&message)) rows.push_back(m->step);
        if (const auto* m = std::get_if<ScrollColumns>(&message)) columns.push_back(m->step);
    }
    // The sizes are asserted first so that indexing rows[i] and columns[i] below stays in range;
    // only the order within each thread is checked, not how the two interleave.
    ASSERT_EQ(rows.size(), per_thread);
    ASSERT_EQ(columns.size(), per_thread);
    for (std::int64_t i = 0; i < per_thread; ++i) {
        EXPECT_EQ(rows[i], i);
        EXPECT_EQ(columns[i], i);
    }
}

TEST(UiDispatch, MessagesBeforeAttachAndAfterDetachAreDropped) {
    UiDispatcher dispatcher;
    // With no sink attached, dispatch returns false and the message is lost, not queued for a
    // later attach.
    EXPECT_FALSE(dispatcher.dispatch(Refresh{}));
    auto sink = std::make_shared<RecordingSink>();
    dispatcher.attach(sink);
    EXPECT_TRUE(dispatcher.dispatch(SetDeviceName{"desk.local", "Desk"}));
    dispatcher.detach();
    EXPECT_FALSE(dispatcher.dispatch(Refresh{}));
    EXPECT_EQ(sink->messages(), (std::vector<UiMessage>{SetDeviceName{"desk.local", "Desk"}}));
}

// A thread keeps dispatching while the window detaches and is destroyed: once `detach` returns, no
// post may reach the sink (AddressSanitizer reports a post into the freed sink as well).
TEST(UiDispatch, DetachWaitsForAPostUnderWayAndNoneFollows) {
    UiDispatcher dispatcher;
    auto sink = std::make_shared<RecordingSink>();
    // The weak_ptr lets the test see whether anything besides `sink` still owns the sink after
    // detach.
    std::weak_ptr<RecordingSink> watch = sink;
    dispatcher.attach(sink);
    std::atomic<bool> stop{false};
    std::atomic<int> dispatched{0};
    std::jthread job([&] {
        while (!stop.load()) {
            dispatcher.dispatch(Refresh{});
            dispatched.fetch_add(1);
        }
    });
    while (dispatched.load() < 100) std::this_thread::yield();
    // Detach runs while the job is mid-loop; setting `gone` right after means any post counted
    // late entered the sink after detach had returned.
    dispatcher.detach();
    sink->gone = true;
    // Read before the reset below, which frees the sink.
    const int late = sink->late_posts.load();
    sink.reset();
    EXPECT_TRUE(watch.expired()) << "the dispatcher keeps no reference after detach";
    // Waiting for 100 more dispatches shows the job keeps calling the detached dispatcher, which
    // must return without touching the freed sink.
    const int after = dispatched.load();
    while (dispatched.load() < after + 100) std::this_thread::yield();
    stop = true;
    job.join();
    EXPECT_EQ(late, 0);
}

}  // namespace
}  // namespace bemlo_console::ui_message
