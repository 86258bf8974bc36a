/*
 * Gathers the menu's status. It checks both driver bundles on disk, searches system_profiler's
 * audio inventory for the device name, probes the arena or the socket, lists the driver's devices
 * and reads both workers' summaries. The status module's formatting functions turn all of this
 * into StatusTexts. refresh_menu_state logs those texts on one line and hands them to the view. A
 * failing probe degrades to empty or false, logged at debug level, instead of stopping the
 * refresh.
 */
#include "menubar/refresh.hpp"

#include "bemlo_lib/log.hpp"
#include "bemlo_lib/text.hpp"

#include <system_error>

namespace bemlo_menubar::menubar {

namespace {

namespace fs = std::filesystem;
using bemlo_lib::audio::control::ControlClient;
using bemlo_lib::audio::control::DeviceInfo;

// Function-local static: the logger is looked up once, on first use, and shared by every later
// call.
const auto& log() {
    static const auto logger = bemlo_lib::log::logger("bemlo_menubar::menubar");
    return logger;
}

// The text on one log line: a line feed (the driver line's second line) is written as "\n".
std::string one_line(std::string_view text) {
    std::string out;
    // Copies the text character by character; only a line feed changes, into a backslash followed
    // by n, so a two-line driver title stays on one log line.
    for (const char c : text) out += c == '\n' ? std::string_view("\\n") : std::string_view(&c, 1);
    return out;
}

bool metadata_readable(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    return !ec && fs::exists(status);
}

std::vector<DeviceInfo> driver_devices(const StatusEnvironment& environment) {
    // A fresh client for each call; any error yields an empty list, so the driver line is still
    // drawn.
    auto devices = ControlClient(environment.control_socket, environment.control_timeout).list_devices();
    if (!devices) {
        log()->debug("driver device list: {}", devices.error().to_string());
        return {};
    }
    return std::move(*devices);
}

DriverStatus driver_status(const MenuBarState& state, std::string_view inventory) {
    return DriverStatus{state.installed_driver, state.built_driver, metadata_readable(state.installed_driver),
                        metadata_readable(state.built_driver),
                        audio_inventory_contains_device(inventory, bemlo_device_name)};
}

}  // namespace

std::string read_audio_inventory(std::chrono::milliseconds timeout) {
    const auto ran = system::run_command({"system_profiler", "SPAudioDataType"}, timeout);
    if (!ran) {
        log()->debug("audio inventory: {}", system::to_string(ran.error()));
        return {};
    }
    // Output that is not UTF-8 is dropped without a log line, unlike a command that failed to run.
    if (!bemlo_lib::text::is_valid_utf8(ran->stdout_bytes)) return {};
    return std::move(ran->stdout_bytes);
}

bool control_api_available(const StatusEnvironment& environment) {
    return ControlClient(environment.control_socket, environment.control_timeout).ping();
}

bool shared_buffer_available(const StatusEnvironment& environment) {
    // The geometry the menu-bar program always uses: 4 stereo devices, 4096-frame rings, 48 kHz.
    const bemlo_lib::audio::shm::ShmLayout layout{4, 2, 4096, 48000};
    // When the arena cannot be opened or created, a control-socket ping decides instead, so either
    // success counts.
    if (bemlo_lib::audio::shm::ShmArena::open_or_create(environment.arena_name, layout)) return true;
    return control_api_available(environment);
}

StatusTexts compute_status(MenuBarState& state, const StatusEnvironment& environment) {
    const auto driver = driver_status(state, read_audio_inventory(environment.inventory_timeout));
    const bool shared_buffer = shared_buffer_available(environment);
    // Null pointers stand for a worker that never started; its text then comes from the stored
    // start-up error.
    const auto caps = bridge_capabilities(driver, shared_buffer,
                                          state.bridge_worker ? &state.bridge_worker->config() : nullptr,
                                          state.dante ? &state.dante->config : nullptr);
    const auto devices = driver_devices(environment);
    StatusTexts texts;
    texts.title = status_title(caps);
    texts.driver_title = status_detail(driver, devices);
    texts.driver_tooltip = driver_tooltip(driver);
    texts.bridge_title = bridge_status_detail(state.bridge_plan, caps);
    texts.bridge_tooltip = bridge_tooltip(caps);
    texts.worker_title =
        state.bridge_worker ? state.bridge_worker->summary() : bridge_worker_off_line(state.bridge_error);
    texts.services_title =
        state.dante ? state.dante->worker.summary() : dante_services_off_line(state.dante_error);
    return texts;
}

void refresh_menu_state(MenuBarState& state, StatusView& view, const StatusEnvironment& environment) {
    const auto texts = compute_status(state, environment);
    log()->debug("status: {} | {} | {} | {} | {}", texts.title, one_line(texts.driver_title),
                 texts.bridge_title, texts.worker_title, texts.services_title);
    view.show_status(texts);
}

}  // namespace bemlo_menubar::menubar
