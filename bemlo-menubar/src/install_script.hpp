#pragma once
// Texts handed to root: a path as one shell word, a shell command as an administrator AppleScript
// request, and the script that installs the built driver bundle into the HAL plug-in folder.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace bemlo_menubar {

inline constexpr std::string_view hal_plugins_dir = "/Library/Audio/Plug-Ins/HAL";

// The path's text for people: bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string display_path(const std::filesystem::path& path);

// The path's text between single quotes, each "'" written as '\''. Bytes that are not UTF-8 become
// U+FFFD, which names another path: callers that act on the path check it first (is_valid_utf8).
[[nodiscard]] std::string shell_quote_path(const std::filesystem::path& path);

// "do shell script "<command>" with administrator privileges", the command's backslashes doubled and
// its double quotes escaped, so AppleScript hands the shell exactly `command`.
[[nodiscard]] std::string admin_applescript(std::string_view command);

enum class InstallScriptError {
    path_not_utf8,  // a path would reach the shell as a different path
};
[[nodiscard]] std::string_view to_string(InstallScriptError error);

// The install script, one command a line, ending in a line feed. Both paths should be absolute and
// canonical (the caller's job: it owns the file system look-ups); every path operand stands after
// "--", and the script stops at the first failing step.
[[nodiscard]] std::expected<std::string, InstallScriptError> driver_install_shell_script(
    const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace bemlo_menubar
