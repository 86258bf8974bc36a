/*
 * Carries out the console's file and device jobs, and the `start_*` functions that queue them on
 * worker threads. File jobs (preset save, device CSV, JSON snapshot, event-log CSV) run their
 * whole body under the `AppState` lock through `run_file_job` and replace one status field. Device
 * jobs (renames, restart) look up their endpoint under the lock and release it. They then talk to
 * the device, and take the lock again only to store `action_status`. Preset load and routing are
 * handed to the app layer. The load is started through `spawn_state_work` with a
 * `RefreshWithoutSync` message, and every other job through `spawn_blocking`.
 */
#include "jobs/worker_jobs.hpp"

#include "app/preset_load.hpp"
#include "app/routing.hpp"
#include "logic/events.hpp"
#include "worker.hpp"

#include "bemlo_lib/arc/client.hpp"
#include "bemlo_lib/controller.hpp"
#include "bemlo_lib/device/settings_restart.hpp"
#include "bemlo_lib/export.hpp"
#include "bemlo_lib/files.hpp"
#include "bemlo_lib/io.hpp"
#include "bemlo_lib/log.hpp"
#include "bemlo_lib/network.hpp"
#include "bemlo_lib/preset_operations.hpp"
#include "bemlo_lib/projection.hpp"
#include "bemlo_lib/text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <exception>
#include <expected>
#include <utility>
#include <vector>

