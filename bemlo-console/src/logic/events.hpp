#pragma once
// The events list as the console shows and saves it: which log entries the level filter and the
// last Clear Events let through, the rows of the events panel, and the middle-cut of long labels the
// routing matrix uses. Pure functions of their arguments; callers hold the state lock, these take none.

#include "bemlo_lib/discovery/records.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bemlo_console::logic {

using bemlo_lib::discovery::DiscoveryEvent;
using bemlo_lib::discovery::SystemTime;

// The colour of a badge; one byte, values in this order (the theme maps them to colours).
enum class PillTone : std::uint8_t { gray = 0, green = 1, orange = 2, red = 3, blue = 4, purple = 5 };

// One row of the events panel. Equal rows let the panel skip a reload.
struct EventRow {
    std::string time;     // local RFC 3339, whole seconds; "-" when the time has no local form
    std::string level;    // "Warning" or "Info"
    std::string device;   // "-" for an event without a device; an empty name stays empty
    std::string message;
    PillTone tone = PillTone::gray;  // resolved green, removed gray, warning orange

    friend bool operator==(const EventRow&, const EventRow&) = default;
};

// Level filter byte: 0 every event, 1 resolved and removed only, any other value warnings only.
inline constexpr std::uint8_t level_filter_all = 0;
inline constexpr std::uint8_t level_filter_info = 1;
inline constexpr std::uint8_t level_filter_warning = 2;

// Whether the event passes the level filter and is stamped at or after `cleared_at` (seconds
// compared signed, then nanoseconds; no cleared time lets every time through).
[[nodiscard]] bool event_visible(const DiscoveryEvent& event, std::uint8_t level_filter,
                                 const std::optional<SystemTime>& cleared_at);

// The visible events of `events` (the log, oldest first) as rows, newest first.
[[nodiscard]] std::vector<EventRow> events_panel_rows(std::span<const DiscoveryEvent> events,
                                                      std::uint8_t level_filter,
                                                      const std::optional<SystemTime>& cleared_at);

// Copies of the visible events, in log order (oldest first): what the event-log export writes.
[[nodiscard]] std::vector<DiscoveryEvent> visible_events(std::span<const DiscoveryEvent> events,
                                                         std::uint8_t level_filter,
                                                         const std::optional<SystemTime>& cleared_at);

// `text` cut to at most `max_chars` Unicode scalar values by replacing its middle with "…": the
// first (max - 1) / 2 characters, the ellipsis, then the last ones, so the tail gets the odd one.
// A text that fits is returned unchanged; with `max_chars` 0 the result is empty and with 1 it is
// "…". A byte that does not start a valid UTF-8 sequence counts as one character and is never split.
[[nodiscard]] std::string truncate_middle(std::string_view text, std::size_t max_chars);

}  // namespace bemlo_console::logic
