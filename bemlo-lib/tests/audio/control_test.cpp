/*
 * Tests the control channel's length-prefixed framing, its JSON request and response texts, and
 * the ControlClient that sends them over a Unix socket. The codec tests call encode_frame,
 * decode_frame and the serialize/parse functions directly and compare them with literal protocol
 * text, then feed them cut and random input to check the error kinds. The client tests start a
 * python FakeServer that serves one scripted reply per connection and reports each frame it
 * received as hex. Every client call must therefore be followed by one next_request so that
 * replies stay paired with cases. The connect and time-out tests build their own sockets in a
 * scratch directory.
 */
#include "bemlo_lib/audio/control.hpp"

#include "child_process.hpp"
#include "files.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace bemlo_lib::audio::control;
using bemlo_lib::io::ErrorKind;
using namespace std::chrono_literals;

// The time-out of clients that expect an answer: a hang guard, since the python server may be slow to
// run on a loaded machine. A client meant to time out against a silent server gets a short one; no
// load can make that server answer.
constexpr auto patient = 60s;
constexpr auto quick = 300ms;

// Writes each byte as two lowercase hex digits, high nibble first, so "ok" becomes "6f6b". Frames
// can then be compared as text with the hex lines the server reports.
std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // Reading each byte as unsigned char keeps bytes above 0x7f in 0..255, so c >> 4 stays a valid
    // index into digits instead of sign-extending.
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Frames the payload with encode_frame and hex-encodes the whole frame, header included. This is
// the form that tests compare against FakeServer::next_request.
std::string frame_hex(std::string_view payload) {
    const auto frame = encode_frame(payload);
    return hex(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
}

// The python stand-in for the plug-in's server, serving one connection per reply instruction (see the script),
// and reporting each request frame it received as a hex line.
class FakeServer {
public:
    // Members start in declaration order, so dir_ exists before path_ is built inside it and
    // before the python child is launched on that path. The constructor then blocks for up to
    // patient waiting for the script's first line. ready_ stays false if that line is anything but
    // "ready" or never comes, so tests check ready() before they use path().
    explicit FakeServer(const std::vector<std::string>& replies)
        : path_(dir_ / "control.sock"), peer_(command(path_, replies)) {
        ready_ = peer_.read_line(patient) == "ready";
    }
    ~FakeServer() { peer_.stop(0ms); }  // it serves until killed

    [[nodiscard]] bool ready() const { return ready_; }
    [[nodiscard]] const std::string& path() const { return path_; }

    // The next request frame the server reported, as hex; empty if none arrives in time.
    std::string next_request() { return peer_.read_line(patient); }

private:
    // The argument list is the interpreter, the script from the source tree, the socket path, and
    // then one argument per reply instruction, kept in the order the connections are served.
    static std::vector<std::string> command(const std::string& path, const std::vector<std::string>& replies) {
        std::vector<std::string> args{"/usr/bin/python3", BEMLO_SOURCE_ROOT "/bemlo-lib/tests/audio/fake_control_server.py",
                                      path};
        args.insert(args.end(), replies.begin(), replies.end());
        return args;
    }

    // Declared first, so it is built before path_ and peer_ and destroyed after them.
    bemlo_test::ScratchDir dir_{"control"};
    std::string path_;
    bemlo_test::ChildProcess peer_;
    bool ready_ = false;
};

// ---------------------------------------------------------------------------------------------------

TEST(ControlFrame, DecodesOnlyWholeFrames) {
    struct Case {
        std::string name;
        std::vector<unsigned char> bytes;
        std::optional<std::string> want;  // none: "truncated frame"
    };
    // A frame is a 4-byte big-endian length followed by that many payload bytes. {0,0,0,2,'o','k'}
    // announces 2 bytes and yields "ok", while {0,0,0,2,'a'} is one byte short.
    // HugeLengthNoOverflow announces 0xffffffff with one byte present, so adding that length to
    // the header size must not wrap into a pass. Bytes past the announced length are ignored.
    const Case cases[] = {
        {"Empty", {}, std::nullopt},
        {"ShortHeader", {0, 0, 0}, std::nullopt},
        {"ShortPayload", {0, 0, 0, 2, 'a'}, std::nullopt},
        {"HugeLengthNoOverflow", {0xff, 0xff, 0xff, 0xff, 'a'}, std::nullopt},
        {"ZeroLength", {0, 0, 0, 0}, ""},
        {"Exact", {0, 0, 0, 2, 'o', 'k'}, "ok"},
        {"TrailingBytesIgnored", {0, 0, 0, 1, 'a', 'b'}, "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // decode_frame takes a span of std::byte, so the byte vector is viewed through
        // std::as_bytes without copying.
        const auto got = decode_frame(std::as_bytes(std::span(c.bytes)));
        if (c.want) {
            // The streamed message is only evaluated when the assertion fails, so got.error() is
            // read only when got actually holds an error.
            ASSERT_TRUE(got) << got.error().to_string();
            EXPECT_EQ(*got, *c.want);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind, ErrorKind::invalid_data);
            EXPECT_EQ(got.error().to_string(), "truncated frame");
        }
    }
    // 300 is 0x12c, so the header must read 0000012c. This checks that the length is written
    // big-endian across more than one byte.
    EXPECT_EQ(frame_hex(std::string(300, 'x')).substr(0, 8), "0000012c");
}

TEST(ControlMessages, RequestsUseProtocolKeyOrderAndRoundTrip) {
    struct Case {
        RequestBody body;
        std::string want;
    };
    const Case cases[] = {
        {GetVersion{}, R"({"version":1,"method":"get_version"})"},
        {ListDevices{}, R"({"version":1,"method":"list_devices"})"},
        {SetEnabled{1, false}, R"({"version":1,"method":"set_enabled","index":1,"enabled":false})"},
        {SetName{0, "Studio \"A\"\\\n\x01"},
         R"({"version":1,"method":"set_name","index":0,"name":"Studio \"A\"\\\n\u0001"})"},
        {SetName{3, "Bühne ♪"}, R"({"version":1,"method":"set_name","index":3,"name":"Bühne ♪"})"},
        {GetStats{4294967295u}, R"({"version":1,"method":"get_stats","index":4294967295})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        // The 1 here is the version that every expected text carries as "version":1.
        const ControlRequest request{1, c.body};
        EXPECT_EQ(serialize_request(request), c.want);
        EXPECT_EQ(parse_request(c.want), request);
    }
    // JSON cannot carry broken UTF-8; it must not throw or produce text a peer would refuse.
    const auto replaced = serialize_request({1, SetName{0, "a\xff"}});
    EXPECT_EQ(replaced, R"({"version":1,"method":"set_name","index":0,"name":"a�"})");
}

// Responses are written as ok, then error, then data. An absent error or data is left out rather
// than written as null. Every data object starts with its kind. The Stats case carries the largest
// u64 to check that the sequence keeps full precision. The last case shows that error and data may
// both be present.
TEST(ControlMessages, ResponsesUseProtocolKeyOrderAndRoundTrip) {
    struct Case {
        ControlResponse response;
        std::string want;
    };
    const Case cases[] = {
        {{true, std::nullopt, std::nullopt}, R"({"ok":true})"},
        {{false, "bad index", std::nullopt}, R"({"ok":false,"error":"bad index"})"},
        {{true, std::nullopt, Ack{}}, R"({"ok":true,"data":{"kind":"ack"}})"},
        {{true, std::nullopt, Version{1, "0.1.0"}},
         R"({"ok":true,"data":{"kind":"version","protocol":1,"driver":"0.1.0"}})"},
        {{true, std::nullopt, Stats{2, true, "Mix", 18446744073709551615u}},
         R"({"ok":true,"data":{"kind":"stats","index":2,"enabled":true,"name":"Mix","hal_output_sequence":18446744073709551615}})"},
        {{true, std::nullopt,
          DeviceList{{{0, "BemloStereo0", "Bemlo Stereo 0", true}, {1, "u1", "B", false}}}},
         R"({"ok":true,"data":{"kind":"device_list","devices":[{"index":0,"uid":"BemloStereo0","name":"Bemlo Stereo 0",)"
         R"("enabled":true},{"index":1,"uid":"u1","name":"B","enabled":false}]}})"},
        {{false, "both", Ack{}}, R"({"ok":false,"error":"both","data":{"kind":"ack"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(serialize_response(c.response), c.want);
        EXPECT_EQ(parse_response(c.want), c.response);
    }
}

// Shared by the two parse tests below. ErrorKind::other marks a payload that must parse, so no
// case can expect a failure of kind other.
struct ParseCase {
    std::string name;
    std::string payload;
    ErrorKind want;  // other: the payload parses
};

// The parser accepts white space around the value, unknown keys at any depth, and null for error
// or data. Any text that ends too early, including empty or blank text, is unexpected_eof.
// Anything complete but wrong is invalid_data: trailing text, a second value, wrong types,
// duplicate keys, unknown or missing kinds, missing fields, integers out of range or written with
// a fraction, or broken UTF-8.
TEST(ControlMessages, ReadsResponsesLenientlyWhereAllowedAndStrictlyElsewhere) {
    const ParseCase cases[] = {
        {"WhiteSpaceAround", " \n{\"ok\":true}\t ", ErrorKind::other},
        {"UnknownKeysIgnored", R"({"extra":[1,{"x":2}],"ok":false,"data":{"kind":"ack","more":1}})",
         ErrorKind::other},
        {"NullErrorAndData", R"({"ok":true,"error":null,"data":null})", ErrorKind::other},
        {"Empty", "", ErrorKind::unexpected_eof},
        {"BlankOnly", "  ", ErrorKind::unexpected_eof},
        {"CutInValue", R"({"ok":tr)", ErrorKind::unexpected_eof},
        {"CutInString", R"({"ok":true,"error":"ba)", ErrorKind::unexpected_eof},
        {"TrailingText", R"({"ok":true} x)", ErrorKind::invalid_data},
        {"TwoValues", R"({"ok":true}{"ok":true})", ErrorKind::invalid_data},
        {"NotAnObject", "[]", ErrorKind::invalid_data},
        {"MissingOk", R"({"error":"x"})", ErrorKind::invalid_data},
        {"OkNotBool", R"({"ok":"yes"})", ErrorKind::invalid_data},
        {"ErrorNotString", R"({"ok":false,"error":7})", ErrorKind::invalid_data},
        {"DuplicateOk", R"({"ok":false,"ok":true})", ErrorKind::invalid_data},
        {"DataNotObject", R"({"ok":true,"data":"ack"})", ErrorKind::invalid_data},
        {"UnknownKind", R"({"ok":true,"data":{"kind":"reset"}})", ErrorKind::invalid_data},
        {"MissingKind", R"({"ok":true,"data":{"protocol":1,"driver":"x"}})", ErrorKind::invalid_data},
        {"VersionMissingDriver", R"({"ok":true,"data":{"kind":"version","protocol":1}})",
         ErrorKind::invalid_data},
        {"DeviceWithoutUid",
         R"({"ok":true,"data":{"kind":"device_list","devices":[{"index":0,"name":"A","enabled":true}]}})",
         ErrorKind::invalid_data},
        {"DevicesNotArray", R"({"ok":true,"data":{"kind":"device_list","devices":{}}})",
         ErrorKind::invalid_data},
        {"NegativeIndex",
         R"({"ok":true,"data":{"kind":"stats","index":-1,"enabled":true,"name":"","hal_output_sequence":0}})",
         ErrorKind::invalid_data},
        {"IndexAboveU32",
         R"({"ok":true,"data":{"kind":"stats","index":4294967296,"enabled":true,"name":"","hal_output_sequence":0}})",
         ErrorKind::invalid_data},
        {"FractionalIndex",
         R"({"ok":true,"data":{"kind":"stats","index":1.0,"enabled":true,"name":"","hal_output_sequence":0}})",
         ErrorKind::invalid_data},
        {"SequenceAboveU64",
         R"({"ok":true,"data":{"kind":"stats","index":1,"enabled":true,"name":"","hal_output_sequence":18446744073709551616}})",
         ErrorKind::invalid_data},
        {"BrokenUtf8", "{\"ok\":true,\"error\":\"\xff\"}", ErrorKind::invalid_data},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = parse_response(c.payload);
        if (c.want == ErrorKind::other) {
            EXPECT_TRUE(got) << got.error().to_string();
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind, c.want) << got.error().to_string();
            // Every error, whatever its kind, must carry a non-empty message.
            EXPECT_FALSE(got.error().to_string().empty());
        }
    }
    // A null error reads as absent and the unknown key is skipped, so the result equals a response
    // built with nullopt for both optionals.
    EXPECT_EQ(parse_response(R"({"extra":1,"ok":false,"error":null})"),
              (ControlResponse{false, std::nullopt, std::nullopt}));
}

// A request needs a version, but its value is not checked at parse time, since version 2 parses.
// Keys may come in any order. The method must be known, and each of its fields must be present
// with the right type; an index given as text is refused.
TEST(ControlMessages, RefusesRequestsTheServerCannotRun) {
    const ParseCase cases[] = {
        {"OtherVersionStillParses", R"({"version":2,"method":"get_version"})", ErrorKind::other},
        {"FieldsInAnyOrder", R"({"enabled":true,"index":3,"method":"set_enabled","version":1})",
         ErrorKind::other},
        {"UnknownMethod", R"({"version":1,"method":"reset"})", ErrorKind::invalid_data},
        {"MissingVersion", R"({"method":"get_version"})", ErrorKind::invalid_data},
        {"MissingMethod", R"({"version":1})", ErrorKind::invalid_data},
        {"SetNameWithoutName", R"({"version":1,"method":"set_name","index":0})", ErrorKind::invalid_data},
        {"SetEnabledIndexAsText", R"({"version":1,"method":"set_enabled","index":"1","enabled":true})",
         ErrorKind::invalid_data},
        {"GetStatsWithoutIndex", R"({"version":1,"method":"get_stats"})", ErrorKind::invalid_data},
        {"CutShort", R"({"version":1,"method":"list_dev)", ErrorKind::unexpected_eof},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = parse_request(c.payload);
        if (c.want == ErrorKind::other) {
            EXPECT_TRUE(got) << got.error().to_string();
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind, c.want) << got.error().to_string();
        }
    }
    // Keys in reverse order still give the same value as the canonical text.
    EXPECT_EQ(parse_request(R"({"enabled":true,"index":3,"method":"set_enabled","version":1})"),
              (ControlRequest{1, SetEnabled{3, true}}));
}

