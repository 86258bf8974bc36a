/*
 * Sets up named loggers that all write through one shared fan-out sink, and picks each logger's
 * level from a filter spec such as "info,net=debug". logger creates a logger the first time a name
 * is asked for and gives it the level the current filter assigns. install attaches the output sink
 * once and applies each new filter to every logger already made. filter_from_env and
 * install_from_env read the spec from BEMLO_LOG; their strict mode turns bad input into a notice
 * and a fixed level.
 */
#include "bemlo_lib/log.hpp"

#include "bemlo_lib/text.hpp"
#include "bemlo_platform/mdns.hpp"

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

namespace bemlo_lib::log {

namespace {

// The match is case-insensitive and whole-word: "WARN" and "Warning" both give warn, while "warn "
// or "err" give nothing.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
    using spdlog::level::level_enum;
    static constexpr std::pair<std::string_view, level_enum> names[] = {
        {"trace", level_enum::trace}, {"debug", level_enum::debug}, {"info", level_enum::info},
        {"warn", level_enum::warn},   {"warning", level_enum::warn}, {"error", level_enum::err},
        {"off", level_enum::off},
    };
    for (const auto& [name, level] : names) {
        if (text.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < text.size(); ++i)
            same = same && std::tolower(static_cast<unsigned char>(text[i])) == name[i];
        if (same) return level;
    }
    return std::nullopt;
}

// Strips spaces and tabs only; a text made entirely of them becomes empty.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Matches the prefix itself or a path below it: "net::tcp" is under "net", but "network" is not.
bool is_under(std::string_view target, std::string_view prefix) {
    if (!target.starts_with(prefix)) return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// All loggers write through one fan-out sink, so `install` can attach the program's sink after libraries
// created their loggers, without touching each logger's sink list from another thread.
struct Registry {
    // Held by every caller of logger and install. logger takes it too, so code holding it must not
    // call logger.
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;  // guarded by mutex
    Filter filter;                                                                 // guarded by mutex
    std::optional<InstallOptions> installed;                                       // guarded by mutex
};

Registry& registry() {
    // The registry is created on first use and lives for the rest of the program.
    static Registry* instance = new Registry;  // never destroyed: loggers may log during static teardown
    return *instance;
}

// Formats lines as UTC time, level and logger name, e.g. "2024-01-02T03:04:05.000006Z info net:
// text"; colour is forced on or off by the option rather than detected.
std::shared_ptr<spdlog::sinks::sink> make_sink(const InstallOptions& options) {
    using spdlog::color_mode;
    const auto mode = options.colour ? color_mode::always : color_mode::never;
    std::shared_ptr<spdlog::sinks::sink> sink;
    if (options.stream == InstallOptions::Stream::standard_output) {
        sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(mode);
    } else {
        sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(mode);
    }
    // %^ and %$ bound the coloured part; without colour they write nothing.
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v",
                                                                    spdlog::pattern_time_type::utc));
    return sink;
}

// The handler is installed again on each install call, each time with the same lambda.
void route_mdns_diagnostics() {
    // The embedded mDNS responder speaks through its own hook; its routine chatter is detail to us.
    bemlo_platform::mdns::set_log_handler([](bemlo_platform::mdns::LogLevel level, const std::string& text) {
        using bemlo_platform::mdns::LogLevel;
        const auto target = logger("bemlo_platform::mdns");
        switch (level) {
            case LogLevel::error: target->error("{}", text); break;
            case LogLevel::warning: target->warn("{}", text); break;
            case LogLevel::info:
            // info from the responder is logged as debug, so it appears only when debug is enabled
            // for bemlo_platform::mdns.
            case LogLevel::debug: target->debug("{}", text); break;
        }
    });
}

}  // namespace

// Example: "info, net=debug, bad, =trace" sets the default to info and adds target net at debug.
// "bad" and "=trace" (an empty target) go to rejected. Empty items between commas are skipped.
Filter Filter::parse(std::string_view spec) {
    Filter filter;
    while (!spec.empty()) {
        const auto comma = spec.find(',');
        const std::string_view raw = spec.substr(0, comma);
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        const std::string_view item = trim(raw);
        if (item.empty()) continue;
        const auto equals = item.find('=');
        if (equals == std::string_view::npos) {
            if (const auto level = parse_level(item)) {
                filter.default_level = *level;
                continue;
            }
        } else {
            const auto target = trim(item.substr(0, equals));
            const auto level = parse_level(trim(item.substr(equals + 1)));
            if (!target.empty() && level) {
                filter.targets.push_back({std::string(target), *level});
                continue;
            }
        }
        filter.rejected.emplace_back(item);
    }
    return filter;
}

