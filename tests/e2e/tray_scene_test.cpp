// The menu-bar scene as a test: the real bemlo-menubar on Xvfb with trayer as its tray host, the stand-in
// audio server with BemloAudio beside it. Its icon is clicked, the menu opens and is photographed
// (build tree: artifacts/menubar-tray/tray-menu.png), and "Quit Bemlo Menu Bar" ends it with status 0.
#include "child_process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

TEST(TrayScene, MenuOpensOnTheIconShowingTheRunningDeviceServiceAndQuitEndsTheProgram) {
    const std::string work = std::string(BEMLO_BINARY_ROOT) + "/e2e-tray-" + std::to_string(getpid());
    const auto [out, status] = bemlo_test::capture("timeout 150 bash " + std::string(BEMLO_SOURCE_ROOT) +
                                                   "/tests/e2e/tray_scene.sh " + BEMLO_BINARY_ROOT + " " +
                                                   work + " 2>&1");
    SCOPED_TRACE(out);
    ASSERT_EQ(status, 0);
    for (const auto* line : {
             // The start-up refresh, then the one the click made as the menu opened.
             "status Bemlo! | ",
             // The built bundle (BEMLO_DRIVER_BUNDLE) and the plug-in's devices over its control socket.
             "bemlo-asp/BemloAudio.driver is built but not installed.",
             "\\nControl API: Bemlo Stereo 0 (on)",
             "Missing: HAL virtual audio driver. Planned bridge: 8 rx / 8 tx @ 48000 Hz, 48 frames/packet.",
             "| Static bridge worker: off (",
             "| Dante services: Bemlo Stereo 0 cmc=0.0.0.0:8800 ",
             "menubar-tray/tray-menu.png menu mean",
             "quit: exit 0",
             "log flushed",
         }) {
        EXPECT_NE(out.find(line), std::string::npos) << line;
    }
    bemlo_test::run("rm -rf " + work);
}

}  // namespace
