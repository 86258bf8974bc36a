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
    auto snapshot = poller.snapshot();
    return {std::move(snapshot.status), std::move(snapshot.inventory), nullptr, std::move(snapshot.events),
            std::move(snapshot.state)};
}

// The inventory lock is released before the event lock is taken: the two are never held together.
Fetched fetch_discovery(const DiscoveryState& state) {
    Fetched fetched;
    fetched.inventory = state.snapshot();
    fetched.events = state.events();
    return fetched;
}

void sleep_resuming(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

CycleOutcome outcome_of(bemlo_lib::sync::TryLockError error) {
    return error == bemlo_lib::sync::TryLockError::busy ? CycleOutcome::busy : CycleOutcome::poisoned;
}

// The copy and the swap; the Refresh message is the caller's.
CycleOutcome copy_cycle(app::SharedMutex& state) {
    Source source;
    {
        auto guard = state.try_lock();
        if (!guard) return outcome_of(guard.error());
        source = source_of(**guard);
    }
    if (std::holds_alternative<std::monostate>(source)) return CycleOutcome::no_source;
    auto fetched = fetch(source);
    // Declared after `fetched`, so the lock is released before the old values swapped into it go.
    auto guard = state.try_lock();
    if (!guard) return outcome_of(guard.error());
    return install(**guard, source, fetched);
}

}  // namespace

Source source_of(const app::AppState& state) {
    if (state.das_poller) return state.das_poller;
    if (state.discovery) return state.discovery->state();
    return {};
}

Fetched fetch(const Source& source) {
    Fetched fetched;
    if (const auto* poller = std::get_if<std::shared_ptr<DasPoller>>(&source)) {
        fetched = fetch_das(**poller);
    } else if (const auto* discovery = std::get_if<DiscoveryState>(&source)) {
        fetched = fetch_discovery(*discovery);
    } else {
        return fetched;
    }
    // Here, off the lock: reading every device's channels takes tens of milliseconds on a large network.
    fetched.routing_index = logic::RoutingIndex::build(fetched.inventory);
    return fetched;
}

CycleOutcome install(app::AppState& state, const Source& source, Fetched& fetched) {
    if (!still_source(state, source)) return CycleOutcome::source_changed;
    if (fetched.status) state.source_status.swap(*fetched.status);
    if (!fetched.routing_index) fetched.routing_index = logic::RoutingIndex::build(fetched.inventory);
    std::swap(state.inventory, fetched.inventory);
    state.routing_index.swap(fetched.routing_index);
    state.events.swap(fetched.events);
    state.das_state.swap(fetched.das_state);
    return CycleOutcome::copied;
}

CycleOutcome refresh_cycle(app::SharedMutex& state, ui_message::UiDispatcher& ui) {
    const auto outcome = copy_cycle(state);
    ui.dispatch(ui_message::Refresh{});
    return outcome;
}

void run_refresh_loop(app::SharedAppState state, ui_message::UiDispatcher& ui, const SleepFor& sleep) {
    for (;;) {
        sleep(refresh_interval);
        (void)refresh_cycle(*state, ui);
    }
}

void start_background_refresh(app::SharedAppState state, ui_message::UiDispatcher& ui, SleepFor sleep) {
    if (!sleep) sleep = sleep_resuming;
    try {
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
