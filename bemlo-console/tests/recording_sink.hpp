#pragma once
// Test sink: records every UI message that reaches it, from any thread, and lets a test wait for them
// (the threads under test post last, so a message is the event that says they are done). `gone`
// marks it torn down; a post after that counts as late.

#include "ui_message.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace bemlo_console::test {

class RecordingSink final : public ui_message::UiSink {
public:
    void post(ui_message::UiMessage message) override {
        if (gone.load()) late_posts.fetch_add(1);
        const std::lock_guard lock(mutex_);
        messages_.push_back(std::move(message));
        arrived_.notify_all();
    }
    // Blocks until `count` messages have come in all. No time limit: a message that never comes is a
    // hang the test runner's time-out reports, whatever the machine's load.
    void wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [&] { return messages_.size() >= count; });
    }
    std::vector<ui_message::UiMessage> messages() {
        const std::lock_guard lock(mutex_);
        return messages_;
    }
    std::size_t size() {
        const std::lock_guard lock(mutex_);
        return messages_.size();
    }
    std::atomic<bool> gone{false};
    std::atomic<int> late_posts{0};

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<ui_message::UiMessage> messages_;
};

}  // namespace bemlo_console::test
