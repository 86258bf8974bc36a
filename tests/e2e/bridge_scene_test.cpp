// The static bridge scene as tests, one mode each: host A runs the audio server stand-in with BemloAudio
// and the bridge; GStreamer, ffmpeg, tshark, sox, our own Dante receiver and python peers on the other
// end of a veth pair send to it and check what it sends. The script fails on any check; the cases also
// look for the lines that show the check ran.
#include "child_process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct SceneCase {
    const char* mode;
    std::vector<std::string> lines;  // each must appear in the output
};

void run_scene(const SceneCase& c) {
    const std::string work =
        std::string(BEMLO_BINARY_ROOT) + "/e2e-bridge-" + c.mode + "-" + std::to_string(getpid());
    const auto [out, status] = bemlo_test::capture("timeout 120 bash " + std::string(BEMLO_SOURCE_ROOT) +
                                                   "/tests/e2e/bridge_scene.sh " + BEMLO_BINARY_ROOT + " " +
                                                   work + " " + c.mode + " 2>&1");
    SCOPED_TRACE(out);
    ASSERT_EQ(status, 0);
    for (const auto& line : c.lines) EXPECT_NE(out.find(line), std::string::npos) << line;
    bemlo_test::run("rm -rf " + work);
}

TEST(BridgeScene, GStreamerAes67ReachesDeviceZeroInputAsItsTone) {
    run_scene({"aes67-in", {"left 440.", "right 440.", "in=aes67:0.0.0.0:5004 sap=off"}});
}

TEST(BridgeScene, DeviceZeroOutputReachesGStreamerAndFfmpegFromTheSapAnnouncement) {
    run_scene({"aes67-out",
               {"rtp: ", " 0 problems", "SDP as sent", "gst.wav: 99", "ffmpeg.wav: 99",
                "out=aes67:239.69.83.67:5004 in=off sap=on"}});
}

TEST(BridgeScene, NativeDanteBothWays) {
    run_scene({"dante",
               {"0 gaps, first position 0", "dante dscp: 46", "dante-out.wav: 99", "left 440.",
                "out=dante:192.0.2.254:14341 in=dante:0.0.0.0:14342"}});
}

TEST(BridgeScene, UnusableDatagramsFromAnotherHostAreCountedAndSkipped) {
    run_scene({"bad", {"bad=8 good=4", "recv=4 errors=8"}});
}

}  // namespace