// Every proper prefix of a valid payload, from the empty string up to one byte short, must be
// reported as unexpected_eof by both parsers. The random part only checks that nothing crashes, so
// its results are discarded.
TEST(ControlMessages, EveryCutOfAValidPayloadEndsEarlyAndRandomBytesNeverCrash) {
    const std::string payloads[] = {
        serialize_request({1, SetName{2, "Studio"}}),
        serialize_response({true, std::nullopt, DeviceList{{{0, "u", "n", true}}}}),
        serialize_response({true, std::nullopt, Stats{1, false, "x", 99}}),
    };
    for (const auto& payload : payloads) {
        for (std::size_t cut = 0; cut < payload.size(); ++cut) {
            SCOPED_TRACE(payload.substr(0, cut));
            const auto request = parse_request(payload.substr(0, cut));
            const auto response = parse_response(payload.substr(0, cut));
            ASSERT_FALSE(request);
            ASSERT_FALSE(response);
            EXPECT_EQ(request.error().kind, ErrorKind::unexpected_eof);
            EXPECT_EQ(response.error().kind, ErrorKind::unexpected_eof);
        }
    }
    // A fixed seed keeps the random inputs the same on every run.
    std::mt19937 random(7);
    const std::string alphabet = R"({}[]":,0123456789-+.eE truefalsnl\okindataversionmethod)";
    for (int i = 0; i < 3000; ++i) {
        // Each text is 0 to 39 characters long.
        std::string text(random() % 40, ' ');
        // Even rounds use raw random bytes. Odd rounds draw from JSON punctuation and protocol
        // words, so the parsers get past their first checks more often.
        for (auto& ch : text) ch = i % 2 ? alphabet[random() % alphabet.size()] : static_cast<char>(random());
        (void)parse_request(text);
        (void)parse_response(text);
        (void)decode_frame(std::as_bytes(std::span(text)));
    }
}

