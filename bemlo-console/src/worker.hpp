#pragma once
// The job launcher: runs one piece of work on the shared `AppState` on a thread of its own, then asks
// the main thread to repaint. Every job of jobs/ starts here.
//
// The thread is let go, not owned: jobs are never cancelled, queued or counted, and closing the
// window must not wait for one. A preset load over many unreachable receivers runs for tens of
// seconds, and an ARC exchange in flight cannot be interrupted, so a handle that stops and joins
// would hold the quit for that long. The job keeps the state alive through its own handle, posts
// through a dispatcher that is never destroyed, and the program ends with `_Exit`, so no static
// object goes while a job still runs.

#include "app/state.hpp"
#include "ui_message.hpp"

#include <functional>

namespace bemlo_console::worker {

using Work = std::move_only_function<void(app::SharedAppState)>;

// Starts one detached thread that runs `work` with `state` (which the work takes over and drops), then
// posts `completion` through `ui`. An exception out of `work` is logged and swallowed; the message is
// still posted. Aborts the process with "failed to spawn thread" when the system refuses a thread.
// `ui` must outlive the thread (the console's dispatcher lives as long as the process).
void spawn_state_work(app::SharedAppState state, Work work, ui_message::UiMessage completion,
                      ui_message::UiDispatcher& ui = ui_message::ui_dispatcher());

// `spawn_state_work` with `Refresh` as the completion: how every job but the preset load starts.
void spawn_blocking(app::SharedAppState state, Work work,
                    ui_message::UiDispatcher& ui = ui_message::ui_dispatcher());

}  // namespace bemlo_console::worker
