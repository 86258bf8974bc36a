#include "options.hpp"

#include <filesystem>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "bemlo_lib/text.hpp"

namespace bemlo_console::options {

namespace {

constexpr int exit_bad_command_line = 2;

// The usage line is named after the file the user ran, so a renamed or linked program still shows
// a command line that works.
std::string program_name(std::span<const char* const> args) {
    if (args.empty() || args[0] == nullptr) return "bemlo-console";
    const auto name = std::filesystem::path(args[0]).filename().string();
    return name.empty() ? "bemlo-console" : name;
}

std::string usage_line(const CLI::App& app) {
    std::istringstream help(app.help());
    for (std::string line; std::getline(help, line);)
        if (line.starts_with("Usage:")) return line;
    return "Usage: " + app.get_name() + " [OPTIONS]";
}

// The parser takes the argument after --das whatever it is; "--das --no-discovery" would quietly drop
// the switch, and no URL starts with "-", so such a value is a missing one.
std::string check_das(const std::string& url) {
    if (url.starts_with("-")) return "a value is required, got the option " + bemlo_lib::text::quoted(url);
    // Later stages show and compare the URL as text; bytes that are not UTF-8 are no URL.
    if (!bemlo_lib::text::is_valid_utf8(url)) return "the value is not valid UTF-8";
    return {};
}

Exit bad_command_line(const CLI::App& app, const std::string& error) {
    return {exit_bad_command_line, {},
            fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", error, usage_line(app))};
}

}  // namespace

std::unique_ptr<CLI::App> Options::command(const std::string& program, Options& into) {
    auto app = std::make_unique<CLI::App>("", program);
    app->add_option_function<std::string>(
           "--das", [&into](const std::string& url) { into.das = url; },
           "Base URL of a DAS HTTP endpoint to poll instead of discovering devices")
        ->type_name("DAS")
        ->check(CLI::Validator([](std::string& url) { return check_das(url); }, ""));
    // A switch takes no value: "--no-discovery=false" is an error, not a way to turn it off.
    app->add_flag("--no-discovery", into.no_discovery, "Start without any data source")
        ->disable_flag_override();
    return app;
}

std::expected<Options, Exit> Options::parse(std::span<const char* const> args) {
    Options parsed;
    const auto app = command(program_name(args), parsed);
    try {
        app->parse(static_cast<int>(args.size()), args.data());
    } catch (const CLI::CallForHelp&) {
        return std::unexpected(Exit{0, app->help(), {}});
    } catch (const CLI::CallForAllHelp&) {
        return std::unexpected(Exit{0, app->help(), {}});
    } catch (const CLI::Error& e) {
        return std::unexpected(bad_command_line(*app, e.what()));
    }
    return parsed;
}

std::string Options::log_text() const {
    namespace text = bemlo_lib::text;
    const auto shown = das ? fmt::format("Some({})", text::quoted(text::without_credentials(*das))) : "None";
    return fmt::format("Options {{ das: {}, no_discovery: {} }}", shown, no_discovery);
}

}  // namespace bemlo_console::options
