#include "refresh.hpp"

#include "bemlo_lib/log.hpp"

#include <cstdlib>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace bemlo_console::refresh {

namespace {

using bemlo_lib::api::client::DasPoller;
using bemlo_lib::discovery::DiscoveryState;

const auto& logger() {
    static const auto instance = bemlo_lib::log::logger("bemlo_console::refresh");
    return instance;
}

// Whether `source` is still what `state` reads from. A discovery's state is told by the address of
// its inventory lock, which its copies share.
bool still_source(const app::AppState& state, const Source& source) {
    if (const auto* poller = std::get_if<std::shared_ptr<DasPoller>>(&source))
        return state.das_poller == *poller;
    if (const auto* discovery = std::get_if<DiscoveryState>(&source))
        return !state.das_poller && state.discovery &&
               &state.discovery->state().inventory() == &discovery->inventory();
    return false;
}

Fetched fetch_das(const DasPoller& poller) {
    const auto snapshot = poller.shared_snapshot();
    Fetched fetched;
    fetched.status = snapshot->status;
    fetched.events = snapshot->events;
    fetched.das_state = snapshot->state;
    fetched.shared_inventory = SharedInventory(snapshot, &snapshot->inventory);
    return fetched;
}

// The inventory lock is released before the event lock is taken: the two are never held together.
Fetched fetch_discovery(const DiscoveryState& state) {
    Fetched fetched;
    fetched.shared_inventory = state.shared_snapshot();
    fetched.events = state.events();
    return fetched;
}

void sleep_resuming(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

CycleOutcome outcome_of(bemlo_lib::sync::TryLockError error) {
    return error == bemlo_lib::sync::TryLockError::busy ? CycleOutcome::busy : CycleOutcome::poisoned;
}

// The copy and the swap; the Refresh message is the caller's.
CycleOutcome copy_cycle(app::SharedMutex& state, LastCopy& last) {
    Source source;
    std::uint64_t generation = 0;
    {
        auto guard = state.try_lock();
        if (!guard) return outcome_of(guard.error());
        source = source_of(**guard);
        generation = (*guard)->inventory_generation;
    }
    if (std::holds_alternative<std::monostate>(source)) return CycleOutcome::no_source;
    auto fetched = fetch(source, generation == last.generation ? last.shared_inventory : nullptr);
    fetched.generation = generation;
    // Declared after `fetched`, so the lock is released before the old values swapped into it go.
    auto guard = state.try_lock();
    if (!guard) return outcome_of(guard.error());
    const auto outcome = install(**guard, source, fetched);
    if (outcome == CycleOutcome::copied)
        last = {fetched.shared_inventory, (*guard)->inventory_generation};
    else
        last = {};
    return outcome;
}

}  // namespace

Source source_of(const app::AppState& state) {
    if (state.das_poller) return state.das_poller;
    if (state.discovery) return state.discovery->state();
    return {};
}

Fetched fetch(const Source& source, const SharedInventory& held) {
    Fetched fetched;
    if (const auto* poller = std::get_if<std::shared_ptr<DasPoller>>(&source)) {
        fetched = fetch_das(**poller);
    } else if (const auto* discovery = std::get_if<DiscoveryState>(&source)) {
        fetched = fetch_discovery(*discovery);
    } else {
        return fetched;
    }
    if (held && fetched.shared_inventory == held) {
        fetched.inventory_kept = true;
        return fetched;
    }
    fetched.inventory = *fetched.shared_inventory;
    // Here, off the lock: reading every device's channels takes tens of milliseconds on a large network.
    fetched.routing_index = logic::RoutingIndex::build(fetched.inventory);
    return fetched;
}

CycleOutcome install(app::AppState& state, const Source& source, Fetched& fetched) {
    if (!still_source(state, source)) return CycleOutcome::source_changed;
    if (fetched.status) state.source_status.swap(*fetched.status);
    if (fetched.inventory_kept && state.inventory_generation != fetched.generation) {
        // A job changed the inventory after the cycle looked: the source's goes in all the same.
        fetched.inventory = *fetched.shared_inventory;
        fetched.routing_index = nullptr;
        fetched.inventory_kept = false;
    }
    if (!fetched.inventory_kept) {
        if (!fetched.routing_index) fetched.routing_index = logic::RoutingIndex::build(fetched.inventory);
        std::swap(state.inventory, fetched.inventory);
        state.routing_index.swap(fetched.routing_index);
        ++state.inventory_generation;
    }
    state.events.swap(fetched.events);
    state.das_state.swap(fetched.das_state);
    return CycleOutcome::copied;
}

CycleOutcome refresh_cycle(app::SharedMutex& state, ui_message::UiDispatcher& ui, LastCopy& last) {
    const auto outcome = copy_cycle(state, last);
    ui.dispatch(ui_message::Refresh{});
    return outcome;
}

CycleOutcome refresh_cycle(app::SharedMutex& state, ui_message::UiDispatcher& ui) {
    LastCopy nothing;
    return refresh_cycle(state, ui, nothing);
}

void run_refresh_loop(app::SharedAppState state, ui_message::UiDispatcher& ui, const SleepFor& sleep) {
    LastCopy last;
    for (;;) {
        sleep(refresh_interval);
        (void)refresh_cycle(*state, ui, last);
    }
}

void start_background_refresh(app::SharedAppState state, ui_message::UiDispatcher& ui, SleepFor sleep) {
    if (!sleep) sleep = sleep_resuming;
    try {
        // Let go on purpose: see the header. Nothing stops or joins the refresh.
        std::thread([state = std::move(state), &ui, sleep = std::move(sleep)]() mutable {
            run_refresh_loop(std::move(state), ui, sleep);
        }).detach();
    } catch (const std::system_error& error) {
        // Without it the window would never change again: fatal at start-up.
        logger()->error("background refresh thread could not start: {}", error.what());
        std::abort();
    }
}

}  // namespace bemlo_console::refresh
