// The routing matrix's geometry without a window: the layout rule, the group and information button
// frames, the paint plan's labels and summary, and what a click or a wheel event posts.

#include "platform/qt/matrix_layout.hpp"

#include "qt_support.hpp"
#include "../../poison.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <variant>

namespace bemlo_console::platform::qt {
namespace {

namespace msg = ui_message;
namespace fixtures = test::fixtures;

// Not-a-number and infinity serve as layout sizes and click points, to show that neither turns
// into a row, column or cell index.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// In the expected values, width is the window's less 20 with a floor of 274, and height is the
// window's less 16 (less 240 more with the panel) with a floor of 110. Then columns are (width -
// 250) / 24 capped at 48, and rows are (height - 92) / 18 capped at 32. For example, 1380 wide
// gives 47 columns, 704 high gives 34 rows capped to 32, and 318 x 144 gives 298 x 128, so 2
// columns and 2 rows.
TEST(MatrixLayoutFor, FollowsTheWindowSizeTable) {
    struct Case {
        const char* name;
        double width, height;
        bool panel;
        MatrixLayout want;
    };
    const Case cases[] = {
        {"Default", 1400, 720, false, {1380, 704, 32, 47}},
        {"EventsPanelShown", 1400, 720, true, {1380, 464, 20, 47}},
        {"WideCapsColumns", 1500, 720, false, {1480, 704, 32, 48}},
        {"TallCapsRows", 1400, 2160, false, {1380, 2144, 32, 47}},
        {"NarrowKeepsOneColumn", 293, 720, false, {274, 704, 32, 1}},
        {"LowKeepsOneRow", 1400, 125, false, {1380, 110, 1, 47}},
        {"PanelTallerThanContent", 1400, 200, true, {1380, 110, 1, 47}},
        {"Tiny", 0, 0, false, {274, 110, 1, 1}},
        {"Negative", -50, -50, true, {274, 110, 1, 1}},
        {"JustTwoColumns", 318, 144, false, {298, 128, 2, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(matrix_layout_for(c.width, c.height, c.panel), c.want);
    }
}

// Both NaN and infinity end at the same one row and one column as the Tiny and Negative cases.
TEST(MatrixLayoutFor, NonFiniteSizesShowOneRowAndColumn) {
    for (const double size : {nan, inf}) {
        const auto layout = matrix_layout_for(size, size, false);
        EXPECT_EQ(layout.rows, 1u);
        EXPECT_EQ(layout.columns, 1u);
    }
}

// The value expected last equals the table's Default layout. It is neither the 600 x 300 layout
// stored before the poison nor the 1500 x 720 one, which would be 1480 wide with 48 columns.
TEST(SharedMatrixLayout, PoisonedMutexGivesTheInitialLayoutAndStoresNothing) {
    auto layout = make_matrix_layout();
    update_matrix_layout(*layout, 600, 300, false);
    EXPECT_EQ(matrix_layout(*layout), matrix_layout_for(600, 300, false));
    test::poison(*layout);
    update_matrix_layout(*layout, 1500, 720, false);
    EXPECT_EQ(matrix_layout(*layout), (MatrixLayout{1380, 704, 32, 47}));
}

// A default-constructed layout has 32 rows and 47 columns, the grid that the click cases below
// rely on.
MatrixFrame studio_frame(app::AppState state = fixtures::studio_state()) {
    return matrix_frame(state, MatrixLayout{});
}

TEST(MatrixGroupFrames, SitBesideTheFirstRowAndAboveTheFirstColumnOfTheirGroup) {
    auto state = fixtures::studio_state();
    state.collapsed_receiver_groups.insert("desk.local");  // rows: [Amp] 1 2 [Desk] [Stage Box] 1 2
    // Each slot here is one group: Amp Rack, Desk, then Stage Box.
    const auto frames = matrix_group_frames(state, 32, 47);
    ASSERT_EQ(frames.receiver_frames.size(), 32u);
    ASSERT_EQ(frames.transmitter_frames.size(), 48u);
    // Slot 1 is Desk, whose header sits at row 3 once collapsed. Its button lies at x 226, one
    // point below the row top, and shows "+" because the group is collapsed.
    EXPECT_EQ(frames.receiver_frames[1], (GroupFrame{1, 1, {226, 92 + 18 * 3 + 1, 18, 16}, true}));
    EXPECT_EQ(frames.receiver_targets[1].symbol, "+");
    EXPECT_EQ(frames.receiver_frames[2], (GroupFrame{2, 2, {226, 92 + 18 * 4 + 1, 18, 16}, true}));
    // A spare slot has no row of its group and takes the row of its own position.
    EXPECT_EQ(frames.receiver_frames[9], (GroupFrame{9, 9, {226, 92 + 18 * 9 + 1, 18, 16}, false}));
    // Transmitter slot 1 is Stage Box, whose header column is 3. The button lies 3 right of that
    // column's edge at y 70, and shows "-" because the group is open.
    EXPECT_EQ(frames.transmitter_frames[1], (GroupFrame{1, 1, {250 + 24 * 3 + 3, 70, 18, 16}, true}));
    EXPECT_EQ(frames.transmitter_targets[1].symbol, "-");
}

// With nothing collapsed, the 13 rows are Amp 0, its channels 1 and 2, Desk 3, its six channels 4
// to 9, then Box 10. The 8 columns are Desk 0, its channels 1 and 2, then Box 3 and its channels 4
// to 7. Receiver buttons sit at x 208, 2 below their row top. Transmitter buttons sit 5 right of
// their column edge at y 96.
TEST(MatrixInfoButtons, ReceiverHeadersThenTransmitterHeaders) {
    const auto frame = studio_frame();
    const std::vector<MatrixInfoButton> want{
        {"amp.local", {208, 94, 14, 14}, side_receiver},
        {"desk.local", {208, 92 + 18 * 3 + 2, 14, 14}, side_receiver},
        {"box.local", {208, 92 + 18 * 10 + 2, 14, 14}, side_receiver},
        {"desk.local", {255, 96, 14, 14}, side_transmitter},
        {"box.local", {250 + 24 * 3 + 5, 96, 14, 14}, side_transmitter},
    };
    EXPECT_EQ(frame.info_buttons, want);
}

TEST(RoutingMatrixPaintPlan, PlacesShortenedLabelsAndTheCells) {
    auto state = fixtures::studio_state();
    // The device is copied out, renamed and written back, then inventory_changed is called before
    // the frame is built.
    auto box = state.inventory.devices.at("box.local");
    box.device.name = "Stage Box With A Name Longer Than Thirty Characters";
    state.inventory.devices.at("box.local") = box;
    state.inventory_changed();
    const auto plan = matrix_frame(state, MatrixLayout{}).plan;
    ASSERT_EQ(plan.row_labels.size(), 13u);
    ASSERT_EQ(plan.column_labels.size(), 8u);
    // Group row labels start at x 6 and channel labels 12 further in. Column labels are 24 wide,
    // one column each, and channel labels start lower and run taller than group labels.
    EXPECT_EQ(plan.row_labels[0], (MatrixLabel{"Amp Rack", {6, 92, 214, 18}, label_receiver_group}));
    EXPECT_EQ(plan.row_labels[1], (MatrixLabel{"RX 1", {18, 110, 228, 18}, label_receive_channel}));
    EXPECT_EQ(plan.row_labels[10].text, "Stage Box With…irty Characters");  // 14 + 1 + 15
    EXPECT_EQ(plan.column_labels[0], (MatrixLabel{"Desk", {250, 6, 24, 56}, label_transmitter_group}));
    EXPECT_EQ(plan.column_labels[3].text, "Stage …racters");  // 6 + 1 + 7
    EXPECT_EQ(plan.column_labels[4], (MatrixLabel{"Guitar", {346, 18, 24, 70}, label_transmit_channel}));
    // The flags mark the group header rows 0, 3 and 10 and header columns 0 and 3, matching the
    // layout traced above.
    EXPECT_EQ(plan.header_rows, (std::vector<bool>{true, false, false, true, false, false, false, false,
                                                   false, false, true, false, false}));
    EXPECT_EQ(plan.header_columns, (std::vector<bool>{true, false, false, true, false, false, false, false}));
    // Each cell holds row, column and state. Desk RX 1 gets state 3 for Desk's own channels in
    // columns 1 and 2, state 1 for Box TX 1 in column 4, and 0 elsewhere. Header columns 0 and 3
    // have no cell.
    const std::vector<PlanCell> desk_rx1{{4, 1, 3}, {4, 2, 3}, {4, 4, 1}, {4, 5, 0}, {4, 6, 0}, {4, 7, 0}};
    std::vector<PlanCell> row4;
    // The unrenamed studio frame is used, since the rename changes labels only.
    for (const auto& c : studio_frame().plan.cells) {
        if (c.row == 4) row4.push_back(c);
    }
    EXPECT_EQ(row4, desk_rx1);
    EXPECT_FALSE(plan.summary.has_value());  // everything fits
}

TEST(RoutingMatrixPaintPlan, SummaryNamesTheShownRangeWhenTheViewDoesNotFit) {
    // The 40 rows exceed the layout's 32, while the 40 columns fit within 47.
    auto state = fixtures::large_state(5, 7);  // 40 rows, 40 columns
    state.matrix_row_offset = 1;
    const auto plan = matrix_frame(state, MatrixLayout{}).plan;
    ASSERT_TRUE(plan.summary.has_value());
    // With offset 1, the range shown is rows 2 to 33 (32 rows counted from 1), and the summary
    // sits 8 below the last layout row.
    EXPECT_EQ(*plan.summary,
              (MatrixLabel{"... rows 2-33 of 40; columns 1-40 of 40; scroll or filter to narrow the matrix.",
                           {250, 92 + 18 * 32 + 8, 720, 18},
                           label_summary}));
}

// Cells are 24 wide and 18 high from (250, 92), half open on the right and bottom. So x 273.9 is
// still column 0 and 274 is column 1, while 1377 gives (1377 - 250) / 24 = 46.96, so column 46.
TEST(MatrixCellAt, FollowsTheLayoutGridNotTheShownRows) {
    const MatrixLayout layout{};  // 32 rows, 47 columns
    EXPECT_EQ(matrix_cell_at(layout, {250, 92}), (MatrixCellRef{0, 0}));
    EXPECT_EQ(matrix_cell_at(layout, {273.9, 109.9}), (MatrixCellRef{0, 0}));
    EXPECT_EQ(matrix_cell_at(layout, {274, 110}), (MatrixCellRef{1, 1}));
    EXPECT_EQ(matrix_cell_at(layout, {1377, 667}), (MatrixCellRef{31, 46}));
    EXPECT_FALSE(matrix_cell_at(layout, {1378, 200}));  // column 47
    EXPECT_FALSE(matrix_cell_at(layout, {300, 668}));   // row 32
    EXPECT_FALSE(matrix_cell_at(layout, {249.9, 100}));
    EXPECT_FALSE(matrix_cell_at(layout, {300, 91.9}));
    EXPECT_FALSE(matrix_cell_at(layout, {nan, 100}));
    // 1e300 is far past the grid and yields nothing rather than an overflowing index.
    EXPECT_FALSE(matrix_cell_at(layout, {1e300, 100}));
}

// The cases imply this order: info buttons, then group buttons, then a header row, then a header
// column, then a cell. Info buttons include their right and bottom edges (208 + 14 = 222), while
// group buttons exclude theirs (226 + 18 = 244). At (230, 170) the slot for row 4 is spare, so the
// click falls through to x 230, which is left of the grid.
TEST(MatrixClickMessage, FirstApplicableRuleDecidesTable) {
    const auto frame = studio_frame();
    struct Case {
        const char* name;
        Point point;
        std::optional<msg::UiMessage> want;
    };
    const Case cases[] = {
        {"InfoButton", {215, 100}, msg::OpenDevicePanel{"amp.local"}},
        {"InfoButtonRightEdgeIsInside", {222, 100}, msg::OpenDevicePanel{"amp.local"}},
        {"InfoButtonBottomEdgeIsInside", {215, 108}, msg::OpenDevicePanel{"amp.local"}},
        {"ColumnInfoButtonBeatsHeaderRow", {262, 103}, msg::OpenDevicePanel{"desk.local"}},
        {"ReceiverGroupButton", {230, 93}, msg::ToggleReceiverGroupButton{0}},
        {"SecondReceiverGroupButton", {230, 150}, msg::ToggleReceiverGroupButton{1}},
        {"ReceiverGroupButtonRightEdgeIsOutside", {244, 100}, std::nullopt},
        {"ReceiverGroupButtonBottomEdgeIsOutside", {230, 109}, std::nullopt},
        {"DisabledSlotFallsThrough", {230, 170}, std::nullopt},
        {"TransmitterGroupButton", {330, 75}, msg::ToggleTransmitterGroupButton{1}},
        {"TransmitterGroupButtonRightEdgeIsOutside", {343, 75}, std::nullopt},
        {"HeaderRowBeatsHeaderColumn", {343, 100}, msg::ToggleReceiverGroup{0}},
        {"HeaderColumn", {330, 120}, msg::ToggleTransmitterGroup{1}},
        {"HeaderColumnBelowShownRows", {330, 600}, msg::ToggleTransmitterGroup{1}},
        {"Cell", {360, 170}, msg::RouteMatrixCell{4, 4}},
        {"CellBelowShownRows", {360, 457}, msg::RouteMatrixCell{20, 4}},
        {"CellRightOfShownColumns", {1000, 170}, msg::RouteMatrixCell{4, 31}},
        {"BelowLayoutRows", {360, 92 + 18 * 32}, std::nullopt},
        {"RightOfLayoutColumns", {250 + 24 * 47, 170}, std::nullopt},
        {"LabelColumn", {100, 200}, std::nullopt},
        {"HeaderBand", {400, 50}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(matrix_click_message(frame, c.point), c.want);
    }
}

// The message for row 20 reaches the logic, but that position maps to no crosspoint in a viewport
// the size of the default layout, while (4, 4) does.
TEST(MatrixClickMessage, ACellBelowTheShownRowsHasNoCrosspoint) {
    const auto state = fixtures::studio_state();
    const auto message = matrix_click_message(studio_frame(), {360, 457});
    ASSERT_TRUE(message && std::holds_alternative<msg::RouteMatrixCell>(*message));
    const auto cell = std::get<msg::RouteMatrixCell>(*message);
    const auto view =
        logic::routing_matrix_view(state.inventory, state.staged_subscriptions, "", "", {}, {}, {});
    const auto window = logic::routing_matrix_viewport(view, 0, 0, 32, 47);
    EXPECT_FALSE(logic::routing_matrix_cell_crosspoint(view, window, cell.row, cell.column));
    EXPECT_TRUE(logic::routing_matrix_cell_crosspoint(view, window, 4, 4));
}

// Each axis posts at most one step, and only once the magnitude reaches 0.5. A positive dy scrolls
// rows back and a positive dx scrolls columns back. Rows are posted before columns, and NaN posts
// nothing.
TEST(WheelMessages, OneRowThenOneColumnAtMostTable) {
    struct Case {
        const char* name;
        double dx, dy;
        std::vector<msg::UiMessage> want;
    };
    const Case cases[] = {
        {"BelowHalfIsNothing", 0.3, -0.4, {}},
        {"UpScrollsBack", 0, 2.0, {msg::ScrollRows{-1}}},
        {"BigStepStillOne", 0, -40, {msg::ScrollRows{1}}},
        {"RowsThenColumns", -3.0, 0.7, {msg::ScrollRows{-1}, msg::ScrollColumns{1}}},
        {"HalfCounts", 0.5, -0.5, {msg::ScrollRows{1}, msg::ScrollColumns{-1}}},
        {"NotANumber", nan, nan, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wheel_messages(c.dx, c.dy), c.want);
    }
}

}  // namespace
}  // namespace bemlo_console::platform::qt
