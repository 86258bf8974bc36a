/*
 * Drives the menu Controller by action name and checks what each name triggers. It looks at
 * redraws recorded by RecordingView, tool calls logged by FakeTools, alerts on FakeMenuPlatform
 * and calls of the quit callback. Each case builds a fresh Menu, so the logs and counters start
 * empty. The last test shows that a controller built without state skips the path actions and the
 * refresh but still opens the HAL folder.
 */
#include "menubar/controller.hpp"

#include "../macos/fake_menu_platform.hpp"
#include "menubar_fakes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace bemlo_menubar::menubar {
namespace {

namespace fs = std::filesystem;
using test::FakeMenuPlatform;
using test::FakeTools;
using test::ScopedEnv;
using Calls = std::vector<std::vector<std::string>>;

// One controller over a state whose built bundle is missing, with the fake tools on PATH.
struct Menu {
    // With with_state false the controller gets a null state pointer. The arena name cannot be
    // opened and the socket file does not exist, so a refresh finds no running driver.
    explicit Menu(bool with_state) {
        state.installed_driver = dir / "HAL/BemloAudio.driver";
        state.built_driver = dir / "target/bemlo-asp/BemloAudio.driver";
        status.arena_name = "/no/such/arena";
        status.control_socket = dir / "no-driver.sock";
        controller.emplace(
            with_state ? &state : nullptr, platform, view, [this] { ++quits; }, status);
    }

    // Declared first, because members are built in order and state's paths are taken from dir.
    bemlo_test::ScratchDir dir{"menubar-controller"};
    FakeTools tools;
    MenuBarState state;
    StatusEnvironment status;
    FakeMenuPlatform platform;
    test::RecordingView view;
    int quits = 0;
    // Optional so that it can be built in the constructor body after the paths are set. It is
    // last, so it is destroyed before the members handed to it.
    std::optional<Controller> controller;
};

TEST(Controller, EachActionNameRunsItsHandler) {
    const struct {
        const char* action;
        std::size_t refreshes;
        Calls calls;  // of the fake tools besides system_profiler
        std::vector<std::string> alerts;
        int quits;
    } cases[] = {
        {"refreshStatus:", 1, {}, {}, 0},
        {"menuWillOpen:", 1, {}, {}, 0},
        {"openAudioMidiSetup:", 0, {{"open", "-b", "com.apple.audio.AudioMIDISetup"}}, {}, 0},
        {"openHalFolder:", 0, {{"open", "/Library/Audio/Plug-Ins/HAL"}}, {}, 0},
        {"openBuiltDriver:", 0, {{"open", "BUILT_PARENT"}}, {}, 0},
        {"installBuiltDriver:", 0, {}, {"Driver Bundle Missing"}, 0},
        // The fake osascript runs the request, whose killall logs itself.
        {"restartCoreAudio:", 1, {{"killall", "coreaudiod"}}, {}, 0},
        {"openConsole:", 0, {{"open", "CONSOLE"}}, {}, 0},
        {"quit:", 0, {}, {}, 1},
    };
    // Collects each action exercised, so the loop below can check that every action item of the
    // menu was covered.
    std::set<std::string> handled;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        Menu menu(true);
        const std::string console = menu.dir / "Bemlo Console.app";
        fs::create_directories(console);
        ScopedEnv console_env("BEMLO_CONSOLE_APP", console);
        // A name the controller knows returns true, whatever the handler then does.
        EXPECT_TRUE(menu.controller->perform(c.action));
        handled.insert(c.action);

        EXPECT_EQ(menu.view.shown.size(), c.refreshes);
        Calls calls;
        // A refresh runs system_profiler, so those calls are dropped. Scratch paths that change on
        // each run are swapped for the placeholders used in the table.
        for (auto call : menu.tools.calls()) {
            if (call[0] == "system_profiler") continue;
            for (auto& arg : call) {
                if (arg == menu.state.built_driver.parent_path().string()) arg = "BUILT_PARENT";
                if (arg == console) arg = "CONSOLE";
            }
            calls.push_back(call);
        }
        EXPECT_EQ(calls, c.calls);
        std::vector<std::string> alerts;
        for (const auto& alert : menu.platform.alerts) alerts.push_back(alert.message);
        EXPECT_EQ(alerts, c.alerts);
        EXPECT_EQ(menu.quits, c.quits);
    }
    // Every item of the menu reaches a handler; the status lines' action reaches none.
    for (const auto& entry : menu_entries()) {
        if (entry.kind != MenuEntryKind::action) continue;
        EXPECT_TRUE(handled.contains(std::string(entry.action))) << entry.action;
    }
    // An unknown name returns false and triggers neither a redraw nor any tool.
    Menu menu(true);
    EXPECT_FALSE(menu.controller->perform("noop:"));
    EXPECT_TRUE(menu.view.shown.empty() && menu.tools.calls().empty());
}

TEST(Controller, RefreshAndOpeningTheMenuShowTheSameTexts) {
    Menu menu(true);
    menu.controller->perform("refreshStatus:");
    menu.controller->menu_will_open();
    ASSERT_EQ(menu.view.shown.size(), 2u);
    EXPECT_EQ(menu.view.shown[0], menu.view.shown[1]);
}

// With a null state, actions that need the bundle paths or a refresh are still accepted but do
// nothing visible.
TEST(Controller, WithoutStateThePathActionsAndTheRefreshDoNothing) {
    for (const auto* action :
         {"refreshStatus:", "menuWillOpen:", "openBuiltDriver:", "installBuiltDriver:"}) {
        SCOPED_TRACE(action);
        Menu menu(false);
        EXPECT_TRUE(menu.controller->perform(action));
        EXPECT_TRUE(menu.view.shown.empty());
        EXPECT_TRUE(menu.tools.calls().empty());
        EXPECT_TRUE(menu.platform.alerts.empty());
    }
    // Opening the HAL folder needs no state, so it still runs.
    Menu menu(false);
    menu.controller->perform("openHalFolder:");
    EXPECT_EQ(menu.tools.calls(), (Calls{{"open", "/Library/Audio/Plug-Ins/HAL"}}));
}

}  // namespace
}  // namespace bemlo_menubar::menubar
