/*
 * Checks the macOS menu actions using the logging fake tools and the recording platform from
 * fake_menu_platform.hpp. Each test builds a FakeTools, which puts the fakes first on PATH or
 * leaves every macOS tool off it, plus ScopedEnv values such as FAKE_OSASCRIPT_MODE that steer the
 * fakes. It then calls one action and compares the alerts, confirmation questions, refresh count
 * and logged tool calls with what the user should see. These objects are built inside each loop
 * pass, so their destructors put PATH and the variables back before the next case.
 */
#include "macos/system_actions.hpp"

#include "fake_menu_platform.hpp"

#include "files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace bemlo_menubar::macos {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeMenuPlatform;
using test::FakeTools;
using test::ScopedEnv;
using Calls = std::vector<std::vector<std::string>>;

// The table fixes the alert text for each kind of error output. Both cancel messages give the
// cancel sentence, and empty or all-whitespace output gives the generic failure. Any other output
// is trimmed, and an invalid UTF-8 byte becomes the replacement character.
TEST(PrivilegedErrorText, MapsErrorOutputToTheUsersText) {
    const struct {
        const char* name;
        std::string stderr_bytes;
        std::string want;
    } cases[] = {
        {"UserCancelled", "0:54: execution error: User canceled. (-128)\n", "Installation was cancelled."},
        {"OtherCancel", "helper canceled the request", "Installation was cancelled."},
        {"Empty", "", "Installation failed."},
        {"OnlyWhiteSpace", " \n\t\r\n", "Installation failed."},
        {"OwnOutputTrimmed", "\n  Built driver bundle not found: /x  \n",
         "Built driver bundle not found: /x"},
        {"InvalidUtf8Replaced", "bad \xff byte\n", "bad \xef\xbf\xbd byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(privileged_error_text(c.stderr_bytes), c.want);
    }
}

// Each case runs a real child process. FakeTools(false) leaves osascript off PATH, and the mode
// variable makes the fake succeed, cancel or never finish.
TEST(RunPrivilegedShellScript, ReportsEachWayItCanFail) {
    bemlo_test::ScratchDir dir("privileged");
    const struct {
        const char* name;
        bool tools;
        const char* mode;
        std::string script;
        // NeverAnswers uses 2 s so the test ends quickly; the same number reappears in its
        // expected message.
        std::chrono::milliseconds timeout;
        // Empty means success, otherwise the exact alert text. SilentFailure exits nonzero with no
        // error output and falls back to the same text as the empty-output case of the table
        // above.
        std::expected<void, std::string> want;
    } cases[] = {
        {"Succeeds", true, "", "true", 30s, {}},
        {"OsascriptMissing", false, "", "true", 30s, std::unexpected("osascript: No such file or directory")},
        {"Cancelled", true, "cancel", "true", 30s, std::unexpected("Installation was cancelled.")},
        {"SilentFailure", true, "", "exit 4", 30s, std::unexpected("Installation failed.")},
        {"NeverAnswers", true, "hang", "true", 2s,
         std::unexpected("osascript did not finish within 2 s and was stopped")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before mode, so mode is restored first and PATH and FAKE_TOOLS_LOG are restored
        // last at the end of each pass.
        FakeTools tools(c.tools);
        ScopedEnv mode("FAKE_OSASCRIPT_MODE", c.mode);
        EXPECT_EQ(run_privileged_shell_script(c.script, c.timeout), c.want);
    }
}

TEST(RestartCoreaudio, RefreshesOnSuccessAndAlertsOnCancel) {
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancel" : "success");
        FakeTools tools;
        ScopedEnv mode("FAKE_OSASCRIPT_MODE", cancel ? "cancel" : "");
        // killall finds no coreaudiod here and fails; the restart still counts as done.
        ScopedEnv killall("FAKE_KILLALL_STATUS", "1");
        FakeMenuPlatform platform;
        int refreshes = 0;
        // The lambda stands in for the menu refresh; counting its calls shows whether the action
        // asked for a redraw.
        restart_coreaudio(platform, [&] { ++refreshes; });
        EXPECT_EQ(refreshes, cancel ? 0 : 1);
        if (cancel) {
            ASSERT_EQ(platform.alerts.size(), 1u);
            EXPECT_EQ(platform.alerts[0].message, "CoreAudio Restart Failed");
            EXPECT_EQ(platform.alerts[0].informative, "Installation was cancelled.");
        } else {
            EXPECT_TRUE(platform.alerts.empty());
            // The log holds only the killall that the script ran; osascript itself is not among
            // the logged calls.
            EXPECT_EQ(tools.calls(), (Calls{{"killall", "coreaudiod"}}));
        }
    }
}

// Gives each test a built bundle holding an Info.plist, plus DriverPaths whose built path reaches
// that bundle indirectly.
class InstallBuiltDriver : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(built_ / "Contents");
        bemlo_test::write_file(built_ / "Contents/Info.plist", "plist");
    }
    int install() {
        int refreshes = 0;
        install_built_driver(platform_, paths_, [&] { ++refreshes; });
        return refreshes;
    }

    FakeTools tools_;
    FakeMenuPlatform platform_;
    bemlo_test::ScratchDir dir_{"install-action"};
    const fs::path built_ = fs::path(dir_.path()) / "target/bemlo-asp/BemloAudio.driver";
    // Reached through ".." and a relative step, so the request must name the resolved path.
    DriverPaths paths_{fs::path(dir_.path()) / "HAL/BemloAudio.driver",
                       fs::path(dir_.path()) / "target/bemlo-menubar/../bemlo-asp/./BemloAudio.driver"};
};

