// The console's controller off screen: what each message does to the state, which job it starts and
// what the repaint shows, on the studio fixture (three devices) and a large network.

#include "platform/qt/display_refresh.hpp"
#include "platform/qt/ui.hpp"

#include "qt_support.hpp"
#include "../../poison.hpp"

#include <QtTest/QTest>
#include <QtCore/QStandardPaths>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

namespace bemlo_console::platform::qt {
namespace {

namespace msg = ui_message;
using test::fixtures::studio_state;

// Each test gets a BemloUi over a shared copy of the studio state. Jobs are captured in jobs_
// instead of running, and restart confirmations are recorded in asked_ and answered with answer_.
class Controller : public testing::Test, protected test::WithQtApp {
protected:
    explicit Controller(app::AppState initial = studio_state()) {
        // The inventory is marked changed before the state is shared, so whatever the UI derives
        // from it is current at its first read.
        initial.inventory_changed();
        ui_ = BemloUi::make_with_state(app::share(std::move(initial)));
        // Every job the controller starts is appended here, so a test can count jobs and inspect
        // their contents without any device traffic.
        ui_->jobs = [this](const app::SharedAppState&, Job job) { jobs_.push_back(std::move(job)); };
        // answer_ starts false, so a restart is cancelled until a test sets it to true.
        ui_->confirm_restart = [this](const std::string& name) {
            asked_.push_back(name);
            return answer_;
        };
    }
    // Each call takes the lock afresh, so locked()->x holds it only for that expression. Tests
    // keep longer-lived guards inside their own braces so the lock is free again before
    // handle_message runs.
    app::SharedMutex::Guard locked() { return ui_->state->lock(); }
    void poison() { test::poison(*ui_->state); }
    std::optional<std::string> action_status() { return locked()->action_status; }
    // This returns the crosspoint of the single recorded job. When there isn't exactly one
    // RouteJob, it returns a default crosspoint, so later comparisons fail instead of the test
    // crashing on a bad std::get.
    const logic::RoutingCrosspoint& only_route() {
        EXPECT_EQ(jobs_.size(), 1u);
        static const logic::RoutingCrosspoint none;
        if (jobs_.size() != 1 || !std::holds_alternative<RouteJob>(jobs_[0])) return none;
        return std::get<RouteJob>(jobs_[0]).crosspoint;
    }
    std::string status_label() const { return ui_->toolbar->status_label->text().toStdString(); }