// The longest matching target wins. With net=warn and net::tcp=trace, "net::tcp::conn" gets trace,
// "net::udp" gets warn, and "disk" keeps the default level.
spdlog::level::level_enum Filter::level_for(std::string_view target) const {
    auto level = default_level;
    std::size_t best = 0;
    for (const auto& d : targets) {
        // Later directives for the same target win, as a user appending to the variable expects.
        if (is_under(target, d.target) && d.target.size() >= best) {
            best = d.target.size();
            level = d.level;
        }
    }
    return level;
}

// The level is set only when the logger is made; after that, only install changes it.
std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (const auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
    auto created = std::make_shared<spdlog::logger>(std::string(target), r.sink);
    created->set_level(r.filter.level_for(target));
    r.loggers.emplace(std::string(target), created);
    return created;
}

void install(std::string_view spec) { install(Filter::parse(spec), InstallOptions{}); }

// The sink is added only on the first call. Later calls replace the filter and apply it to every
// logger made so far, including ones made before the sink existed.
void install(const Filter& filter, const InstallOptions& options) {
    auto& r = registry();
    {
        std::lock_guard lock(r.mutex);
        // A second sink would double every line, another stream would leave the first one attached.
        assert(!r.installed || *r.installed == options);
        if (!r.installed) {
            r.sink->add_sink(make_sink(options));
            r.installed = options;
        }
        r.filter = filter;
        for (auto& [name, l] : r.loggers) l->set_level(filter.level_for(name));
    }
    // Runs after the lock is released, because the handler's logger call takes the same mutex.
    route_mdns_diagnostics();
    // Warnings go out after the lock is dropped, because logger locks the registry mutex, which is
    // not recursive.
    for (const auto& bad : filter.rejected)
        logger("bemlo_lib::log")->warn("log filter: skipped malformed directive \"{}\"", bad);
}

// An unset or empty variable gives info. In non-strict mode, malformed directives stay in rejected
// and install warns about them; strict mode turns bad UTF-8 into info and a malformed directive
// into off, each with a notice.
EnvFilter filter_from_env(std::string_view variable, std::optional<std::string_view> value, bool strict) {
    if (!value || value->empty()) return {Filter::parse("info"), {}};
    if (strict && !text::is_valid_utf8(*value))
        return {Filter::parse("info"), fmt::format("{}: not valid UTF-8; logging at the default level info",
                                                   variable)};
    EnvFilter chosen{Filter::parse(*value), {}};
    if (strict && !chosen.filter.rejected.empty()) {
        chosen.notice = fmt::format("{}: cannot parse the log filter: malformed directive {}; logging is off",
                                    variable, text::quoted(chosen.filter.rejected.front()));
        chosen.filter = Filter::parse("off");
    }
    return chosen;
}

void install_from_env() { install_from_env(InstallOptions{}); }

void install_from_env(const InstallOptions& options) {
    const char* value = std::getenv("BEMLO_LOG");
    auto chosen = filter_from_env("BEMLO_LOG", value ? std::optional<std::string_view>(value) : std::nullopt,
                                  options.strict);
    // Written straight to stderr, since the filter chosen here is not installed yet and no sink is
    // attached.
    if (!chosen.notice.empty()) std::fprintf(stderr, "%s\n", chosen.notice.c_str());
    install(chosen.filter, options);
}

// Example: bytes 0a ff 10 with limit 2 give "0a ff ..."; a limit of 0 with a non-empty input gives
// just " ...".
std::string hex_dump(const void* bytes, std::size_t size, std::size_t limit) {
    static constexpr char digits[] = "0123456789abcdef";
    const auto* p = static_cast<const unsigned char*>(bytes);
    const std::size_t shown = std::min(size, limit);
    std::string out;
    out.reserve(shown * 3 + 4);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i != 0) out.push_back(' ');
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 0xf]);
    }
    if (shown < size) out += " ...";
    return out;
}

}  // namespace bemlo_lib::log
