// The whole system as a test: two hosts with bemlo-menubar (device service, and on B the static bridge
// from a GStreamer AES67 stream) beside the audio server stand-in with BemloAudio, a PTP leader, and
// bemlo-console on a third host on Xvfb. A click on the console's matrix routes A's tone to B's receive
// channel 1; B's recording holds the bridge's stream and then A's tone, whole: no glitch but those that
// follow a stall of a whole CPU, which the scene reports as the host's. Screenshots: build tree,
// artifacts/demo/.
#include "child_process.hpp"
#include "tone_line.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

TEST(DemoScene, ConsoleClickRoutesAsToneToBWhoseBridgeAlsoCarriedTheAes67Stream) {
    const std::string root = BEMLO_BINARY_ROOT;
    const std::string work = root + "/e2e-demo-" + std::to_string(getpid());
    // Latency and setup time hold for sanitizer builds on a loaded 2-core machine; 10 s of A's tone.
    const auto [out, status] =
        bemlo_test::capture("env -u DISPLAY DEMO_LATENCY_MS=80 SETUP_SECONDS=150 timeout 250 bash " +
                            std::string(BEMLO_SOURCE_ROOT) + "/tests/e2e/demo_scene.sh " + root + " " + work +
                            " " + root + "/artifacts/demo 10 2>&1");
    SCOPED_TRACE(out);
    ASSERT_EQ(status, 0);
    for (const auto* line : {"console on C shows 2 devices",
                             "console status line: Subscribed Bemlo B:1 to Bemlo A:Bemlo Stereo 0 L",
                             "in=aes67:0.0.0.0:5004 sap=off sent=0 recv=",
                             "rx=rx1<-Bemlo A:Bemlo Stereo 0 L@192.0.2.1:4455", "artifacts/demo/menubar-menu.png"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line;
    }
    const auto tone = bemlo_test::tone_line(out, R"(B from A \(left\):)");
    EXPECT_NEAR(tone.hz, 997.0, 0.5);
    EXPECT_NEAR(tone.dbfs, -9.03, 0.5);  // a 0.5 peak sine
    EXPECT_EQ(tone.glitches, 0);
    const auto bridge = bemlo_test::tone_line(out, R"(B from the bridge \(right\):)");
    EXPECT_NEAR(bridge.hz, 440.0, 0.5);
    EXPECT_NEAR(bridge.dbfs, -15.05, 0.5);  // a 0.25 peak sine
    EXPECT_EQ(bridge.glitches, 0);
    bemlo_test::run("rm -rf " + work);
}

}  // namespace
