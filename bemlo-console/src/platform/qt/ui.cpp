#include "platform/qt/ui.hpp"

#include "jobs/worker_jobs.hpp"

#include "bemlo_lib/api/client.hpp"
#include "bemlo_lib/controller.hpp"
#include "bemlo_lib/log.hpp"
#include "bemlo_lib/network.hpp"

#include <QtGui/QCloseEvent>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <fmt/format.h>

#include <utility>

namespace bemlo_console::platform::qt {
namespace {

namespace msg = ui_message;

QString qstring(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QPushButton* posting_button(const QString& title, msg::UiMessage message, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    button->setFocusPolicy(Qt::NoFocus);
    QObject::connect(button, &QPushButton::clicked, [message] { msg::dispatch_ui(message); });
    return button;
}

// A plain events list: the level buttons, Clear and the rows as text lines. It keeps the controller's
// contract (0 or 240 high, no reload of unchanged rows) so the window is whole without a richer panel.
class PlainEventsPanel final : public EventsPanelPort {
public:
    PlainEventsPanel() : view_(new QWidget) {
        auto* column = new QVBoxLayout(view_);
        auto* bar = new QHBoxLayout;
        bar->addWidget(new QLabel("Events", view_));
        warnings_ = new QLabel(view_);
        bar->addWidget(warnings_);
        bar->addStretch();
        const char* titles[] = {"All", "Info", "Warning"};
        for (std::uint8_t level = 0; level < 3; ++level) {
            levels_[level] = posting_button(titles[level], msg::SetEventLevel{level}, view_);
            levels_[level]->setCheckable(true);
            bar->addWidget(levels_[level]);
        }
        bar->addWidget(posting_button("Clear", msg::ClearEvents{}, view_));
        column->addLayout(bar);
        list_ = new QListWidget(view_);
        column->addWidget(list_);
        set_visible(false);
    }
    QWidget* view() override { return view_; }
    void set_visible(bool visible) override {
        view_->setFixedHeight(visible ? static_cast<int>(events_panel_height) : 0);
        view_->setVisible(visible);
    }
    bool show_content(const EventsPanelContent& content) override {
        for (std::uint8_t level = 0; level < 3; ++level)
            levels_[level]->setChecked(level == content.level_filter);
        warnings_->setVisible(content.warnings > 0);
        warnings_->setText(qstring(fmt::format("{} warnings", content.warnings)));
        if (content.rows == rows_) return false;
        rows_ = content.rows;
        list_->clear();
        for (const auto& row : rows_) {
            list_->addItem(
                qstring(fmt::format("{}  {}  {}  {}", row.time, row.level, row.device, row.message)));
        }
        return true;
    }

private:
    QWidget* view_;  // owned by the content view once placed there
    QLabel* warnings_ = nullptr;
    QPushButton* levels_[3] = {};
    QListWidget* list_ = nullptr;
    std::vector<logic::EventRow> rows_;
};

// A device panel window showing the device's sections as text; closing it tells the controller.
class PlainPanelWindow final : public QWidget {
public:
    explicit PlainPanelWindow(std::string key) : key_(std::move(key)) {
        setAttribute(Qt::WA_DeleteOnClose, false);
        auto* column = new QVBoxLayout(this);
        text_ = new QLabel(this);
        text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(text_);
    }
    void show_view(const logic::DeviceInfoView& view) {
        setWindowTitle(qstring(view.name));
        std::string text = view.name + "\n" + view.subtitle + "\n";
        for (const auto& section : view.sections) {
            text += "\n" + section.title + "\n";
            for (const auto& row : section.rows) text += fmt::format("  {}: {}\n", row.label, row.value);
        }
        text_->setText(qstring(text));
    }

protected:
    void closeEvent(QCloseEvent* event) override {
        event->accept();
        msg::dispatch_ui(msg::DevicePanelClosed{key_});
    }

private:
    std::string key_;
    QLabel* text_ = nullptr;
};

class PlainDevicePanel final : public DevicePanelPort {
public:
    PlainDevicePanel(const logic::DeviceInfoView& view, std::uint64_t opened) : window_(view.key) {
        window_.resize(420, 560);
        const int step = static_cast<int>(opened % 10) * 24;  // cascade, so panels do not stack exactly
        window_.move(120 + step, 120 + step);
        apply(view);
        window_.show();
    }
    void apply(const logic::DeviceInfoView& view) override {
        if (view == shown_) return;
        shown_ = view;
        window_.show_view(view);
    }
    void bring_to_front() override {
        window_.show();
        window_.raise();
        window_.activateWindow();
    }

private:
    PlainPanelWindow window_;
    logic::DeviceInfoView shown_;
};

std::unique_ptr<DevicePanelPort> open_plain_panel(const logic::DeviceInfoView& view, std::uint64_t opened) {
    return std::make_unique<PlainDevicePanel>(view, opened);
}

}  // namespace

void start_job(const app::SharedAppState& state, Job job) {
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
    std::visit(Start{state}, job);
}

DataSource start_data_source(const options::Options& options,
                             const std::vector<bemlo_lib::network::HostNetworkInterface>& interfaces,
                             const std::string& primary) {
    DataSource source;
    if (options.no_discovery) {
        source.source_status = "Discovery disabled";
    } else if (options.das) {
        source.das_poller = std::make_shared<bemlo_lib::api::client::DasPoller>(
            bemlo_lib::api::client::DasPoller::start(*options.das));
        source.source_status = "DAS: " + bemlo_lib::api::client::normalize_base_url(*options.das);
    } else {
        auto [handle, status] = bemlo_lib::controller::start_selected_discovery(
            primary, bemlo_lib::controller::no_interface, interfaces);
        source.discovery = std::move(handle);
        source.source_status = std::move(status);
        source.discovery_enabled = true;
    }
    return source;
}

BemloUi::BemloUi(app::SharedAppState shared)
    : state(std::move(shared)),
      layout(make_matrix_layout()),
      confirm_restart(confirm_device_restart),
      open_device_panel(open_plain_panel) {
    content_owner_ = std::make_unique<QWidget>();
    content_ = content_owner_.get();
    content_->setObjectName("BemloContentView");
    content_->setMinimumSize(900, 420);
    container = new QWidget(content_);
    matrix_view = new MatrixView(state, layout, container);
    // The node canvas widget is a plain view until the canvas is built in.
    canvas_view = new QWidget(container);
    canvas_view->setObjectName("BemloNodeCanvas");
    toolbar = BemloToolbarDelegate::make(content_);
    toolbar_bar_ = make_main_toolbar(*toolbar, content_);
    events_panel = std::make_unique<PlainEventsPanel>();

    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(container, 1);
    column->addWidget(events_panel->view(), 0);
    // The matrix sits inset in the container (6 at the top, 10 elsewhere); the canvas fills it.
    auto* stack = new QGridLayout(container);
    stack->setContentsMargins(0, 0, 0, 0);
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
    auto source = start_data_source(options, initial.interfaces, initial.primary_interface);
    initial.discovery = std::move(source.discovery);
    initial.das_poller = std::move(source.das_poller);
    initial.source_status = std::move(source.source_status);
    initial.discovery_enabled = source.discovery_enabled;
    return make_with_state(app::share(std::move(initial)));
}

std::unique_ptr<BemloUi> BemloUi::make_with_state(app::SharedAppState state) {
    return std::unique_ptr<BemloUi>(new BemloUi(std::move(state)));
}

std::unique_ptr<QWidget> BemloUi::take_content() { return std::move(content_owner_); }

void BemloUi::update_matrix_layout() {
    qt::update_matrix_layout(*layout, window_width, window_height, events_visible);
}

MatrixLayout BemloUi::current_matrix_layout() const { return matrix_layout(*layout); }

}  // namespace bemlo_console::platform::qt
