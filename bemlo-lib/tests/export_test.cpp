/*
 * Tests the export formats: millisecond Unix time, RFC 3339 text, CSV cells, the event-log and
 * device-list CSV files, and the pretty-printed discovery snapshot JSON. Table-driven cases pin
 * exact outputs at edges such as the int64 limits and offsets with seconds. Other tests compare
 * with outside readers: the system date command as a timestamp oracle, Python's csv.reader run
 * through a peer script for hostile names, and the same script serving a written snapshot back to
 * fetch_das_snapshot. ScopedTimeZone fixes the C library's zone in each test that formats local
 * time, so results do not depend on the host.
 */
#include "bemlo_lib/export.hpp"

#include "bemlo_lib/api/client.hpp"
#include "bemlo_lib/discovery/inventory.hpp"

#include "child_process.hpp"
#include "files.hpp"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include "time_zone.hpp"
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bemlo_lib::exports {
namespace {

using namespace std::chrono_literals;
using discovery::DanteService;
using discovery::DanteServiceKind;
using discovery::DiscoveryEventKind;
using Tag = DanteServiceKind::Tag;

constexpr auto int64_max = std::numeric_limits<std::int64_t>::max();
constexpr auto int64_min = std::numeric_limits<std::int64_t>::min();
constexpr auto uint64_max = std::numeric_limits<std::uint64_t>::max();
// The peer script runs under python3 in two modes: "csv" reads a file and prints its rows as JSON,
// and "serve" prints "port N" and then serves a file.
const std::string peer_script = BEMLO_SOURCE_ROOT "/bemlo-lib/tests/export_peer.py";

using bemlo_test::ScopedTimeZone;

// Builds a DiscoveryEvent from whole seconds and nanoseconds, with one fixed service type unless
// another is given.
DiscoveryEvent event(std::int64_t seconds, std::uint32_t nanoseconds, DiscoveryEventKind kind,
                     std::optional<std::string> device, std::string text,
                     std::string service_type = "_netaudio-arc._udp.local.") {
    return {std::move(service_type), std::move(text), std::move(device), {seconds, nanoseconds}, kind};
}

// ---- Time ----

TEST(UnixMs, TruncatesClampsBeforeEpochAndSaturates) {
    struct Case {
        const char* name;
        SystemTime time;
        std::uint64_t want;
    };
    // 18'446'744'073'709'551 s plus 615 ms is exactly uint64 max in milliseconds, and one
    // nanosecond less truncates to max minus one. Anything larger saturates at max, and any time
    // before the epoch, even one nanosecond, gives 0.
    const Case cases[] = {
        {"Epoch", {0, 0}, 0},
        {"SubMillisecondDropped", {0, 999'999}, 0},
        {"FractionTruncated", {1, 999'999'999}, 1999},
        {"MillisecondExact", {1'700'000'000, 123'000'000}, 1'700'000'000'123},
        {"LastNanosecondBeforeEpoch", {-1, 999'999'999}, 0},
        {"FarBeforeEpoch", {int64_min, 0}, 0},
        {"LargestThatFits", {18'446'744'073'709'551, 615'000'000}, uint64_max},
        {"JustBelowLargest", {18'446'744'073'709'551, 614'999'999}, uint64_max - 1},
        {"OneMillisecondTooMany", {18'446'744'073'709'551, 616'000'000}, uint64_max},
        {"SecondsTooMany", {18'446'744'073'709'552, 0}, uint64_max},
        {"Int64Max", {int64_max, 999'999'999}, uint64_max},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unix_ms(c.time), c.want);
    }
}

TEST(FormatRfc3339, WritesDateOffsetAndYearForms) {
    struct Case {
        const char* name;
        std::int64_t seconds;
        std::int64_t offset;
        std::optional<std::string> want;
    };
    // The offset is rounded to the nearest minute with halves away from zero, while the clock time
    // uses the exact offset. So 1172 s shows 00:19:32 with +00:20, ±90 s gives ±00:02, and -20 s
    // rounds to zero and prints +00:00. Years outside 0 to 9999 get a sign. A local time that
    // leaves the int64 range gives nullopt.
    const Case cases[] = {
        {"UtcOneSecond", 1, 0, "1970-01-01T00:00:01+00:00"},
        {"TwoHoursAhead", 1, 7200, "1970-01-01T02:00:01+02:00"},
        {"BeforeEpochCrossesDay", -1, 0, "1969-12-31T23:59:59+00:00"},
        {"NegativeHalfHour", 0, -(3 * 3600 + 1800), "1969-12-31T20:30:00-03:30"},
        {"SecondsOffsetRoundsUp", 0, 1172, "1970-01-01T00:19:32+00:20"},
        {"NegativeSecondsOffsetRoundsAway", 0, -(3 * 3600 + 30 * 60 + 52), "1969-12-31T20:29:08-03:31"},
        {"HalfMinuteRoundsAway", 0, 90, "1970-01-01T00:01:30+00:02"},
        {"NegativeHalfMinuteRoundsAway", 0, -90, "1969-12-31T23:58:30-00:02"},
        {"UnderHalfMinuteRoundsDown", 0, 89, "1970-01-01T00:01:29+00:01"},
        {"TinyNegativeOffsetIsPlusZero", 0, -20, "1969-12-31T23:59:40+00:00"},
        {"LeapDay", 1'709'164'800, 0, "2024-02-29T00:00:00+00:00"},
        {"CenturyWithoutLeapDay", 4'107'542'400, 0, "2100-03-01T00:00:00+00:00"},
        {"LastSecondOfYear9999", 253'402'300'799, 0, "9999-12-31T23:59:59+00:00"},
        {"Year10000Signed", 253'402'300'800, 0, "+10000-01-01T00:00:00+00:00"},
        {"OffsetCarriesIntoYear10000", 253'402'300'799, 3600, "+10000-01-01T00:59:59+01:00"},
        {"YearZeroUnsigned", -62'167'219'200, 0, "0000-01-01T00:00:00+00:00"},
        {"YearMinusOnePadded", -62'167'219'201, 0, "-0001-12-31T23:59:59+00:00"},
        {"LatestSecond", int64_max, 0, "+292277026596-12-04T15:30:07+00:00"},
        {"EarliestSecond", int64_min, 0, "-292277022657-01-27T08:29:52+00:00"},
        {"LocalPastLatest", int64_max, 1, std::nullopt},
        {"LocalBeforeEarliest", int64_min, -1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_rfc3339(c.seconds, c.offset), c.want);
    }
}

// What `date` shows for the instant in the zone, in our notation: the year signed outside 0 to 9999
// (date writes "10000" and "-001") and the exact offset (date's %::z) taken to the nearest minute
// (date's --iso-8601 cuts the seconds off instead).
std::string date_oracle(const std::string& zone, std::int64_t seconds) {
    const auto [out, status] = bemlo_test::capture(
        fmt::format("TZ={} date -d @{} '+%Y %m-%dT%H:%M:%S %::z'", zone, seconds));
    EXPECT_EQ(status, 0);
    long long year = 0, off_h = 0, off_m = 0, off_s = 0;
    char clock[32] = {}, sign = '+';
    // Expects the year, the date-time text and then the offset. Any other shape returns text that
    // can never equal a timestamp, so the comparison fails and shows date's output.
    const int read = std::sscanf(out.c_str(), "%lld %31s %c%lld:%lld:%lld", &year, clock, &sign, &off_h,
                                 &off_m, &off_s);
    if (read != 6) return "unreadable: " + out;
    // A seconds part of 30 or more adds a minute, so -03:30:52 becomes 211 minutes and prints
    // -03:31. A zero result prints with + even when date writes -.
    auto minutes = off_h * 60 + off_m + (off_s >= 30 ? 1 : 0);
    const bool negative = sign == '-' && minutes != 0;
    // {:+05} counts the sign in the width, turning -1 into -0001 and 10000 into +10000.
    const auto year_text =
        year >= 0 && year <= 9999 ? fmt::format("{:04}", year) : fmt::format("{:+05}", year);
    return fmt::format("{}-{}{}{:02}:{:02}", year_text, clock, negative ? '-' : '+', minutes / 60,
                       minutes % 60);
}

TEST(EventTimestamp, MatchesDateAcrossZonesAndCenturies) {
    const char* zones[] = {
        "UTC",
        "Asia/Kolkata",         // +05:30
        "Asia/Kathmandu",       // +05:45
        "America/St_Johns",     // -03:30, and -03:30:52 before 1935
        "Europe/Amsterdam",     // +00:19:32 and +01:19:32 until mid-1937
        "America/New_York",     // daylight saving time
        "Australia/Lord_Howe",  // half-hour daylight saving time
        "Pacific/Kiritimati",   // +14:00, -10:40 before 1979
        "Africa/Monrovia",      // -00:44:30 until 1972
    };
    const std::int64_t instants[] = {
        1,
        -1,
        1'000'000'000,
        -1'041'379'200,    // 1937-01-01
        -1'029'000'000,    // 1937-05-24, Amsterdam summer time with seconds
        -1'500'000'000,    // 1922-06-20
        1'710'053'999,     // a second before New York springs forward
        1'710'054'000,
        253'402'300'799,   // last second of 9999 UTC
        253'402'300'800,   // 10000-01-01 UTC
        -62'167'219'201,   // year -1 UTC
        9'999'999'999'999, // year 318857
    };
    for (const char* zone : zones) {
        const ScopedTimeZone tz(zone);
        for (const auto seconds : instants) {
            SCOPED_TRACE(fmt::format("{} @{}", zone, seconds));
            // Nanoseconds of 999'999'999 check that the fraction is dropped, not rounded into the
            // next second, since date prints whole seconds.
            EXPECT_EQ(event_timestamp({seconds, 999'999'999}), date_oracle(zone, seconds));
        }
    }
}

TEST(EventTimestamp, HasNoTextForTimesTheCLibraryCannotPlace) {
    const ScopedTimeZone tz("Europe/Amsterdam");
    // At both int64 extremes the C library cannot place the time, and event_timestamp returns
    // nullopt instead of text.
    EXPECT_EQ(event_timestamp({int64_max, 0}), std::nullopt);
    EXPECT_EQ(event_timestamp({int64_min, 0}), std::nullopt);
}

// ---- CSV ----

TEST(CsvCell, QuotesSeparatorsAndDisarmsFormulas) {
    struct Case {
        const char* name;
        std::string text;
        std::string want;
    };
    // A cell is quoted when it holds a comma, double quote, CR or LF, with inner quotes doubled. A
    // leading =, +, @, tab or CR gets a ' prefix first, which is why "\r=x" is both prefixed and
    // quoted. A leading minus is left alone only for a plain number such as -12, -.5 or -1e-3 or
    // the lone placeholder -, while -1e, -. and - 1 are prefixed.
    const Case cases[] = {
        {"Plain", "Stage Box", "Stage Box"},
        {"Empty", "", ""},
        {"OnlySpacesAndSemicolons", "  ;; ", "  ;; "},
        {"UnicodeAlone", "B\xC3\xBChne \xE2\x80\x94 Mitte", "B\xC3\xBChne \xE2\x80\x94 Mitte"},
        {"Comma", "a,b", "\"a,b\""},
        {"DoubleQuote", "say \"hi\"", "\"say \"\"hi\"\"\""},
        {"LineFeedKept", "a\nb", "\"a\nb\""},
        {"CarriageReturnKept", "a\rb", "\"a\rb\""},
        {"TabInsideUnchanged", "a\tb", "a\tb"},
        {"EqualsLater", "a=b", "a=b"},
        {"Formula", "=1+2", "'=1+2"},
        {"Plus", "+49 30 1234", "'+49 30 1234"},
        {"At", "@SUM(A1)", "'@SUM(A1)"},
        {"LeadingTab", "\t=x", "'\t=x"},
        {"LeadingCarriageReturn", "\r=x", "\"'\r=x\""},
        {"FormulaWithQuotesAndComma", "=HYPERLINK(\"http://x\",\"y\")",
         "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
        {"Placeholder", "-", "-"},
        {"NegativeInteger", "-12", "-12"},
        {"NegativeFraction", "-1.5", "-1.5"},
        {"NegativeBareFraction", "-.5", "-.5"},
        {"NegativeExponent", "-1e-3", "-1e-3"},
        {"MinusExpression", "-2+3", "'-2+3"},
        {"MinusWord", "-cmd|' /C calc'!A0", "'-cmd|' /C calc'!A0"},
        {"DoubleMinus", "--", "'--"},
        {"MinusDot", "-.", "'-."},
        {"MinusDanglingExponent", "-1e", "'-1e"},
        {"MinusSpaceNumber", "- 1", "'- 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(csv_cell(c.text), c.want);
    }
}

TEST(EventLogCsv, WritesOneLinePerEventInOrder) {
    const ScopedTimeZone tz("UTC");
    // The events cover a device needing quotes, a missing device written as -, and an empty device
    // left empty. They also cover a time before 1970 whose ms column is 0, and int64 max seconds
    // whose timestamp shows - while the ms column saturates.
    const std::vector<DiscoveryEvent> events = {
        event(1, 500'000'000, DiscoveryEventKind::resolved, "Stage, Left", "Service resolved"),
        event(2, 0, DiscoveryEventKind::removed, std::nullopt, "Service removed"),
        event(-86'400, 0, DiscoveryEventKind::warning, "", "old \"clock\"", "_other._tcp.local."),
        event(int64_max, 0, DiscoveryEventKind::resolved, "=evil", "-1"),
    };
    EXPECT_EQ(event_log_csv(events),
              "timestamp,timestamp_unix_ms,severity,service_type,device,event\n"
              "1970-01-01T00:00:01+00:00,1500,Info,_netaudio-arc._udp.local.,\"Stage, Left\","
              "Service resolved\n"
              "1970-01-01T00:00:02+00:00,2000,Info,_netaudio-arc._udp.local.,-,Service removed\n"
              "1969-12-31T00:00:00+00:00,0,Warning,_other._tcp.local.,,\"old \"\"clock\"\"\"\n"
              "-,18446744073709551615,Info,_netaudio-arc._udp.local.,'=evil,-1\n");
    EXPECT_EQ(event_log_csv({}), "timestamp,timestamp_unix_ms,severity,service_type,device,event\n");
}

TEST(DeviceExportCsv, WritesEveryCellButTheKey) {
    // Sixteen fields go in and fifteen columns come out, because the first field, the key, is
    // never written.
    const std::vector<DeviceExportRow> rows = {
        {"stage.local", "Stage", "-", "Box 64", "1.2", "4.2", "-", "Dante", "48000", "PCM 24", "Internal",
         "1 ms", "64x64", "192.0.2.1, 192.0.2.2", "1000", "Channel x64, Routing"},
    };
    EXPECT_EQ(device_export_csv(rows),
              "device,staged_device_name,model,product_version,dante_version,lock_state,audio_mode,"
              "sample_rate,encoding,clocking,latency,channels,addresses,link_speeds,services\n"
              "Stage,-,Box 64,1.2,4.2,-,Dante,48000,PCM 24,Internal,1 ms,64x64,\"192.0.2.1, 192.0.2.2\",1000,"
              "\"Channel x64, Routing\"\n");
    EXPECT_EQ(device_export_csv({}),
              "device,staged_device_name,model,product_version,dante_version,lock_state,audio_mode,"
              "sample_rate,encoding,clocking,latency,channels,addresses,link_speeds,services\n");
}

// Names as hostile hosts announce them, and the cell a spreadsheet program's CSV reader must see.
struct ReadBack {
    // `written` is the name as announced, and `read` is the exact cell csv.reader must return:
    // formula-like names gain the ' prefix, and everything else comes back byte for byte.
    std::string written;
    std::string read;
};
const std::vector<ReadBack> hostile_names = {
    {"Stage, Left", "Stage, Left"},
    {"He said \"go\"", "He said \"go\""},
    {"two\nlines", "two\nlines"},
    {"carriage\rreturn", "carriage\rreturn"},
    {"windows\r\nline", "windows\r\nline"},
    {"\"", "\""},
    {"", ""},
    {"B\xC3\xBChne \xF0\x9F\x8E\xA4 \xE6\x97\xA5\xE6\x9C\xAC",
     "B\xC3\xBChne \xF0\x9F\x8E\xA4 \xE6\x97\xA5\xE6\x9C\xAC"},
    {"=cmd|'/C calc'!A0", "'=cmd|'/C calc'!A0"},
    {"\r=1,2", "'\r=1,2"},
    {"-", "-"},
    {"-3.5", "-3.5"},
    {"-3+4", "'-3+4"},
};

// The rows /usr/bin/python3's csv.reader reads from `text`.
std::vector<std::vector<std::string>> python_csv_rows(const std::string& text) {
    // Writes the text to a scratch file, runs the peer script in csv mode with no stdin, and
    // parses the one JSON line it prints. Output that does not parse gives an empty list, which
    // fails the callers' size assertion.
    bemlo_test::ScratchDir dir("export-csv");
    const auto path = dir / "out.csv";
    bemlo_test::write_file(path, text);
    bemlo_test::ChildProcess python({"/usr/bin/python3", peer_script, "csv", path},
                                    bemlo_test::ChildOptions().no_stdin());
    const auto line = python.read_line(60s);
    EXPECT_EQ(python.wait(60s), 0);
    const auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_discarded()) return {};
    return parsed.get<std::vector<std::vector<std::string>>>();
}

TEST(CsvReadBack, PythonReadsTheEventLogCellsWritten) {
    const ScopedTimeZone tz("UTC");
    std::vector<DiscoveryEvent> events;
    // Each name fills the service type, device and text of a warning at the epoch; row 0 of the
    // result is the header.
    for (const auto& name : hostile_names) {
        events.push_back(event(0, 0, DiscoveryEventKind::warning, name.written, name.written, name.written));
    }
    const auto rows = python_csv_rows(event_log_csv(events));
    ASSERT_EQ(rows.size(), hostile_names.size() + 1);
    for (std::size_t i = 0; i < hostile_names.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& cell = hostile_names[i].read;
        const std::vector<std::string> want = {"1970-01-01T00:00:00+00:00", "0", "Warning", cell, cell, cell};
        EXPECT_EQ(rows[i + 1], want);
    }
}

TEST(CsvReadBack, PythonReadsTheDeviceListCellsWritten) {
    std::vector<DeviceExportRow> rows;
    for (const auto& name : hostile_names) {
        const auto& w = name.written;
        // "key,never" would need quoting if it were written. Getting back 15 columns, each equal
        // to the read form, shows the key is skipped.
        rows.push_back({"key,never", w, w, w, w, w, w, w, w, w, w, w, w, w, w, w});
    }
    const auto read = python_csv_rows(device_export_csv(rows));
    ASSERT_EQ(read.size(), hostile_names.size() + 1);
    EXPECT_EQ(read[0].size(), 15u);
    for (std::size_t i = 0; i < hostile_names.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(read[i + 1], std::vector<std::string>(15, hostile_names[i].read));
    }
}

// ---- Snapshot JSON ----

DanteService service(DanteServiceKind kind, std::string type, std::string instance,
                     std::vector<devices::IpAddress> addresses,
                     std::map<std::string, std::string> properties) {
    DanteService s;
    s.kind = std::move(kind);
    s.service_type = type;
    // fullname is built from `instance` before the next line moves from it, so the order matters.
    s.fullname = instance + "." + type;
    s.instance_name = std::move(instance);
    s.hostname = "stage.local.";
    s.port = 4440;
    s.addresses = std::move(addresses);
    s.properties = std::move(properties);
    return s;
}

TEST(DiscoverySnapshotJson, WritesThePrettyForm) {
    // The expected text pins two-space indents, null for absent optional fields, [] for empty
    // lists, the Other kind as an object, and properties in key order. It also pins the tab
    // escaped and "ä" kept as UTF-8. Event times are milliseconds, with -5 s written as 0 and 1 s
    // plus 2'345'678 ns as 1002.
    DanteDevice device{"stage.local", devices::new_device("St\xC3\xA4ge \"A\""), {}};
    device.device.manufacturer = "Acme";
    device.device.addresses = {asio::ip::make_address("192.0.2.7")};
    device.device.props = {{"model", "x\ty"}};
    device.services = {service(DanteServiceKind::make_other("_x._tcp.local."), "_x._tcp.local.", "Stage", {},
                               {{"b", "2"}, {"a", "1"}})};
    const std::vector<DiscoveryEvent> events = {
        event(-5, 0, DiscoveryEventKind::removed, std::nullopt, "gone"),
        event(1, 2'345'678, DiscoveryEventKind::warning, "Stage", "late"),
    };
    const DanteDevice devices[] = {device};
    EXPECT_EQ(discovery_snapshot_json(1'700'000'000'000, devices, events), R"({
  "exported_unix_ms": 1700000000000,
  "devices": [
    {
      "key": "stage.local",
      "device": {
        "name": "Stäge \"A\"",
        "model": null,
        "manufacturer": "Acme",
        "product_version": null,
        "dante_version": null,
        "lock_state": null,
        "addresses": [
          "192.0.2.7"
        ],
        "link_speeds": [],
        "props": {
          "model": "x\ty"
        }
      },
      "services": [
        {
          "kind": {
            "Other": "_x._tcp.local."
          },
          "service_type": "_x._tcp.local.",
          "fullname": "Stage._x._tcp.local.",
          "instance_name": "Stage",
          "hostname": "stage.local.",
          "port": 4440,
          "addresses": [],
          "properties": {
            "a": "1",
            "b": "2"
          }
        }
      ]
    }
  ],
  "events": [
    {
      "timestamp_unix_ms": 0,
      "kind": "removed",
      "service_type": "_netaudio-arc._udp.local.",
      "device_name": null,
      "text": "gone"
    },
    {
      "timestamp_unix_ms": 1002,
      "kind": "warning",
      "service_type": "_netaudio-arc._udp.local.",
      "device_name": "Stage",
      "text": "late"
    }
  ]
})");
}

TEST(DiscoverySnapshotJson, EmptyListsAndRefusedText) {
    EXPECT_EQ(discovery_snapshot_json(0, {}, {}), "{\n  \"exported_unix_ms\": 0,\n  \"devices\": [],\n"
                                                  "  \"events\": []\n}");
    // A byte of 0xFF is not valid UTF-8, so the whole export fails with invalid_utf8 and no JSON
    // is produced.
    const DiscoveryEvent bad[] = {event(0, 0, DiscoveryEventKind::resolved, "\xFF", "x")};
    EXPECT_EQ(discovery_snapshot_json(0, {}, bad), std::unexpected(SnapshotError::invalid_utf8));
}

// Devices of every shape the JSON form has: each service kind, both address families, absent and
// present optional texts, many props, names with quotes, control characters and non-ASCII letters.
std::vector<DanteDevice> varied_devices() {
    using asio::ip::make_address;
    DanteDevice stage{"stage.local", devices::new_device("St\xC3\xA4ge \"Left\"\t1"), {}};
    stage.device.model = "Box\n64";
    stage.device.manufacturer = "Acme \xE6\x97\xA5";
    stage.device.product_version = "1.2.3";
    stage.device.dante_version = "4.2";
    stage.device.lock_state = "locked";
    stage.device.addresses = {make_address("192.0.2.7"), make_address("2001:db8::7")};
    stage.device.link_speeds = {"1000", "100"};
    // Twenty props give the JSON form a map with many keys.
    for (int i = 0; i < 20; ++i) {
        stage.device.props[fmt::format("rx_channel_{}_name", i)] = fmt::format("In {}", i);
    }
    const Tag tags[] = {Tag::routing, Tag::monitoring, Tag::channel, Tag::safe_mode, Tag::upgrade_mode,
                        Tag::aes67_flow};
    // One service per named kind, each with an IPv4 and an IPv6 address.
    for (const auto tag : tags) {
        stage.services.push_back(service(tag, "_t._udp.local.", fmt::format("Stage {}", int(tag)),
                                         {make_address("192.0.2.7"), make_address("fe80::1")},
                                         {{"id", "1"}}));
    }
    stage.services.push_back(service(DanteServiceKind::make_other("_odd._tcp.local."), "_odd._tcp.local.",
                                     "Odd", {}, {}));
    // A device keyed by an address, with an empty name and every optional field left unset.
    DanteDevice bare{"192.0.2.9", devices::new_device(""), {}};
    return {stage, bare};
}

TEST(DiscoverySnapshotJson, DasPollerReadsTheExportBackIntoTheSameInventory) {
    const auto devices = varied_devices();
    const std::vector<DiscoveryEvent> events = {
        event(1'700'000'000, 123'456'789, DiscoveryEventKind::resolved, "Stage", "found \"it\""),
        event(-10, 0, DiscoveryEventKind::removed, std::nullopt, "gone"),
        event(5, 0, DiscoveryEventKind::warning, "", "\xE2\x9A\xA0"),
    };
    const auto text = discovery_snapshot_json(1, devices, events);
    ASSERT_TRUE(text.has_value());
    bemlo_test::ScratchDir dir("export-snapshot");
    bemlo_test::write_file(dir / "snapshot.json", *text);
    // The server's first output line is "port N", so substr(5) below leaves only the port number.
    bemlo_test::ChildProcess server({"/usr/bin/python3", peer_script, "serve", dir / "snapshot.json"});
    const auto line = server.read_line(30s);
    ASSERT_TRUE(line.starts_with("port ")) << line;

    const auto fetched = api::client::fetch_das_snapshot("http://127.0.0.1:" + line.substr(5));
    ASSERT_TRUE(fetched.has_value()) << fetched.error().text;
    // The fetched inventory must equal one built directly from the same devices, so every field
    // survives the JSON round trip.
    EXPECT_EQ(fetched->inventory, discovery::DeviceInventory::from_devices(devices));
    // Events travel in whole milliseconds, and a time before 1970 as the epoch.
    const std::vector<DiscoveryEvent> want = {
        event(1'700'000'000, 123'000'000, DiscoveryEventKind::resolved, "Stage", "found \"it\""),
        event(0, 0, DiscoveryEventKind::removed, std::nullopt, "gone"),
        event(5, 0, DiscoveryEventKind::warning, "", "\xE2\x9A\xA0"),
    };
    EXPECT_EQ(fetched->events, want);
}

}  // namespace
}  // namespace bemlo_lib::exports
