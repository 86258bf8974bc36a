#pragma once
// Everything that changes what the console shows reaches the main thread as one `UiMessage`, posted
// with `dispatch_ui` from any thread. The window attaches the sink that hands messages to the main
// thread; before it attaches and after it detaches, messages are dropped, so the threads that outlive
// the window (refresh, jobs) never reach a window that is gone.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <variant>

namespace bemlo_console::ui_message {

// Matrix scroll-wheel steps, in rows and columns.
struct ScrollRows {
    std::int64_t step = 0;
    friend bool operator==(const ScrollRows&, const ScrollRows&) = default;
};
struct ScrollColumns {
    std::int64_t step = 0;
    friend bool operator==(const ScrollColumns&, const ScrollColumns&) = default;
};

struct SavePreset {
    friend bool operator==(const SavePreset&, const SavePreset&) = default;
};
struct LoadPreset {
    friend bool operator==(const LoadPreset&, const LoadPreset&) = default;
};
struct ExportDevices {
    friend bool operator==(const ExportDevices&, const ExportDevices&) = default;
};
struct ExportSnapshot {
    friend bool operator==(const ExportSnapshot&, const ExportSnapshot&) = default;
};
struct SaveEventLog {
    friend bool operator==(const SaveEventLog&, const SaveEventLog&) = default;
};
struct ClearEvents {
    friend bool operator==(const ClearEvents&, const ClearEvents&) = default;
};

// A cell of the visible matrix window; both counted from the window's first row and column.
struct RouteMatrixCell {
    std::size_t row = 0;
    std::size_t column = 0;
    friend bool operator==(const RouteMatrixCell&, const RouteMatrixCell&) = default;
};

// Group buttons beside the matrix and group headers inside it, by group index of their axis.
struct ToggleReceiverGroupButton {
    std::size_t index = 0;
    friend bool operator==(const ToggleReceiverGroupButton&, const ToggleReceiverGroupButton&) = default;
};
struct ToggleTransmitterGroupButton {
    std::size_t index = 0;
    friend bool operator==(const ToggleTransmitterGroupButton&,
                           const ToggleTransmitterGroupButton&) = default;
};
struct ToggleReceiverGroup {
    std::size_t group = 0;
    friend bool operator==(const ToggleReceiverGroup&, const ToggleReceiverGroup&) = default;
};
struct ToggleTransmitterGroup {
    std::size_t group = 0;
    friend bool operator==(const ToggleTransmitterGroup&, const ToggleTransmitterGroup&) = default;
};

struct OpenDevicePanel {
    std::string device_key;
    friend bool operator==(const OpenDevicePanel&, const OpenDevicePanel&) = default;
};
struct DevicePanelClosed {
    std::string device_key;
    friend bool operator==(const DevicePanelClosed&, const DevicePanelClosed&) = default;
};
struct SetDeviceName {
    std::string device_key;
    std::string name;
    friend bool operator==(const SetDeviceName&, const SetDeviceName&) = default;
};
struct SetChannelName {
    bool receive = false;
    std::uint16_t channel = 0;
    std::string device_key;
    std::string name;
    friend bool operator==(const SetChannelName&, const SetChannelName&) = default;
};
struct RestartDevice {
    std::string device_key;
    friend bool operator==(const RestartDevice&, const RestartDevice&) = default;
};

struct ToggleEventsPanel {
    friend bool operator==(const ToggleEventsPanel&, const ToggleEventsPanel&) = default;
};
// 0 all, 1 info, 2 warning.
struct SetEventLevel {
    std::uint8_t level = 0;
    friend bool operator==(const SetEventLevel&, const SetEventLevel&) = default;
};
struct ToggleViewMode {
    friend bool operator==(const ToggleViewMode&, const ToggleViewMode&) = default;
};

// A canvas cable dropped on a receive port, or a selected cable deleted.
struct RouteCable {
    std::uint16_t receive_channel = 0;
    std::uint16_t transmit_channel = 0;
    std::string receiver_key;
    std::string transmitter_key;
    friend bool operator==(const RouteCable&, const RouteCable&) = default;
};

// Repaint after bringing the matrix filters back to their defaults; the preset load asks for a
// repaint without that, so the filters it loaded last until the next `Refresh`.
struct Refresh {
    friend bool operator==(const Refresh&, const Refresh&) = default;
};
struct RefreshWithoutSync {
    friend bool operator==(const RefreshWithoutSync&, const RefreshWithoutSync&) = default;
};

// The alternatives stand in tag order: a message's tag is its index.
using UiMessage = std::variant<
    ScrollRows, ScrollColumns, SavePreset, LoadPreset, ExportDevices, ExportSnapshot,            // 0-5
    SaveEventLog, ClearEvents, RouteMatrixCell, ToggleReceiverGroupButton,                       // 6-9
    ToggleTransmitterGroupButton, ToggleReceiverGroup, ToggleTransmitterGroup, OpenDevicePanel,  // 10-13
    DevicePanelClosed, SetDeviceName, SetChannelName, RestartDevice, ToggleEventsPanel,          // 14-18
    SetEventLevel, ToggleViewMode, RouteCable, Refresh, RefreshWithoutSync>;                     // 19-23

static_assert(std::variant_size_v<UiMessage> == 24);
static_assert(std::is_same_v<std::variant_alternative_t<8, UiMessage>, RouteMatrixCell>);
static_assert(std::is_same_v<std::variant_alternative_t<22, UiMessage>, Refresh>);

[[nodiscard]] inline std::uint8_t tag(const UiMessage& message) {
    return static_cast<std::uint8_t>(message.index());
}

// Where messages go: the window's hand-off to the main thread, or a recording in tests. `post` is
// called from any thread but never by two at once; it must return quickly without waiting on the
// main thread, and must not dispatch itself (the dispatcher's lock is held around it).
class UiSink {
public:
    virtual ~UiSink() = default;
    virtual void post(UiMessage message) = 0;
};

// Posts messages to the attached sink. Every thread may dispatch; each thread's messages reach the
// sink in the order it dispatched them, and the sink sees one message at a time.
class UiDispatcher {
public:
    // Replaces any sink attached before.
    void attach(std::shared_ptr<UiSink> sink);
    // Once this returns, no post to the old sink is in progress and none will start: the window may
    // go. Later dispatches drop their message.
    void detach();
    // Never blocks for long and never fails; false when no sink took the message.
    bool dispatch(UiMessage message);

private:
    std::mutex mutex_;
    std::shared_ptr<UiSink> sink_;  // guarded by mutex_
};

// The console's one dispatcher. It is never destroyed: detached threads may still dispatch while the
// process exits, after static objects are gone.
[[nodiscard]] UiDispatcher& ui_dispatcher();

// Posts through `ui_dispatcher()`.
void dispatch_ui(UiMessage message);

}  // namespace bemlo_console::ui_message