TEST_F(InstallBuiltDriver, ConfirmsWithFullPathInstallsAndRefreshes) {
    // Creates the folder that the built path in paths_ steps through, so every step of that path
    // exists before the install is asked for.
    fs::create_directories(dir_ / "target/bemlo-menubar");
    EXPECT_EQ(install(), 1);
    ASSERT_EQ(platform_.questions.size(), 1u);
    // The path must sit on a line of its own in the question and be the resolved built_ form.
    EXPECT_NE(platform_.questions[0].find("\n" + built_.string() + "\n"), std::string::npos)
        << platform_.questions[0];
    ASSERT_EQ(platform_.alerts.size(), 1u);
    EXPECT_EQ(platform_.alerts[0].message, "Driver Installed");
    // The fake osascript ran the install script, so the installed bundle now holds the plist
    // written in SetUp.
    EXPECT_EQ(bemlo_test::read_file(paths_.installed_driver / "Contents/Info.plist"), "plist");
}

TEST_F(InstallBuiltDriver, DeclinedConfirmationRunsNothing) {
    fs::create_directories(dir_ / "target/bemlo-menubar");
    // Makes confirm return false; nothing may run after a refusal.
    platform_.answer = false;
    EXPECT_EQ(install(), 0);
    EXPECT_TRUE(platform_.alerts.empty());
    EXPECT_TRUE(tools_.calls().empty());
    EXPECT_FALSE(fs::exists(paths_.installed_driver));
}

TEST_F(InstallBuiltDriver, AlertsWithoutAsking) {
    // The folder name contains a byte that is not valid UTF-8. The expected alert shows that byte
    // as the replacement character.
    const fs::path odd = fs::path(dir_.path()) / std::string("odd\xff.driver");
    fs::create_directories(odd);
    const struct {
        const char* name;
        fs::path built;
        std::string message;
        std::string informative;
    } cases[] = {
        {"Missing", dir_ / "nothing.driver", "Driver Bundle Missing",
         "Could not find a built driver at " + (dir_ / "nothing.driver") +
             ".\n\nRun ./install.sh from the repo root."},
        {"NotUtf8", odd, "Driver Installation Failed",
         "The path " + (dir_ / "odd\xef\xbf\xbd.driver") +
             " is not valid UTF-8, so it cannot be handed to the installer safely. Rename it and try again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // platform_ is shared by both cases, so alerts are cleared. Questions are not cleared,
        // because neither case may ask one.
        platform_.alerts.clear();
        int refreshes = 0;
        install_built_driver(platform_, DriverPaths{paths_.installed_driver, c.built}, [&] { ++refreshes; });
        ASSERT_EQ(platform_.alerts.size(), 1u);
        EXPECT_EQ(platform_.alerts[0].message, c.message);
        EXPECT_EQ(platform_.alerts[0].informative, c.informative);
        EXPECT_TRUE(platform_.questions.empty());
        EXPECT_EQ(refreshes, 0);
    }
}

// A cancelled administrator dialog ends in a failure alert and no refresh.
TEST_F(InstallBuiltDriver, CancelledDialogAlertsAndDoesNotRefresh) {
    fs::create_directories(dir_ / "target/bemlo-menubar");
    ScopedEnv mode("FAKE_OSASCRIPT_MODE", "cancel");
    EXPECT_EQ(install(), 0);
    ASSERT_EQ(platform_.alerts.size(), 1u);
    EXPECT_EQ(platform_.alerts[0].message, "Driver Installation Failed");
    EXPECT_EQ(platform_.alerts[0].informative, "Installation was cancelled.");
}

// The expected log shows the existing bundle opened as itself and the missing one opened as its
// parent folder. No alert is raised for either.
TEST(OpenActions, OpenWhatTheMenuNames) {
    FakeTools tools;
    bemlo_test::ScratchDir dir("open");
    fs::create_directories(dir / "built/BemloAudio.driver");
    FakeMenuPlatform platform;
    open_hal_folder(platform);
    open_audio_midi_setup(platform);
    open_built_driver(platform, DriverPaths{"/L/HAL/BemloAudio.driver", dir / "built/BemloAudio.driver"});
    open_built_driver(platform, DriverPaths{"/L/HAL/BemloAudio.driver", dir / "missing/BemloAudio.driver"});
    const Calls want = {
        {"open", "/Library/Audio/Plug-Ins/HAL"},
        {"open", "-b", "com.apple.audio.AudioMIDISetup"},
        {"open", dir / "built/BemloAudio.driver"},
        {"open", dir / "missing"},
    };
    EXPECT_EQ(tools.calls(), want);
    EXPECT_TRUE(platform.alerts.empty());
}

// Whether open exits with status 1 or is not found at all, these actions show no alert.
TEST(OpenActions, FailingOrMissingOpenShowsNothing) {
    for (const bool installed : {true, false}) {
        FakeTools tools(installed);
        ScopedEnv status("FAKE_OPEN_STATUS", "1");
        FakeMenuPlatform platform;
        open_hal_folder(platform);
        open_audio_midi_setup(platform);
        EXPECT_TRUE(platform.alerts.empty());
    }
}

}  // namespace
}  // namespace bemlo_menubar::macos
