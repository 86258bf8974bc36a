#pragma once
// Logging for every program: one spdlog logger per target, named as its module path
// ("bemlo_lib::discovery"). Libraries only ask for loggers; a program's main calls `install` once to
// attach its sink (standard error unless it asks otherwise) and the level filter from BEMLO_LOG. Until
// then nothing is printed.
//
// Filter syntax: comma-separated directives, each a level ("info") that sets the default or
// "target=level" for a module path and everything below it ("bemlo_lib::discovery=debug"). The most
// specific target wins. Levels: trace, debug, info, warn (or warning), error, off.

#include <spdlog/spdlog.h>

#include <cstdint>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bemlo_lib::log {

struct Directive {
    std::string target;  // empty: the default level
    spdlog::level::level_enum level = spdlog::level::info;
    friend bool operator==(const Directive&, const Directive&) = default;
};

struct Filter {
    spdlog::level::level_enum default_level = spdlog::level::info;
    std::vector<Directive> targets;
    std::vector<std::string> rejected;  // directives that did not parse, as written

    [[nodiscard]] static Filter parse(std::string_view spec);
    [[nodiscard]] spdlog::level::level_enum level_for(std::string_view target) const;
};

// How a program's main wants its log lines. The defaults are those of `install(spec)`.
struct InstallOptions {
    enum class Stream { standard_error, standard_output };
    Stream stream = Stream::standard_error;
    bool colour = false;  // ANSI colour on the level, whether or not the stream is a terminal
    // A filter is taken whole or not at all: a malformed directive lets no event pass, and a value
    // that is not UTF-8 gives the "info" default. Without it, malformed directives are skipped and each
    // is reported as a warning; the rest of the filter applies.
    bool strict = false;
    friend bool operator==(const InstallOptions&, const InstallOptions&) = default;
};

// What the value of the filter variable `variable` (none when unset) gives, and the one-line notice
// its user gets on standard error when the value could not be used as written (empty otherwise).
struct EnvFilter {
    Filter filter;
    std::string notice;
};
[[nodiscard]] EnvFilter filter_from_env(std::string_view variable, std::optional<std::string_view> value,
                                        bool strict);

// The logger of `target`, created on first use with the installed filter's level. Thread-safe.
[[nodiscard]] std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Attaches the standard-error sink (once) and applies `spec` to every logger, existing and future.
// Also routes the embedded mDNS responder's diagnostics to the logger "bemlo_platform::mdns".
// Each rejected directive is reported once, at warning level on target "bemlo_lib::log".
void install(std::string_view spec);

// As above with the sink `options` ask for. The first call of a process chooses the sink; later calls
// replace only the filter and must ask for the same sink.
void install(const Filter& filter, const InstallOptions& options);

// `install` with the value of BEMLO_LOG ("info" when unset or blank). A notice of `filter_from_env`
// goes straight to standard error, as the filter may keep every logger quiet.
void install_from_env();
void install_from_env(const InstallOptions& options);

// Lower-case two-digit hexadecimal bytes separated by single spaces. When `limit` is below the size,
// only the first `limit` bytes are written, followed by " ...".
[[nodiscard]] std::string hex_dump(const void* bytes, std::size_t size, std::size_t limit = SIZE_MAX);

}  // namespace bemlo_lib::log
