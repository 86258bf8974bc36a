/*
 * Carries out the menu's Mac actions through a MenuPlatform. An install first checks that the
 * built bundle exists, then canonicalises both paths and refuses any path that is not UTF-8. It
 * then builds the install script and asks for confirmation, and only then runs the script as root
 * through osascript. Each failure becomes an alert, and success refreshes the menu. A restart runs
 * a one-line killall script the same way; the open actions hand a path or bundle identifier to the
 * system's open and ignore its result.
 */
#include "macos/system_actions.hpp"

#include "install_script.hpp"

#include "bemlo_lib/text.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <system_error>

namespace bemlo_menubar::macos {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view restart_script = "killall coreaudiod >/dev/null 2>&1 || true\n";

// True only when status succeeds and finds an entry; a dangling symlink or a permission error both
// count as absent.
bool metadata_readable(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    return !ec && fs::exists(status);
}

// The installer's operands as root's shell should see them: absolute, no "..", no symlink to chase.
struct InstallPaths {
    fs::path source;
    fs::path destination;
};

// canonical needs the built bundle to exist and resolves every symlink. The destination may not
// exist yet, so weakly_canonical resolves only its existing prefix. The error text is the failing
// path's display form.
std::expected<InstallPaths, std::string> resolve(const DriverPaths& paths) {
    std::error_code ec;
    auto source = fs::canonical(paths.built_driver, ec);
    if (ec) return std::unexpected(display_path(paths.built_driver));
    auto destination = fs::weakly_canonical(fs::absolute(paths.installed_driver, ec), ec);
    if (ec) return std::unexpected(display_path(paths.installed_driver));
    return InstallPaths{std::move(source), std::move(destination)};
}

void show_missing(MenuPlatform& platform, const fs::path& built) {
    platform.show_alert(
        "Driver Bundle Missing",
        fmt::format("Could not find a built driver at {}.\n\nRun ./install.sh from the repo root.",
                    display_path(built)));
}

// Alerts about the first path, source before destination, whose bytes are not UTF-8, and returns
// true so the caller stops.
bool refuse_non_utf8(MenuPlatform& platform, const InstallPaths& paths) {
    for (const auto* path : {&paths.source, &paths.destination}) {
        if (bemlo_lib::text::is_valid_utf8(path->native())) continue;
        platform.show_alert("Driver Installation Failed",
                            fmt::format("The path {} is not valid UTF-8, so it cannot be handed to the "
                                        "installer safely. Rename it and try again.",
                                        display_path(*path)));
        return true;
    }
    return false;
}

}  // namespace

std::string privileged_error_text(std::string_view stderr_bytes) {
    const auto text = bemlo_lib::text::utf8_lossy(
        std::span(reinterpret_cast<const std::uint8_t*>(stderr_bytes.data()), stderr_bytes.size()));
    const auto trimmed = bemlo_lib::text::trim(text);
    // Checked before emptiness, so any output containing "canceled" maps to the cancellation text
    // rather than the raw message.
    if (trimmed.find("canceled") != std::string_view::npos) return "Installation was cancelled.";
    if (trimmed.empty()) return "Installation failed.";
    return std::string(trimmed);
}

std::expected<void, std::string> run_privileged_shell_script(std::string_view script,
                                                             std::chrono::milliseconds timeout) {
    const auto ran = system::run_command({"osascript", "-e", admin_applescript(script)}, timeout);
    // A command that could not start or outlived its time-out gives the command error's text; a
    // non-zero exit gives the text derived from standard error.
    if (!ran) return std::unexpected(system::to_string(ran.error()));
    if (ran->status.success()) return {};
    return std::unexpected(privileged_error_text(ran->stderr_bytes));
}

void restart_coreaudio(MenuPlatform& platform, const RefreshMenu& refresh) {
    const auto done = run_privileged_shell_script(restart_script);
    if (!done) {
        platform.show_alert("CoreAudio Restart Failed", done.error());
        return;
    }
    refresh();
}

void install_built_driver(MenuPlatform& platform, const DriverPaths& paths, const RefreshMenu& refresh) {
    // A missing bundle and a bundle that exists but cannot be canonicalised show the same
    // missing-bundle alert.
    if (!metadata_readable(paths.built_driver)) return show_missing(platform, paths.built_driver);
    const auto resolved = resolve(paths);
    if (!resolved) return show_missing(platform, paths.built_driver);
    if (refuse_non_utf8(platform, *resolved)) return;
    const auto script = driver_install_shell_script(resolved->source, resolved->destination);
    if (!script) return platform.show_alert("Driver Installation Failed", to_string(script.error()));
    const auto question = fmt::format(
        "Install the driver bundle\n{}\ninto {} and restart CoreAudio? You will be asked for an "
        "administrator password.",
        display_path(resolved->source), display_path(resolved->destination.parent_path()));
    // Declining ends the action silently, before any password prompt appears.
    if (!platform.confirm("Install Audio Driver", question)) return;
    const auto done = run_privileged_shell_script(*script);
    if (!done) return platform.show_alert("Driver Installation Failed", done.error());
    platform.show_alert("Driver Installed",
                        "Bemlo Virtual Audio was installed and CoreAudio was restarted.\n\nIf the device is "
                        "still missing, use Restart CoreAudio from the menu.");
    refresh();
}

void open_hal_folder(MenuPlatform& platform) {
    (void)platform.open({std::string(hal_plugins_dir)});
}

void open_built_driver(MenuPlatform& platform, const DriverPaths& paths) {
    const auto& built = paths.built_driver;
    // When the built bundle is missing, opens its parent folder instead; a bare name without a
    // parent is opened as given.
    const fs::path target =
        metadata_readable(built) || !built.has_parent_path() ? built : built.parent_path();
    (void)platform.open({target.string()});
}

void open_audio_midi_setup(MenuPlatform& platform) {
    (void)platform.open({"-b", "com.apple.audio.AudioMIDISetup"});
}

}  // namespace bemlo_menubar::macos
