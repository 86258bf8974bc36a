// BemloAudio end to end: aspl-host loads the real bundle and runs IO cycles while a python peer
// (arena_peer.py, which reaches the arena's rings through mmap and the control socket through plain
// sockets, none of our code) plays bemlo-menubar's part. Every scene uses the product's fixed names,
// so it runs under its own mount and IPC namespaces with fresh /tmp and /dev/shm; its files go to a
// folder of the build tree.
#include "child_process.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

const std::string root = BEMLO_SOURCE_ROOT;
const std::string build = BEMLO_BINARY_ROOT;

struct Scene {
    int status = -1;
    std::string output;
};

// Runs `script` under bash with HOST, PEER and W (a fresh work folder) set, bounded to 60 s.
Scene run_scene(const std::string& script) {
    static int counter = 0;
    const auto work = build + "/e2e/asp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    std::filesystem::create_directories(work);
    const auto script_path = work + "/scene.sh";
    std::ofstream(script_path) << "set -eu\n"
                               << ". " << root << "/scripts/lib/private-tmp.sh\n"
                               << "private_tmp " << root << " " << build << "\n"
                               << "W=" << work << "\n"
                               << "HOST='" << build << "/tools/aspl-host/aspl-host --bundle " << build
                               << "/bemlo-asp/BemloAudio.driver'\n"
                               << "PEER='/usr/bin/python3 " << root << "/tests/e2e/arena_peer.py'\n"
                               << script << "\n";
    const auto command =
        "timeout 60 unshare --mount --ipc --propagation private bash " + script_path + " 2>&1";
    Scene scene;
    int status = 0;
    std::tie(scene.output, status) = bemlo_test::capture(command);
    scene.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::error_code ignored;
    if (scene.status == 0) std::filesystem::remove_all(work, ignored);
    return scene;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// "<file>: 997.00 Hz, -9.03 dBFS" as printed by the peer's measure.
std::pair<double, double> measured(const std::string& output, const std::string& file) {
    const std::regex line(file + R"(: ([-0-9.]+) Hz, ([-0-9.]+) dBFS)");
    std::smatch m;
    if (!std::regex_search(output, m, line)) return {0, 0};
    return {std::stod(m[1]), std::stod(m[2])};
}

TEST(AspEndToEnd, SampleExactBothWaysWithGainOnOutputOnly) {
    struct Case {
        const char* name;
        const char* host_options;
        const char* output_scale;  // what reaches the peer, relative to what was played
    };
    const std::vector<Case> cases = {
        {"UnityGain", "", "1"},
        {"HalfVolume", "--volume 0.5", "0.5"},
        {"Muted", "--mute", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto scene = run_scene(std::string(R"(
$PEER pattern $W/play.wav --frames 4096 --seed 1
$PEER pattern $W/send.wav --frames 4096 --seed 2
$PEER feed --wav $W/send.wav
$HOST --device 0 --play $W/play.wav --record $W/recorded.wav )") +
                                     c.host_options + R"(
$PEER collect --frames 4096 --out $W/received.wav
$PEER compare $W/play.wav $W/received.wav --scale )" +
                                     c.output_scale + R"(
$PEER compare $W/send.wav $W/recorded.wav)");
        EXPECT_EQ(scene.status, 0) << scene.output;
        EXPECT_TRUE(
            contains(scene.output, "io: device 2 \"Bemlo Stereo 0\": 8 cycles of 512 frames on the virtual"))
            << scene.output;
        EXPECT_TRUE(contains(scene.output, "cf: 0 strings alive")) << scene.output;
    }
}

TEST(AspEndToEnd, TonesKeepFrequencyAndLevelBothWays) {
    // The played tone comes from sox as a mono 16-bit file, so the host's WAV reading is checked too.
    const auto scene = run_scene(R"(
sox -n -r 48000 -c 1 -b 16 $W/play.wav synth 0.1 sine 997 vol 0.5
$PEER feed --device 2 --tone 1500 --amplitude 0.25 --frames 4096
$HOST --device 2 --play $W/play.wav --cycles 8 --record $W/recorded.wav
$PEER collect --device 2 --frames 4096 --out $W/received.wav
$PEER measure $W/received.wav
$PEER measure $W/recorded.wav)");
    ASSERT_EQ(scene.status, 0) << scene.output;
    // The plug-in reads the host's clock, which is frozen at its start on virtual time.
    EXPECT_TRUE(contains(scene.output, "io: zero time stamp: sample time 0, host time 1000000000, seed 1"))
        << scene.output;
    const auto [out_hz, out_db] = measured(scene.output, "received.wav");
    const auto [in_hz, in_db] = measured(scene.output, "recorded.wav");
    EXPECT_NEAR(out_hz, 997.0, 0.1) << scene.output;
    EXPECT_NEAR(out_db, -9.03, 0.05) << scene.output;  // a sine of peak 0.5
    EXPECT_NEAR(in_hz, 1500.0, 0.1) << scene.output;
    EXPECT_NEAR(in_db, -15.05, 0.05) << scene.output;  // a sine of peak 0.25
}

TEST(AspEndToEnd, ControlAnsweredDuringIoAfterASilentClient) {
    // IO runs until the requests are through (its 50 s only bound a hang), not for a fixed time that a
    // slow python start on a loaded machine can outlast. The requests go out once the silent client
    // is connected, not a fixed time after it started, and the silent client stays until they are.
    const auto scene = run_scene(R"(
$HOST --device 0 --clock real --seconds 50 --tone 997 > $W/host.log &
host=$!
for i in $(seq 2500); do [ -S /tmp/bemlo-audio.sock ] && break; sleep 0.02; done
$PEER silent --hold 50 &
silent=$!
for i in $(seq 2500); do ss -xH state connected | grep -q /tmp/bemlo-audio.sock && break; sleep 0.02; done
ss -xH state connected | grep -q /tmp/bemlo-audio.sock || { echo "the silent client never connected"; exit 1; }
$PEER control '{"version":1,"method":"set_name","index":0,"name":"Studio"}' \
    '{"version":1,"method":"set_enabled","index":1,"enabled":false}' \
    '{"version":1,"method":"list_devices"}' \
    '{"version":1,"method":"get_stats","index":0}' \
    '{"version":1,"method":"set_enabled","index":7,"enabled":false}'
kill $silent
kill -TERM $host
wait $host
cat $W/host.log)");
    ASSERT_EQ(scene.status, 0) << scene.output;
    const auto& out = scene.output;
    EXPECT_TRUE(contains(out, R"({"ok":true,"data":{"kind":"ack"}})")) << out;
    EXPECT_TRUE(contains(
        out, R"({"index":0,"uid":"com.bemlo.audio.stereo-0","name":"Studio","enabled":true},)"
             R"({"index":1,"uid":"com.bemlo.audio.stereo-1","name":"Bemlo Stereo 1","enabled":false})"))
        << out;
    EXPECT_TRUE(contains(out, R"({"ok":false,"error":"bad index"})")) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"("name":"Studio","hal_output_sequence":(\d+))")))
        << out;
    EXPECT_GT(std::stoull(m[1]), 0u) << "get_stats during IO counts the WriteMix cycles";
    EXPECT_TRUE(contains(out, "notify: object 2 'lnam' -> \"Studio\"")) << out;
    EXPECT_TRUE(contains(out, "notify: object 1 'dev#' -> devices 2 12 17")) << out;
    EXPECT_TRUE(contains(out, "cf: 0 strings alive")) << out;
}

TEST(AspBundle, ExportsOnlyTheFactory) {
    const auto bundle = build + "/bemlo-asp/BemloAudio.driver/Contents";
    const auto scene = run_scene("nm -D --defined-only " + bundle + "/MacOS/BemloAudio | awk '{print $3}'\n" +
                                 "grep -c KelvatAsplDriverFactory " + bundle + "/Info.plist");
    ASSERT_EQ(scene.status, 0) << scene.output;
    EXPECT_EQ(scene.output, "KelvatAsplDriverFactory\n1\n");
}

}  // namespace
