/*
 * Carries out one crosspoint click on a job thread. `apply_crosspoint` picks the case, and
 * `remove_route` or `add_route` sends one ARC request to the receiver address carried by the
 * crosspoint. `refresh_receiver_channel_metadata_on_shared` then re-reads the receiver until the
 * target channel settles. Each re-read attempt finds the receiver's Routing service under the
 * lock, queries it with the lock released, and stores the reply under the lock again. Every write
 * goes through `lock_or_skip`, so a poisoned lock drops it silently. The outcome lands in
 * `action_status`, and an add the device accepted but did not confirm is kept staged.
 */
#include "app/routing.hpp"

#include "logic/staged_subscriptions.hpp"

#include "bemlo_lib/arc/client.hpp"
#include "bemlo_lib/export.hpp"
#include "bemlo_lib/log.hpp"
#include "bemlo_lib/routing_matching.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

namespace bemlo_console::app {

namespace {

namespace arc = bemlo_lib::arc::client;
using bemlo_lib::arc::protocol::ChannelMetadata;
using bemlo_lib::arc::protocol::RxChannel;
using bemlo_lib::discovery::DanteService;
using Failure = std::unexpected<std::string>;

// Returned both when `find_receiver` and when `store_metadata` meet a poisoned lock, so either
// case ends the re-read with the same text.
constexpr std::string_view poisoned_text = "application state lock poisoned";

// The receiver's first Routing service as an attempt found it under the lock.
struct ReceiverService {
    DanteService service;
    arc::IpAddress address;
};

// Runs on every attempt, so each attempt sees the services the inventory holds at that moment.
// Only the first Routing service counts, and only its first address. The guard is released on
// return, before any ARC exchange starts.
std::expected<ReceiverService, std::string> find_receiver(SharedMutex& state, std::string_view key) {
    using Tag = bemlo_lib::discovery::DanteServiceKind::Tag;
    auto guard = state.lock_or_skip();
    if (!guard) return Failure(std::string(poisoned_text));
    const auto* device = (*guard)->device_by_key(key);
    if (device == nullptr) return Failure("receiver ARC service unavailable");
    const auto routing = std::ranges::find_if(device->services, [](const auto& s) {
        return s.kind.tag() == Tag::routing;
    });
    if (routing == device->services.end()) return Failure("receiver ARC service unavailable");
    // A service without an address gets its own message, so the status tells it apart from a
    // device with no Routing service at all.
    if (routing->addresses.empty()) return Failure("receiver ARC address unavailable");
    return ReceiverService{*routing, routing->addresses.front()};
}

// The two exchanges of an attempt, made without the lock.
std::expected<ChannelMetadata, std::string> read_receiver(const ReceiverService& receiver,
                                                          std::chrono::milliseconds timeout) {
    const auto port = receiver.service.port;
    // The channel count is queried first because its `rx_count` sizes the receive-channel query on
    // the next line.
    const auto counts = arc::query_channel_count(receiver.address, port, timeout);
    if (!counts) return Failure(arc::debug_string(counts.error()));
    auto rx = arc::query_rx_channels(receiver.address, port, counts->rx_count, timeout);
    if (!rx) return Failure(arc::debug_string(rx.error()));
    return ChannelMetadata{std::move(*rx), {}, counts->tx_count, counts->rx_count, counts->access_locked};
}

// The properties of the device the inventory files `service` under; none when there is none.
std::optional<bemlo_lib::discovery::PropertyMap> owner_props(
    const bemlo_lib::discovery::DeviceInventory& inventory, const DanteService& service) {
    // Returns a copy of the props, so `store_metadata` can compare the state before and after its
    // upsert.
    const auto found = inventory.devices.find(bemlo_lib::discovery::device_key(service));
    if (found == inventory.devices.end()) return std::nullopt;
    return found->second.device.props;
}

// Lock order: this record's lock, then the discovery's and the poller's, each inside its own call.
bool store_metadata(SharedMutex& state, const DanteService& service, const ChannelMetadata& metadata) {
    auto guard = state.lock_or_skip();
    if (!guard) return false;
    auto& s = **guard;
    // Discovery and the poller get the reply before the inventory does. Either may be absent,
    // since at most one data source is set.
    if (s.discovery) s.discovery->state().upsert_channel_metadata(service, metadata);
    if (s.das_poller) s.das_poller->upsert_channel_metadata(service, metadata);
    // Rebuilding the matrix's index reads the whole inventory: only when the reply changed something,
    // which most attempts of a re-read waiting for a device do not.
    const auto before = owner_props(s.inventory, service);
    s.inventory.upsert_channel_metadata(service, metadata);
    // Equal props before and after skip `inventory_changed()`, leaving `routing_index` and
    // `inventory_generation` as they were.
    if (owner_props(s.inventory, service) != before) s.inventory_changed();
    return true;
}

// For an expected subscription, statuses 0, 4 and 5 never count as settled, even when the names
// already match.
bool pending_status(std::uint16_t status) { return status == 0 || status == 4 || status == 5; }

bool settled(const RxChannel& record, const ReceiverExpectation& expectation) {
    // The channel must name the wanted transmitter device, channel number and channel name as
    // `rx_channel_matches_transmitter` compares them, and it must also carry a status outside
    // `pending_status`.
    if (const auto* want = std::get_if<ReceiverExpectation::Subscribed>(&expectation.expected)) {
        return bemlo_lib::routing::rx_channel_matches_transmitter(record, want->transmitter_name,
                                                                  want->transmit_channel,
                                                                  want->transmitter_channel_name) &&
               !pending_status(record.subscription_status);
    }
    // An expected removal settles on status 0, or as soon as the channel names no transmit channel
    // or no transmit device.
    return record.subscription_status == 0 || !record.tx_channel_name || !record.tx_device_name;
}

// One attempt: true when settled. `last_status` is replaced by what this attempt saw.
std::expected<bool, std::string> reread_once(SharedMutex& state, std::string_view receiver_key,
                                             const ReceiverExpectation& expectation,
                                             std::chrono::milliseconds timeout,
                                             std::optional<std::string>& last_status) {
    const auto receiver = find_receiver(state, receiver_key);
    if (!receiver) return Failure(receiver.error());
    const auto metadata = read_receiver(*receiver, timeout);
    if (!metadata) return Failure(metadata.error());
    if (!store_metadata(state, receiver->service, *metadata)) return Failure(std::string(poisoned_text));
    // A channel missing from the reply clears `last_status` and counts as unsettled rather than
    // failed, so the loop keeps trying. If the last attempt also misses it, the re-read ends with
    // the generic "did not settle" text.
    const auto record = std::ranges::find(metadata->rx, expectation.receive_channel(), &RxChannel::channel);
    if (record == metadata->rx.end()) {
        last_status.reset();
        return false;
    }
    // Example: subscription status 1 and rx status 0x20 format as "subscription=0x0001,
    // rx=0x0020".
    last_status = fmt::format("last receiver status subscription=0x{:04X}, rx=0x{:04X}",
                              record->subscription_status, record->rx_status);
    return settled(*record, expectation);
}

// `options.sleep` lets tests record the wait instead of sleeping. No guard is alive here, because
// `reread_once` drops every guard before returning.
void pause(const RoutingOptions& options) {
    if (options.sleep) {
        options.sleep(options.pause);
    } else {
        std::this_thread::sleep_for(options.pause);
    }
}

std::uint64_t now_unix_ms(const RoutingOptions& options) {
    // Gives the staged route's stamp in Unix milliseconds; `options.wall_now` lets tests fix it.
    const auto now = options.wall_now ? options.wall_now() : bemlo_lib::discovery::SystemTime::now();
    return bemlo_lib::exports::unix_ms(now);
}

// Runs `write` on the record unless the lock is poisoned.
template <class Write>
void write_state(SharedMutex& state, Write&& write) {
    // The guard lives only for this statement, so `write` runs under the lock, and nothing runs if
    // the lock is poisoned.
    if (auto guard = state.lock_or_skip()) write(**guard);
}

void set_action_status(SharedMutex& state, std::string text) {
    write_state(state, [&](AppState& s) { s.action_status = std::move(text); });
}

// Clears the staged entries of the crosspoint's receive channel and sets the status.
void clear_receiver_with_status(SharedMutex& state, const logic::RoutingCrosspoint& cp, std::string text) {
    write_state(state, [&](AppState& s) {
        logic::clear_staged_subscription(s.staged_subscriptions, cp.receiver_name, cp.receiver_channel);
        s.action_status = std::move(text);
    });
}

// Keeps the success text and appends the re-read error, e.g. "Removed subscription from Amp:3;
// refresh failed: receiver ARC address unavailable".
std::string with_refresh(std::string message, const std::expected<void, std::string>& reread) {
    if (reread) return message;
    return fmt::format("{}; refresh failed: {}", message, reread.error());
}

void remove_route(SharedMutex& state, const logic::RoutingCrosspoint& cp, const RoutingOptions& options) {
    // `apply_crosspoint` has already checked that the address is set before this dereference.
    const auto removed = arc::remove_subscription(*cp.receiver_arc.address, cp.receiver_arc.port,
                                                  cp.receiver_channel, options.timeout);
    // A refused remove writes only the status; the staged list is left untouched.
    if (!removed) {
        set_action_status(state,
                          fmt::format("Remove subscription failed: {}", arc::debug_string(removed.error())));
        return;
    }
    auto message = fmt::format("Removed subscription from {}:{}", cp.receiver_name, cp.receiver_channel);
    const auto reread = refresh_receiver_channel_metadata_on_shared(
        state, cp.receiver_key, {ReceiverExpectation::Unsubscribed{cp.receiver_channel}}, options);
    // The staged entry is cleared after an accepted remove whether or not the re-read succeeded;
    // only the status text differs.
    clear_receiver_with_status(state, cp, with_refresh(std::move(message), reread));
}

void add_route(SharedMutex& state, const logic::RoutingCrosspoint& cp, const RoutingOptions& options) {
    // The request carries the transmit channel's name before its device's.
    const auto added =
        arc::add_subscription(*cp.receiver_arc.address, cp.receiver_arc.port, cp.receiver_channel,
                              cp.transmitter_channel_name, cp.transmitter_name, options.timeout);
    if (!added) {
        set_action_status(state,
                          fmt::format("Add subscription failed: {}", arc::debug_string(added.error())));
        return;
    }
    auto message = fmt::format("Subscribed {}:{} to {}:{}", cp.receiver_name, cp.receiver_channel,
                               cp.transmitter_name, cp.transmitter_channel_name);
    // The receive channel must come to report this transmitter device, transmit channel number and
    // channel name.
    const ReceiverExpectation expectation{ReceiverExpectation::Subscribed{
        cp.receiver_channel, cp.transmitter_channel, cp.transmitter_name, cp.transmitter_channel_name}};
    const auto reread =
        refresh_receiver_channel_metadata_on_shared(state, cp.receiver_key, expectation, options);
    // Confirmed by the device, so the staged entry for this receive channel is dropped.
    if (reread) {
        clear_receiver_with_status(state, cp, std::move(message));
        return;
    }
    // The device accepted the route but never showed it: keep it staged so it is not lost.
    const auto stamp = now_unix_ms(options);
    write_state(state, [&](AppState& s) {
        logic::upsert_staged_subscription(s.staged_subscriptions, cp.receiver_name, cp.receiver_channel,
                                          cp.transmitter_name, cp.transmitter_channel, stamp);
        s.action_status = with_refresh(std::move(message), reread);
    });
}

void apply_crosspoint(SharedMutex& state, const logic::RoutingCrosspoint& cp, const RoutingOptions& options) {
    // The order of checks matters. A loop on one device is cleared before anything else, even when
    // it is staged or live. A staged crosspoint is dropped locally with no ARC traffic. The
    // address check guards the dereference in `remove_route` and `add_route`.
    if (cp.receiver_key == cp.transmitter_key) {
        clear_receiver_with_status(state, cp, "Local device loop subscriptions are disabled");
    } else if (cp.staged) {
        clear_receiver_with_status(state, cp, "Removed staged subscription");
    } else if (!cp.receiver_arc.address) {
        set_action_status(state, "Receiver ARC endpoint unavailable");
    } else if (cp.live) {
        remove_route(state, cp, options);
    } else {
        add_route(state, cp, options);
    }
}

}  // namespace

std::uint16_t ReceiverExpectation::receive_channel() const {
    // Both alternatives carry `receive_channel`, so the visit returns it whichever one is held.
    return std::visit([](const auto& e) { return e.receive_channel; }, expected);
}

std::expected<void, std::string> refresh_receiver_channel_metadata_on_shared(
    SharedMutex& state, std::string_view receiver_key, const ReceiverExpectation& expectation,
    const RoutingOptions& options) {
    std::optional<std::string> last_status;
    // Attempts count from 1, and the pause runs only between attempts. Eight attempts therefore
    // wait seven pauses: 7 x 150 ms = 1050 ms of sleep by default, plus the exchanges.
    for (int attempt = 1; attempt <= reread_attempts; ++attempt) {
        if (attempt > 1) pause(options);
        const auto settled_now = reread_once(state, receiver_key, expectation, options.timeout, last_status);
        // A lookup, lock or ARC error ends the loop at once; only an unsettled read is retried.
        if (!settled_now) return Failure(settled_now.error());
        if (*settled_now) return {};
    }
    // `last_status` holds what the eighth attempt saw; it is empty when that attempt did not find
    // the channel.
    return Failure(last_status.value_or("subscription state did not settle"));
}

void apply_routing_crosspoint_on_shared(SharedAppState state, logic::RoutingCrosspoint crosspoint,
                                        const RoutingOptions& options) {
    // An exception thrown while the lock was held has poisoned it, and then this write is skipped too.
    try {
        // The try covers every ARC call and lock write. The catch writes through
        // `set_action_status`, which itself skips a poisoned lock.
        apply_crosspoint(*state, crosspoint, options);
    } catch (const std::exception& error) {
        bemlo_lib::log::logger("bemlo_console::jobs")->warn("routing job failed: {}", error.what());
        set_action_status(*state, fmt::format("Routing failed: {}", error.what()));
    } catch (...) {
        // Exceptions of other types are reported in the status without being logged.
        set_action_status(*state, "Routing failed: unknown error");
    }
}

}  // namespace bemlo_console::app
