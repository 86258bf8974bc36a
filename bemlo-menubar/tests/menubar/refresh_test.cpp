/*
 * Checks how compute_status and refresh_menu_state turn the installed bundle, the audio inventory,
 * the shared-memory arena and the driver's control socket into menu texts. The fixture points the
 * state into a scratch folder and names a per-process arena, which TearDown unlinks.
 * FAKE_AUDIO_INVENTORY supplies the fake system_profiler output, and ControlServer answers in
 * place of the driver's socket. The timeout fields keep a silent tool or socket from stalling a
 * test.
 */
#include "menubar/refresh.hpp"

#include "../macos/fake_menu_platform.hpp"
#include "menubar_fakes.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace bemlo_menubar::menubar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ControlServer;
using test::FakeTools;
using test::ScopedEnv;

// Tests that use this name make the shared-buffer probe fail, so the driver's control answer
// decides instead.
constexpr const char* unopenable_arena = "/no/such/arena";

// A state whose bundles live in a scratch folder, with no worker running.
class Refresh : public testing::Test {
protected:
    void SetUp() override {
        state_.installed_driver = dir_ / "HAL/BemloAudio.driver";
        state_.built_driver = dir_ / "target/bemlo-asp/BemloAudio.driver";
        environment_.arena_name = arena_;
        environment_.control_socket = dir_ / "no-driver.sock";
    }
    // The shared-buffer probe can create the arena (see the test below), so it is removed after
    // each test.
    void TearDown() override { shm_unlink(arena_.c_str()); }

    void install() { fs::create_directories(state_.installed_driver); }

    bemlo_test::ScratchDir dir_{"menubar-refresh"};
    // The pid keeps concurrent test processes from sharing one arena.
    std::string arena_ = "/bemlo-refresh-test-" + std::to_string(getpid());
    MenuBarState state_;
    StatusEnvironment environment_;
};

