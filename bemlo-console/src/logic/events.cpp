/*
 * Turns the discovery event log into rows for the events panel and into filtered event lists, and
 * shortens long texts for display. `event_visible` combines a level filter with an optional clear
 * time. `events_panel_rows` applies that filter in reverse of the log's order and formats each
 * event into a row, while `visible_events` keeps the log's order and copies the events themselves.
 * `truncate_middle` counts and cuts by UTF-8 characters, not bytes, using the helpers above it.
 */
#include "logic/events.hpp"

#include "bemlo_lib/export.hpp"
#include "bemlo_lib/text.hpp"

namespace bemlo_console::logic {

namespace {

using bemlo_lib::discovery::DiscoveryEventKind;

constexpr std::string_view ellipsis = "\u2026";

// The "all" filter passes everything. The info filter passes every kind except warnings, and any
// other filter value passes warnings only.
bool passes_level(DiscoveryEventKind kind, std::uint8_t level_filter) {
    if (level_filter == level_filter_all) return true;
    const bool warning = kind == DiscoveryEventKind::warning;
    return level_filter == level_filter_info ? !warning : warning;
}

PillTone tone_of(DiscoveryEventKind kind) {
    switch (kind) {
    case DiscoveryEventKind::resolved: return PillTone::green;
    case DiscoveryEventKind::removed: return PillTone::gray;
    case DiscoveryEventKind::warning: return PillTone::orange;
    }
    // A kind value outside the three cases falls back to gray.
    return PillTone::gray;
}

EventRow row_of(const DiscoveryEvent& event) {
    // A timestamp that cannot be formatted shows as "-", as does an event with no device.
    auto time = bemlo_lib::exports::event_timestamp(event.timestamp);
    return EventRow{time ? std::move(*time) : std::string("-"),
                    event.kind == DiscoveryEventKind::warning ? "Warning" : "Info",
                    event.device ? *event.device : std::string("-"), event.text, tone_of(event.kind)};
}

// Bytes of the character at the start of `text`: a valid UTF-8 sequence, or one stray byte.
std::size_t char_bytes(std::string_view text) {
    const std::size_t length = bemlo_lib::text::utf8_char_length(text);
    // A zero length, from an invalid or cut-off sequence, counts as one byte, so the loops that
    // call this always move forward.
    return length == 0 ? 1 : length;
}

// The byte offset `chars` characters after `from`, or the end of the text.
std::size_t advance(std::string_view text, std::size_t from, std::size_t chars) {
    while (chars > 0 && from < text.size()) {
        from += char_bytes(text.substr(from));
        --chars;
    }
    return from;
}

std::size_t count_chars(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); at += char_bytes(text.substr(at))) ++count;
    return count;
}

}  // namespace

bool event_visible(const DiscoveryEvent& event, std::uint8_t level_filter,
                   const std::optional<SystemTime>& cleared_at) {
    if (!passes_level(event.kind, level_filter)) return false;
    // An event stamped exactly at the clear time is still shown.
    return !cleared_at || event.timestamp >= *cleared_at;
}

std::vector<EventRow> events_panel_rows(std::span<const DiscoveryEvent> events, std::uint8_t level_filter,
                                        const std::optional<SystemTime>& cleared_at) {
    std::vector<EventRow> rows;
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (event_visible(*it, level_filter, cleared_at)) rows.push_back(row_of(*it));
    }
    return rows;
}

std::vector<DiscoveryEvent> visible_events(std::span<const DiscoveryEvent> events, std::uint8_t level_filter,
                                           const std::optional<SystemTime>& cleared_at) {
    std::vector<DiscoveryEvent> visible;
    for (const auto& event : events) {
        if (event_visible(event, level_filter, cleared_at)) visible.push_back(event);
    }
    return visible;
}

std::string truncate_middle(std::string_view text, std::size_t max_chars) {
    const std::size_t count = count_chars(text);
    if (count <= max_chars) return std::string(text);
    if (max_chars == 0) return {};
    // One character goes to the ellipsis and the rest is split with the extra to the tail. For
    // example, "abcdefghij" with max 5 gives head 2 and tail 2, and `tail_start` moves 6
    // characters past byte 2 to byte 8, producing "ab…ij". A max of 1 gives just "…".
    const std::size_t head = (max_chars - 1) / 2;
    const std::size_t tail = max_chars - 1 - head;
    const std::size_t head_end = advance(text, 0, head);
    const std::size_t tail_start = advance(text, head_end, count - head - tail);
    std::string out;
    out.reserve(head_end + ellipsis.size() + (text.size() - tail_start));
    out.append(text.substr(0, head_end)).append(ellipsis).append(text.substr(tail_start));
    return out;
}

}  // namespace bemlo_console::logic
