#pragma once
// The texts of the status menu, worked out from what a refresh found: the driver line and its tool
// tip, the Dante bridge line with the six readiness flags behind it, the two worker lines, and the
// status item's title. Pure functions: the probing lives in menubar/refresh.

#include "menubar/state.hpp"

#include "bemlo_lib/audio/control.hpp"

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bemlo_menubar::menubar {

inline constexpr std::string_view bemlo_device_name = "Bemlo Stereo 0";

struct DriverStatus {
    std::filesystem::path installed_path;
    std::filesystem::path built_path;
    bool installed = false;  // the installed bundle exists
    bool built = false;      // the built bundle exists
    bool visible = false;    // CoreAudio's inventory lists "Bemlo Stereo 0"
};

// Readiness of each piece the Dante bridge needs, in the order the bridge line names missing ones.
struct BridgeCapabilities {
    bool hal_driver = false;            // installed and visible
    bool shared_buffer = false;         // the arena opens, or else the driver answers a ping
    bool transmit = false;              // a static transmit destination, or the service with tx channels
    bool receive_decoder = false;       // a static receive address, or the service's automatic receive
    bool receive_runtime = false;       // as receive_decoder
    bool subscription_routing = false;  // the service's automatic receive

    [[nodiscard]] bool all() const {
        return hal_driver && shared_buffer && transmit && receive_decoder && receive_runtime &&
               subscription_routing;
    }
    // The component names of the false flags, in field order.
    [[nodiscard]] std::vector<std::string> missing_components() const;
    friend bool operator==(const BridgeCapabilities&, const BridgeCapabilities&) = default;
};

// `bridge` and `dante` are the configurations of the running workers; null when that worker does not run.
[[nodiscard]] BridgeCapabilities bridge_capabilities(const DriverStatus& driver, bool shared_buffer,
                                                     const bridge_worker::BridgeWorkerConfig* bridge,
                                                     const dante_service::DanteServiceConfig* dante);

// True when a line of the inventory, without a CR before its LF, trimmed of (Unicode) white space and
// stripped of every trailing ":", equals `device` under ASCII case folding.
[[nodiscard]] bool audio_inventory_contains_device(std::string_view inventory, std::string_view device);

// The driver line: one sentence for the flags, then "\nControl API: A (on), B (off)" when the driver
// listed any devices.
[[nodiscard]] std::string status_detail(const DriverStatus& driver,
                                        std::span<const bemlo_lib::audio::control::DeviceInfo> devices);
[[nodiscard]] std::string driver_tooltip(const DriverStatus& driver);

[[nodiscard]] std::string bridge_status_detail(const BridgePlan& plan, const BridgeCapabilities& caps);
[[nodiscard]] std::string bridge_tooltip(const BridgeCapabilities& caps);
// "Bemlo" when every capability is ready, "Bemlo!" otherwise.
[[nodiscard]] std::string status_title(const BridgeCapabilities& caps);

// Lines 3 and 4 for a worker that does not run: its error, else the "off" text.
[[nodiscard]] std::string bridge_worker_off_line(const std::optional<std::string>& error);
[[nodiscard]] std::string dante_services_off_line(const std::optional<std::string>& error);

// Everything one refresh shows.
struct StatusTexts {
    std::string title;
    std::string driver_title;
    std::string driver_tooltip;
    std::string bridge_title;
    std::string bridge_tooltip;
    std::string worker_title;
    std::string services_title;
    friend bool operator==(const StatusTexts&, const StatusTexts&) = default;
};

// Where the texts go: the tray's menu, or a test's record. Main thread only.
class StatusView {
public:
    virtual ~StatusView() = default;
    virtual void show_status(const StatusTexts& texts) = 0;
};

}  // namespace bemlo_menubar::menubar
