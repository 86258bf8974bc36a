/*
 * Unit tests of the text and decision functions behind the status menu, with no processes or files
 * involved. They cover how inventory text is matched against the device name and which sentence
 * and tooltip follow from the driver flags. They also cover which bridge pieces count as present
 * for a given driver, shared buffer and worker configuration, and the titles and worker lines
 * built from those pieces.
 */
#include "menubar/status.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bemlo_menubar::menubar {
namespace {

using bemlo_lib::audio::control::DeviceInfo;

// A match needs one whole line that equals the name once surrounding whitespace (Unicode spaces
// included) and trailing colons are stripped, ignoring case. A longer number, another device, the
// name inside a longer line or a space before the colon do not match.
TEST(AudioInventoryContainsDevice, MatchesOneWholeLine) {
    const struct {
        const char* name;
        std::string inventory;
        bool want;
    } cases[] = {
        {"IndentedWithColon", "Audio:\n\n    Devices:\n\n        Bemlo Stereo 0:\n\n", true},
        {"CrLf", "Devices:\r\n        Bemlo Stereo 0:\r\n", true},
        {"LowerCaseTwoColons", "  bemlo stereo 0::", true},
        {"UnicodeWhiteSpace", "\u3000\u00a0Bemlo Stereo 0:\u2003", true},
        {"NoTrailingNewline", "Bemlo Stereo 0", true},
        {"FurtherDigit", "        Bemlo Stereo 01:\n", false},
        {"OtherDevice", "        Bemlo Stereo 1:\n", false},
        {"InsideALine", "Default Output Device: Bemlo Stereo 0\n", false},
        {"SpaceBeforeColon", "Bemlo Stereo 0 :\n", false},
        {"Empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(audio_inventory_contains_device(c.inventory, "Bemlo Stereo 0"), c.want);
    }
}

// Installed plus visible gives the ready sentence whatever the built flag is. Installed alone
// names the HAL path. Built but not installed names the built path. Neither gives build
// instructions. A device list adds one Control API line; an empty list adds nothing.
TEST(StatusDetail, SentenceForTheFlagsThenTheControlLine) {
    const std::string hal = "/Library/Audio/Plug-Ins/HAL/BemloAudio.driver";
    const std::string built = "/src/target/bemlo-asp/BemloAudio.driver";
    const std::string not_installed =
        hal +
        " is not installed. Build the bemlo-asp package in release mode first: cmake -S . -B target "
        "-DCMAKE_BUILD_TYPE=Release && cmake --build target --target BemloAudio";
    const struct {
        const char* name;
        bool installed, visible, built;
        std::string sentence;
    } cases[] = {
        {"InstalledVisible", true, true, false, "Bemlo Stereo 0 is installed and visible to CoreAudio."},
        {"InstalledNotVisible", true, false, true, hal + " exists, but Bemlo Stereo 0 is not visible yet."},
        {"BuiltOnly", false, true, true,
         built + " is built but not installed. Install it to /Library/Audio/Plug-Ins/HAL and restart "
                 "CoreAudio."},
        {"Nothing", false, false, false, not_installed},
    };
    const std::vector<DeviceInfo> devices = {{0, "uid0", "Bemlo Stereo 0", true},
                                             {1, "uid1", "Bemlo Stereo 1", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Field order: installed path, built path, installed, built, visible.
        const DriverStatus driver{hal, built, c.installed, c.built, c.visible};
        EXPECT_EQ(status_detail(driver, {}), c.sentence);
        EXPECT_EQ(status_detail(driver, devices),
                  c.sentence + "\nControl API: Bemlo Stereo 0 (on), Bemlo Stereo 1 (off)");
    }
}

TEST(StatusDetail, PathsThatAreNotUtf8AreShownWithReplacementCharacters) {
    // A path that is not valid UTF-8 is shown with U+FFFD in place of the bad byte.
    const DriverStatus driver{"/HAL/Bemlo\xff.driver", "/b", true, false, false};
    EXPECT_EQ(status_detail(driver, {}),
              "/HAL/Bemlo\uFFFD.driver exists, but Bemlo Stereo 0 is not visible yet.");
}

// Being visible without the bundle still gives driver missing. Installed but not visible asks for
// a CoreAudio restart, and the built flag plays no part.
TEST(DriverTooltip, FollowsInstalledBeforeVisible) {
    EXPECT_EQ(driver_tooltip({{}, {}, true, false, true}), "Bemlo Audio: ready");
    EXPECT_EQ(driver_tooltip({{}, {}, true, true, false}), "Bemlo Audio: restart CoreAudio");
    EXPECT_EQ(driver_tooltip({{}, {}, false, true, true}), "Bemlo Audio: driver missing");
}

// Builds a UDP endpoint from a literal address and a port for the worker configs below.
asio::ip::udp::endpoint endpoint(const char* text, std::uint16_t port) {
    return {asio::ip::make_address(text), port};
}

// Flags follow the order of missing_components below. The first needs the driver installed and
// visible, and the second copies shared_buffer. The last four come from the workers. An outgoing
// AES67 endpoint gives only transmit, and an incoming Dante endpoint gives the receive decoder and
// receive bridge. The default service gives all four, while a service with no tx channels and no
// automatic receive gives none.
TEST(BridgeCapabilities, FromTheDriverAndTheRunningWorkers) {
    using bridge_worker::BridgeWorkerConfig;
    using dante_service::DanteServiceConfig;
    BridgeWorkerConfig dante_in_only;
    dante_in_only.dante_in = endpoint("0.0.0.0", 14342);
    BridgeWorkerConfig aes67_out_only;
    aes67_out_only.aes67_out = endpoint("239.69.83.67", 5004);
    const DanteServiceConfig service;  // on, 8 tx channels, automatic receive
    DanteServiceConfig no_tx_no_rx;
    no_tx_no_rx.tx_channels = 0;
    no_tx_no_rx.auto_rx = false;
    const DriverStatus ready{{}, {}, true, false, true};
    const DriverStatus not_visible{{}, {}, true, false, false};
    const DriverStatus missing{{}, {}, false, false, true};

    const struct {
        const char* name;
        DriverStatus driver;
        bool shared_buffer;
        const BridgeWorkerConfig* bridge;
        const DanteServiceConfig* dante;
        BridgeCapabilities want;
    } cases[] = {
        {"AllReady", ready, true, nullptr, &service, {true, true, true, true, true, true}},
        {"NothingRuns", ready, true, nullptr, nullptr, {true, true, false, false, false, false}},
        {"NotVisible", not_visible, false, nullptr, &service, {false, false, true, true, true, true}},
        {"VisibleButNotInstalled", missing, true, nullptr, &service, {false, true, true, true, true, true}},
        {"StaticDanteInOnly", ready, true, &dante_in_only, nullptr, {true, true, false, true, true, false}},
        {"StaticAes67OutOnly",
         ready,
         true,
         &aes67_out_only,
         nullptr,
         {true, true, true, false, false, false}},
        {"ServiceWithoutTxOrRx",
         ready,
         true,
         nullptr,
         &no_tx_no_rx,
         {true, true, false, false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bridge_capabilities(c.driver, c.shared_buffer, c.bridge, c.dante), c.want);
    }
}

TEST(BridgeStatusDetail, PlanWhenReadyElseMissingNamesInOrder) {
    // The default plan is 8 rx / 8 tx at 48000 Hz with 48 frames per packet, as the expected texts
    // show.
    const BridgePlan plan;
    const BridgeCapabilities all{true, true, true, true, true, true};
    EXPECT_EQ(bridge_status_detail(plan, all),
              "Bemlo Stereo 0 is bridged for Dante subscribers (8 rx / 8 tx @ 48000 Hz, 48 frames/packet)");
    EXPECT_EQ(bridge_tooltip(all), "Dante bridge: ready");
    EXPECT_EQ(status_title(all), "Bemlo");

    const BridgeCapabilities service_off{true, true, false, false, false, false};
    EXPECT_EQ(bridge_status_detail(plan, service_off),
              "Missing: CoreAudio-to-Dante transmit bridge, Dante/AES67 receive decoder, Dante-to-CoreAudio "
              "receive runtime bridge, Dante subscription routing. Planned bridge: 8 rx / 8 tx @ 48000 Hz, "
              "48 frames/packet.");
    EXPECT_EQ(bridge_tooltip(service_off), "Dante bridge: incomplete");
    EXPECT_EQ(status_title(service_off), "Bemlo!");

    // With every flag false all six pieces are listed, which also fixes the meaning and order of
    // the six flags.
    const BridgeCapabilities none{};
    EXPECT_EQ(none.missing_components(),
              (std::vector<std::string>{"HAL virtual audio driver", "CoreAudio HAL shared-buffer bridge",
                                        "CoreAudio-to-Dante transmit bridge", "Dante/AES67 receive decoder",
                                        "Dante-to-CoreAudio receive runtime bridge",
                                        "Dante subscription routing"}));
    // Missing only subscription routing is enough for the exclamation mark.
    EXPECT_EQ(status_title({true, true, true, true, true, false}), "Bemlo!");
}

// A stored error is shown in parentheses after "failed". Without one, the line shows the off hint
// naming the variables that turn the worker on.
TEST(WorkerLines, ErrorElseOffText) {
    EXPECT_EQ(bridge_worker_off_line("BEMLO_AES67_TTL: invalid digit found in string"),
              "Static bridge worker: failed (BEMLO_AES67_TTL: invalid digit found in string)");
    EXPECT_EQ(bridge_worker_off_line(std::nullopt),
              "Static bridge worker: off (optional fixed endpoints via BEMLO_DANTE_OUT/IN or "
              "BEMLO_AES67_OUT/IN; native subscriptions remain active)");
    EXPECT_EQ(dante_services_off_line("Dante service start failed: x"),
              "Dante services: failed (Dante service start failed: x)");
    EXPECT_EQ(dante_services_off_line(std::nullopt), "Dante services: off (set BEMLO_DANTE_SERVICES=true)");
}

}  // namespace
}  // namespace bemlo_menubar::menubar
