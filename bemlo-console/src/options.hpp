#pragma once
// The console's command line: which data source the console starts with. Only the command line sets
// these; no environment variable stands in for an option.

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace CLI {
class App;
}

namespace bemlo_console::options {

// How a command line that gives no `Options` ends the process.
struct Exit {
    int status = 0;   // 0 after help, 2 after a bad command line
    std::string out;  // for standard output: the help
    std::string err;  // for standard error: the error and the usage line
    friend bool operator==(const Exit&, const Exit&) = default;
};

struct Options {
    std::optional<std::string> das;  // base URL of a DAS HTTP endpoint to poll instead of discovering
    bool no_discovery = false;       // start without any data source; wins over `das`

    // The command-line definition; its usage line names `program`. Parsing with it fills `into`,
    // which must outlive it.
    [[nodiscard]] static std::unique_ptr<CLI::App> command(const std::string& program, Options& into);

    // The process arguments, the first being the program path. Help, an unknown or single-letter
    // argument, a missing or non-UTF-8 value after --das and any positional argument give an `Exit`.
    [[nodiscard]] static std::expected<Options, Exit> parse(std::span<const char* const> args);

    // The one-line form for the log, "Options { das: Some(\"http://host\"), no_discovery: false }".
    // User-info in `das` shows as "***@": a password typed into the URL never reaches a log line.
    [[nodiscard]] std::string log_text() const;

    friend bool operator==(const Options&, const Options&) = default;
};

}  // namespace bemlo_console::options