// Ready needs both a listed device and an installed bundle. Listed without the bundle gives driver
// missing. No inventory tool, or inventory that is not valid UTF-8, counts as not listed.
TEST_F(Refresh, InventoryAndInstalledBundleDecideTheDriverLine) {
    const std::string listed = "Audio:\n    Devices:\n        Bemlo Stereo 0:\n";
    const struct {
        const char* name;
        bool tools;
        std::string inventory;
        bool installed;
        std::string tooltip;
    } cases[] = {
        {"Listed", true, listed, true, "Bemlo Audio: ready"},
        {"NotYetListed", true, "Audio:\n", true, "Bemlo Audio: restart CoreAudio"},
        {"ListedButNotInstalled", true, listed, false, "Bemlo Audio: driver missing"},
        {"ToolMissing", false, listed, true, "Bemlo Audio: restart CoreAudio"},
        {"NotUtf8", true, listed + "\xff\n", true, "Bemlo Audio: restart CoreAudio"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTools tools(c.tools);
        ScopedEnv inventory("FAKE_AUDIO_INVENTORY", c.inventory);
        std::error_code ignored;
        // Clears the previous case's bundle so only c.installed decides. The error_code form means
        // an absent folder is not an error.
        fs::remove_all(dir_ / "HAL", ignored);
        if (c.installed) install();
        const auto texts = compute_status(state_, environment_);
        EXPECT_EQ(texts.driver_tooltip, c.tooltip);
        const bool hal_ready = c.tooltip == "Bemlo Audio: ready";
        // The HAL driver is named as a missing piece exactly when the tooltip is not ready.
        EXPECT_EQ(texts.bridge_title.find("HAL virtual audio driver") == std::string::npos, hal_ready);
    }
}

// With no worker and no Dante service in the state, those four pieces are listed as missing and
// the title gets its exclamation mark. An unindented inventory line still counts as listed.
TEST_F(Refresh, NothingRunningLeavesTheServicePiecesMissing) {
    FakeTools tools;
    ScopedEnv inventory("FAKE_AUDIO_INVENTORY", "Bemlo Stereo 0:\n");
    install();
    test::RecordingView view;
    refresh_menu_state(state_, view, environment_);
    ASSERT_EQ(view.shown.size(), 1u);
    const auto& texts = view.shown[0];
    EXPECT_EQ(texts.title, "Bemlo!");
    EXPECT_EQ(texts.driver_title, "Bemlo Stereo 0 is installed and visible to CoreAudio.");
    EXPECT_EQ(texts.bridge_title,
              "Missing: CoreAudio-to-Dante transmit bridge, Dante/AES67 receive decoder, Dante-to-CoreAudio "
              "receive runtime bridge, Dante subscription routing. Planned bridge: 8 rx / 8 tx @ 48000 Hz, "
              "48 frames/packet.");
    EXPECT_EQ(texts.bridge_tooltip, "Dante bridge: incomplete");
    EXPECT_EQ(texts.worker_title, bridge_worker_off_line(std::nullopt));
    EXPECT_EQ(texts.services_title, dante_services_off_line(std::nullopt));
}

// A stored start error replaces the off hint in its line.
TEST_F(Refresh, WorkerErrorsAreShownInTheirLines) {
    FakeTools tools;
    state_.bridge_error = "BEMLO_DANTE_CHANNELS: invalid digit found in string";
    state_.dante_error = "Dante service start failed: address in use";
    const auto texts = compute_status(state_, environment_);
    EXPECT_EQ(texts.worker_title,
              "Static bridge worker: failed (BEMLO_DANTE_CHANNELS: invalid digit found in string)");
    EXPECT_EQ(texts.services_title, "Dante services: failed (Dante service start failed: address in use)");
}

// The arena can be created here, so the shared buffer counts as present and is not named among the
// missing pieces.
TEST_F(Refresh, AnArenaThatOpensIsTheSharedBufferAndStaysBehind) {
    FakeTools tools;
    EXPECT_TRUE(shared_buffer_available(environment_));
    const int fd = shm_open(arena_.c_str(), O_RDONLY, 0);
    EXPECT_GE(fd, 0) << "the probe creates the arena when none exists";
    if (fd >= 0) close(fd);
    EXPECT_EQ(compute_status(state_, environment_).bridge_title.find("shared-buffer"), std::string::npos);
}

// The server serves two connections in order, the version answer and then the device list. That
// answer counts as the shared buffer, and the device list is appended as the Control API line.
TEST_F(Refresh, WithoutTheArenaTheDriverAnswerDecidesAndListsItsDevices) {
    FakeTools tools;
    environment_.arena_name = unopenable_arena;
    ControlServer server(
        {ControlServer::reply(test::version_reply()), ControlServer::reply(test::device_list_reply())});
    ASSERT_TRUE(server.ready());
    environment_.control_socket = server.path();
    const auto texts = compute_status(state_, environment_);
    EXPECT_EQ(texts.bridge_title.find("shared-buffer"), std::string::npos) << texts.bridge_title;
    EXPECT_TRUE(texts.driver_title.ends_with("\nControl API: Bemlo Stereo 0 (on), Bemlo Stereo 1 (off)"))
        << texts.driver_title;
}

// A 200 ms limit bounds each wait. With no answer, the shared buffer stays missing and no Control
// API line is added.
TEST_F(Refresh, ASilentDriverDoesNotHoldTheMenu) {
    FakeTools tools;
    environment_.arena_name = unopenable_arena;
    environment_.control_timeout = 200ms;
    // It accepts both connections (ping, then the device list) and never answers.
    ControlServer server({"silent", "silent"});
    ASSERT_TRUE(server.ready());
    environment_.control_socket = server.path();
    const auto texts = compute_status(state_, environment_);
    EXPECT_NE(texts.bridge_title.find("CoreAudio HAL shared-buffer bridge"), std::string::npos);
    EXPECT_EQ(texts.driver_title.find("Control API"), std::string::npos);
}

// Replaces the fake with a script that sleeps. After inventory_timeout it is stopped, and the
// device counts as not yet visible.
TEST_F(Refresh, ASilentInventoryToolIsStoppedAndCountsAsNotVisible) {
    FakeTools tools;
    // A system_profiler that never ends, first on PATH.
    const std::string bin = dir_ / "bin";
    fs::create_directories(bin);
    bemlo_test::write_file(bin + "/system_profiler", "#!/bin/sh\nexec sleep 600\n");
    // owner_all includes the execute bit, so PATH lookup can run the script.
    fs::permissions(bin + "/system_profiler", fs::perms::owner_all);
    // Prepended after FakeTools set PATH, so this system_profiler is found before the fake.
    ScopedEnv path("PATH", bin + ":" + std::getenv("PATH"));
    install();
    environment_.inventory_timeout = 300ms;
    EXPECT_EQ(compute_status(state_, environment_).driver_tooltip, "Bemlo Audio: restart CoreAudio");
}

}  // namespace
}  // namespace bemlo_menubar::menubar
