#pragma once
// Jobs: every user action that writes a file or talks to a device runs on a thread of its own
// (worker.hpp), so the main thread never waits for a disk or a network exchange. A job owns its inputs
// and one clone of the `AppState` handle, writes one status line, releases the handle and posts the
// message that repaints.
//
// The four file jobs hold the lock for their whole run, file write included, so what they write is
// one consistent state. The device jobs (renames, restart, routing) hold it only to read an endpoint
// and to store their status, never across a network exchange.
//
// A job never ends the process: a poisoned lock makes it skip its work and its status line, and an
// exception becomes its status line; its completion message is posted either way.

#include "app/state.hpp"
#include "logic/routing_matrix.hpp"

#include "bemlo_lib/device/settings_restart.hpp"
#include "bemlo_lib/discovery/records.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace bemlo_console::jobs {

inline constexpr std::string_view device_list_file_name = "bemlo-device-list.csv";

// Where the file jobs write and when they think it is. The defaults are the product's: the working
// directory and the system clock.
struct FileJobOptions {
    std::filesystem::path directory;  // empty: the working directory
    std::function<bemlo_lib::discovery::SystemTime()> now;
};

// The file jobs. Each takes the lock (waiting), builds its document, replaces its file (written beside
// it, flushed, renamed over it: a failed write leaves the old file whole) and stores its status line:
//   save_preset      "bemlo-network-preset.json"           action_status    "Saved preset to {}"
//   export_devices   "bemlo-device-list.csv"               export_status    "Exported {} devices to {}"
//   export_snapshot  "bemlo-discovery-snapshot-{ms}.json"  export_status    "Exported {} devices and {}
//                                                                           events to {}"
//   save_event_log   "bemlo-event-log-{ms}.csv"            event_log_status "Saved {} events to {}"
// or "Save preset failed: {}", "Export failed: {}", "Export JSON failed: {}", "Save failed: {}".
void save_preset(app::SharedMutex& state, const FileJobOptions& options = {});
void export_devices(app::SharedMutex& state, const FileJobOptions& options = {});
void export_snapshot(app::SharedMutex& state, const FileJobOptions& options = {});
void save_event_log(app::SharedMutex& state, const FileJobOptions& options = {});

// Renames over ARC at the device's first Routing service; a blank name (after trimming) resets it.
// `action_status`: "Device rename to \"{}\" sent", "Device name reset sent", "Device rename failed: {}",
// or "{RX|TX} {n} rename to \"{}\" sent", "{RX|TX} {n} name reset sent", "{RX|TX} {n} rename failed:
// {}"; "ARC endpoint unavailable for device rename" ["channel rename"] when there is no endpoint.
void rename_device(app::SharedMutex& state, std::string_view device_key, std::string_view name);
void rename_channel(app::SharedMutex& state, bool receive, std::uint16_t channel, std::string_view device_key,
                    std::string_view name);

// How the restart finds the host's link-layer address and where it sends; the defaults are the
// product's (the route toward 224.0.0.231, port 8700).
struct RestartOptions {
    std::uint16_t port = bemlo_lib::device::settings::default_settings_port;
    std::function<std::optional<std::array<std::uint8_t, 6>>()> host_mac;  // empty: the system's
};

// Sends the restart datagram to the first address of the device's first Monitoring service, else to
// the device's first address. `action_status`: "Device restart command sent", "Device restart failed:
// {}", or "Settings endpoint unavailable for device restart".
void restart_device(app::SharedMutex& state, std::string_view device_key, const RestartOptions& options = {});

// Starting the jobs from the window's messages: each copies its inputs, clones the handle and returns
// at once. The routing job runs `apply_routing_crosspoint_on_shared`; the preset load posts
// `RefreshWithoutSync`, every other job `Refresh`.
void start_save_preset(const app::SharedAppState& state);
void start_load_preset(const app::SharedAppState& state);
void start_export_devices(const app::SharedAppState& state);
void start_export_snapshot(const app::SharedAppState& state);
void start_save_event_log(const app::SharedAppState& state);
void start_routing(const app::SharedAppState& state, logic::RoutingCrosspoint crosspoint);
void start_rename_device(const app::SharedAppState& state, std::string device_key, std::string name);
void start_rename_channel(const app::SharedAppState& state, bool receive, std::uint16_t channel,
                          std::string device_key, std::string name);
void start_restart_device(const app::SharedAppState& state, std::string device_key);

}  // namespace bemlo_console::jobs