    std::unique_ptr<BemloUi> ui_;
    std::vector<Job> jobs_;
    std::vector<std::string> asked_;
    bool answer_ = false;
};

// Rows: 0 [Amp Rack], 1-2 its channels, 3 [Desk], 4-9 Desk RX 1-6. Columns: 0 [Desk], 1-2 Desk TX,
// 3 [Stage Box], 4-7 Stage Box TX 1-4.
TEST_F(Controller, MatrixClickRoutesOrSaysWhyNot) {
    struct Case {
        const char* name;
        std::size_t row, column;
        std::optional<std::string> status;  // none: a routing job starts
    };
    // A cell with a status must start no job, and a cell without one must start exactly one. A
    // pending route refuses the click, while active, rejected and staged cells all route again.
    const Case cases[] = {
        {"Header", 0, 0, "No visible crosspoint at that matrix cell"},
        {"PastTheLastRow", 20, 4, "No visible crosspoint at that matrix cell"},
        {"LocalLoop", 4, 1, "Cannot route this matrix cell: local loop disabled"},
        {"NoArcAddress", 1, 4, "Cannot route this matrix cell: receiver ARC endpoint unavailable"},
        {"Pending", 5, 5, "Cannot route this matrix cell: pending route"},
        {"Active", 4, 4, std::nullopt},
        {"Rejected", 6, 6, std::nullopt},
        {"Staged", 7, 7, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        jobs_.clear();
        // The status is cleared before every case, so a message from the previous case can't
        // satisfy this one's expectation.
        locked()->action_status.reset();
        ui_->handle_message(msg::RouteMatrixCell{c.row, c.column});
        EXPECT_EQ(action_status(), c.status);
        EXPECT_EQ(jobs_.size(), c.status ? 0u : 1u);
    }
    jobs_.clear();
    // Row 4 is Desk RX 1 and column 4 is Stage Box TX 1, so the single job must route desk.local
    // channel 1 from box.local channel 1 live.
    ui_->handle_message(msg::RouteMatrixCell{4, 4});
    const auto& route = only_route();
    EXPECT_EQ(route.receiver_key, "desk.local");
    EXPECT_EQ(route.receiver_channel, 1);
    EXPECT_EQ(route.transmitter_key, "box.local");
    EXPECT_EQ(route.transmitter_channel, 1);
    EXPECT_TRUE(route.live);
}

// A filter loaded from a preset rearranges the matrix; the click routes the crossing the user saw
// under it, and only then does the filter go.
TEST_F(Controller, MatrixClickUnderAPresetFilterRoutesTheCellShown) {
    // This sets both filters in the shared state and leaves them set. It reads the crossing under
    // a cell through the same 32×47 window at offset 0,0 that the matrix shows.
    const auto crossing_at = [this](std::string_view filter, std::size_t row, std::size_t column) {
        auto s = locked();
        s->receiver_filter = s->transmitter_filter = std::string(filter);
        const auto view = app::routing_matrix_view_of(*s);
        const auto window = logic::routing_matrix_viewport(view, 0, 0, 32, 47);
        return logic::routing_matrix_cell_crosspoint(view, window, row, column);
    };
    // A routable cell that shows another crossing once the filter is gone.
    std::optional<logic::RoutingCrosspoint> shown;
    // The loop keeps the last cell whose state is no-route or active. If none were found, the
    // default cell would make the ASSERT on shown fail.
    logic::RoutingMatrixCell clicked;
    {
        auto s = locked();
        s->receiver_filter = s->transmitter_filter = "stage";
        const auto view = app::routing_matrix_view_of(*s);
        for (const auto& cell : logic::routing_matrix_viewport(view, 0, 0, 32, 47).cells) {
            if (cell.state == logic::cell_no_route || cell.state == logic::cell_active) clicked = cell;
        }
    }
    shown = crossing_at("stage", clicked.row, clicked.column);
    ASSERT_TRUE(shown);
    // The test only proves something if the same cell means a different crossing without the
    // filter. Calling crossing_at("") also cleared the filters, so they are set again next.
    ASSERT_NE(crossing_at("", clicked.row, clicked.column), shown);
    {
        auto s = locked();
        s->receiver_filter = s->transmitter_filter = "stage";
    }
    ui_->handle_message(msg::RouteMatrixCell{clicked.row, clicked.column});
    EXPECT_EQ(only_route(), *shown);
    const auto s = locked();
    EXPECT_EQ(s->receiver_filter, "");
    EXPECT_EQ(s->transmitter_filter, "");
}

// A Refresh clears the receiver and transmitter filters but keeps the device filter. It resets
// both offsets to 0 only if one of the two filters was non-empty; with no filter, the offsets stay
// at 3.
TEST_F(Controller, SyncFiltersResetsOffsetsOnlyWhenAFilterWasSet) {
    struct Case {
        const char* name;
        std::string receiver, transmitter;
        std::size_t want_offset;
    };
    const Case cases[] = {
        {"NoFilter", "", "", 3},
        {"ReceiverFilter", "desk", "", 0},
        {"TransmitterFilter", "", "box", 0},
        {"CommonFilter", "stage", "stage", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto s = locked();
            s->receiver_filter = c.receiver;
            s->transmitter_filter = c.transmitter;
            s->device_filter = "amp";
            s->matrix_row_offset = s->matrix_column_offset = 3;
        }
        ui_->handle_message(msg::Refresh{});
        const auto s = locked();
        EXPECT_EQ(s->receiver_filter, "");
        EXPECT_EQ(s->transmitter_filter, "");
        EXPECT_EQ(s->device_filter, "amp");
        EXPECT_EQ(s->matrix_row_offset, c.want_offset);
        EXPECT_EQ(s->matrix_column_offset, c.want_offset);
    }
    // The preset load's repaint keeps the filters it loaded.
    locked()->receiver_filter = "desk";
    ui_->handle_message(msg::RefreshWithoutSync{});
    EXPECT_EQ(locked()->receiver_filter, "desk");
}

class LargeController : public Controller {
protected:
    // Each device here contributes a header plus 8 channels, so 40 devices give 360 rows and 360
    // columns.
    LargeController() : Controller(test::fixtures::large_state(40, 8)) {}
};

// 40 devices of 8 channels: 360 rows and columns, 32 rows and 47 columns shown.
TEST_F(LargeController, ScrollingStopsAtBothEnds) {
    struct Case {
        const char* name;
        std::size_t from;
        std::int64_t step;
        std::size_t want_row;
    };
    // The row offset is clamped to 0 through 360 − 32 = 328. The int64 max and min steps must
    // saturate at those ends rather than overflow, or fail to negate, on the way.
    const Case cases[] = {
        {"UpAtTheTop", 0, -3, 0},
        {"UpPastTheTop", 2, -5, 0},
        {"Down", 0, 3, 3},
        {"DownPastTheEnd", 300, 100, 360 - 32},
        {"HugeStep", 10, std::numeric_limits<std::int64_t>::max(), 360 - 32},
        {"HugeStepBack", 10, std::numeric_limits<std::int64_t>::min(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        locked()->matrix_row_offset = c.from;
        // The column offset is set to 5 so each case also shows that scrolling rows leaves the
        // columns alone.
        locked()->matrix_column_offset = 5;
        ui_->handle_message(msg::ScrollRows{c.step});
        EXPECT_EQ(locked()->matrix_row_offset, c.want_row);
        EXPECT_EQ(locked()->matrix_column_offset, 5u);
    }
    ui_->handle_message(msg::ScrollColumns{1000});
    EXPECT_EQ(locked()->matrix_column_offset, 360u - 47);
}

TEST_F(LargeController, GroupToggleResetsOnlyItsOwnAxis) {
    locked()->matrix_row_offset = 18;  // the window starts in the third device's rows
    locked()->matrix_column_offset = 27;
    // With 9 rows per device, offset 18 = 2 × 9 lands on the third device. Button 0 is therefore
    // the first group visible in the window, device-002.local, not the first device overall. Only
    // the row offset resets.
    ui_->handle_message(msg::ToggleReceiverGroupButton{0});
    {
        const auto s = locked();
        EXPECT_EQ(s->collapsed_receiver_groups, std::set<std::string>{"device-002.local"});
        EXPECT_EQ(s->matrix_row_offset, 0u);
        EXPECT_EQ(s->matrix_column_offset, 27u);
        EXPECT_FALSE(s->action_status);
    }
    locked()->matrix_row_offset = 4;
    // Unlike the button message, this index counts every transmitter group, so 1 names the second
    // device, device-001.local, and only the column offset resets.
    ui_->handle_message(msg::ToggleTransmitterGroup{1});
    {
        const auto s = locked();
        EXPECT_EQ(s->collapsed_transmitter_groups, std::set<std::string>{"device-001.local"});
        EXPECT_EQ(s->matrix_row_offset, 4u);
        EXPECT_EQ(s->matrix_column_offset, 0u);
    }
    ui_->handle_message(msg::ToggleReceiverGroupButton{31});
    EXPECT_EQ(action_status(), "No visible routing group at that button");
    // Only indexes 0 to 39 exist, and the message reports the index plus one.
    ui_->handle_message(msg::ToggleTransmitterGroup{40});
    EXPECT_EQ(action_status(), "Unknown transmitter group 41");
}

TEST_F(Controller, RestartAsksFirstAndTheJobGetsTheKey) {
    // The question names the device by its display name, Desk, while the job later carries the
    // key.
    ui_->handle_message(msg::RestartDevice{"desk.local"});
    EXPECT_EQ(asked_, std::vector<std::string>{"Desk"});
    EXPECT_TRUE(jobs_.empty());  // Cancel
    answer_ = true;
    ui_->handle_message(msg::RestartDevice{"desk.local"});
    ASSERT_EQ(jobs_.size(), 1u);
    EXPECT_EQ(std::get<RestartJob>(jobs_[0]).device_key, "desk.local");
    // An unknown key neither asks nor starts a job, so asked_ stays at 2 and jobs_ stays at 1.
    ui_->handle_message(msg::RestartDevice{"gone.local"});
    EXPECT_EQ(asked_.size(), 2u);
    EXPECT_EQ(jobs_.size(), 1u);
}

// A cable names its channels and device keys directly, so the route is found even though the amp
// filter hides Desk's rows, and the filter is left as it was.
TEST_F(Controller, CableFindsItsCrossingWhateverTheFilters) {
    locked()->receiver_filter = "amp";  // hides Desk's rows from the matrix, not from cables
    ui_->handle_message(msg::RouteCable{2, 3, "desk.local", "box.local"});
    const auto& route = only_route();
    EXPECT_EQ(route.receiver_channel, 2);
    EXPECT_EQ(route.transmitter_channel, 3);
    EXPECT_EQ(route.transmitter_key, "box.local");
    EXPECT_FALSE(action_status());
    EXPECT_EQ(locked()->receiver_filter, "amp");
    jobs_.clear();
    // Desk has only six receive channels, so channel 9 has no crossing and no job starts.
    ui_->handle_message(msg::RouteCable{9, 1, "desk.local", "box.local"});
    EXPECT_TRUE(jobs_.empty());
    EXPECT_EQ(action_status(), "That route is not currently available");
}

TEST_F(Controller, FileAndRenameMessagesStartTheirJobs) {
    // Both messages are forwarded as jobs themselves, in the order they were handled.
    ui_->handle_message(msg::SavePreset{});
    ui_->handle_message(msg::SetChannelName{true, 2, "desk.local", "Vox"});
    ASSERT_EQ(jobs_.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<msg::SavePreset>(jobs_[0]));
    EXPECT_EQ(std::get<msg::SetChannelName>(jobs_[1]), (msg::SetChannelName{true, 2, "desk.local", "Vox"}));
}

TEST_F(Controller, DevicePanelOpensOnceAndFollowsTheDevice) {
    QStandardPaths::setTestModeEnabled(true);  // no saved panel frame of the user's is read
    // A second open of the same device brings back the existing panel instead of making one, and
    // an unknown device opens nothing, so panels_opened stays at 1.
    ui_->handle_message(msg::OpenDevicePanel{"desk.local"});
    ASSERT_EQ(ui_->panels.size(), 1u);
    auto* panel = ui_->panels.at("desk.local").get();
    panel->hide();
    ui_->handle_message(msg::OpenDevicePanel{"desk.local"});
    ui_->handle_message(msg::OpenDevicePanel{"gone.local"});
    EXPECT_EQ(ui_->panels.size(), 1u);
    EXPECT_EQ(ui_->panels_opened, 1u);
    EXPECT_EQ(ui_->panels.at("desk.local").get(), panel);
    EXPECT_TRUE(panel->isVisible());  // brought back to the front
    EXPECT_EQ(panel->name_label()->text(), "Desk");
    {
        auto s = locked();
        s->inventory.devices.at("desk.local").device.name = "Front Desk";
        s->inventory_changed();
    }
    ui_->handle_message(msg::RefreshWithoutSync{});
    EXPECT_EQ(panel->name_label()->text(), "Front Desk");
    // Closing removes the panel from the map, so the next open builds a new one and the counter
    // reaches 2.
    ui_->handle_message(msg::DevicePanelClosed{"desk.local"});
    EXPECT_TRUE(ui_->panels.empty());
    ui_->handle_message(msg::OpenDevicePanel{"desk.local"});
    EXPECT_EQ(ui_->panels_opened, 2u);
}

TEST_F(Controller, ViewSwitchShowsOneViewAndNamesTheOther) {
    // The first toggle shows the matrix, so the canvas is the starting view. The button always
    // names the view that is currently hidden.
    ui_->handle_message(msg::ToggleViewMode{});
    EXPECT_TRUE(ui_->matrix_visible);
    EXPECT_FALSE(ui_->matrix_view->isHidden());
    EXPECT_TRUE(ui_->canvas_view->isHidden());
    EXPECT_EQ(ui_->toolbar->viewmode_button->text(), "Canvas");
    ui_->handle_message(msg::ToggleViewMode{});
    EXPECT_TRUE(ui_->matrix_view->isHidden());
    EXPECT_FALSE(ui_->canvas_view->isHidden());
    EXPECT_EQ(ui_->toolbar->viewmode_button->text(), "Matrix");
}

TEST_F(Controller, EventsPanelTakesItsHeightFromTheMatrix) {
    ui_->update_matrix_layout();
    const auto before = ui_->current_matrix_layout();
    // The events panel takes a fixed 240-pixel height from the matrix, so fewer rows fit. Hiding
    // it restores exactly the earlier layout.
    ui_->handle_message(msg::ToggleEventsPanel{});
    EXPECT_TRUE(locked()->events_panel_visible);
    EXPECT_TRUE(ui_->events_visible);
    EXPECT_EQ(ui_->events_panel->height_constraint(), 240);
    EXPECT_LT(ui_->current_matrix_layout().rows, before.rows);
    // A change made elsewhere (a preset load) shows at the next repaint.
    locked()->events_panel_visible = false;
    ui_->handle_message(msg::RefreshWithoutSync{});
    EXPECT_FALSE(ui_->events_visible);
    EXPECT_EQ(ui_->current_matrix_layout(), before);
}

TEST_F(Controller, PoisonedLockChangesNothingAndStartsNothing) {
    ui_->handle_message(msg::Refresh{});
    const auto label = status_label();
    poison();
    const msg::UiMessage messages[] = {
        msg::Refresh{},           msg::ScrollRows{3},        msg::ToggleReceiverGroupButton{0},
        msg::ClearEvents{},       msg::RouteMatrixCell{4, 4}, msg::RouteCable{1, 1, "desk.local", "box.local"},
        msg::OpenDevicePanel{"desk.local"}, msg::RestartDevice{"desk.local"}, msg::ToggleEventsPanel{},
        msg::SetEventLevel{2},    msg::ToggleViewMode{},
    };
    // answer_ is true, so a restart would reach the question if the handler could read the state.
    // asked_ staying empty shows it stopped before that.
    answer_ = true;
    for (const auto& m : messages) ui_->handle_message(m);
    EXPECT_TRUE(jobs_.empty());
    EXPECT_TRUE(asked_.empty());
    EXPECT_TRUE(ui_->panels.empty());
    EXPECT_FALSE(ui_->events_visible);
    EXPECT_EQ(status_label(), label);
    // The list holds one ToggleViewMode, which flips the view from canvas to matrix without
    // touching the poisoned state.
    EXPECT_TRUE(ui_->matrix_visible);  // the view switch needs no state
}

// What the toolbar shows after a repaint.
TEST_F(Controller, ToolbarShowsTheStatusLineElseTheDeviceCount) {
    // The status line prefers the action status over the export status, and either over the device
    // count. The tooltip always carries the count, the data source and the bandwidth, joined by
    // middle dots.
    ui_->handle_message(msg::Refresh{});
    EXPECT_EQ(status_label(), "3 devices");
    locked()->export_status = "Exported 3 devices to x.csv";
    ui_->handle_message(msg::Refresh{});
    EXPECT_EQ(status_label(), "Exported 3 devices to x.csv");
    locked()->action_status = "Routing sent";
    ui_->handle_message(msg::Refresh{});
    EXPECT_EQ(status_label(), "Routing sent");
    EXPECT_EQ(ui_->toolbar->status_view->toolTip().toStdString(),
              "3 devices · Discovery: Discovery disabled · Multicast audio: 0.00 Mbps");
    EXPECT_TRUE(ui_->toolbar->status_pill.view->isHidden());
}

// A repaint sets a toolbar text only when the text it computes differs from what it computed last
// time. Text set by hand survives until the computed value changes, and then both fields are
// written again.
TEST_F(Controller, UnchangedRepaintLeavesTheToolbarAlone) {
    ui_->handle_message(msg::Refresh{});
    ui_->toolbar->status_label->setText("untouched");
    ui_->toolbar->events_button->setText("untouched");
    ui_->handle_message(msg::Refresh{});
    EXPECT_EQ(status_label(), "untouched");
    EXPECT_EQ(ui_->toolbar->events_button->text(), "untouched");
    locked()->event_log_status = "Event log cleared";
    ui_->handle_message(msg::Refresh{});
    EXPECT_EQ(status_label(), "Event log cleared");
    EXPECT_EQ(ui_->toolbar->events_button->text(), "Events");
}

// The 500 ms refresh repaints the shown main view when something it paints changed, once, and
// otherwise leaves it alone.
TEST_F(Controller, MainViewRepaintsOnlyWhenWhatItShowsChanged) {
    using bemlo_lib::discovery::DiscoveryEvent;
    struct Step {
        const char* name;
        std::function<void(app::AppState&)> change;
        bool repaints;
    };
    // The status text and a new event change only the toolbar and the events list, so they must
    // not repaint the main view. Each other step changes something the matrix or canvas draws.
    const std::vector<Step> steps = {
        {"NothingChanged", [](app::AppState&) {}, false},
        {"StatusTextOnly", [](app::AppState& s) { s.action_status = "Routing sent"; }, false},
        {"NewEvent",
         [](app::AppState& s) { s.events.push_back(DiscoveryEvent{"_t", "late", std::nullopt, {}, {}}); },
         false},
        {"StagedRoute",
         [](app::AppState& s) { s.staged_subscriptions.push_back({{"Desk", 1}, {"Stage Box", 2}}); }, true},
        {"InventoryEdited",
         [](app::AppState& s) {
             s.inventory.devices.erase("amp.local");
             s.inventory_changed();
         },
         true},
        {"RowOffset", [](app::AppState& s) { s.matrix_row_offset = 1; }, true},
        {"GroupCollapsed", [](app::AppState& s) { s.collapsed_transmitter_groups.insert("box.local"); },
         true},
        {"NodeMoved", [](app::AppState& s) { s.node_positions["box.local"] = {40, 60}; }, true},
        {"ChannelRenamed", [](app::AppState& s) { s.channel_names["box.local"].tx[1] = "Kick"; }, true},
        {"ReceiverFilter", [](app::AppState& s) { s.receiver_filter = "Desk"; }, true},
    };
    // This first repaint records a baseline, so the first step compares against the fixture's
    // state, not an empty one.
    ui_->handle_message(msg::RefreshWithoutSync{});
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change(*locked());
        const auto before = ui_->main_view_updates;
        // Two refreshes per step must give exactly one repaint, because the second finds nothing
        // new.
        ui_->handle_message(msg::RefreshWithoutSync{});
        ui_->handle_message(msg::RefreshWithoutSync{});
        EXPECT_EQ(ui_->main_view_updates - before, step.repaints ? 1u : 0u);
    }
    const auto before = ui_->main_view_updates;
    ui_->handle_message(msg::ToggleViewMode{});
    EXPECT_EQ(ui_->main_view_updates, before + 1) << "the view now shown";
}

TEST_F(Controller, WarningsCountFollowsLevelAndClearing) {
    using bemlo_lib::discovery::DiscoveryEvent;
    using bemlo_lib::discovery::DiscoveryEventKind;
    // This builds a time of s seconds with no nanoseconds.
    const auto at = [](std::int64_t s) { return bemlo_lib::discovery::SystemTime{s, 0}; };
    locked()->events = std::vector<DiscoveryEvent>{
        {"_x._udp", "late", "Desk", at(100), DiscoveryEventKind::warning},
        {"_x._udp", "ok", "Desk", at(150), DiscoveryEventKind::resolved},
        {"_x._udp", "later", "Desk", at(200), DiscoveryEventKind::warning},
    };
    // Two of the three events are warnings, so the button counts 2. Clearing at 200 lowers the
    // count to 1, and level 1 drops the count from the button altogether.
    ui_->handle_message(msg::Refresh{});
    EXPECT_EQ(ui_->toolbar->events_button->text(), "Events (2)");
    locked()->events_cleared_at = at(200);
    ui_->handle_message(msg::Refresh{});
    EXPECT_EQ(ui_->toolbar->events_button->text(), "Events (1)");
    ui_->handle_message(msg::SetEventLevel{1});
    EXPECT_EQ(ui_->toolbar->events_button->text(), "Events");
}

TEST(DisplayTexts, DeviceCountAndBandwidth) {
    // The singular form is used only for exactly one device.
    EXPECT_EQ(device_text(0), "0 devices");
    EXPECT_EQ(device_text(1), "1 device");
    EXPECT_EQ(device_text(2), "2 devices");
    struct Case {
        float mbps;
        const char* want;
    };
    // The rate is shown with two decimals, so 0.006 rounds up to 0.01. Both 0.004 and −0.004 show
    // as 0.00, never −0.00.
    for (const auto& c : {Case{0.004f, "0.00 Mbps"}, Case{-0.004f, "0.00 Mbps"}, Case{0.0f, "0.00 Mbps"},
                          Case{0.006f, "0.01 Mbps"}, Case{1.5f, "1.50 Mbps"}, Case{98.304f, "98.30 Mbps"}}) {
        SCOPED_TRACE(c.mbps);
        EXPECT_EQ(bandwidth_text(c.mbps), c.want);
    }
}

TEST(DisplayTexts, UpFlag) {
    struct Case {
        const char* name;
        bool das;
        std::string primary, status;
        bool want;
    };
    // Without DAS, the flag follows the status text and the primary interface: "-" or a missing
    // interface gives false. With DAS, a state error still counts as up, but "DAS unavailable"
    // does not, even with primary lo and "Up" in the URL.
    const Case cases[] = {
        {"DiscoveryUp", false, "lo", "Discovery active: Up lo", true},
        {"NoPrimary", false, "-", "Discovery active: Up lo", false},
        {"PrimaryMissing", false, "eth9", "Discovery inactive: Missing eth9", false},
        {"DasAnswering", true, "-", "DAS: http://das.test", true},
        {"DasStateMissing", true, "-", "DAS: http://das.test; state unavailable: status code 404", true},
        {"DasFailingAtUpHost", true, "lo", "DAS unavailable: http://Up.test/snapshot: refused", false},
    };
    auto poller = std::make_shared<bemlo_lib::api::client::DasPoller>(
        bemlo_lib::api::client::DasPoller::start("http://127.0.0.1:9"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app::AppState state;
        if (c.das) state.das_poller = poller;
        state.primary_interface = c.primary;
        state.source_status = c.status;
        EXPECT_EQ(up_flag(state), c.want);
    }
}

// --no-discovery wins over --das; --das polls the URL instead of discovering; otherwise discovery starts
// (or says why not) on the primary interface.
TEST(DataSource, NoDiscoveryWinsThenDasThenDiscovery) {
    const auto interfaces = bemlo_lib::network::host_network_interfaces();
    const auto primary = app::AppState::initial(interfaces).primary_interface;

    // --no-discovery wins even with a DAS URL given: no poller, no discovery, and discovery marked
    // disabled.
    const auto none = start_data_source({.das = "http://127.0.0.1:9", .no_discovery = true}, interfaces, primary);
    EXPECT_EQ(none.source_status, "Discovery disabled");
    EXPECT_FALSE(none.discovery || none.das_poller || none.discovery_enabled);

    const auto das = start_data_source({.das = "127.0.0.1:9/"}, interfaces, primary);
    // The status shows the URL after normalize_base_url, not as it was typed.
    EXPECT_EQ(das.source_status, "DAS: " + bemlo_lib::api::client::normalize_base_url("127.0.0.1:9/"));
    EXPECT_TRUE(das.das_poller);
    EXPECT_FALSE(das.discovery || das.discovery_enabled);

    const auto discovery = start_data_source({}, interfaces, primary);
    EXPECT_TRUE(discovery.discovery_enabled);
    EXPECT_FALSE(discovery.das_poller);
    EXPECT_FALSE(discovery.source_status.empty());
}

}  // namespace
}  // namespace bemlo_console::platform::qt
