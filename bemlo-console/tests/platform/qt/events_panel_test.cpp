// The events panel off screen: the warnings badge and level highlights for each filter, reloads
// only on a changed log, Clear, the buttons' messages, showing and hiding, a wheel over the list, and
// pixel probes of its paint in light and dark.

#include "platform/qt/events_panel.hpp"

#include "platform/qt/matrix_view.hpp"
#include "qt_support.hpp"

#include <QtGui/QWheelEvent>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <cstdlib>

namespace bemlo_console::platform::qt {
namespace {

namespace msg = ui_message;
using bemlo_lib::discovery::DiscoveryEvent;
using bemlo_lib::discovery::DiscoveryEventKind;
using bemlo_lib::discovery::SystemTime;
using test::blend;
using test::describe;
using test::pixel_near;
using test::Probe;

// Every event shares the same service type and the device "Desk". Only the kind, the timestamp in
// seconds and the text vary.
DiscoveryEvent event(DiscoveryEventKind kind, std::int64_t seconds, std::string text = "service seen") {
    return {"_netaudio-arc._udp", std::move(text), "Desk", SystemTime{seconds, 0}, kind};
}
constexpr auto resolved = DiscoveryEventKind::resolved;
constexpr auto warning = DiscoveryEventKind::warning;

// Filter 0 and no clearing time are the defaults.
app::AppState with_events(std::vector<DiscoveryEvent> events, std::uint8_t filter = 0,
                          std::optional<SystemTime> cleared_at = std::nullopt) {
    app::AppState state;
    state.events = std::move(events);
    state.event_level_filter = filter;
    state.events_cleared_at = cleared_at;
    return state;
}

// Base classes are constructed before members, so the WithQtApp base is in place before panel_.
class EventsPanelTest : public testing::Test, test::WithQtApp {
protected:
    EventsPanel panel_;
};

TEST_F(EventsPanelTest, WarningsBadgeAndHighlightFollowTheFilterAndTheClearing) {
    struct Case {
        const char* name;
        app::AppState state;
        std::optional<const char*> badge;  // none: hidden
        std::uint8_t highlighted;
    };
    // The badge always reads "N warnings", even for one, and the highlighted button is the filter.
    // A warning at 100 cleared at 200 is gone, while one at exactly 200 still counts.
    const Case cases[] = {
        {"NoWarning", with_events({event(resolved, 100)}), std::nullopt, 0},
        {"OneWarningNoSingular", with_events({event(resolved, 100), event(warning, 101)}), "1 warnings", 0},
        {"InfoFilterHidesTheBadge", with_events({event(warning, 100), event(warning, 101)}, 1), std::nullopt,
         1},
        {"WarningFilter", with_events({event(warning, 100), event(resolved, 101), event(warning, 102)}, 2),
         "2 warnings", 2},
        {"ClearedAfterTheWarning", with_events({event(warning, 100)}, 0, SystemTime{200, 0}), std::nullopt,
         0},
        {"ClearedAtTheWarning", with_events({event(warning, 200)}, 0, SystemTime{200, 0}), "1 warnings", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        panel_.refresh(c.state);
        // The badge must be visible exactly when the case expects a text.
        EXPECT_EQ(!panel_.warnings().view->isHidden(), c.badge.has_value());
        if (c.badge) {
            EXPECT_EQ(panel_.warnings().label->text().toStdString(), *c.badge);
        }
        // Exactly one of the three level buttons is checked: the one equal to the filter.
        for (std::uint8_t level = 0; level < 3; ++level) {
            EXPECT_EQ(panel_.level_button(level)->isChecked(), level == c.highlighted) << int(level);
        }
    }
}

TEST_F(EventsPanelTest, AnUnchangedLogReloadsTheListOnce) {
    auto state = with_events({event(resolved, 100, "first"), event(warning, 101, "second")});
    // Refreshing a second time with the same state must not rebuild the list.
    panel_.refresh(state);
    panel_.refresh(state);
    EXPECT_EQ(panel_.reloads(), 1u);
    ASSERT_EQ(panel_.model()->rowCount(), 2);
    // The event at 101 comes before the one at 100.
    EXPECT_EQ(panel_.model()->row(0)->message, "second");  // newest first
    state.event_level_filter = 2;
    panel_.refresh(state);
    panel_.refresh(state);
    EXPECT_EQ(panel_.reloads(), 2u);
    EXPECT_EQ(panel_.model()->rowCount(), 1);
    // Filter 2 keeps only the warning, and asking for a row past the end gives nullopt.
    EXPECT_EQ(panel_.model()->row(1), std::nullopt);
}

TEST_F(EventsPanelTest, ClearEmptiesTheListAndLaterEventsAppear) {
    auto state = with_events({event(warning, 100), event(resolved, 101)});
    panel_.refresh(state);
    EXPECT_EQ(panel_.model()->rowCount(), 2);
    // Both existing events, at 100 and 101, are older than 150, so the list empties and the
    // warnings badge hides.
    state.events_cleared_at = SystemTime{150, 0};  // what the ClearEvents handler records
    panel_.refresh(state);
    EXPECT_EQ(panel_.model()->rowCount(), 0);
    EXPECT_TRUE(panel_.warnings().view->isHidden());
    state.events.push_back(event(resolved, 160, "after the clearing"));
    panel_.refresh(state);
    ASSERT_EQ(panel_.model()->rowCount(), 1);
    EXPECT_EQ(panel_.model()->row(0)->message, "after the clearing");
}

TEST_F(EventsPanelTest, ButtonsPostTheirMessagesAndLeaveTheHighlightToTheRefresh) {
    panel_.refresh(with_events({}, 1));
    test::RecordedMessages messages;
    // Clicks post SetEventLevel for each level and then ClearEvents.
    for (std::uint8_t level : {0, 1, 2}) QTest::mouseClick(panel_.level_button(level), Qt::LeftButton);
    QTest::mouseClick(panel_.clear_button(), Qt::LeftButton);
    const std::vector<msg::UiMessage> want{msg::SetEventLevel{0}, msg::SetEventLevel{1},
                                           msg::SetEventLevel{2}, msg::ClearEvents{}};
    EXPECT_EQ(messages.take(), want);
    // With no refresh after the clicks, the highlight stays on filter 1.
    EXPECT_TRUE(panel_.level_button(1)->isChecked());
    EXPECT_FALSE(panel_.level_button(0)->isChecked());
    EXPECT_FALSE(panel_.level_button(2)->isChecked());
    EXPECT_EQ(panel_.clear_button()->toolTip().toStdString(), "Clear the event log");
}

TEST_F(EventsPanelTest, HidingSetsHeightZeroAndShowingRestoresIt) {
    // A new panel has a height constraint of 0 and is hidden. Showing it sets both the constraint
    // and the height to 240.
    EXPECT_EQ(panel_.height_constraint(), 0);  // starts hidden
    EXPECT_TRUE(panel_.isHidden());
    panel_.set_visible(true);
    EXPECT_EQ(panel_.height_constraint(), 240);
    EXPECT_EQ(panel_.height(), 240);
    EXPECT_FALSE(panel_.isHidden());
    panel_.set_visible(false);
    EXPECT_EQ(panel_.height_constraint(), 0);
    EXPECT_TRUE(panel_.isHidden());
}

// The window's container scrolls the matrix for any wheel that reaches it.
class ScrollingContainer : public QWidget {
protected:
    // Any wheel that reaches this widget is handed to the matrix's scrolling, which posts its
    // messages.
    void wheelEvent(QWheelEvent* event) override { content_scroll_wheel(*event); }
};

TEST(EventsPanelWheel, AWheelOverTheListPostsNothing) {
    test::qt_app();
    ScrollingContainer window;
    // The window is the panel's parent and owns it, so there is no delete.
    auto* panel = new EventsPanel(&window);
    std::vector<DiscoveryEvent> events;
    for (int i = 0; i < 3; ++i) events.push_back(event(resolved, 100 + i));  // fewer than fill the list
    panel->refresh(with_events(events));
    panel->set_visible(true);
    window.resize(900, 240);
    panel->resize(900, 240);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    test::RecordedMessages messages;
    // Sends a downward wheel of -360 eighths of a degree at local point (100, 20) synchronously to
    // the target.
    const auto wheel = [](QWidget* target) {
        QWheelEvent event(QPointF(100, 20), target->mapToGlobal(QPointF(100, 20)), {}, {0, -360},
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(target, &event);
    };
    wheel(panel->list()->viewport());
    EXPECT_TRUE(messages.take().empty());
    wheel(&window);  // the container itself still scrolls the matrix
    // The same wheel sent to the container arrives as a single ScrollRows{1}.
    EXPECT_EQ(messages.take(), std::vector<msg::UiMessage>{msg::ScrollRows{1}});
}

Probe probe(const Rgba& c) { return {c.red, c.green, c.blue}; }

TEST(EventsPanelPaint, BackgroundSeparatorAndLevelBadgeInBothAppearances) {
    test::qt_app();
    for (const auto appearance : {Appearance::light, Appearance::dark}) {
        const char* name = appearance == Appearance::light ? "light" : "dark";
        SCOPED_TRACE(name);
        setenv("BEMLO_APPEARANCE", name, 1);
        EventsPanel panel;
        panel.refresh(with_events({event(resolved, 100), event(warning, 101, "clock lost")}));
        panel.set_visible(true);
        panel.resize(900, 240);
        const auto image = panel.grab().toImage();
        const auto& colours = named_colors(appearance);
        const auto background = probe(resolve_semantic(colours, "windowBackgroundColor", {}));
        // A point inside the panel, away from rows and badges, shows the window background.
        EXPECT_TRUE(pixel_near(image, 5, 20, background)) << describe(image, 5, 20);
        // The top row of pixels is not background, which shows the separator line along the
        // panel's top edge.
        EXPECT_FALSE(pixel_near(image, 5, 0, background, 1)) << describe(image, 5, 0);  // the separator
        // Row 0, the warning (newest first): an orange badge 170 to 234 across, centred at y 45.
        const auto orange = pill_colors(logic::PillTone::orange, appearance).fill;
        // The warning is newest, so it is row 0. Its orange fill, blended by its alpha, appears at
        // x 172 inside the badge.
        EXPECT_TRUE(pixel_near(image, 172, 45, blend(background, probe(orange), orange.alpha)))
            << describe(image, 172, 45);
        unsetenv("BEMLO_APPEARANCE");
    }
}

}  // namespace
}  // namespace bemlo_console::platform::qt
