// bemlo-console: logging on standard output, then the command line, then the window.
#include <cstdio>
#include <cstdlib>
#include <span>

#include "bemlo_lib/log.hpp"
#include "options.hpp"
#include "platform/qt/app_shell.hpp"

#include <spdlog/spdlog.h>

namespace {

// The console's log is its own output, unlike the other programs', which keep standard output for
// their results. Colour stays on when piped, so a user who wants plain text sets NO_COLOR.
void install_logging() {
    const char* no_color = std::getenv("NO_COLOR");
    bemlo_lib::log::InstallOptions options;
    options.stream = bemlo_lib::log::InstallOptions::Stream::standard_output;
    options.colour = no_color == nullptr || *no_color == '\0';
    options.strict = true;
    bemlo_lib::log::install_from_env(options);
}

}  // namespace

int main(int argc, char** argv) {
    using bemlo_console::options::Options;
    install_logging();
    const auto log = bemlo_lib::log::logger("bemlo_console");
    log->info("bemlo-console: tracing initialized");
    const auto parsed = Options::parse(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
    if (!parsed) {
        std::fputs(parsed.error().out.c_str(), stdout);
        std::fputs(parsed.error().err.c_str(), stderr);
        return parsed.error().status;
    }
    log->info("bemlo-console: CLI parsed cli={}", parsed->log_text());
    // Test hook: the start-up tests run the whole program and need it to end by itself.
    const char* quit = std::getenv("BEMLO_CONSOLE_QUIT_AFTER_LAUNCH");
    bemlo_console::platform::qt::run(*parsed, {.quit_after_launch = quit != nullptr && *quit == '1'});
    // The refresh thread and any job still running are detached and may hold the state and the
    // loggers: end without running static destructors under them, after the log is out.
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    std::fflush(nullptr);
    std::_Exit(0);
}
