/*
 * Builds the console's UI controller and starts its data source. `BemloUi::make` enumerates the
 * host interfaces, builds the initial state, picks a source with `start_data_source` and moves
 * that source into the state before it is shared; `make_with_state` skips that step. The
 * constructor creates every long-lived widget under one content widget, which this object owns
 * until the window calls `take_content`. `start_job` turns each job kind into a call to its worker
 * launcher.
 */
#include "platform/qt/ui.hpp"

#include "jobs/worker_jobs.hpp"

#include "bemlo_lib/api/client.hpp"
#include "bemlo_lib/controller.hpp"
#include "bemlo_lib/network.hpp"

#include <QtWidgets/QGridLayout>
#include <QtWidgets/QVBoxLayout>

#include <utility>

namespace bemlo_console::platform::qt {
namespace msg = ui_message;

void start_job(const app::SharedAppState& state, Job job) {
    // The message structs with no payload are taken by value. The ones with strings are taken by
    // non-const reference, so their strings move out of `job`, which this function owns.
    struct Start {
        const app::SharedAppState& state;
        void operator()(msg::SavePreset) const { jobs::start_save_preset(state); }
        void operator()(msg::LoadPreset) const { jobs::start_load_preset(state); }
        void operator()(msg::ExportDevices) const { jobs::start_export_devices(state); }
        void operator()(msg::ExportSnapshot) const { jobs::start_export_snapshot(state); }
        void operator()(msg::SaveEventLog) const { jobs::start_save_event_log(state); }
        void operator()(msg::SetDeviceName& m) const {
            jobs::start_rename_device(state, std::move(m.device_key), std::move(m.name));
        }
        void operator()(msg::SetChannelName& m) const {
            jobs::start_rename_channel(state, m.receive, m.channel, std::move(m.device_key),
                                       std::move(m.name));
        }
        void operator()(RouteJob& j) const { jobs::start_routing(state, std::move(j.crosspoint)); }
        void operator()(RestartJob& j) const { jobs::start_restart_device(state, std::move(j.device_key)); }
    };
    // `job` is an lvalue here, so the non-const reference overloads bind to its alternative.
    std::visit(Start{state}, job);
}

DataSource start_data_source(const options::Options& options,
                             const std::vector<bemlo_lib::network::HostNetworkInterface>& interfaces,
                             const std::string& primary) {
    DataSource source;
    // Tested first, so `--no-discovery` wins even when `--das` is also given.
    if (options.no_discovery) {
        source.source_status = "Discovery disabled";
    } else if (options.das) {
        source.das_poller = std::make_shared<bemlo_lib::api::client::DasPoller>(
            bemlo_lib::api::client::DasPoller::start(*options.das));
        // The poller starts with the URL as typed; only the status text shows the normalized form.
        source.source_status = "DAS: " + bemlo_lib::api::client::normalize_base_url(*options.das);
    } else {
        // The status from this call is kept whether discovery started or not. `discovery_enabled`
        // is set on both paths.
        auto [handle, status] = bemlo_lib::controller::start_selected_discovery(
            primary, bemlo_lib::controller::no_interface, interfaces);
        source.discovery = std::move(handle);
        source.source_status = std::move(status);
        source.discovery_enabled = true;
    }
    return source;
}

BemloUi::BemloUi(app::SharedAppState shared)
    : state(std::move(shared)), layout(make_matrix_layout()), confirm_restart([](const std::string& name) {
          return confirm_device_restart(name);
      }) {
    // `content_` keeps pointing at the widget after `take_content` moves `content_owner_` away.
    // Only ownership changes hands; the widget itself stays alive.
    content_owner_ = std::make_unique<QWidget>();
    content_ = content_owner_.get();
    content_->setObjectName("BemloContentView");
    content_->setMinimumSize(900, 420);
    container = new QWidget(content_);
    matrix_view = new MatrixView(state, layout, container);
    canvas_view = new NodeCanvasView(state, container);
    // The delegate has to exist before `make_main_toolbar`, which moves its widgets into the bar.
    toolbar = BemloToolbarDelegate::make(content_);
    toolbar_bar_ = make_main_toolbar(*toolbar, content_);
    events_panel = new EventsPanel(content_);
    events_panel->set_visible(false);

    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The stretch of 1 gives the container all extra height. The events panel, at 0, keeps its own
    // height.
    column->addWidget(container, 1);
    column->addWidget(events_panel, 0);
    // The matrix sits inset in the container (6 at the top, 10 elsewhere); the canvas fills it.
    auto* stack = new QGridLayout(container);
    stack->setContentsMargins(0, 0, 0, 0);
    // The canvas and the inset matrix share cell (0, 0) and overlap. Hiding the matrix shows the
    // canvas first, which matches `matrix_visible` starting false.
    stack->addWidget(canvas_view, 0, 0);
    auto* inset = new QVBoxLayout;
    inset->setContentsMargins(10, 6, 10, 10);
    inset->addWidget(matrix_view);
    stack->addLayout(inset, 0, 0);
    matrix_view->hide();
}

BemloUi::~BemloUi() = default;

std::unique_ptr<BemloUi> BemloUi::make(const options::Options& options) {
    auto interfaces = bemlo_lib::network::host_network_interfaces();
    auto initial = app::AppState::initial(interfaces);
    // The interface list is read once and used for both the initial state and the source.
    auto source = start_data_source(options, initial.interfaces, initial.primary_interface);
    initial.discovery = std::move(source.discovery);
    initial.das_poller = std::move(source.das_poller);
    initial.source_status = std::move(source.source_status);
    initial.discovery_enabled = source.discovery_enabled;
    return make_with_state(app::share(std::move(initial)));
}

std::unique_ptr<BemloUi> BemloUi::make_with_state(app::SharedAppState state) {
    // `new` is used because the constructor is private; `std::make_unique` could not reach it.
    return std::unique_ptr<BemloUi>(new BemloUi(std::move(state)));
}

// A second call returns an empty pointer, because a moved-from `unique_ptr` is null.
std::unique_ptr<QWidget> BemloUi::take_content() { return std::move(content_owner_); }

void BemloUi::update_matrix_layout() {
    // Reads the stored window size and `events_visible`, so callers must update those fields
    // before calling this.
    qt::update_matrix_layout(*layout, window_width, window_height, events_visible);
}

MatrixLayout BemloUi::current_matrix_layout() const { return matrix_layout(*layout); }

}  // namespace bemlo_console::platform::qt