// ---------------------------------------------------------------------------------------------------

TEST(ControlClient, SendsExactRequestFrames) {
    // The first reply is an empty device list so that list_devices succeeds, and four acks follow
    // for the four request calls. Five replies cover the five calls, one per connection.
    const auto ack = R"(json:{"ok":true,"data":{"kind":"ack"}})";
    FakeServer server({R"(json:{"ok":true,"data":{"kind":"device_list","devices":[]}})", ack, ack, ack, ack});
    ASSERT_TRUE(server.ready());
    const ControlClient client(server.path(), patient);

    ASSERT_TRUE(client.list_devices());
    // 37 payload bytes, announced as 00 00 00 25.
    EXPECT_EQ(server.next_request(), "00000025" + hex(R"({"version":1,"method":"list_devices"})"));

    const std::pair<RequestBody, std::string> cases[] = {
        {GetVersion{}, R"({"version":1,"method":"get_version"})"},
        {SetEnabled{1, false}, R"({"version":1,"method":"set_enabled","index":1,"enabled":false})"},
        {SetName{0, "Studio"}, R"({"version":1,"method":"set_name","index":0,"name":"Studio"})"},
        {GetStats{3}, R"({"version":1,"method":"get_stats","index":3})"},
    };
    for (const auto& [body, payload] : cases) {
        SCOPED_TRACE(payload);
        // request hands back the whole ControlResponse without interpreting it, so an ack compares
        // equal as is.
        const auto reply = client.request(body);
        ASSERT_TRUE(reply) << reply.error().to_string();
        EXPECT_EQ(*reply, (ControlResponse{true, std::nullopt, Ack{}}));
        // Reads the frame the server recorded for this call and checks it byte for byte against
        // the expected payload.
        EXPECT_EQ(server.next_request(), frame_hex(payload));
    }
}

