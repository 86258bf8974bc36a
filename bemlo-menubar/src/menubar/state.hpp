#pragma once
// The menu-bar program's one state record and how start-up fills it: where the driver bundle is
// installed and where a built one is looked for, the fixed bridge plan the status menu reports, and the
// two workers (static bridge, Dante device service), each either running, failed with a text, or off.
// A failure of one worker never keeps the other from starting. Main thread only.

#include "bridge_worker/config.hpp"
#include "bridge_worker/worker.hpp"
#include "dante_service/config.hpp"
#include "dante_service/worker.hpp"
#include "environment.hpp"

#include "bemlo_lib/process_activity.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace bemlo_menubar::menubar {

// What the Dante bridge status line describes. Fixed: it does not follow the environment.
struct BridgePlan {
    std::string device_name = "Bemlo Stereo 0";
    std::uint32_t sample_rate = 48000;  // Hz
    std::uint16_t frames_per_packet = 48;
    std::uint16_t rx_channels = 8;
    std::uint16_t tx_channels = 8;
};

// The running Dante device service with the configuration it was started from, which the status
// refresh reads (service switch, transmit channels, automatic receive).
struct DanteService {
    dante_service::DanteServiceConfig config;
    dante_service::DanteServiceWorker worker;
};

// Created once at start-up and kept for the whole process. At most one of each worker/error pair is
// present; both absent means that worker is off.
struct MenuBarState {
    std::filesystem::path installed_driver;
    std::filesystem::path built_driver;
    BridgePlan bridge_plan;
    std::optional<bridge_worker::BridgeWorker> bridge_worker;
    std::optional<std::string> bridge_error;
    std::optional<DanteService> dante;
    std::optional<std::string> dante_error;
    std::optional<bemlo_lib::process_activity::ProcessActivity> activity;
};

// "/Library/Audio/Plug-Ins/HAL/BemloAudio.driver".
[[nodiscard]] std::filesystem::path installed_driver_path();

// What the choice of the built bundle looks at; absent parts skip their candidate.
struct BuiltDriverSearch {
    std::optional<std::string> driver_bundle_env;  // BEMLO_DRIVER_BUNDLE, exactly as set (even empty)
    std::optional<std::filesystem::path> executable;
    std::optional<std::filesystem::path> current_dir;
};

// BEMLO_DRIVER_BUNDLE untested; else Resources/BemloAudio.driver two levels above the executable when
// it exists (the bundle's Contents folder for a bundled program); else target/bemlo-asp/BemloAudio.driver
// below the current directory ("." when unknown).
[[nodiscard]] std::filesystem::path choose_built_driver(const BuiltDriverSearch& search);
// The same from this process's environment, executable and working folder.
[[nodiscard]] std::filesystem::path choose_built_driver();

// Fixed system names the workers reach, replaced by tests.
struct WorkerEnvironments {
    bridge_worker::BridgeEnvironment bridge;
    dante_service::WorkerEnvironment dante;
};

// Reads both workers' settings through `env` and starts them into `state`, the static bridge first.
// A configuration or start error is logged and kept as the worker's error text. Blocks until the Dante
// service has reported its sockets.
void start_workers(MenuBarState& state, const environment::Lookup& env,
                   const WorkerEnvironments& environments = {});

}  // namespace bemlo_menubar::menubar
