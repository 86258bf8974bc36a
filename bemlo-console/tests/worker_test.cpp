// The job launcher: the work runs on a thread of its own with the state, and whatever it does (writes
// the state or throws) its handle is released before the completion message is posted.
#include "worker.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace bemlo_console::worker {
namespace {

using ui_message::UiMessage;

// What the state looked like when the completion came: the clones left and the status a job wrote.
struct Completion {
    UiMessage message;
    long handles = 0;
    std::optional<std::string> action_status;
};

class CompletionSink final : public ui_message::UiSink {
public:
    explicit CompletionSink(app::SharedAppState state) : state_(std::move(state)) {}
    void post(UiMessage message) override {
        const std::lock_guard lock(mutex_);
        seen_.push_back({std::move(message), state_.use_count(), state_->lock()->action_status});
        arrived_.notify_all();
    }
    // The first completion, once it has come.
    Completion first() {
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [&] { return !seen_.empty(); });
        return seen_.front();
    }
private:
    app::SharedAppState state_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Completion> seen_;
};

TEST(SpawnStateWork, ReleasesTheHandleThenPostsWhateverTheWorkDid) {
    struct Case {
        const char* name;
        std::function<void(app::SharedMutex&)> work;
        std::optional<std::string> status;
    };
    const Case cases[] = {
        {"WritesTheState", [](app::SharedMutex& s) { s.lock()->action_status = "done"; }, "done"},
        {"Throws", [](app::SharedMutex&) { throw std::runtime_error("boom"); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto state = app::share(app::AppState{});
        auto sink = std::make_shared<CompletionSink>(state);
        ui_message::UiDispatcher ui;
        ui.attach(sink);
        const auto caller = std::this_thread::get_id();
        std::thread::id ran_on;
        spawn_state_work(state,
                         [&](app::SharedAppState s) {
                             ran_on = std::this_thread::get_id();
                             c.work(*s);
                         },
                         ui_message::RefreshWithoutSync{}, ui);
        const auto done = sink->first();
        EXPECT_EQ(done.message, UiMessage{ui_message::RefreshWithoutSync{}});
        EXPECT_EQ(done.handles, 2) << "only the test's and the sink's clones are left";
        EXPECT_EQ(done.action_status, c.status);
        EXPECT_NE(ran_on, caller);
        ui.detach();
    }
}

TEST(SpawnBlocking, CompletesWithARefresh) {
    const auto state = app::share(app::AppState{});
    auto sink = std::make_shared<CompletionSink>(state);
    ui_message::UiDispatcher ui;
    ui.attach(sink);
    spawn_blocking(state, [](app::SharedAppState) {}, ui);
    EXPECT_EQ(sink->first().message, UiMessage{ui_message::Refresh{}});
    ui.detach();
}

}  // namespace
}  // namespace bemlo_console::worker
