// The network scene as a test: two hosts with the audio server stand-in, BemloAudio and the device
// worker; B's receive channels routed by our ARC client to A's tone (native flow) and to a GStreamer
// AES67 stream, recorded from B's device input, then unsubscribed.
#include "tone_line.hpp"
#include "two_hosts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

TEST(NetworkScene, BRecordsAsToneAndTheAes67StreamThenTheFlowExpires) {
    const std::string work = std::string(BEMLO_BINARY_ROOT) + "/e2e-scene-" + std::to_string(getpid());
    const auto [out, status] =
        bemlo_test::capture("timeout 120 bash " + std::string(BEMLO_SOURCE_ROOT) +
                            "/tests/e2e/network_scene.sh " + BEMLO_BINARY_ROOT + " " + work + " 10 2>&1");
    SCOPED_TRACE(out);
    ASSERT_EQ(status, 0);
    EXPECT_NE(out.find("discovered Bemlo A at 192.0.2.1"), std::string::npos);
    EXPECT_NE(out.find("discovered Bemlo B at 192.0.2.2"), std::string::npos);
    EXPECT_NE(
        out.find("routes: rx1<-Bemlo A:Bemlo Stereo 0 L@192.0.2.1:4455, rx2<-gst-tone:Tone@239.69.0.1:5004"),
        std::string::npos);
    EXPECT_NE(out.find("A's flow expired"), std::string::npos);

    const auto native = bemlo_test::tone_line(out, "left");
    EXPECT_NEAR(native.hz, 997.0, 0.5);
    EXPECT_NEAR(native.dbfs, -9.03, 0.5);  // a 0.5 peak sine
    EXPECT_EQ(native.glitches, 0);
    const auto aes67 = bemlo_test::tone_line(out, "right");
    EXPECT_NEAR(aes67.hz, 440.0, 0.5);
    EXPECT_NEAR(aes67.dbfs, -15.05, 0.5);  // a 0.25 peak sine
    EXPECT_EQ(aes67.glitches, 0);
    bemlo_test::run("rm -rf " + work);
}

}  // namespace
