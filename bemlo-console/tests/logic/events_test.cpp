/*
 * Tests the events panel logic: filtering a discovery log by level and by a cleared time, building
 * display rows newest first, exporting the same events oldest first, and cutting long text in the
 * middle by UTF-8 characters. A shared seven-event log has times placed a nanosecond on either
 * side of 100.5 s and across the epoch. A scoped time zone makes the rendered local timestamps
 * predictable.
 */
#include "logic/events.hpp"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include "time_zone.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace bemlo_console::logic {
namespace {

using bemlo_lib::discovery::DiscoveryEventKind;
constexpr auto resolved = DiscoveryEventKind::resolved;
constexpr auto removed = DiscoveryEventKind::removed;
constexpr auto warning = DiscoveryEventKind::warning;

using bemlo_test::ScopedTimeZone;

DiscoveryEvent event(std::string text, DiscoveryEventKind kind, SystemTime time,
                     std::optional<std::string> device = "Stage") {
    // Every event gets the same service type, and the device defaults to "Stage" unless a test
    // passes another value or none.
    return {"_netaudio-arc._udp.local.", std::move(text), std::move(device), time, kind};
}

// A log, oldest first, whose times straddle the second boundaries the cleared time is set on.
const std::vector<DiscoveryEvent> log_fixture = {
    event("r-early", resolved, {-2, 0}),
    event("w-early", warning, {-1, 999'999'999}),
    event("x-before", removed, {100, 499'999'999}),
    event("r-at", resolved, {100, 500'000'000}),
    event("w-after", warning, {100, 500'000'001}),
    event("x-next", removed, {101, 0}),
    event("w-last", warning, {200, 0}),
};

// Level 0 keeps all events, level 1 keeps resolved and removed, and level 2 or any other value
// keeps warnings only. A cleared time keeps events at or after it: "r-at" at exactly 100.5 s
// stays, while "x-before" one nanosecond earlier goes. Times before the epoch compare as signed
// seconds.
TEST(EventsPanelRows, FiltersByLevelAndClearedTime) {
    struct Case {
        const char* name;
        std::uint8_t level;
        std::optional<SystemTime> cleared;
        std::vector<std::string> newest_first;
    };
    const Case cases[] = {
        {"AllNoClear", 0, {}, {"w-last", "x-next", "w-after", "r-at", "x-before", "w-early", "r-early"}},
        {"InfoNoClear", 1, {}, {"x-next", "r-at", "x-before", "r-early"}},
        {"WarningNoClear", 2, {}, {"w-last", "w-after", "w-early"}},
        {"UnknownLevelMeansWarnings", 7, {}, {"w-last", "w-after", "w-early"}},
        {"ClearedAtTheNanosecond", 0, SystemTime{100, 500'000'000}, {"w-last", "x-next", "w-after", "r-at"}},
        {"InfoWithClear", 1, SystemTime{100, 500'000'000}, {"x-next", "r-at"}},
        {"WarningWithClear", 2, SystemTime{100, 500'000'000}, {"w-last", "w-after"}},
        {"ClearedBeforeEpochComparesSigned", 0, SystemTime{-1, 999'999'999},
         {"w-last", "x-next", "w-after", "r-at", "x-before", "w-early"}},
        {"ClearedAfterEverything", 0, SystemTime{200, 1}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> rows;
        for (const auto& row : events_panel_rows(log_fixture, c.level, c.cleared)) {
            rows.push_back(row.message);
        }
        EXPECT_EQ(rows, c.newest_first);
        // The export gets the same events, oldest first, whole.
        std::vector<std::string> exported;
        for (const auto& e : visible_events(log_fixture, c.level, c.cleared)) {
            // Inserting each event at the front reverses the oldest-first export, so it can be
            // compared with the same newest-first list.
            exported.insert(exported.begin(), e.text);
        }
        EXPECT_EQ(exported, c.newest_first);
    }
}

// Visible events keep log order and compare equal as whole events. Empty input gives empty output
// from both functions.
TEST(EventsPanelRows, VisibleEventsAreWholeCopiesInLogOrder) {
    const auto visible = visible_events(log_fixture, 1, SystemTime{100, 0});
    const std::vector<DiscoveryEvent> want = {log_fixture[2], log_fixture[3], log_fixture[5]};
    EXPECT_EQ(visible, want);
    EXPECT_TRUE(events_panel_rows({}, 0, std::nullopt).empty());
    EXPECT_TRUE(visible_events({}, 0, std::nullopt).empty());
}

// With a +05:30 zone, the epoch renders as 05:30:00, and 1.9 s renders as 05:30:01, so fractions
// are dropped. Resolved and removed both show as "Info", green and gray respectively; warnings
// show as an orange "Warning". A missing device shows "-", but an empty one stays empty. A time
// too large to render shows "-". Rows come out in reverse input order.
TEST(EventsPanelRows, MapsEachKindToItsRow) {
    const ScopedTimeZone tz("Asia/Kolkata");
    const std::vector<DiscoveryEvent> events = {
        event("found", resolved, {1, 900'000'000}, "Stage"),
        event("lost", removed, {-1, 0}, std::nullopt),
        event("odd", warning, {0, 0}, ""),
        event("far", resolved, {std::numeric_limits<std::int64_t>::max(), 0}, "Far"),
    };
    const std::vector<EventRow> want = {
        {"-", "Info", "Far", "far", PillTone::green},
        {"1970-01-01T05:30:00+05:30", "Warning", "", "odd", PillTone::orange},
        {"1970-01-01T05:29:59+05:30", "Info", "-", "lost", PillTone::gray},
        {"1970-01-01T05:30:01+05:30", "Info", "Stage", "found", PillTone::green},
    };
    EXPECT_EQ(events_panel_rows(events, 0, std::nullopt), want);
}

// Counts code points, with each invalid byte counting as one, and keeps the head and tail around
// "…", giving the tail the extra character. For example, 36 characters with a max of 30 keep 14 +
// 1 + 15. A max of 1 gives only "…", a max of 2 gives "…" plus the last character, and a max of 0
// gives empty text.
TEST(TruncateMiddle, CutsCharactersNotBytes) {
    const std::string accented30 = [] {
        std::string s;
        for (int i = 0; i < 30; ++i) s += "\xC3\xA9";  // é
        return s;
    }();
    struct Case {
        const char* name;
        std::string text;
        std::size_t max;
        std::string want;
    };
    const Case cases[] = {
        {"FitsExactly", "abcdefghijklmnopqrstuvwxyz", 26, "abcdefghijklmnopqrstuvwxyz"},
        {"OneOverRowLabel", "abcdefghijklmnopqrstuvwxyzA", 26, "abcdefghijkl\u2026opqrstuvwxyzA"},
        {"RowLabel30", "0123456789abcdefghijklmnopqrstuvwxyz", 30, "0123456789abcd\u2026lmnopqrstuvwxyz"},
        {"ColumnLabel12", "Channel Output 17", 12, "Chann\u2026put 17"},
        {"ColumnLabel14", "Channel Output 17", 14, "Channe\u2026tput 17"},
        {"AccentedFitByCharacters", accented30, 30, accented30},
        {"AccentedCutOnCharacters", accented30 + "x", 30,
         accented30.substr(0, 28) + "\u2026" + accented30.substr(0, 28) + "x"},
        {"FourByteCharacters", "\xF0\x9F\x8E\xA4\xF0\x9F\x8E\xA7\xF0\x9F\x8E\xB8\xF0\x9F\x8E\xB9", 3,
         "\xF0\x9F\x8E\xA4\u2026\xF0\x9F\x8E\xB9"},
        {"StrayBytesCountAsOne", "\xFF\xFE" "abc\xFF", 4, "\xFF\u2026" "c\xFF"},
        {"MaxZero", "abc", 0, ""},
        {"MaxZeroEmptyText", "", 0, ""},
        {"MaxOne", "abc", 1, "\u2026"},
        {"MaxTwo", "abc", 2, "\u2026c"},
        {"MaxThree", "abcd", 3, "a\u2026d"},
        {"Empty", "", 26, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(truncate_middle(c.text, c.max), c.want);
    }
}

}  // namespace
}  // namespace bemlo_console::logic
