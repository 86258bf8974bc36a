// The console program as a user starts it: which stream gets what, the exit status, and the start-up
// log lines, for each kind of command line and environment.
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "files.hpp"

namespace {

using bemlo_test::ChildOptions;
using bemlo_test::ChildProcess;
using bemlo_test::read_file;
using bemlo_test::ScratchDir;

const std::string program = BEMLO_BINARY_ROOT "/bemlo-console/bemlo-console";
const std::string usage = "Usage: bemlo-console [OPTIONS]";
const std::string window_started = "bemlo-console: starting the native user interface";

struct Output {
    int status = -1;
    std::string out;
    std::string err;
};

// The test's own environment (the sanitizers' settings among it) without the variables the console
// reads or must ignore, plus `extra`.
std::vector<std::string> environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto name = entry.substr(0, entry.find('='));
        if (name != "BEMLO_LOG" && name != "NO_COLOR" && name != "DAS" && name != "NO_DISCOVERY")
            env.push_back(entry);
    }
    // The window opens off screen and the console quits once it has launched: the whole program
    // runs, and no test leaves a window behind.
    env.push_back("QT_QPA_PLATFORM=offscreen");
    env.push_back("BEMLO_CONSOLE_QUIT_AFTER_LAUNCH=1");
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

Output run_console(const std::string& path, const std::vector<std::string>& args,
                   const std::vector<std::string>& env) {
    ScratchDir dir("console");
    auto full_env = env;
    full_env.push_back("XDG_CONFIG_HOME=" + std::string(dir / "config"));  // the saved window frame
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess console(argv,
                         ChildOptions().no_stdin().stdout_to(dir / "out").stderr_to(dir / "err").environment(
                             environment(full_env)));
    const auto status = console.wait(std::chrono::seconds(60));
    return {status.value_or(-1), read_file(dir / "out"), read_file(dir / "err")};
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

enum class Ends { help, ran, rejected };

int status_of(Ends ends) { return ends == Ends::rejected ? 2 : 0; }

struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    Ends ends;
    bool initialized;  // the first start-up event is written
    std::string cli = {};      // the `cli` field of the second event; empty: no second event
    std::string out_has = {};  // besides what `status` implies
    std::string err_has = {};
    std::string nowhere = {};  // on neither stream
};

// What the exit status says about the streams: help on standard output alone, a bad command line on
// standard error alone, each with the usage line.
void expect_streams_fit_status(const Case& c, const Output& got) {
    switch (c.ends) {
        case Ends::help:
            EXPECT_TRUE(has(got.out, usage + "\n")) << got.out;
            EXPECT_TRUE(has(got.out, "Options:")) << got.out;
            EXPECT_EQ(got.err, "");
            break;
        case Ends::ran:
            if (c.initialized) {
                EXPECT_TRUE(has(got.out, window_started)) << got.out;
            }
            break;
        case Ends::rejected:
            EXPECT_TRUE(has(got.err, usage + "\n")) << got.err;
            EXPECT_FALSE(has(got.out, "Usage:")) << got.out;
            break;
    }
    if (c.ends != Ends::help) {
        EXPECT_FALSE(has(got.out, "Options:")) << got.out;
    }
    if (c.ends != Ends::ran) {
        EXPECT_FALSE(has(got.out, window_started)) << got.out;
    }
}

void expect_events(const Case& c, const Output& got) {
    const auto first = got.out.find("bemlo_console: bemlo-console: tracing initialized\n");
    const auto second = got.out.find("bemlo_console: bemlo-console: CLI parsed");
    EXPECT_EQ(first != std::string::npos, c.initialized) << got.out;
    if (c.cli.empty()) {
        EXPECT_EQ(second, std::string::npos) << got.out;
    } else {
        EXPECT_TRUE(has(got.out, "bemlo-console: CLI parsed cli=" + c.cli + "\n")) << got.out;
        EXPECT_LT(first, second) << got.out;
    }
}

const std::string none = "Options { das: None, no_discovery: false }";

