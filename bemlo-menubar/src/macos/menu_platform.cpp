/*
 * Prefixes the arguments with "open", runs it under the command time-out, and returns its exit
 * status or the reason it could not run.
 */
#include "macos/menu_platform.hpp"

namespace bemlo_menubar::macos {

std::expected<system::ExitStatus, system::CommandError> MenuPlatform::open(
    const std::vector<std::string>& args) {
    std::vector<std::string> argv{"open"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto ran = system::run_command(argv, system::command_timeout);
    if (!ran) return std::unexpected(ran.error());
    return ran->status;
}

}  // namespace bemlo_menubar::macos
