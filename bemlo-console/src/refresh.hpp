#pragma once
// The background refresh: every 500 ms it carries the data source's latest inventory, event log,
// status and DAS state into `AppState`, replacing them whole, and asks the main thread to repaint.
//
// The source's copy is taken outside the `AppState` lock, which is only tried, twice per cycle: once
// to learn the source, once to swap the copy in. The lock is therefore held for a few pointer swaps,
// the old values are destroyed after it is released, and the source's own locks are never taken
// inside it. The threads that own the sources never take the `AppState` lock.
//
// Both sources publish immutable shared snapshots. When the one a cycle reads is the one the state's
// inventory was last copied from, and no job has changed that inventory since, the cycle keeps the
// inventory and its routing index: an idle network costs no copy and no index build.

#include "app/state.hpp"
#include "logic/routing_index.hpp"
#include "ui_message.hpp"

#include "bemlo_lib/api.hpp"
#include "bemlo_lib/api/client.hpp"
#include "bemlo_lib/discovery/inventory.hpp"
#include "bemlo_lib/discovery/records.hpp"
#include "bemlo_lib/discovery/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace bemlo_console::refresh {

inline constexpr std::chrono::milliseconds refresh_interval{500};

// The source of a cycle, as learnt under the lock: none, the DAS poller, or the discovery's shared
// state (which stays readable, and stays the same object, whatever happens to its handle).
using Source = std::variant<std::monostate, std::shared_ptr<bemlo_lib::api::client::DasPoller>,
                            bemlo_lib::discovery::DiscoveryState>;

// What a cycle carries over. `status` is set in DAS mode only, and `das_state` may be set only then.
// `routing_index` is the index of `inventory`, built with it outside the lock.
struct Fetched {
    std::optional<std::string> status;
    bemlo_lib::discovery::DeviceInventory inventory;
    std::shared_ptr<const logic::RoutingIndex> routing_index;
    std::vector<bemlo_lib::discovery::DiscoveryEvent> events;
    std::optional<bemlo_lib::api::DasStateResponse> das_state;
    // The source's shared inventory this was taken from (the DAS one lives inside its snapshot).
    std::shared_ptr<const bemlo_lib::discovery::DeviceInventory> shared_inventory;
    // `shared_inventory` is what the state's inventory was copied from: `inventory` and
    // `routing_index` stay empty, and the state keeps its own, if its `inventory_generation` is still
    // `generation`.
    bool inventory_kept = false;
    std::uint64_t generation = 0;
};

// What the refresh thread remembers between cycles: the shared inventory the state's inventory was
// last copied from (held, so its address cannot come back for another one), and the state's
// inventory generation right after.
struct LastCopy {
    std::shared_ptr<const bemlo_lib::discovery::DeviceInventory> shared_inventory;
    std::uint64_t generation = 0;
};

enum class CycleOutcome {
    copied,          // the source's data replaced the old values
    no_source,       // neither discovery nor DAS runs: nothing to copy
    busy,            // another thread held the lock: nothing copied
    poisoned,        // the lock is poisoned: nothing copied, for good
    source_changed,  // the discovery was replaced during the copy: the stale copy was dropped
};

// Under the lock: the current source; the DAS poller wins when both are set.
[[nodiscard]] Source source_of(const app::AppState& state);

// Outside the lock: a copy of the source's latest data and the routing index of its inventory
// (nothing for no source). When the source's shared inventory is `held`, the inventory is not copied
// and no index is built (`inventory_kept`). Takes the source's own locks (a poisoned one aborts the
// process with that source's message).
using SharedInventory = std::shared_ptr<const bemlo_lib::discovery::DeviceInventory>;
[[nodiscard]] Fetched fetch(const Source& source, const SharedInventory& held = nullptr);

// Under the lock: swaps `fetched` into `state` when `source` is still the state's source, so that
// `fetched` then holds the old values (destroy them after unlocking). The inventory and its routing
// index go in together, counting a new generation; a `fetched` without an index gets one built here,
// under the lock. A kept inventory stays, unless a job changed it since the cycle looked: then the
// source's is copied in after all. Returns `copied` or `source_changed`.
CycleOutcome install(app::AppState& state, const Source& source, Fetched& fetched);

// One cycle: learn the source, copy what changed, swap it in, then post `Refresh` whatever happened
// before. `last` carries what the cycle copied to the next one; without it every cycle copies.
CycleOutcome refresh_cycle(app::SharedMutex& state, ui_message::UiDispatcher& ui, LastCopy& last);
CycleOutcome refresh_cycle(app::SharedMutex& state, ui_message::UiDispatcher& ui);

// Waits the given time. The default resumes an interrupted sleep with the time that remains.
using SleepFor = std::function<void(std::chrono::milliseconds)>;

// The thread's body: sleep 500 ms, run a cycle, forever.
[[noreturn]] void run_refresh_loop(app::SharedAppState state, ui_message::UiDispatcher& ui,
                                   const SleepFor& sleep);

// Starts `run_refresh_loop` on a detached thread and returns at once; the thread never ends and
// keeps `state` alive. `ui` must live as long as the process. Aborts the process when the system
// refuses the thread.
//
// Detached, not a joined worker: the refresh runs until the process ends and holds the state for that
// long, so the discovery and the DAS poller inside it are never torn down while the program runs or
// quits. A handle that stopped and joined it when the window closed would drop the last clone of the
// state there and make quitting wait for the source threads (a poll in flight may take ten seconds).
// The program ends with `_Exit`, so no static object goes while the thread still runs.
void start_background_refresh(app::SharedAppState state,
                              ui_message::UiDispatcher& ui = ui_message::ui_dispatcher(),
                              SleepFor sleep = {});

}  // namespace bemlo_console::refresh