const Case cases[] = {
    {"NoArguments", {}, {}, Ends::ran, true, none},
    {"Das", {"--das", "http://das.test:8080"}, {}, Ends::ran, true,
     R"(Options { das: Some("http://das.test:8080"), no_discovery: false })"},
    {"DasInOneArgument", {"--das=http://das.test"}, {}, Ends::ran, true,
     R"(Options { das: Some("http://das.test"), no_discovery: false })"},
    {"DasAndNoDiscovery", {"--no-discovery", "--das", "http://das.test"}, {}, Ends::ran, true,
     R"(Options { das: Some("http://das.test"), no_discovery: true })"},
    {"PasswordNeverShown", {"--das", "http://admin:hunter2@das.test/"}, {}, Ends::ran, true,
     R"(Options { das: Some("http://***@das.test/"), no_discovery: false })", "", "", "hunter2"},
    {"OptionsNamedEnvironmentIgnored", {}, {"DAS=http://das.test", "NO_DISCOVERY=1"}, Ends::ran, true,
     none},
    {"Help", {"--help"}, {}, Ends::help, true, "", "--das DAS"},
    {"ShortHelp", {"-h"}, {}, Ends::help, true, "", "--no-discovery"},
    {"HelpAfterDas", {"--das", "http://das.test", "--help"}, {}, Ends::help, true},
    {"HelpBeforeUnknown", {"--help", "--bogus"}, {}, Ends::help, true},
    {"DasLastWithoutValue", {"--no-discovery", "--das"}, {}, Ends::rejected, true, "", "", "--das"},
    {"DasTakingTheNextOption", {"--das", "--no-discovery"}, {}, Ends::rejected, true},
    {"DasTakingHelp", {"--das", "--help"}, {}, Ends::rejected, true},
    {"DasNotUtf8", {"--das", "http://das\xff.test"}, {}, Ends::rejected, true},
    {"ShortDas", {"-d", "http://das.test"}, {}, Ends::rejected, true, "", "", "-d"},
    {"ShortNoDiscovery", {"-n"}, {}, Ends::rejected, true, "", "", "-n"},
    {"UnknownOption", {"--verbose"}, {}, Ends::rejected, true, "", "", "--verbose"},
    {"NoVersionOption", {"--version"}, {}, Ends::rejected, true},
    {"Positional", {"http://das.test"}, {}, Ends::rejected, true},
    {"SwitchGivenAValue", {"--no-discovery=false"}, {}, Ends::rejected, true},
    {"DasTwice", {"--das", "http://a.test", "--das", "http://b.test"}, {}, Ends::rejected, true},
    {"LogFilterWithoutInfo", {}, {"BEMLO_LOG=warn"}, Ends::ran, false, "", "", "", "bemlo_console"},
    {"LogFilterForTheConsole", {}, {"BEMLO_LOG=off,bemlo_console=info"}, Ends::ran, true, none},
    {"LogFilterUnparseable", {}, {"BEMLO_LOG=info,loud"}, Ends::ran, false, "", "",
     R"(BEMLO_LOG: cannot parse)", "bemlo_console"},
    {"LogFilterNotUtf8", {}, {"BEMLO_LOG=debug\xff"}, Ends::ran, true, none, "",
     "BEMLO_LOG: not valid UTF-8"},
    {"ColourByDefault", {}, {}, Ends::ran, true, none, "\x1b["},
    {"EmptyNoColorKeepsColour", {}, {"NO_COLOR="}, Ends::ran, true, none, "\x1b["},
    {"NoColor", {}, {"NO_COLOR=1"}, Ends::ran, true, none, "", "", "\x1b"},
    {"NoColorHelp", {"--help"}, {"NO_COLOR=1"}, Ends::help, true, "", "", "", "\x1b"},
};

TEST(ConsoleStartUp, StreamsStatusAndStartUpEvents) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = run_console(program, c.args, c.env);
        EXPECT_EQ(got.status, status_of(c.ends)) << got.out << got.err;
        expect_streams_fit_status(c, got);
        expect_events(c, got);
        EXPECT_TRUE(has(got.out, c.out_has)) << got.out;
        EXPECT_TRUE(has(got.err, c.err_has)) << got.err;
        if (!c.nowhere.empty()) {
            EXPECT_FALSE(has(got.out + got.err, c.nowhere)) << got.out << got.err;
        }
    }
}

// The usage line names the file the user ran, not a fixed name and not its folder.
TEST(ConsoleStartUp, UsageNamesTheProgramFileRun) {
    ScratchDir dir("console-link");
    ASSERT_EQ(::symlink(program.c_str(), (dir / "my-console").c_str()), 0);
    const auto help = run_console(dir / "my-console", {"--help"}, {});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(has(help.out, "Usage: my-console [OPTIONS]\n")) << help.out;
    const auto bad = run_console(dir / "my-console", {"--bogus"}, {});
    EXPECT_EQ(bad.status, 2);
    EXPECT_TRUE(has(bad.err, "Usage: my-console [OPTIONS]\n")) << bad.err;
}

}  // namespace