// Each case's want is either the device list or a (kind, text) pair, where empty text means only
// the kind is checked. ok:false with an error text becomes ErrorKind::other carrying that text.
// ok:true without device_list data, or ok:false without text, becomes invalid_data. A zero-length
// frame is an empty JSON text and so unexpected_eof. PayloadCut announces 10 bytes but sends 6.
// The header 00100001 announces 1048577 bytes and is refused, while exactly 1048576 bytes still
// passes.
TEST(ControlClient, ListDevicesTurnsEveryReplyIntoDevicesOrAnError) {
    struct Case {
        std::string name;
        std::string reply;  // what the fake server replies (see the script)
        std::expected<std::vector<DeviceInfo>, std::pair<ErrorKind, std::string>> want;  // text "" = any
    };
    const auto err = [](ErrorKind kind, std::string text = "") {
        return std::unexpected(std::pair{kind, text});
    };
    const std::string empty_list = R"({"ok":true,"data":{"kind":"device_list","devices":[]}})";
    const Case cases[] = {
        {"TwoDevices",
         R"(json:{"ok":true,"data":{"kind":"device_list","devices":[{"index":0,"uid":"u0","name":"Bemlo Stereo 0",)"
         R"("enabled":true},{"index":1,"uid":"u1","name":"B","enabled":false}]}})",
         std::vector<DeviceInfo>{{0, "u0", "Bemlo Stereo 0", true}, {1, "u1", "B", false}}},
        {"EmptyList", "json:" + empty_list, std::vector<DeviceInfo>{}},
        {"OkWithoutData", R"(json:{"ok":true})",
         err(ErrorKind::invalid_data, "unexpected list_devices response")},
        {"OkWithOtherData", R"(json:{"ok":true,"data":{"kind":"ack"}})",
         err(ErrorKind::invalid_data, "unexpected list_devices response")},
        {"RefusedWithText", R"(json:{"ok":false,"error":"bad index"})", err(ErrorKind::other, "bad index")},
        {"RefusedWithoutText", R"(json:{"ok":false})",
         err(ErrorKind::invalid_data, "unexpected list_devices response")},
        {"DeviceWithoutUid",
         R"(json:{"ok":true,"data":{"kind":"device_list","devices":[{"index":0,"name":"A","enabled":true}]}})",
         err(ErrorKind::invalid_data)},
        {"NotJson", "json:hello", err(ErrorKind::invalid_data)},
        {"JsonCutShort", R"(json:{"ok":tr)", err(ErrorKind::unexpected_eof)},
        {"ZeroLengthFrame", "raw:00000000", err(ErrorKind::unexpected_eof)},
        {"HeaderCut", "raw:0000", err(ErrorKind::unexpected_eof)},
        {"PayloadCut", "raw:0000000a" + hex(R"({"ok":)"), err(ErrorKind::unexpected_eof)},
        {"ClosedWithoutReply", "close", err(ErrorKind::unexpected_eof)},
        {"SilentPeer", "silent", err(ErrorKind::timed_out)},
        {"FrameOverOneMebibyte", "raw:00100001",
         err(ErrorKind::invalid_data, "frame of 1048577 bytes exceeds the limit of 1048576 bytes")},
        {"FrameOfExactlyOneMebibyte", "sized:1048576:" + empty_list, std::vector<DeviceInfo>{}},
    };
    // One server takes all the replies in case order, so each list_devices call below uses up
    // exactly one of them.
    std::vector<std::string> replies;
    for (const auto& c : cases) replies.push_back(c.reply);
    FakeServer server(replies);
    ASSERT_TRUE(server.ready());
    // Both clients use the same socket. Only the silent case uses the quick client, so it fails
    // with timed_out in 300ms; the other cases get patient.
    const ControlClient answered(server.path(), patient), silent(server.path(), quick);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = (c.reply == "silent" ? silent : answered).list_devices();
        EXPECT_FALSE(server.next_request().empty());  // keeps the replies in step with the cases
        if (c.want) {
            ASSERT_TRUE(got) << got.error().to_string();
            EXPECT_EQ(*got, *c.want);
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, c.want.error().first) << got.error().to_string();
        if (!c.want.error().second.empty()) {
            EXPECT_EQ(got.error().to_string(), c.want.error().second);
        }
    }
}

