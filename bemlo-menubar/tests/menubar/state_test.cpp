/*
 * Checks where the menu looks for the built driver bundle and how start_workers brings up the
 * static bridge worker and the Dante service from variables. choose_built_driver receives
 * BuiltDriverSearch values directly, so no environment is read. The StartWorkers fixture hands
 * start_workers a lookup over a std::map instead of the process environment, and uses per-process
 * arena names that it unlinks afterwards. The tests show that a bad variable for one worker leaves
 * its error in the state while the other worker still starts; two of them then feed the result to
 * compute_status.
 */
#include "menubar/state.hpp"

#include "../macos/fake_menu_platform.hpp"
#include "menubar/refresh.hpp"
#include "menubar_fakes.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

namespace bemlo_menubar::menubar {
namespace {

namespace fs = std::filesystem;
using test::FakeTools;
using test::ScopedEnv;

// Precedence shown by the table: a set variable wins as is, even when it is empty or names nothing
// on disk. Otherwise the Resources folder of the app bundle the executable sits in is used.
// Otherwise target/bemlo-asp under the working folder is used, or under "." when no working folder
// is known.
TEST(ChooseBuiltDriver, VariableElseBundleResourcesElseWorkingFolder) {
    bemlo_test::ScratchDir dir("built-driver");
    const fs::path bundle = dir / "Bemlo.app";
    const fs::path bundled_exe = bundle / "Contents/MacOS/bemlo-menubar";
    fs::create_directories(bundle / "Contents/Resources/BemloAudio.driver");
    const fs::path plain_exe = dir / "bin/bemlo-menubar";
    const struct {
        const char* name;
        BuiltDriverSearch search;
        fs::path want;
    } cases[] = {
        {"VariableAsSetNotTested", {"/nowhere/x.driver", bundled_exe, "/cwd"}, "/nowhere/x.driver"},
        {"EmptyVariableStillWins", {"", bundled_exe, "/cwd"}, ""},
        {"BundleResources",
         {std::nullopt, bundled_exe, "/cwd"},
         bundle / "Contents/Resources/BemloAudio.driver"},
        {"PlainExecutable", {std::nullopt, plain_exe, "/cwd"}, "/cwd/target/bemlo-asp/BemloAudio.driver"},
        {"NoExecutable", {std::nullopt, std::nullopt, "/cwd"}, "/cwd/target/bemlo-asp/BemloAudio.driver"},
        {"NoWorkingFolder", {std::nullopt, plain_exe, std::nullopt}, "./target/bemlo-asp/BemloAudio.driver"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(choose_built_driver(c.search), c.want);
    }
}

// Both workers started from a table of variables, on the test's own arena and driver socket; the
// Dante service binds loopback ports of its own choosing and advertises nothing unless told.
class StartWorkers : public testing::Test {
protected:
    void TearDown() override {
        shm_unlink(environments_.bridge.arena_name.c_str());
        shm_unlink(environments_.dante.arena.c_str());
    }

    // The lambda owns the map and answers nullopt for absent names, so an unset variable differs
    // from an empty one.
    void start(std::map<std::string, std::string, std::less<>> vars) {
        const auto env = [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
            if (const auto it = vars.find(name); it != vars.end()) return it->second;
            return std::nullopt;
        };
        start_workers(state_, env, environments_);
    }

    // Port 0 lets the system choose free loopback ports, and mDNS off keeps the service from
    // advertising.
    static std::map<std::string, std::string, std::less<>> local_service() {
        return {{"BEMLO_DANTE_CMC", "127.0.0.1:0"},
                {"BEMLO_DANTE_ARC", "127.0.0.1:0"},
                {"BEMLO_DANTE_FLOWS_CONTROL", "127.0.0.1:0"},
                {"BEMLO_DANTE_SETTINGS", "127.0.0.1:0"},
                {"BEMLO_DANTE_MDNS", "off"}};
    }

    bemlo_test::ScratchDir dir_{"menubar-start"};
    const std::string pid_ = std::to_string(getpid());
    // Arena names carry the pid so parallel runs do not collide. The control socket path names a
    // file that is never created.
    WorkerEnvironments environments_{{"/bemlo-start-bridge-" + pid_},
                                     {dir_ / "no-driver.sock", "/bemlo-start-dante-" + pid_, {}}};
    MenuBarState state_;
};

TEST_F(StartWorkers, ABadBridgeVariableStillLetsTheDanteServiceStart) {
    auto vars = local_service();
    // The trailing space makes the number fail to parse, giving the error text checked below.
    vars["BEMLO_AES67_TTL"] = "32 ";
    start(vars);
    EXPECT_FALSE(state_.bridge_worker);
    EXPECT_EQ(state_.bridge_error, "BEMLO_AES67_TTL: invalid digit found in string");
    ASSERT_TRUE(state_.dante);
    EXPECT_FALSE(state_.dante_error);

    FakeTools tools;
    StatusEnvironment status{environments_.bridge.arena_name, environments_.dante.control_socket};
    const auto texts = compute_status(state_, status);
    EXPECT_EQ(texts.worker_title,
              "Static bridge worker: failed (BEMLO_AES67_TTL: invalid digit found in string)");
    EXPECT_TRUE(texts.services_title.starts_with("Dante services: Bemlo Stereo 0 cmc=127.0.0.1:"))
        << texts.services_title;
}

TEST_F(StartWorkers, ABadServiceVariableStillLetsTheBridgeStart) {
    // BEMLO_DANTE_IN alone is enough to start the bridge. A host name in BEMLO_DANTE_CMC is
    // rejected as address syntax, so only the service fails.
    start({{"BEMLO_DANTE_IN", "127.0.0.1:0"}, {"BEMLO_DANTE_CMC", "localhost:8800"}});
    ASSERT_TRUE(state_.bridge_worker);
    EXPECT_FALSE(state_.bridge_error);
    EXPECT_FALSE(state_.dante);
    EXPECT_EQ(state_.dante_error, "BEMLO_DANTE_CMC: invalid socket address syntax");
}

TEST_F(StartWorkers, ServiceSwitchedOffAndNoEndpointLeaveBothOffWithoutError) {
    // With the service switched off and no bridge endpoint variable, neither worker runs and no
    // error is recorded.
    start({{"BEMLO_DANTE_SERVICES", "off"}});
    EXPECT_FALSE(state_.bridge_worker || state_.bridge_error || state_.dante || state_.dante_error);
}

TEST_F(StartWorkers, DefaultServiceWithTheDriverReadyMakesEveryPieceReady) {
    // No variable at all: the service on its default ports, advertised, with automatic receive.
    start({});
    EXPECT_FALSE(state_.bridge_worker || state_.bridge_error);
    ASSERT_TRUE(state_.dante) << state_.dante_error.value_or("");
    // With no variables the service config equals a default-built DanteServiceConfig.
    EXPECT_EQ(state_.dante->config, dante_service::DanteServiceConfig{});

    FakeTools tools;
    ScopedEnv inventory("FAKE_AUDIO_INVENTORY", "        Bemlo Stereo 0:\n");
    state_.installed_driver = dir_ / "BemloAudio.driver";
    fs::create_directories(state_.installed_driver);
    // The probe can create the bridge arena here, so the shared buffer counts as present; TearDown
    // unlinks it.
    StatusEnvironment status{environments_.bridge.arena_name, environments_.dante.control_socket};
    const auto texts = compute_status(state_, status);
    EXPECT_EQ(texts.title, "Bemlo");
    EXPECT_EQ(texts.bridge_title,
              "Bemlo Stereo 0 is bridged for Dante subscribers (8 rx / 8 tx @ 48000 Hz, 48 frames/packet)");
    EXPECT_EQ(texts.bridge_tooltip, "Dante bridge: ready");
    EXPECT_TRUE(texts.services_title.starts_with("Dante services: Bemlo Stereo 0 cmc=0.0.0.0:8800 "))
        << texts.services_title;
}

}  // namespace
}  // namespace bemlo_menubar::menubar
