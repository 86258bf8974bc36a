#pragma once
// The console's one UI controller, `BemloUi`: the data source chosen at start, the shared model, the
// matrix layout and every long-lived view but the window itself. It carries out each `UiMessage`
// (handle_message.cpp) and repaints from the model (display_refresh.cpp). Main thread only.

#include "app/state.hpp"
#include "logic/device_info.hpp"
#include "logic/events.hpp"
#include "logic/routing_matrix.hpp"
#include "options.hpp"
#include "platform/qt/device_info_panel.hpp"
#include "platform/qt/display_refresh.hpp"
#include "platform/qt/events_panel.hpp"
#include "platform/qt/matrix_layout.hpp"
#include "platform/qt/matrix_view.hpp"
#include "platform/qt/node_canvas_view.hpp"
#include "platform/qt/toolbar.hpp"
#include "ui_message.hpp"

#include <QtWidgets/QToolBar>
#include <QtWidgets/QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace bemlo_console::platform::qt {

// The work a message hands to a job thread; each job takes its own clone of the state handle.
struct RouteJob {
    logic::RoutingCrosspoint crosspoint;
};
struct RestartJob {
    std::string device_key;
};
using Job = std::variant<ui_message::SavePreset, ui_message::LoadPreset, ui_message::ExportDevices,
                         ui_message::ExportSnapshot, ui_message::SaveEventLog, ui_message::SetDeviceName,
                         ui_message::SetChannelName, RouteJob, RestartJob>;
using JobStarter = std::function<void(const app::SharedAppState& state, Job job)>;
// The console's launchers of jobs/worker_jobs.hpp: returns at once, the job runs on its own thread.
void start_job(const app::SharedAppState& state, Job job);

// The data source and status `BemloUi::make` starts from the command line.
struct DataSource {
    std::optional<bemlo_lib::discovery::DiscoveryHandle> discovery;
    std::shared_ptr<bemlo_lib::api::client::DasPoller> das_poller;
    std::string source_status;
    bool discovery_enabled = false;
};
// No source with --no-discovery (which wins over --das); the DAS poller with the URL as typed; else
// discovery on the primary interface of `interfaces` (whose status it keeps, started or not).
[[nodiscard]] DataSource start_data_source(
    const options::Options& options, const std::vector<bemlo_lib::network::HostNetworkInterface>& interfaces,
    const std::string& primary);

class BemloUi {
public:
    // Chooses the data source, creates the state, the layout, both main views, the toolbar and the
    // events panel. Never fails: a source that does not start leaves its reason in the source status.
    [[nodiscard]] static std::unique_ptr<BemloUi> make(const options::Options& options);
    // The same around a state made by the caller (tests), with no source started.
    [[nodiscard]] static std::unique_ptr<BemloUi> make_with_state(app::SharedAppState state);

    BemloUi(const BemloUi&) = delete;
    BemloUi& operator=(const BemloUi&) = delete;
    ~BemloUi();

    // Carries out one message (handle_message.cpp). Main thread; one message at a time.
    void handle_message(ui_message::UiMessage message);
    // Brings the toolbar, the events panel, the open device panels and the shown main view up to
    // date with the state; the filters stay as they are (display_refresh.cpp).
    void refresh_display_without_sync();
    // Empties the receiver and transmitter filters, resetting both matrix offsets when one was set.
    void sync_filters();
    void scroll_routing_matrix(std::int64_t rows, std::int64_t columns);
    void toggle_routing_group_index(bool receiver, std::size_t slot);
    void toggle_routing_group_by_index(bool receiver, std::size_t group);

    // The matrix layout for the current content size and events panel; a copy of it.
    void update_matrix_layout();
    [[nodiscard]] MatrixLayout current_matrix_layout() const;

    // The content view: the container of the two main views above the events panel. Owned here
    // until the window takes it (`take_content`).
    [[nodiscard]] QWidget* content() const { return content_; }
    [[nodiscard]] std::unique_ptr<QWidget> take_content();
    [[nodiscard]] QToolBar* toolbar_bar() const { return toolbar_bar_; }

    // Fields; the widgets belong to the content view (or to the window, once it took them).
    EventsPanel* events_panel = nullptr;
    QWidget* container = nullptr;
    MatrixView* matrix_view = nullptr;
    NodeCanvasView* canvas_view = nullptr;
    std::optional<BemloToolbarDelegate> toolbar;
    app::SharedAppState state;
    SharedMatrixLayout layout;
    std::map<std::string, std::unique_ptr<DeviceInfoPanel>> panels;  // by device key
    std::uint64_t panels_opened = 0;
    double window_width = 1400;  // the window's content size, which the layout follows
    double window_height = 720;
    bool matrix_visible = false;
    bool events_visible = false;
    // What the shown main view was last marked for redrawing with, and how often that happened.
    std::optional<MainViewInputs> main_view_shown;
    std::uint64_t main_view_updates = 0;

    // Seams the tests replace: the job launcher and the restart question.
    JobStarter jobs = start_job;
    std::function<bool(const std::string& device_name)> confirm_restart;

private:
    struct Handler;  // the message visitor, handle_message.cpp
    explicit BemloUi(app::SharedAppState shared);
    void set_status(std::string text);
    void update_main_view_if_changed(const app::AppState& s, const MatrixLayout& shown_layout);
    void route_matrix_cell(std::size_t row, std::size_t column);
    void route_cable(const ui_message::RouteCable& cable);
    void open_panel(const std::string& key);
    void restart_device(const std::string& key);
    void toggle_events_panel();
    void toggle_view_mode();
    void clear_events();
    void set_event_level(std::uint8_t level);

    QWidget* content_ = nullptr;  // owned by content_owner_ until the window takes it
    std::unique_ptr<QWidget> content_owner_;
    QToolBar* toolbar_bar_ = nullptr;
};

}  // namespace bemlo_console::platform::qt
