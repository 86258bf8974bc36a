/*
 * Checks the console launcher's path rules and its launching behaviour. app_bundle_dir and
 * is_app_bundle are tested as pure functions over tables of paths. locate_console_app is tested
 * against a scratch tree that is rebuilt for each case. macos::open_console is tested against fake
 * tools and a fake menu platform that records command lines and alerts, with the fake open's exit
 * status set through FAKE_OPEN_STATUS. The final tests launch a real shell script and an
 * unrunnable file to check the child's starting folder, that the child is reaped, and the alert
 * when it cannot start.
 */
#include "console_launcher.hpp"

#include "macos/fake_menu_platform.hpp"

#include "eventually.hpp"
#include "files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace bemlo_menubar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeMenuPlatform;
using test::FakeTools;
using test::ScopedEnv;
using Calls = std::vector<std::vector<std::string>>;

// The path must end in Contents/MacOS/<exe> with exactly that case, under a folder named by a
// non-empty stem plus ".app". A relative input yields a relative bundle folder.
TEST(AppBundleDir, NeedsMacOsInContentsInAnAppFolder) {
    const struct {
        const char* path;
        std::optional<fs::path> want;
    } cases[] = {
        {"/Applications/Menu.app/Contents/MacOS/bemlo-menubar", "/Applications/Menu.app"},
        {"Menu.app/Contents/MacOS/bemlo-menubar", "Menu.app"},
        {"/Applications/Menu.App/Contents/MacOS/bemlo-menubar", std::nullopt},
        {"/Applications/Menu.app/contents/MacOS/bemlo-menubar", std::nullopt},
        {"/Applications/Menu.app/Contents/macos/bemlo-menubar", std::nullopt},
        {"/Applications/.app/Contents/MacOS/bemlo-menubar", std::nullopt},
        {"/Contents/MacOS/bemlo-menubar", std::nullopt},
        {"MacOS/bemlo-menubar", std::nullopt},
        {"/usr/bin/bemlo-menubar", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // SCOPED_TRACE above puts the failing path into the output, because every case shares this
        // one expectation.
        EXPECT_EQ(app_bundle_dir(c.path), c.want);
    }
}

// Case matters ("Console.App" fails), a trailing slash is allowed, and ".app" must end the name
// with something before it. "x..app" passes because its stem "x." is not empty.
TEST(IsAppBundle, WantsANameBeforeTheAppExtension) {
    const struct {
        const char* path;
        bool want;
    } cases[] = {
        {"/Applications/Bemlo Console.app", true},
        {"Bemlo Console.app/", true},
        {"x..app", true},
        {".app", false},
        {"/a/.app", false},
        {"..", false},
        {"Console.App", false},
        {"Console.app.bak", false},
        {"target/release/bemlo-console", false},
        {"app", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_app_bundle(c.path), c.want);
    }
}

// The table fixes the preference order. An existing env path comes first, then a bundle beside the
// menu app's own .app folder, then one in a sibling bemlo-console checkout, then outputs under
// cwd. There, the target/bemlo-console bundle beats the debug build.
TEST(LocateConsoleApp, TakesTheFirstCandidateThatExists) {
    bemlo_test::ScratchDir dir("locate");
    const fs::path root = dir.path();
    // Placing exe under root/Apps/Menu.app keeps candidates derived from the running bundle inside
    // the scratch root.
    const fs::path exe = root / "Apps/Menu.app/Contents/MacOS/bemlo-menubar";
    const fs::path cwd = root / "checkout";
    const struct {
        const char* name;
        std::optional<std::string> env;
        std::vector<fs::path> present;
        std::optional<fs::path> want;
    } cases[] = {
        {"BundlesSideBySide",
         std::nullopt,
         {root / "Apps/Bemlo Console.app", cwd / "target/release/bemlo-console"},
         root / "Apps/Bemlo Console.app"},
        {"CheckoutBesideApps",
         std::nullopt,
         {root / "bemlo-console/Bemlo Console.app", cwd / "target/release/bemlo-console"},
         root / "bemlo-console/Bemlo Console.app"},
        {"ReleaseBuildOnly",
         std::nullopt,
         {cwd / "target/release/bemlo-console"},
         cwd / "target/release/bemlo-console"},
        {"DebugAfterBundle",
         std::nullopt,
         {cwd / "target/debug/bemlo-console", cwd / "target/bemlo-console/Bemlo Console.app"},
         cwd / "target/bemlo-console/Bemlo Console.app"},
        {"EnvFirst",
         (root / "mine").string(),
         {root / "mine", root / "Apps/Bemlo Console.app"},
         root / "mine"},
        {"EnvMissingIsSkipped",
         (root / "absent").string(),
         {cwd / "target/debug/bemlo-console"},
         cwd / "target/debug/bemlo-console"},
        {"NothingAnywhere", std::nullopt, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptying root before each case leaves only that case's present paths. Every candidate,
        // executables included, is then made as a directory.
        for (const auto& entry : fs::directory_iterator(root)) fs::remove_all(entry.path());
        for (const auto& path : c.present) fs::create_directories(path);
        // ConsoleSearch takes the env value, the running executable and the working directory, in
        // that order.
        const auto found = locate_console_app(ConsoleSearch{c.env, exe, cwd});
        // /Applications is the last candidate: it can only be the answer where nothing else is.
        if (!c.want && found == fs::path("/Applications/Bemlo Console.app")) continue;
        EXPECT_EQ(found, c.want);
    }
}

// The child's parent is this test process: until someone waits for it, it stays as a zombie.
bool reaped(pid_t pid) {
    // A zombie still has its /proc entry, so an empty read means the process is gone and was
    // waited for.
    const auto stat = bemlo_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    return stat.empty();
}

// Members are built in order: tools_, then platform_, then a fresh scratch directory for each
// test.
class OpenConsole : public testing::Test {
protected:
    FakeTools tools_;
    FakeMenuPlatform platform_;
    bemlo_test::ScratchDir dir_{"open-console"};
};

// Each case builds its own FakeTools and status variable, so nothing leaks between iterations. A
// candidate is opened by path. Without one, open -b uses the bundle identifier. A failed path open
// reports the exit status, while a failed identifier open reports Not Found with an install hint.
TEST(OpenConsoleThroughOpen, BundleOrIdentifier) {
    const struct {
        const char* name;
        std::optional<fs::path> candidate;
        const char* open_status;
        Calls calls;
        std::vector<std::string> alert;  // message, informative; empty: none
    } cases[] = {
        {"BundleOpened", "/x/Bemlo Console.app", "0", {{"open", "/x/Bemlo Console.app"}}, {}},
        {"BundleOpenFails",
         "/x/Bemlo Console.app",
         "3",
         {{"open", "/x/Bemlo Console.app"}},
         {"Could Not Open Bemlo Console", "open exited with 3"}},
        {"ByIdentifier", std::nullopt, "0", {{"open", "-b", "com.bemlo.console"}}, {}},
        {"NotRegistered",
         std::nullopt,
         "1",
         {{"open", "-b", "com.bemlo.console"}},
         {"Bemlo Console Not Found",
          "Could not find Bemlo Console.app.\n\nInstall it to /Applications, or build it with "
          "bemlo-console/build-app.sh."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTools tools;
        // The fake open exits with this status, e.g. "3" gives "open exited with 3".
        ScopedEnv status("FAKE_OPEN_STATUS", c.open_status);
        FakeMenuPlatform platform;
        macos::open_console(platform, c.candidate);
        EXPECT_EQ(tools.calls(), c.calls);
        // Asserting the count first means alerts[0] is read only when exactly one alert is
        // expected.
        ASSERT_EQ(platform.alerts.size(), c.alert.empty() ? 0u : 1u);
        if (!c.alert.empty()) {
            EXPECT_EQ(platform.alerts[0].message, c.alert[0]);
            EXPECT_EQ(platform.alerts[0].informative, c.alert[1]);
        }
    }
}

TEST_F(OpenConsole, MissingOpenTool) {
    // With no open tool, the path case reports the spawn error text, while the identifier case
    // still reports Not Found.
    FakeTools no_tools(false);
    macos::open_console(platform_, fs::path("/x/Bemlo Console.app"));
    macos::open_console(platform_, std::nullopt);
    ASSERT_EQ(platform_.alerts.size(), 2u);
    EXPECT_EQ(platform_.alerts[0].message, "Could Not Open Bemlo Console");
    EXPECT_EQ(platform_.alerts[0].informative, "open: No such file or directory");
    EXPECT_EQ(platform_.alerts[1].message, "Bemlo Console Not Found");
}

TEST_F(OpenConsole, ExecutableStartsInHomeAndIsReaped) {
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "elsewhere");
    const auto report = dir_ / "report";
    // The script writes its PID and working directory to report.tmp, then renames it, so the poll
    // below never reads a half-written report.
    bemlo_test::write_file(dir_ / "elsewhere/console", "#!/bin/sh\nprintf '%s %s' \"$$\" \"$(pwd)\" > '" +
                                                           report + ".tmp'\nmv '" + report + ".tmp' '" +
                                                           report + "'\n");
    ::chmod((dir_ / "elsewhere/console").c_str(), 0755);
    // The child is expected to start in HOME, not in the test's working directory.
    ScopedEnv home("HOME", dir_ / "home");
    // A relative candidate, as BEMLO_CONSOLE_APP may give: it must not move with the child's folder.
    const auto old_cwd = fs::current_path();
    // The relative "console" resolves only from here, and the old folder is restored right after
    // the call. The launcher must therefore resolve the path before the child switches to HOME.
    fs::current_path(dir_ / "elsewhere");
    macos::open_console(platform_, fs::path("console"));
    fs::current_path(old_cwd);
    EXPECT_TRUE(platform_.alerts.empty());
    ASSERT_TRUE(bemlo_test::eventually([&] { return fs::exists(report); }, 20s));
    const auto text = bemlo_test::read_file(report);
    const auto space = text.find(' ');
    // The text after the first space is the child's pwd.
    EXPECT_EQ(text.substr(space + 1), dir_ / "home");
    const pid_t pid = std::stoi(text.substr(0, space));
    // This passes only once the launcher's side has waited on the child.
    EXPECT_TRUE(bemlo_test::eventually([&] { return reaped(pid); }, 20s)) << "a zombie stays behind";
}

TEST_F(OpenConsole, ExecutableThatCannotStart) {
    // Mode 0644 makes the start fail with a permission error. The alert's informative text is the
    // path, a colon, and the system's message.
    bemlo_test::write_file(dir_ / "console", "not a program");
    ::chmod((dir_ / "console").c_str(), 0644);
    macos::open_console(platform_, fs::path(dir_ / "console"));
    ASSERT_EQ(platform_.alerts.size(), 1u);
    EXPECT_EQ(platform_.alerts[0].message, "Could Not Open Bemlo Console");
    EXPECT_EQ(platform_.alerts[0].informative, dir_ / "console: Permission denied");
}

}  // namespace
}  // namespace bemlo_menubar
