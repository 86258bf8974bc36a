/*
 * Fills the menu-bar state at start-up and locates the driver bundles. start_workers calls the
 * bridge starter and then the Dante starter. Each one reads its settings through the lookup. It
 * logs and stores an error text when configuration or start fails, leaves both fields empty when
 * the start yields no worker, and otherwise moves the running worker into the state. The
 * argument-free choose_built_driver probes the process and passes what it finds to the pure
 * overload.
 */
#include "menubar/state.hpp"

#include "install_script.hpp"

#include "bemlo_lib/log.hpp"

#include <cstdlib>
#include <system_error>
#include <utility>

namespace bemlo_menubar::menubar {

namespace {

namespace fs = std::filesystem;

const auto& log() {
    static const auto logger = bemlo_lib::log::logger("bemlo_menubar::menubar");
    return logger;
}

void start_bridge(MenuBarState& state, const environment::Lookup& env,
                  const bridge_worker::BridgeEnvironment& environment) {
    auto config = bridge_worker::BridgeWorkerConfig::from_env(env, bridge_worker::default_origin_ip());
    if (!config) {
        log()->warn("static bridge configuration: {}", config.error());
        state.bridge_error = std::move(config.error());
        return;
    }
    auto worker = bridge_worker::BridgeWorker::start(std::move(*config), environment);
    if (!worker) {
        log()->warn("static bridge start: {}", worker.error());
        state.bridge_error = std::move(worker.error());
        return;
    }
    // An empty optional from a successful start means no endpoint was configured: the worker is
    // off and no error is recorded.
    if (!worker->has_value()) {
        log()->info("static bridge: off (no endpoint configured)");
        return;
    }
    log()->info("{}", (*worker)->summary());
    state.bridge_worker.emplace(std::move(**worker));
}

void start_dante(MenuBarState& state, const environment::Lookup& env,
                 const dante_service::WorkerEnvironment& environment) {
    // Const because it is used twice: to start the worker and, copied, beside it for the status
    // refresh.
    const auto config = dante_service::DanteServiceConfig::from_env(env);
    if (!config) {
        log()->warn("Dante service configuration: {}", config.error());
        state.dante_error = config.error();
        return;
    }
    auto worker = dante_service::DanteServiceWorker::start(*config, environment);
    if (!worker) {
        log()->warn("Dante service start: {}", worker.error());
        state.dante_error = std::move(worker.error());
        return;
    }
    if (!worker->has_value()) {
        log()->info("Dante services: off");
        return;
    }
    state.dante.emplace(DanteService{*config, std::move(**worker)});
    log()->info("{}", state.dante->worker.summary());
}

}  // namespace

fs::path installed_driver_path() { return fs::path(hal_plugins_dir) / "BemloAudio.driver"; }

fs::path choose_built_driver(const BuiltDriverSearch& search) {
    if (search.driver_bundle_env) return fs::path(*search.driver_bundle_env);
    if (search.executable) {
        // For /x/App.app/Contents/MacOS/bemlo this yields
        // /x/App.app/Contents/Resources/BemloAudio.driver.
        const auto bundled =
            search.executable->parent_path().parent_path() / "Resources" / "BemloAudio.driver";
        std::error_code ec;
        // A failing check counts as absent rather than throwing, so the choice falls through to
        // the build-tree path.
        if (fs::exists(bundled, ec)) return bundled;
    }
    return search.current_dir.value_or(".") / "target/bemlo-asp" / "BemloAudio.driver";
}

fs::path choose_built_driver() {
    BuiltDriverSearch search;
    if (const char* bundle = std::getenv("BEMLO_DRIVER_BUNDLE")) search.driver_bundle_env = bundle;
    std::error_code ec;
    // A probe that fails leaves its field unset, so the pure overload skips that candidate.
    if (auto exe = fs::read_symlink("/proc/self/exe", ec); !ec) search.executable = std::move(exe);
    if (auto cwd = fs::current_path(ec); !ec) search.current_dir = std::move(cwd);
    return choose_built_driver(search);
}

void start_workers(MenuBarState& state, const environment::Lookup& env,
                   const WorkerEnvironments& environments) {
    start_bridge(state, env, environments.bridge);
    start_dante(state, env, environments.dante);
}

}  // namespace bemlo_menubar::menubar
