/*
 * Renders discovery data for export. Event and device rows become CSV with quoting and a formula
 * guard for spreadsheets, and an inventory plus events becomes an indented JSON snapshot. Event
 * times are formatted as RFC 3339 in the local offset at each event's instant. The date arithmetic
 * is done by hand from a day count, and unformattable values fall back to "-" or to clamped
 * numbers.
 */
#include "bemlo_lib/export.hpp"

#include <time.h>

#include <array>
#include <charconv>
#include <limits>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "bemlo_lib/discovery/json_form.hpp"

namespace bemlo_lib::exports {

namespace {

using discovery::DiscoveryEventKind;
using nlohmann::ordered_json;

constexpr std::int64_t seconds_per_day = 86'400;

struct CivilDate {
    std::int64_t year;
    unsigned month;  // 1 to 12
    unsigned day;    // 1 to 31
};

// Proleptic Gregorian date of a day count from 1970-01-01, for any count a 64-bit second count
// divides into (Howard Hinnant's civil_from_days, in 400-year eras).
CivilDate civil_from_days(std::int64_t days) {
    // Worked through for day 0: z = 719468, era 4, day_of_era 135080, year_of_era 369, day_of_year
    // 306, shifted_month 10. That gives day 1, month 1 and year 369 + 1600 + 1 = 1970.
    const std::int64_t z = days + 719'468;  // days since 0000-03-01
    const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
    const auto day_of_era = static_cast<std::uint64_t>(z - era * 146'097);
    const std::uint64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
    const std::uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::uint64_t shifted_month = (5 * day_of_year + 2) / 153;  // March is 0
    const auto day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

// `value` in decimal, zero-padded to `width` digits. Hand-rolled rather than fmt: the events list
// formats every event's time on each refresh of the display.
void append_padded(std::string& out, std::uint64_t value, std::size_t width) {
    std::array<char, 24> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    const auto count = static_cast<std::size_t>(end - digits.data());
    // A value with more digits than `width` is written in full, never cut.
    if (count < width) out.append(width - count, '0');
    out.append(digits.data(), count);
}

std::uint64_t magnitude(std::int64_t value) {
    // Through unsigned, so the most negative value has one too.
    return value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
}

void append_year(std::string& out, std::int64_t year) {
    // A year outside 0 to 9999 gets an explicit sign: -1 gives "-0001" and 10000 gives "+10000".
    if (year < 0 || year > 9999) out += year < 0 ? '-' : '+';
    append_padded(out, magnitude(year), 4);
}

// "+hh:mm" of an offset taken to the nearest minute; "+00:00" for anything under half a minute.
void append_offset(std::string& out, std::int64_t offset_seconds) {
    const std::uint64_t seconds = magnitude(offset_seconds);
    // Seconds round half up to whole minutes: 19800 gives "+05:30", and -90 gives 2 minutes, so
    // "-00:02".
    const std::uint64_t minutes = seconds / 60 + (seconds % 60 >= 30 ? 1 : 0);
    out += offset_seconds < 0 && minutes != 0 ? '-' : '+';
    append_padded(out, minutes / 60, 2);
    out += ':';
    append_padded(out, minutes % 60, 2);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t skip_digits(std::string_view text, std::size_t at) {
    while (at < text.size() && is_digit(text[at])) ++at;
    return at;
}

// "12", "1.5", ".5", "3.", "1e-9": what a spreadsheet reads as a number rather than a formula.
bool is_unsigned_decimal(std::string_view text) {
    // A lone "." has no digits and fails, and "1e" fails because the exponent has no digits; any
    // text left over also fails.
    std::size_t at = skip_digits(text, 0);
    std::size_t digits = at;
    if (at < text.size() && text[at] == '.') {
        const std::size_t fraction_end = skip_digits(text, at + 1);
        digits += fraction_end - at - 1;
        at = fraction_end;
    }
    if (digits == 0) return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        std::size_t exponent = at + 1;
        if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-')) ++exponent;
        at = skip_digits(text, exponent);
        if (at == exponent) return false;
    }
    return at == text.size();
}

// A leading '-' counts as a formula unless a plain number follows it, so "-12" is written as it
// stands and "-A1" is guarded; a lone "-" is not guarded.
bool runs_as_formula(std::string_view text) {
    if (text.empty()) return false;
    switch (text.front()) {
    case '=':
    case '+':
    case '@':
    case '\t':
    case '\r': return true;
    case '-': return text.size() > 1 && !is_unsigned_decimal(text.substr(1));
    default: return false;
    }
}

void append_cell(std::string& out, std::string_view text) {
    const bool guard = runs_as_formula(text);
    // Text without a comma, quote or line break is written unquoted. Otherwise it is quoted with
    // inner quotes doubled, and the guard apostrophe goes inside the quotes, so `=a,b` becomes
    // `"'=a,b"`.
    if (text.find_first_of(",\"\n\r") == std::string_view::npos) {
        if (guard) out += '\'';
        out += text;
        return;
    }
    out += '"';
    if (guard) out += '\'';
    for (const char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

template <std::size_t N>
void append_line(std::string& out, const std::array<std::string_view, N>& cells) {
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) out += ',';
        append_cell(out, cells[i]);
    }
    out += '\n';
}

// Every kind other than warning, including removed and resolved, is reported as "Info".
std::string_view severity(DiscoveryEventKind kind) {
    return kind == DiscoveryEventKind::warning ? "Warning" : "Info";
}

ordered_json event_json(const DiscoveryEvent& event) {
    const auto exported = DiscoveryEventExport::from(event);
    auto out = ordered_json::object();
    out["timestamp_unix_ms"] = exported.timestamp_unix_ms;
    out["kind"] = exported.kind;
    out["service_type"] = exported.service_type;
    // A missing device name becomes JSON null rather than an absent key, so every event object has
    // the same keys.
    out["device_name"] = exported.device_name ? ordered_json(*exported.device_name) : ordered_json(nullptr);
    out["text"] = exported.text;
    return out;
}

}  // namespace

std::uint64_t unix_ms(SystemTime time) {
    // Times before 1970 clamp to 0, and times too large for 64-bit milliseconds saturate at the
    // largest value instead of wrapping.
    if (time.seconds < 0) return 0;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    const auto seconds = static_cast<std::uint64_t>(time.seconds);
    const std::uint64_t fraction_ms = time.nanoseconds / 1'000'000;
    if (seconds > (max - fraction_ms) / 1000) return max;
    return seconds * 1000 + fraction_ms;
}

std::optional<std::string> format_rfc3339(std::int64_t unix_seconds, std::int64_t utc_offset_seconds) {
    std::int64_t local = 0;
    if (__builtin_add_overflow(unix_seconds, utc_offset_seconds, &local)) return std::nullopt;
    // Floor division: a second before midnight belongs to the day before, also before 1970.
    std::int64_t days = local / seconds_per_day;
    std::int64_t second_of_day = local % seconds_per_day;
    if (second_of_day < 0) {
        second_of_day += seconds_per_day;
        --days;
    }
    const auto date = civil_from_days(days);
    const auto clock = static_cast<std::uint64_t>(second_of_day);
    std::string out;
    out.reserve(32);
    append_year(out, date.year);
    const std::pair<char, std::uint64_t> fields[] = {
        {'-', date.month}, {'-', date.day}, {'T', clock / 3600}, {':', clock / 60 % 60}, {':', clock % 60}};
    for (const auto& [separator, value] : fields) {
        out += separator;
        append_padded(out, value, 2);
    }
    append_offset(out, utc_offset_seconds);
    return out;
}

std::optional<std::string> event_timestamp(SystemTime time) {
    static_assert(std::is_same_v<time_t, std::int64_t>, "times are kept as 64-bit seconds");
    const time_t seconds = time.seconds;
    struct tm local {};
    // Fails (EOVERFLOW) when the local year does not fit the C library's int.
    if (::localtime_r(&seconds, &local) == nullptr) return std::nullopt;
    // `tm_gmtoff` is the offset in force at this instant, so events on either side of a
    // daylight-saving change carry their own offsets.
    return format_rfc3339(time.seconds, local.tm_gmtoff);
}

std::string csv_cell(std::string_view text) {
    std::string out;
    // Three extra bytes are room for two enclosing quotes and a guard apostrophe.
    out.reserve(text.size() + 3);
    append_cell(out, text);
    return out;
}

std::string event_log_csv(std::span<const DiscoveryEvent> events) {
    std::string out = "timestamp,timestamp_unix_ms,severity,service_type,device,event\n";
    for (const auto& event : events) {
        const auto timestamp = event_timestamp(event.timestamp);
        const auto ms = std::to_string(unix_ms(event.timestamp));
        // "-" stands in for a time that cannot be formatted and for an event with no device.
        append_line<6>(out, {timestamp ? std::string_view(*timestamp) : "-", ms, severity(event.kind),
                             event.service_type, event.device ? std::string_view(*event.device) : "-",
                             event.text});
    }
    return out;
}

std::string device_export_csv(std::span<const DeviceExportRow> rows) {
    std::string out = "device,staged_device_name,model,product_version,dante_version,lock_state,audio_mode,"
                      "sample_rate,encoding,clocking,latency,channels,addresses,link_speeds,services\n";
    for (const auto& r : rows) {
        append_line<15>(out, {r.device, r.staged_device_name, r.model, r.product_version, r.dante_version,
                              r.lock_state, r.audio_mode, r.sample_rate, r.encoding, r.clocking, r.latency,
                              r.channels, r.addresses, r.link_speeds, r.services});
    }
    return out;
}

DiscoveryEventExport DiscoveryEventExport::from(const DiscoveryEvent& event) {
    return {unix_ms(event.timestamp), discovery::to_string(event.kind), event.service_type, event.device,
            event.text};
}

std::string_view to_string(SnapshotError error) {
    switch (error) {
    case SnapshotError::invalid_utf8: return "a text of a device or an event is not valid UTF-8";
    }
    // Reached only for a value outside the named enumerators.
    return "unknown snapshot error";
}

std::expected<std::string, SnapshotError> discovery_snapshot_json(std::uint64_t exported_unix_ms,
                                                                  std::span<const DanteDevice> devices,
                                                                  std::span<const DiscoveryEvent> events) {
    auto device_list = ordered_json::array();
    for (const auto& device : devices) device_list.push_back(discovery::to_json_value(device));
    auto event_list = ordered_json::array();
    for (const auto& event : events) event_list.push_back(event_json(event));
    auto out = ordered_json::object();
    out["exported_unix_ms"] = exported_unix_ms;
    out["devices"] = std::move(device_list);
    out["events"] = std::move(event_list);
    try {
        // Indented by two spaces, with `ensure_ascii` off so non-ASCII text is written as UTF-8
        // and not as escapes.
        return out.dump(2, ' ', false);
    } catch (const nlohmann::json::exception&) {
        // dump refuses a string that is not UTF-8; names and texts come from the network.
        return std::unexpected(SnapshotError::invalid_utf8);
    }
}

}  // namespace bemlo_lib::exports