// ping sends get_version and is true for any ok:true reply, even one without version data. It is
// false for a refusal, broken JSON, a closed connection or silence. The last reply is silent, so
// it goes through the quick client.
TEST(ControlClient, PingIsTrueOnlyForAnOkReply) {
    FakeServer server({R"(json:{"ok":true,"data":{"kind":"version","protocol":1,"driver":"0.1.0"}})",
                       R"(json:{"ok":true})", R"(json:{"ok":false,"error":"unsupported protocol version 1"})",
                       "json:{", "close", "silent"});
    ASSERT_TRUE(server.ready());
    const ControlClient answered(server.path(), patient), silent(server.path(), quick);
    const bool want[] = {true, true, false, false, false, false};  // the last one is silent
    for (std::size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ((i + 1 == std::size(want) ? silent : answered).ping(), want[i]);
        EXPECT_EQ(server.next_request(), frame_hex(R"({"version":1,"method":"get_version"})"));
    }
    // A missing socket fails at connect time, without using any server reply.
    EXPECT_FALSE(ControlClient(server.path() + ".missing").ping());
}

// Each connect failure maps to a kind. A missing path gives not_found. A regular file, or a socket
// file that is bound but not listening, gives connection_refused. A path with an embedded NUL, or
// one longer than sun_path can hold, gives invalid_input.
TEST(ControlClient, ReportsConnectFailures) {
    const bemlo_test::ScratchDir dir("control");
    const auto plain_file = dir / "plain";
    std::ofstream(plain_file) << "not a socket";
    // A socket file nobody listens on, as a crashed server leaves behind.
    const auto stale = dir / "stale.sock";
    {
        // This socket is bound but never put into the listening state. Closing it leaves the file
        // on disk with no one behind it.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The copy writes no terminator; the zeroed address supplies it, as long as the path is
        // shorter than sun_path.
        stale.copy(address.sun_path, stale.size());
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    const std::pair<std::string, ErrorKind> cases[] = {
        {dir / "missing.sock", ErrorKind::not_found},
        {plain_file, ErrorKind::connection_refused},
        {stale, ErrorKind::connection_refused},
        {dir / std::string("a\0b", 3), ErrorKind::invalid_input},
        {dir / std::string(120, 'x'), ErrorKind::invalid_input},
    };
    for (const auto& [path, kind] : cases) {
        SCOPED_TRACE(path);
        const auto got = ControlClient(path).request(GetVersion{});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, kind) << got.error().to_string();
    }
}