namespace bemlo_console::jobs {

namespace {

namespace io = bemlo_lib::io;
namespace arc = bemlo_lib::arc::client;
using bemlo_lib::discovery::DanteDevice;
using bemlo_lib::discovery::SystemTime;

// ---- Shared steps --------------------------------------------------------------------------------

SystemTime now(const FileJobOptions& options) { return options.now ? options.now() : SystemTime::now(); }

// An empty directory means the working directory, which matches the relative `preset_file_name`.
std::filesystem::path in_directory(const FileJobOptions& options, std::string_view name) {
    return options.directory.empty() ? std::filesystem::path(name) : options.directory / name;
}

// Runs a file job's body with the lock held and stores the line it returns in `field`. An exception is
// caught before the guard unwinds, so it does not poison the lock and becomes the line instead.
template <class Body>
void run_file_job(app::SharedMutex& state, std::optional<std::string> app::AppState::*field,
                  std::string_view failure, Body&& body) {
    // The lock stays held for the whole body, file write included, so what is written is one
    // consistent reading of the record.
    auto guard = state.lock_or_skip();
    if (!guard) return;
    auto& s = **guard;
    try {
        // Whatever line the body returns replaces the field, for success and failure alike.
        s.*field = body(s);
    } catch (const std::exception& error) {
        s.*field = fmt::format("{}: {}", failure, error.what());
    }
}

// Runs a device job's body; an exception becomes `action_status` unless the lock is poisoned by then.
template <class Body>
void run_device_job(app::SharedMutex& state, std::string_view failure, Body&& body) {
    // Unlike a file job, the body runs without the lock and takes it itself in each short step.
    try {
        body();
    } catch (const std::exception& error) {
        // If the body threw while holding a guard and so poisoned the lock, this report is skipped
        // too.
        if (auto guard = state.lock_or_skip())
            (*guard)->action_status = fmt::format("{}: {}", failure, error.what());
    }
}

void store_action_status(app::SharedMutex& state, std::string text) {
    if (auto guard = state.lock_or_skip()) (*guard)->action_status = std::move(text);
}

// "-" marks a missing value in export rows.
std::string or_dash(const std::optional<std::string>& text) { return text.value_or("-"); }

std::string joined_or_dash(const std::vector<std::string>& texts) {
    return texts.empty() ? std::string("-") : fmt::format("{}", fmt::join(texts, ", "));
}

// Each row carries both the device's reported name and the staged name that `staged_device_name`
// derives from `device_settings`.
bemlo_lib::exports::DeviceExportRow export_row(const DanteDevice& d, const app::AppState& s) {
    namespace projection = bemlo_lib::projection;
    const auto audio = projection::device_audio_details(d);
    return {
        .key = d.key,
        .device = d.device.name,
        .staged_device_name = bemlo_lib::presets::staged_device_name(d, s.device_settings),
        .model = or_dash(d.device.model),
        .product_version = or_dash(d.device.product_version),
        .dante_version = or_dash(d.device.dante_version),
        .lock_state = or_dash(d.device.lock_state),
        .audio_mode = audio.mode,
        .sample_rate = audio.sample_rate,
        .encoding = audio.encoding,
        .clocking = audio.clock,
        .latency = audio.latency,
        .channels = audio.channels,
        .addresses = projection::addresses_text(d),
        .link_speeds = joined_or_dash(d.device.link_speeds),
        .services = projection::service_summary(d),
    };
}

// The subscriptions are built from both the inventory and the staged list with stamp `now_ms`;
// every other field copies the record's current settings.
bemlo_lib::presets::NetworkPreset preset_of(const app::AppState& s, std::uint64_t now_ms) {
    return {
        .device_filter = s.device_filter,
        .receiver_filter = s.receiver_filter,
        .transmitter_filter = s.transmitter_filter,
        .primary_interface = s.primary_interface,
        .secondary_interface = s.secondary_interface,
        .subscriptions =
            bemlo_lib::presets::preset_subscriptions(s.inventory, s.staged_subscriptions, now_ms),
        .device_settings = s.device_settings,
        .tx_flows = s.tx_flows,
        .aes67_flows = s.aes67_flows,
        .channel_names = s.channel_names,
        .node_positions = s.node_positions,
    };
}

}  // namespace

// ---- File jobs -----------------------------------------------------------------------------------

void save_preset(app::SharedMutex& state, const FileJobOptions& options) {
    run_file_job(state, &app::AppState::action_status, "Save preset failed", [&](const app::AppState& s) {
        // Only the bare file name goes into the status line, never the directory.
        const auto preset = preset_of(s, bemlo_lib::exports::unix_ms(now(options)));
        const auto name = app::preset_file_name;
        const auto saved = bemlo_lib::presets::save_network_preset_file(in_directory(options, name), preset);
        if (!saved) return fmt::format("Save preset failed: {}", saved.error().to_string());
        return fmt::format("Saved preset to {}", name);
    });
}

void export_devices(app::SharedMutex& state, const FileJobOptions& options) {
    run_file_job(state, &app::AppState::export_status, "Export failed", [&](const app::AppState& s) {
        std::vector<bemlo_lib::exports::DeviceExportRow> rows;
        // Only the devices `device_info_visible_devices` returns for the current `device_filter`
        // are exported.
        for (const auto* d : bemlo_lib::controller::device_info_visible_devices(s.inventory, s.device_filter))
            rows.push_back(export_row(*d, s));
        const auto name = device_list_file_name;
        const auto csv = bemlo_lib::exports::device_export_csv(rows);
        const auto written = bemlo_lib::files::replace_file(in_directory(options, name), csv);
        if (!written) return fmt::format("Export failed: {}", written.error().to_string());
        return fmt::format("Exported {} devices to {}", rows.size(), name);
    });
}

void export_snapshot(app::SharedMutex& state, const FileJobOptions& options) {
    run_file_job(state, &app::AppState::export_status, "Export JSON failed", [&](const app::AppState& s) {
        namespace exports = bemlo_lib::exports;
        // The file name and the snapshot content each take their own clock reading.
        const auto name = fmt::format("bemlo-discovery-snapshot-{}.json", exports::unix_ms(now(options)));
        std::vector<DanteDevice> devices;
        for (const auto* d : bemlo_lib::controller::device_info_visible_devices(s.inventory, s.device_filter))
            devices.push_back(*d);
        const auto json = exports::discovery_snapshot_json(exports::unix_ms(now(options)), devices, s.events);
        if (!json) return fmt::format("Export JSON failed: {}", exports::to_string(json.error()));
        const auto written = bemlo_lib::files::replace_file(in_directory(options, name), *json);
        if (!written) return fmt::format("Export JSON failed: {}", written.error().to_string());
        return fmt::format("Exported {} devices and {} events to {}", devices.size(), s.events.size(), name);
    });
}

void save_event_log(app::SharedMutex& state, const FileJobOptions& options) {
    run_file_job(state, &app::AppState::event_log_status, "Save failed", [&](const app::AppState& s) {
        namespace exports = bemlo_lib::exports;
        // Rows are filtered by `event_level_filter`, and events older than `events_cleared_at` are
        // hidden.
        const auto rows = logic::visible_events(s.events, s.event_level_filter, s.events_cleared_at);
        const auto name = fmt::format("bemlo-event-log-{}.csv", exports::unix_ms(now(options)));
        const auto written = bemlo_lib::files::replace_file(in_directory(options, name), exports::event_log_csv(rows));
        if (!written) return fmt::format("Save failed: {}", written.error().to_string());
        return fmt::format("Saved {} events to {}", rows.size(), name);
    });
}

// ---- Device jobs ---------------------------------------------------------------------------------

void rename_device(app::SharedMutex& state, std::string_view device_key, std::string_view name) {
    run_device_job(state, "Device rename failed", [&] {
        // When no endpoint comes back, `rename_endpoint` has already written the status or found
        // the lock poisoned, so the job just ends.
        const auto endpoint = app::rename_endpoint(state, device_key, "device rename");
        if (!endpoint) return;
        // A name that is empty after trimming resets the device name instead of setting it.
        const auto trimmed = bemlo_lib::text::trim(name);
        const auto address = endpoint->address();
        const auto sent = trimmed.empty()
                              ? arc::reset_device_name(address, endpoint->port(), app::arc_timeout)
                              : arc::set_device_name(address, endpoint->port(), trimmed, app::arc_timeout);
        if (!sent) {
            store_action_status(state,
                                fmt::format("Device rename failed: {}", arc::debug_string(sent.error())));
        } else if (trimmed.empty()) {
            store_action_status(state, "Device name reset sent");
        } else {
            store_action_status(state, fmt::format("Device rename to \"{}\" sent", trimmed));
        }
    });
}

void rename_channel(app::SharedMutex& state, bool receive, std::uint16_t channel, std::string_view device_key,
                    std::string_view name) {
    // A label such as "RX 3" or "TX 12" prefixes every status of this job, the exception text
    // included.
    const auto label = fmt::format("{} {}", receive ? "RX" : "TX", channel);
    run_device_job(state, fmt::format("{} rename failed", label), [&] {
        const auto endpoint = app::rename_endpoint(state, device_key, "channel rename");
        if (!endpoint) return;
        const auto trimmed = bemlo_lib::text::trim(name);
        const auto address = endpoint->address();
        const auto port = endpoint->port();
        // The ARC calls take a transmit flag, the inverse of `receive`.
        const bool transmit = !receive;
        const auto sent = trimmed.empty()
                              ? arc::reset_channel_name(address, port, transmit, channel, app::arc_timeout)
                              : arc::set_channel_name(address, port, transmit, channel, trimmed,
                                                      app::arc_timeout);
        if (!sent) {
            store_action_status(state,
                                fmt::format("{} rename failed: {}", label, arc::debug_string(sent.error())));
        } else if (trimmed.empty()) {
            store_action_status(state, fmt::format("{} name reset sent", label));
        } else {
            store_action_status(state, fmt::format("{} rename to \"{}\" sent", label, trimmed));
        }
    });
}

namespace {

// The first address of the device's first Monitoring service when it has one, else the device's own
// first address.
std::optional<bemlo_lib::devices::IpAddress> settings_address(const DanteDevice& d) {
    using Tag = bemlo_lib::discovery::DanteServiceKind::Tag;
    // Only the first Monitoring service is looked at. When it lists no address, `break` falls back
    // to the device's own first address instead of trying a later Monitoring service.
    for (const auto& service : d.services) {
        if (service.kind.tag() != Tag::monitoring) continue;
        if (!service.addresses.empty()) return service.addresses.front();
        break;
    }
    if (d.device.addresses.empty()) return std::nullopt;
    return d.device.addresses.front();
}

// None when the lock is poisoned (nothing written) or there is no address (the status says so).
std::optional<bemlo_lib::devices::IpAddress> restart_address(app::SharedMutex& state,
                                                             std::string_view device_key) {
    auto guard = state.lock_or_skip();
    if (!guard) return std::nullopt;
    const auto* d = (*guard)->device_by_key(device_key);
    // An unknown device and a device without any address both lead to the same status text.
    if (auto address = d ? settings_address(*d) : std::nullopt) return address;
    (*guard)->action_status = "Settings endpoint unavailable for device restart";
    return std::nullopt;
}

}  // namespace

void restart_device(app::SharedMutex& state, std::string_view device_key, const RestartOptions& options) {
    run_device_job(state, "Device restart failed", [&] {
        const auto address = restart_address(state, device_key);
        if (!address) return;
        // `options.host_mac` lets the caller supply the MAC; otherwise it is discovered from the
        // host.
        const auto mac = options.host_mac ? options.host_mac() : bemlo_lib::network::discover_host_mac();
        const auto sent = bemlo_lib::device::settings::restart_device(
            *address, options.port, mac.value_or(bemlo_lib::network::MacAddress{}));
        // A single status write reports either outcome of the restart command.
        store_action_status(state, sent ? std::string("Device restart command sent")
                                        : fmt::format("Device restart failed: {}", sent.error().to_string()));
    });
}

// ---- Starting jobs -------------------------------------------------------------------------------

void start_save_preset(const app::SharedAppState& state) {
    worker::spawn_blocking(state, [](app::SharedAppState s) { save_preset(*s); });
}

void start_load_preset(const app::SharedAppState& state) {
    // The load is the one job started through `spawn_state_work` with a `RefreshWithoutSync`
    // message.
    worker::spawn_state_work(state, [](app::SharedAppState s) { app::load_preset_on_shared(std::move(s)); },
                             ui_message::RefreshWithoutSync{});
}

void start_export_devices(const app::SharedAppState& state) {
    worker::spawn_blocking(state, [](app::SharedAppState s) { export_devices(*s); });
}

void start_export_snapshot(const app::SharedAppState& state) {
    worker::spawn_blocking(state, [](app::SharedAppState s) { export_snapshot(*s); });
}

void start_save_event_log(const app::SharedAppState& state) {
    worker::spawn_blocking(state, [](app::SharedAppState s) { save_event_log(*s); });
}

void start_routing(const app::SharedAppState& state, logic::RoutingCrosspoint crosspoint) {
    // The crosspoint is moved into the closure and then into the call, so the job owns its own
    // copy.
    worker::spawn_blocking(state, [crosspoint = std::move(crosspoint)](app::SharedAppState s) mutable {
        app::apply_routing_crosspoint_on_shared(std::move(s), std::move(crosspoint));
    });
}

void start_rename_device(const app::SharedAppState& state, std::string device_key, std::string name) {
    worker::spawn_blocking(state,
                           [key = std::move(device_key), name = std::move(name)](app::SharedAppState s) {
                               rename_device(*s, key, name);
                           });
}

void start_rename_channel(const app::SharedAppState& state, bool receive, std::uint16_t channel,
                          std::string device_key, std::string name) {
    // `receive` and `channel` are captured by copy, and the two strings are moved in.
    auto work = [=, key = std::move(device_key), name = std::move(name)](app::SharedAppState s) {
        rename_channel(*s, receive, channel, key, name);
    };
    worker::spawn_blocking(state, std::move(work));
}

void start_restart_device(const app::SharedAppState& state, std::string device_key) {
    worker::spawn_blocking(state,
                           [key = std::move(device_key)](app::SharedAppState s) { restart_device(*s, key); });
}

}  // namespace bemlo_console::jobs
