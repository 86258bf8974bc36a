#pragma once
// Logging for every program: one spdlog logger per target, named as its module path
// ("bemlo_lib::discovery"). Libraries only ask for loggers; a program's main calls `install` once to
// attach the standard-error sink and the level filter from BEMLO_LOG. Until then nothing is printed.
//
// Filter syntax: comma-separated directives, each a level ("info") that sets the default or
// "target=level" for a module path and everything below it ("bemlo_lib::discovery=debug"). The most
// specific target wins. Levels: trace, debug, info, warn (or warning), error, off.

#include <spdlog/spdlog.h>

#include <cstdint>

#include <memory>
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

// The logger of `target`, created on first use with the installed filter's level. Thread-safe.
[[nodiscard]] std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Attaches the standard-error sink (once) and applies `spec` to every logger, existing and future.
// Also routes the embedded mDNS responder's diagnostics to the logger "bemlo_platform::mdns".
// Each rejected directive is reported once, at warning level on target "bemlo_lib::log".
void install(std::string_view spec);

// `install` with the value of BEMLO_LOG ("info" when unset).
void install_from_env();

// Lower-case two-digit hexadecimal bytes separated by single spaces. When `limit` is below the size,
// only the first `limit` bytes are written, followed by " ...".
[[nodiscard]] std::string hex_dump(const void* bytes, std::size_t size, std::size_t limit = SIZE_MAX);

}  // namespace bemlo_lib::log
