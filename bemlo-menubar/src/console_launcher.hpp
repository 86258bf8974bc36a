#pragma once
// "Open Bemlo Console": find the console among the places the two programs are shipped side by side
// (bundles in one folder, a development checkout, /Applications), open a bundle through the system or
// start an executable directly, else ask the system for the console by its bundle identifier.

#include "macos/menu_platform.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bemlo_menubar {

// The identifier bemlo-console's bundle is built under.
inline constexpr std::string_view console_bundle_id = "com.bemlo.console";

// The application bundle holding `executable` (…/X.app/Contents/MacOS/exe gives …/X.app), or none.
[[nodiscard]] std::optional<std::filesystem::path> app_bundle_dir(const std::filesystem::path& executable);

// Where the search starts; absent parts drop the candidates that need them.
struct ConsoleSearch {
    std::optional<std::string> console_app_env;  // BEMLO_CONSOLE_APP, exactly as set
    std::optional<std::filesystem::path> executable;
    std::optional<std::filesystem::path> current_dir;
};

// Every candidate in the order they are tried, present or not.
[[nodiscard]] std::vector<std::filesystem::path> console_candidates(const ConsoleSearch& search);

// The first candidate whose metadata can be read.
[[nodiscard]] std::optional<std::filesystem::path> locate_console_app(const ConsoleSearch& search);
// The same, from this process's environment, executable and working folder.
[[nodiscard]] std::optional<std::filesystem::path> locate_console_app();

// True for a path whose last component is an application bundle's name ("X.app", not ".app").
[[nodiscard]] bool is_app_bundle(const std::filesystem::path& candidate);

}  // namespace bemlo_menubar

namespace bemlo_menubar::macos {

// The menu handler. A directly started console runs in the user's home folder (it saves and exports
// into its working folder) and is reaped when it ends; failures end in one alert.
void open_console(MenuPlatform& platform, const std::optional<std::filesystem::path>& candidate);
void open_console(MenuPlatform& platform);

}  // namespace bemlo_menubar::macos
