/*
 * Turns the probed driver flags, worker configurations and device list into the status menu's
 * texts. bridge_capabilities derives six readiness flags from the driver status, the shared-buffer
 * result and the running workers' configurations. missing_components, the bridge line, its tool
 * tip and the title all read those flags. The driver line and its tool tip come from the driver
 * flags alone, and the two worker lines come from an optional error text.
 */
#include "menubar/status.hpp"

#include "install_script.hpp"

#include "bemlo_lib/text.hpp"

#include <fmt/format.h>

#include <array>

namespace bemlo_menubar::menubar {

namespace {

// Indexed in step with the flags array in missing_components, so this order must match the
// BridgeCapabilities field order.
constexpr std::array<std::string_view, 6> component_names = {
    "HAL virtual audio driver",
    "CoreAudio HAL shared-buffer bridge",
    "CoreAudio-to-Dante transmit bridge",
    "Dante/AES67 receive decoder",
    "Dante-to-CoreAudio receive runtime bridge",
    "Dante subscription routing",
};

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

// Cases are tried in order: installed and visible wins, then installed alone, then built. The last
// sentence covers neither bundle existing.
std::string driver_sentence(const DriverStatus& d) {
    if (d.installed && d.visible) {
        return fmt::format("{} is installed and visible to CoreAudio.", bemlo_device_name);
    }
    if (d.installed) {
        return fmt::format("{} exists, but {} is not visible yet.", display_path(d.installed_path),
                           bemlo_device_name);
    }
    if (d.built) {
        return fmt::format("{} is built but not installed. Install it to {} and restart CoreAudio.",
                           display_path(d.built_path), hal_plugins_dir);
    }
    return fmt::format(
        "{} is not installed. Build the bemlo-asp package in release mode first: cmake -S . -B target "
        "-DCMAKE_BUILD_TYPE=Release && cmake --build target --target BemloAudio",
        display_path(d.installed_path));
}

}  // namespace

std::vector<std::string> BridgeCapabilities::missing_components() const {
    const std::array<bool, 6> flags = {hal_driver,      shared_buffer,   transmit,
                                       receive_decoder, receive_runtime, subscription_routing};
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < flags.size(); ++i) {
        if (!flags[i]) missing.emplace_back(component_names[i]);
    }
    return missing;
}

BridgeCapabilities bridge_capabilities(const DriverStatus& driver, bool shared_buffer,
                                       const bridge_worker::BridgeWorkerConfig* bridge,
                                       const dante_service::DanteServiceConfig* dante) {
    // A null configuration contributes nothing. For example, a Dante service that is enabled with
    // tx_channels 0 but has auto_rx set gives receive and routing, but transmit only if a static
    // destination exists.
    const bool static_tx = bridge && (bridge->dante_out || bridge->aes67_out);
    const bool static_rx = bridge && (bridge->dante_in || bridge->aes67_in);
    const bool service_tx = dante && dante->enabled && dante->tx_channels != 0;
    const bool service_rx = dante && dante->auto_rx;
    BridgeCapabilities caps;
    caps.hal_driver = driver.installed && driver.visible;
    caps.shared_buffer = shared_buffer;
    caps.transmit = static_tx || service_tx;
    caps.receive_decoder = static_rx || service_rx;
    // There is no separate probe for the receive runtime; it mirrors the decoder flag.
    caps.receive_runtime = caps.receive_decoder;
    // Only the service's automatic receive counts here, so static receive addresses alone leave
    // routing false and the title at "Bemlo!".
    caps.subscription_routing = service_rx;
    return caps;
}

bool audio_inventory_contains_device(std::string_view inventory, std::string_view device) {
    // Walks the inventory line by line without copying; the last line needs no trailing LF.
    while (!inventory.empty()) {
        const auto end = inventory.find('\n');
        auto line = inventory.substr(0, end);
        inventory = end == std::string_view::npos ? std::string_view{} : inventory.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = bemlo_lib::text::trim(line);
        while (line.ends_with(':')) line.remove_suffix(1);
        if (bemlo_lib::text::equal_ignoring_ascii_case(line, device)) return true;
    }
    return false;
}

std::string status_detail(const DriverStatus& driver,
                          std::span<const bemlo_lib::audio::control::DeviceInfo> devices) {
    auto sentence = driver_sentence(driver);
    // With no devices the Control API suffix is left off entirely.
    if (devices.empty()) return sentence;
    std::vector<std::string> entries;
    for (const auto& device : devices) {
        entries.push_back(fmt::format("{} ({})", device.name, device.enabled ? "on" : "off"));
    }
    return fmt::format("{}\nControl API: {}", sentence, join(entries, ", "));
}

std::string driver_tooltip(const DriverStatus& driver) {
    if (!driver.installed) return "Bemlo Audio: driver missing";
    return driver.visible ? "Bemlo Audio: ready" : "Bemlo Audio: restart CoreAudio";
}

std::string bridge_status_detail(const BridgePlan& plan, const BridgeCapabilities& caps) {
    const auto plan_text = fmt::format("{} rx / {} tx @ {} Hz, {} frames/packet", plan.rx_channels,
                                       plan.tx_channels, plan.sample_rate, plan.frames_per_packet);
    // The line names the device only when all six flags hold; otherwise the missing names lead, in
    // field order.
    if (caps.all())
        return fmt::format("{} is bridged for Dante subscribers ({})", plan.device_name, plan_text);
    return fmt::format("Missing: {}. Planned bridge: {}.", join(caps.missing_components(), ", "), plan_text);
}

std::string bridge_tooltip(const BridgeCapabilities& caps) {
    return caps.all() ? "Dante bridge: ready" : "Dante bridge: incomplete";
}

std::string status_title(const BridgeCapabilities& caps) { return caps.all() ? "Bemlo" : "Bemlo!"; }

std::string bridge_worker_off_line(const std::optional<std::string>& error) {
    // An error text takes precedence over the off hint, since a failed start and an unconfigured
    // worker both leave the worker absent.
    if (error) return fmt::format("Static bridge worker: failed ({})", *error);
    return "Static bridge worker: off (optional fixed endpoints via BEMLO_DANTE_OUT/IN or "
           "BEMLO_AES67_OUT/IN; "
           "native subscriptions remain active)";
}

std::string dante_services_off_line(const std::optional<std::string>& error) {
    if (error) return fmt::format("Dante services: failed ({})", *error);
    return "Dante services: off (set BEMLO_DANTE_SERVICES=true)";
}

}  // namespace bemlo_menubar::menubar
