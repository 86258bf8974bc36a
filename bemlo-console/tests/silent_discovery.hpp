#pragma once
// A running discovery that browses nothing and holds what the test gives it: the console's sources
// without a network.

#include "bemlo_lib/discovery/runtime.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bemlo_console::test {

// Browses, and never hears of a service.
class SilentDaemon final : public bemlo_lib::discovery::MdnsDaemon {
public:
    class Quiet final : public bemlo_lib::discovery::BrowseReceiver {
    public:
        std::optional<bemlo_lib::discovery::mdns::Event> try_recv() override { return std::nullopt; }
    };
    std::expected<void, std::string> disable_all_interfaces() override { return {}; }
    std::expected<void, std::string> enable_interface(std::string_view) override { return {}; }
    std::expected<std::unique_ptr<bemlo_lib::discovery::BrowseReceiver>, std::string> browse(
        std::string_view) override {
        return std::make_unique<Quiet>();
    }
    std::expected<void, std::string> shutdown() override { return {}; }
};

// Options that start discoveries on a silent daemon, with no status socket.
inline bemlo_lib::discovery::DiscoveryOptions silent_discovery_options() {
    bemlo_lib::discovery::DiscoveryOptions options;
    options.create_daemon =
        []() -> std::expected<std::unique_ptr<bemlo_lib::discovery::MdnsDaemon>, std::string> {
        return std::make_unique<SilentDaemon>();
    };
    options.status_port = 0;
    return options;
}

// The discovery holding `inventory` and `events`, its shared snapshot told of them.
inline bemlo_lib::discovery::DiscoveryHandle silent_discovery_holding(
    bemlo_lib::discovery::DeviceInventory inventory,
    std::vector<bemlo_lib::discovery::DiscoveryEvent> events = {}) {
    auto handle =
        bemlo_lib::discovery::DiscoveryHandle::start_with_service_types({}, silent_discovery_options());
    EXPECT_TRUE(handle);
    *handle->state().inventory().lock() = std::move(inventory);
    handle->state().inventory_changed();
    for (auto& event : events) handle->state().event_log().lock()->push_back(std::move(event));
    return std::move(*handle);
}

}  // namespace bemlo_console::test
