// bemlo-console: logging on standard output, then the command line, then the window.
#include <cstdio>
#include <cstdlib>
#include <span>

#include "bemlo_lib/log.hpp"
#include "options.hpp"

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
    // Nothing runs the window yet: fail plainly rather than exit as if the console had run.
    std::fputs("bemlo-console: the window is not part of this build yet\n", stderr);
    return 1;
}
