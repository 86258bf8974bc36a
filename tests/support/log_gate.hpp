#pragma once
// Test helper: an event at a known point of another thread, taken from a log line it writes. A gate
// watches one logger for a message that starts with a given text; the thread that logs it runs the
// gate's action (if any), marks the gate entered and, when the gate holds, waits there until the test
// opens it. So a test can act while that thread is inside a step (answering a request, say), without
// sleeping and guessing.
//
// Attach before the threads that log start and drop after they have ended: a logger's sink list is
// not guarded against a change while another thread logs.

#include "bemlo_lib/log.hpp"

#include <spdlog/sinks/sink.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace bemlo_test {

class LogGate {
public:
    enum class Mode { hold, pass };

    // `on_entry` runs on the logging thread, one thread at a time.
    LogGate(std::string_view target, std::string message_start, Mode mode = Mode::hold,
            std::function<void()> on_entry = {})
        : logger_(bemlo_lib::log::logger(target)),
          sink_(std::make_shared<Sink>(std::move(message_start), mode == Mode::hold, std::move(on_entry))) {
        logger_->sinks().push_back(sink_);
    }
    LogGate(const LogGate&) = delete;
    LogGate& operator=(const LogGate&) = delete;
    ~LogGate() {
        open();
        std::erase(logger_->sinks(), sink_);
    }

    // True once the message was logged; false when `limit` (a hang guard) passed first.
    [[nodiscard]] bool wait_entered(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(sink_->mutex);
        return sink_->changed.wait_for(lock, limit, [&] { return sink_->entered; });
    }
    // Lets the held thread go on, and every later one through.
    void open() {
        {
            std::lock_guard lock(sink_->mutex);
            sink_->holding = false;
        }
        sink_->changed.notify_all();
    }

private:
    struct Sink final : spdlog::sinks::sink {
        Sink(std::string start, bool hold, std::function<void()> action)
            : message_start(std::move(start)), on_entry(std::move(action)), holding(hold) {}
        void log(const spdlog::details::log_msg& message) override {
            if (!std::string_view(message.payload.data(), message.payload.size()).starts_with(message_start))
                return;
            std::unique_lock lock(mutex);
            if (on_entry) on_entry();
            entered = true;
            changed.notify_all();
            changed.wait(lock, [&] { return !holding; });
        }
        void flush() override {}
        void set_pattern(const std::string&) override {}
        void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

        const std::string message_start;
        const std::function<void()> on_entry;
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;  // guarded by mutex
        bool holding;          // guarded by mutex
    };

    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<Sink> sink_;
};

}  // namespace bemlo_test
