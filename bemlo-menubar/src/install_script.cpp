/*
 * Builds the text that root runs. Paths become single-quoted shell words, and a command becomes an
 * AppleScript administrator request with its backslashes and double quotes escaped. The driver
 * install script is assembled from four quoted words. It is refused before any quoting when either
 * path's bytes are not UTF-8, because display_path would substitute U+FFFD and the quoted word
 * would then name a different file.
 */
#include "install_script.hpp"

#include "bemlo_lib/text.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <span>

namespace bemlo_menubar {
namespace {

// Inside single quotes the shell takes every byte literally except the quote itself. So each '
// closes the word, adds an escaped quote and reopens it: it's becomes 'it'\''s'. An empty text
// gives ''.
std::string quote_word(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

}  // namespace

std::string display_path(const std::filesystem::path& path) {
    const auto& bytes = path.native();
    return bemlo_lib::text::utf8_lossy(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string shell_quote_path(const std::filesystem::path& path) {
    return quote_word(display_path(path));
}

std::string admin_applescript(std::string_view command) {
    std::string escaped;
    for (const char c : command) {
        if (c == '\\' || c == '"') escaped += '\\';
        escaped += c;
    }
    return fmt::format("do shell script \"{}\" with administrator privileges", escaped);
}

std::string_view to_string(InstallScriptError error) {
    switch (error) {
    case InstallScriptError::path_not_utf8: return "path is not valid UTF-8";
    }
    return "unknown";
}

std::expected<std::string, InstallScriptError> driver_install_shell_script(
    const std::filesystem::path& source, const std::filesystem::path& destination) {
    if (!bemlo_lib::text::is_valid_utf8(source.native()) ||
        !bemlo_lib::text::is_valid_utf8(destination.native())) {
        return std::unexpected(InstallScriptError::path_not_utf8);
    }
    const auto s = shell_quote_path(source);
    const auto d = shell_quote_path(destination);
    // A destination with no parent, a bare name, makes the script create the HAL plug-ins folder
    // instead of a parent directory.
    const auto p = shell_quote_path(destination.has_parent_path() ? destination.parent_path()
                                                                  : std::filesystem::path(hal_plugins_dir));
    const auto m = quote_word(fmt::format("Built driver bundle not found: {}", display_path(source)));
    // printf, not echo: sh's echo turns backslashes in the path into escapes.
    return fmt::format(
        "set -e\n"
        "if [ ! -d {0} ]; then\n"
        "\tprintf '%s\\n' {3} >&2\n"
        "\texit 1\n"
        "fi\n"
        "mkdir -p -- {2}\n"
        "rm -rf -- {1}\n"
        "cp -R -- {0} {1}\n"
        "xattr -dr com.apple.quarantine -- {1} >/dev/null 2>&1 || true\n"
        "chown -R root:wheel -- {1}\n"
        "chmod -R go-w -- {1}\n"
        "killall coreaudiod >/dev/null 2>&1 || true\n",
        s, d, p, m);
}

}  // namespace bemlo_menubar
