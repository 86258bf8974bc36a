#pragma once
// The scale scene for the console's discovery: scale_scene.sh run beside the caller (hundreds of
// python devices behind sc0), what the console must learn of each device, and the console's own
// start of discovery on sc0. Shared by the scene's test and its benchmark.

#include "child_process.hpp"

#include "app/state.hpp"
#include "refresh.hpp"

#include "bemlo_lib/controller.hpp"
#include "bemlo_lib/discovery/records.hpp"
#include "bemlo_lib/network.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace bemlo_test::scale {

// The interface label the console's discovery is started on.
inline constexpr const char* console_interface = "sc0 (198.18.0.1)";

// Device `index` as scale_peer.py serves it.
struct ScaleDevice {
    int index = 0;
    std::string key() const { return fmt::format("scale-{:03}.local", index + 1); }
    std::string name() const { return fmt::format("Scale {:03}", index + 1); }
    int tx_count() const { return 8 + (7 * index) % 57; }
    int rx_count() const { return 8 + (13 * index) % 57; }
    std::string tx_name(int n) const { return fmt::format("S{:03} Tx{}", index + 1, n); }
    std::string rx_name(int n) const { return fmt::format("S{:03} Rx{}", index + 1, n); }
};

// Why device `d` is not yet complete in `inventory` (absent, or a channel count or name missing or
// wrong); none when the console knows it with every channel name.
inline std::optional<std::string> incomplete(const bemlo_lib::discovery::DeviceInventory& inventory,
                                             const ScaleDevice& d) {
    namespace discovery = bemlo_lib::discovery;
    const auto found = inventory.devices.find(d.key());
    if (found == inventory.devices.end()) return d.key() + " absent";
    const auto& props = found->second.device.props;
    const auto has = [&](const std::string& key, const std::string& want) {
        const auto it = props.find(key);
        return it != props.end() && it->second == want;
    };
    if (!has(std::string(discovery::tx_channels_key), std::to_string(d.tx_count())) ||
        !has(std::string(discovery::rx_channels_key), std::to_string(d.rx_count())))
        return d.key() + " without its channel counts";
    for (int n = 1; n <= d.tx_count(); ++n)
        if (!has(discovery::tx_channel_name_key(n), d.tx_name(n)))
            return fmt::format("{} without transmit channel {} named {}", d.key(), n, d.tx_name(n));
    for (int n = 1; n <= d.rx_count(); ++n)
        if (!has(discovery::rx_channel_name_key(n), d.rx_name(n)))
            return fmt::format("{} without receive channel {} named {}", d.key(), n, d.rx_name(n));
    return std::nullopt;
}

// The first of `devices` devices that `inventory` lacks or knows only in part, and why.
inline std::optional<std::string> first_incomplete(const bemlo_lib::discovery::DeviceInventory& inventory,
                                                   int devices) {
    for (int i = 0; i < devices; ++i)
        if (auto why = incomplete(inventory, ScaleDevice{i})) return why;
    return std::nullopt;
}

// The scene, up once the constructor returns with `ready()` true; dropping it takes it down.
class Scene {
public:
    Scene(const std::string& source_root, const std::string& work_dir, int devices)
        : script_({"/bin/bash", source_root + "/tests/e2e/scale_scene.sh", work_dir, std::to_string(devices)}) {
        ready_ = !script_.read_until("ready ", std::chrono::seconds(120)).empty();
    }
    bool ready() const { return ready_; }

private:
    ChildProcess script_;  // its standard input keeps the peer serving
    bool ready_ = false;
};

// The console's model with its discovery started on sc0, as the console starts it at launch; none
// when the discovery did not start (the status says why).
inline std::pair<bemlo_console::app::SharedAppState, std::string> start_console() {
    const auto interfaces = bemlo_lib::network::host_network_interfaces();
    auto [discovery, status] = bemlo_lib::controller::start_selected_discovery(console_interface, "-", interfaces);
    if (!discovery) return {nullptr, status};
    auto initial = bemlo_console::app::AppState::initial(interfaces);
    initial.discovery = std::move(discovery);
    initial.source_status = status;
    initial.discovery_enabled = true;
    return {bemlo_console::app::share(std::move(initial)), status};
}

}  // namespace bemlo_test::scale
