// The console against a large network: 500 python devices of 8 to 64 channels each way, announced
// over mDNS and answering ARC on addresses of their own, found by the console's own discovery and
// carried into its model by its refresh cycle. Every device must arrive with every channel name, and
// the routes the devices report must show as live in the routing matrix. How fast is the benchmark's
// business (bench_scale); the deadline here only bounds a broken run.
#include "scale_scene.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace scale = bemlo_test::scale;

constexpr int device_count = 500;

TEST(ScaleScene, ConsoleLearnsEveryDeviceWithItsChannelNames) {
    const std::string work = std::string(BEMLO_BINARY_ROOT) + "/e2e-scale-" + std::to_string(getpid());
    scale::Scene scene(BEMLO_SOURCE_ROOT, work, device_count);
    ASSERT_TRUE(scene.ready()) << "the devices were not announced; see " << work << "/scale_peer.err";
    auto [state, status] = scale::start_console();
    ASSERT_TRUE(state) << status;

    // The console's refresh cadence; the deadline allows for a sanitizer build on a busy machine,
    // where an ARC answer that misses its time-out waits for the once-a-second re-enrichment.
    bemlo_console::ui_message::UiDispatcher ui;
    std::optional<std::string> missing = "nothing copied yet";
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    while (missing && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(bemlo_console::refresh::refresh_interval);
        (void)bemlo_console::refresh::refresh_cycle(*state, ui);
        missing = scale::first_incomplete(state->lock()->inventory, device_count);
    }
    ASSERT_EQ(missing, std::nullopt);

    {
        auto s = state->lock();
        EXPECT_EQ(s->inventory.devices.size(), static_cast<std::size_t>(device_count));
        std::size_t tx = 0, rx = 0;
        for (int i = 0; i < device_count; ++i) {
            tx += static_cast<std::size_t>(scale::ScaleDevice{i}.tx_count());
            rx += static_cast<std::size_t>(scale::ScaleDevice{i}.rx_count());
        }
        const auto view = bemlo_console::app::routing_matrix_view_of(*s);
        EXPECT_EQ(view.total_crosspoints, tx * rx);
        // Receive channel 1 of every device but the first listens to the device before it.
        EXPECT_EQ(view.active_crosspoints, static_cast<std::size_t>(device_count - 1));
    }
    bemlo_test::run("rm -rf " + work);
}

}  // namespace