// A server that listens but never accepts: the first caller waits in the queue for a reply, the next
// one cannot even connect once the queue is full. Neither may hang.
TEST(ControlClient, TimesOutAgainstAServerThatNeverAccepts) {
    const bemlo_test::ScratchDir dir("control");
    const auto path = dir / "stuck.sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // A backlog of 0 keeps the accept queue as short as the kernel allows. The queue then fills
    // within a few attempts, and the loop gives it up to four tries.
    ASSERT_EQ(::listen(listener, 0), 0);
    const ControlClient client(path, 200ms);
    bool connect_timed_out = false;
    for (int i = 0; i < 4 && !connect_timed_out; ++i) {
        const auto got = client.request(ListDevices{});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, ErrorKind::timed_out) << got.error().to_string();
        // Earlier attempts may get queued and then time out waiting for the reply. Only this
        // message shows that the connect step itself timed out.
        connect_timed_out = got.error().to_string() == "timed out connecting";
    }
    EXPECT_TRUE(connect_timed_out);
    ::close(listener);
}

// Six threads share one const client at once, and each pings once against six ok replies.
TEST(ControlClient, ServesCallersOnManyThreadsAtOnce) {
    const std::string ok = R"(json:{"ok":true})";
    FakeServer server({ok, ok, ok, ok, ok, ok});
    ASSERT_TRUE(server.ready());
    const ControlClient client(server.path(), patient);
    // Uses int rather than bool because std::vector<bool> packs its elements into shared words,
    // and concurrent writes to neighbouring elements would race.
    std::vector<int> answered(6, 0);
    {
        // Each jthread joins when this block ends, so answered is only read after every ping has
        // finished.
        std::vector<std::jthread> callers;
        for (auto& a : answered) callers.emplace_back([&client, &a] { a = client.ping(); });
    }
    EXPECT_EQ(answered, std::vector<int>(6, 1));
}

}  // namespace
