/*
 * Runs a job's work on its own detached thread and, whether the work returns or throws, then posts
 * the completion message through the given dispatcher. The lambda takes the state handle, the work
 * and the message by move, and holds the dispatcher by reference. spawn_blocking only supplies
 * Refresh as the completion.
 */
#include "worker.hpp"

#include "bemlo_lib/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace bemlo_console::worker {

void spawn_state_work(app::SharedAppState state, Work work, ui_message::UiMessage completion,
                      ui_message::UiDispatcher& ui) {
    auto body = [state = std::move(state), work = std::move(work), completion = std::move(completion),
                 &ui]() mutable {
        try {
            // The handle moves into the work's by-value parameter, so the work decides how long
            // its reference lives.
            work(std::move(state));
        } catch (const std::exception& error) {
            bemlo_lib::log::logger("bemlo_console::jobs")->warn("job failed: {}", error.what());
        } catch (...) {
            bemlo_lib::log::logger("bemlo_console::jobs")->warn("job failed: unknown exception");
        }
        state.reset();  // the handle goes before the repaint is asked for
        // Posted on every path, after a failed job too; with no sink attached the dispatcher drops
        // it.
        ui.dispatch(std::move(completion));
    };
    try {
        // Let go on purpose: see the header. Nothing joins a job.
        std::thread(std::move(body)).detach();
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

void spawn_blocking(app::SharedAppState state, Work work, ui_message::UiDispatcher& ui) {
    spawn_state_work(std::move(state), std::move(work), ui_message::Refresh{}, ui);
}

}  // namespace bemlo_console::worker
