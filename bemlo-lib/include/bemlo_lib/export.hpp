#pragma once
// The console's export documents as text: the event log and the device list as CSV, a discovery
// snapshot as pretty JSON, and the two time forms the console shares (Unix milliseconds and local
// RFC 3339). Nothing here writes a file; the jobs choose the name and write the text.
// (`export` is a C++ keyword, hence the namespace `exports`.)

#include "bemlo_lib/discovery/records.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bemlo_lib::exports {

using discovery::DanteDevice;
using discovery::DiscoveryEvent;
using discovery::SystemTime;

// Whole milliseconds since the Unix epoch, fraction dropped; 0 before the epoch, the largest u64
// when the count does not fit.
[[nodiscard]] std::uint64_t unix_ms(SystemTime time);

// `unix_seconds` shown at `utc_offset_seconds` from UTC as "YYYY-MM-DDThh:mm:ss+hh:mm": the clock
// time keeps the whole offset, the written offset is rounded to the nearest minute (halves away from
// zero) and a zero offset is "+00:00". Years outside 0 to 9999 carry a sign and at least four
// digits ("-0001", "+10000"). None only when the local time does not fit in 64-bit seconds.
[[nodiscard]] std::optional<std::string> format_rfc3339(std::int64_t unix_seconds,
                                                        std::int64_t utc_offset_seconds);

// The time in the machine's zone (localtime_r, so TZ as the C library last read it), whole seconds,
// as format_rfc3339 writes it. None when the C library cannot represent the time in local time.
// Any thread.
[[nodiscard]] std::optional<std::string> event_timestamp(SystemTime time);

// One CSV cell. A cell a spreadsheet would run as a formula (starting with '=', '+', '@', tab, CR,
// or '-' unless it is "-" alone or a decimal number) gets a leading "'": device names and event texts
// come from any host on the network. Then a cell holding a comma, a double quote, LF or CR is put
// between double quotes with its double quotes doubled; nothing else changes.
[[nodiscard]] std::string csv_cell(std::string_view text);

// "timestamp,timestamp_unix_ms,severity,service_type,device,event" and one line per event, in the
// order given; every line ends with LF.
[[nodiscard]] std::string event_log_csv(std::span<const DiscoveryEvent> events);

// One line of the device list; every field but `key` is written, in declaration order.
struct DeviceExportRow {
    std::string key;  // carried for the caller, never written
    std::string device;
    std::string staged_device_name;
    std::string model;
    std::string product_version;
    std::string dante_version;
    std::string lock_state;
    std::string audio_mode;
    std::string sample_rate;
    std::string encoding;
    std::string clocking;
    std::string latency;
    std::string channels;
    std::string addresses;
    std::string link_speeds;
    std::string services;

    friend bool operator==(const DeviceExportRow&, const DeviceExportRow&) = default;
};

// The 15-column header line and one line per row, in the order given; every line ends with LF.
[[nodiscard]] std::string device_export_csv(std::span<const DeviceExportRow> rows);

// An event as the snapshot writes it (members in this order).
struct DiscoveryEventExport {
    std::uint64_t timestamp_unix_ms = 0;
    std::string_view kind;  // "resolved", "removed" or "warning"
    std::string service_type;
    std::optional<std::string> device_name;
    std::string text;

    [[nodiscard]] static DiscoveryEventExport from(const DiscoveryEvent& event);
    friend bool operator==(const DiscoveryEventExport&, const DiscoveryEventExport&) = default;
};

enum class SnapshotError {
    invalid_utf8,  // a text of a device or an event is not UTF-8, which JSON cannot carry
};

[[nodiscard]] std::string_view to_string(SnapshotError error);

// {"exported_unix_ms", "devices", "events"} pretty-printed with two spaces, no line break at the end.
// The `devices` array is what a DAS endpoint serves as the `devices` of its snapshot.
[[nodiscard]] std::expected<std::string, SnapshotError> discovery_snapshot_json(
    std::uint64_t exported_unix_ms, std::span<const DanteDevice> devices,
    std::span<const DiscoveryEvent> events);

}  // namespace bemlo_lib::exports
