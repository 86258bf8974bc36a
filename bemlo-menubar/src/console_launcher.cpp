/*
 * Finds a console program for the menu bar and opens it. Candidates are gathered in a fixed order:
 * the BEMLO_CONSOLE_APP path, bundles beside the running program's own app bundle, build outputs
 * under the current folder, then the system Applications folder. The first candidate whose
 * metadata can be read wins. Opening depends on what was found: with nothing, the platform opens
 * by bundle identifier; an .app path is opened through the platform; any other path is started
 * detached from the home folder. Each failure ends in an alert.
 */
#include "console_launcher.hpp"

#include "install_script.hpp"
#include "system/command.hpp"

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

namespace bemlo_menubar {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view console_bundle_name = "Bemlo Console.app";

// The enclosing folder, or none for a root or an empty path ("a" has the empty folder as parent).
std::optional<fs::path> parent_of(const fs::path& path) {
    // A root or empty path has no relative part, so it has no parent; "a" yields the empty path.
    if (!path.has_relative_path()) return std::nullopt;
    return path.parent_path();
}

bool metadata_readable(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    // fs::status follows symlinks. A missing target or an error such as denied access counts as
    // not found.
    return !ec && fs::exists(status);
}

// For an executable at X/M.app/Contents/MacOS/m, this adds X/Bemlo Console.app, then the console
// bundle inside a bemlo-console folder beside X.
void add_bundle_neighbours(const fs::path& executable, std::vector<fs::path>& out) {
    const auto bundle = app_bundle_dir(executable);
    if (!bundle) return;
    const auto folder = parent_of(*bundle);
    if (!folder) return;
    out.push_back(*folder / console_bundle_name);
    if (const auto grandparent = parent_of(*folder))
        out.push_back(*grandparent / "bemlo-console" / console_bundle_name);
}

// Where a directly started console should run: its saves and exports go to its working folder.
fs::path home_dir() {
    std::error_code ec;
    // HOME is used only when it names an existing folder. Otherwise the password entry's home is
    // tried, and the empty path is returned when neither works.
    if (const char* home = std::getenv("HOME"); home != nullptr && fs::is_directory(home, ec)) return home;
    if (const passwd* entry = ::getpwuid(::getuid());
        entry != nullptr && fs::is_directory(entry->pw_dir, ec)) {
        return entry->pw_dir;
    }
    return {};
}

}  // namespace

std::optional<fs::path> app_bundle_dir(const fs::path& executable) {
    const auto macos = parent_of(executable);
    if (!macos) return std::nullopt;
    const auto contents = parent_of(*macos);
    if (!contents) return std::nullopt;
    const auto bundle = parent_of(*contents);
    if (!bundle) return std::nullopt;
    // The path must end in .app/Contents/MacOS/<name>, checked three levels up from the
    // executable.
    if (macos->filename() != "MacOS" || contents->filename() != "Contents") return std::nullopt;
    if (!is_app_bundle(*bundle)) return std::nullopt;
    return *bundle;
}

bool is_app_bundle(const fs::path& candidate) {
    std::string text = candidate.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const std::string name = fs::path(text).filename().native();
    if (name == ".." || name == ".") return false;
    const auto dot = name.rfind('.');
    // Requiring dot > 0 rejects a name that is only ".app". The match is case-sensitive, so
    // "X.App" fails.
    return dot != std::string::npos && dot > 0 && name.substr(dot + 1) == "app";
}

std::vector<fs::path> console_candidates(const ConsoleSearch& search) {
    std::vector<fs::path> out;
    // The environment path comes first and is not checked for a bundle shape; a bare executable
    // there is started directly.
    if (search.console_app_env) out.emplace_back(*search.console_app_env);
    if (search.executable) add_bundle_neighbours(*search.executable, out);
    if (search.current_dir) {
        out.push_back(*search.current_dir / "target/bemlo-console" / console_bundle_name);
        // Both the release and debug entries are bare executables, so they open through
        // start_executable rather than as bundles.
        out.push_back(*search.current_dir / "target/release" / "bemlo-console");
        out.push_back(*search.current_dir / "target/debug" / "bemlo-console");
    }
    out.push_back(fs::path("/Applications") / console_bundle_name);
    return out;
}

std::optional<fs::path> locate_console_app(const ConsoleSearch& search) {
    for (auto& candidate : console_candidates(search)) {
        if (metadata_readable(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> locate_console_app() {
    ConsoleSearch search;
    if (const char* value = std::getenv("BEMLO_CONSOLE_APP")) search.console_app_env = value;
    std::error_code ec;
    // If the link cannot be read, executable stays empty and no bundle neighbours are searched.
    if (auto exe = fs::read_symlink("/proc/self/exe", ec); !ec) search.executable = std::move(exe);
    if (auto cwd = fs::current_path(ec); !ec) search.current_dir = std::move(cwd);
    return locate_console_app(search);
}

}  // namespace bemlo_menubar

namespace bemlo_menubar::macos {
namespace {

constexpr std::string_view open_failed = "Could Not Open Bemlo Console";

void open_by_identifier(MenuPlatform& platform) {
    const auto opened = platform.open({"-b", std::string(console_bundle_id)});
    // A failed launch and a non-zero exit both lead to the not-found alert.
    if (opened && opened->success()) return;
    platform.show_alert("Bemlo Console Not Found",
                        "Could not find Bemlo Console.app.\n\nInstall it to /Applications, or build it with "
                        "bemlo-console/build-app.sh.");
}

void open_bundle(MenuPlatform& platform, const std::filesystem::path& bundle) {
    const auto opened = platform.open({bundle.string()});
    // A launch that could not run and a launch that exited non-zero give different alert texts.
    if (!opened) return platform.show_alert(open_failed, system::to_string(opened.error()));
    if (!opened->success()) {
        platform.show_alert(open_failed, fmt::format("open exited with {}", system::to_string(*opened)));
    }
}

void start_executable(MenuPlatform& platform, const std::filesystem::path& executable) {
    // Absolute first: the child changes folder before it runs, and a relative path would move with it.
    std::error_code ec;
    auto program = std::filesystem::absolute(executable, ec);
    if (ec) program = executable;
    const auto started = system::start_detached(program, home_dir());
    if (!started) platform.show_alert(open_failed, system::to_string(started.error()));
}

}  // namespace

void open_console(MenuPlatform& platform, const std::optional<std::filesystem::path>& candidate) {
    // No candidate falls back to the bundle identifier; an .app path is opened as a bundle;
    // anything else is run as a program.
    if (!candidate) return open_by_identifier(platform);
    if (is_app_bundle(*candidate)) return open_bundle(platform, *candidate);
    start_executable(platform, *candidate);
}

void open_console(MenuPlatform& platform) {
    open_console(platform, locate_console_app());
}

}  // namespace bemlo_menubar::macos
