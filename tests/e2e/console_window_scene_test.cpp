// The console window scene as a test, once with the console's own discovery and once with a DAS
// endpoint: the real bemlo-console on Xvfb beside two device service instances; a click on a matrix
// cell routes a receive channel, the device's own table shows it and the cell changes; Delete on the
// route's cable in the node canvas removes it. Screenshots: build tree, artifacts/console-window-{discovery,das}/.
#include "child_process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

class ConsoleWindowScene : public testing::TestWithParam<const char*> {};

TEST_P(ConsoleWindowScene, MatrixClickRoutesAndCanvasDeleteRemoves) {
    const std::string mode = GetParam();
    const std::string work =
        std::string(BEMLO_BINARY_ROOT) + "/e2e-console-window-" + mode + "-" + std::to_string(getpid());
    const auto [out, status] = bemlo_test::capture(
        "timeout 240 bash " + std::string(BEMLO_SOURCE_ROOT) + "/tests/e2e/console_window_scene.sh " +
        BEMLO_BINARY_ROOT + " " + work + " " + mode + " 2>&1");
    SCOPED_TRACE(out);
    ASSERT_EQ(status, 0);
    for (const auto* line : {"console shows 2 devices", "step 2 routed: Bemlo B reports rx_subs=1",
                             "step 5 deleted on the canvas: Bemlo B reports rx_subs=0", "quit: exit 0"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line;
    }
    bemlo_test::run("rm -rf " + work);
}

INSTANTIATE_TEST_SUITE_P(Sources, ConsoleWindowScene, testing::Values("discovery", "das"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
