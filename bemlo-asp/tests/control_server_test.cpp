// The control server: request bytes to exact reply (or none) on one connection, the effect on the pool
// and the host, and the socket's life over a real Unix-domain socket in a private folder.
#include "bemlo_asp/control_server.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "bemlo_lib/audio/shm.hpp"
#include "kelvat_aspl/objects.hpp"
#include "test_support.hpp"

namespace {

using namespace bemlo_asp;
using namespace bemlo_asp_test;
using control_server::ControlState;

// Each fixture has its own arena name, its own recording host and a fresh four-slot pool. The 300
// ms read timeout keeps the time-out tests short.
struct Fixture {
    UniqueArenaName arena;
    RecordingHost host;
    pool::SharedPool pool = pool::make_shared_pool(4);
    ControlState state;

    // The object map is built from the same specs the driver would publish, so the host context
    // can report a slot's change on the object the audio server knows it by.
    Fixture() {
        std::vector<kelvat_aspl::DeviceSpec> specs;
        for (const auto& slot : pool->lock()->slots) specs.push_back(slot.device_spec());
        const auto objects = kelvat_aspl::objects::ObjectMap::from_specs(specs);
        state = ControlState{pool, kelvat_aspl::host::DriverHostContext(host.ref(), objects), arena.get(),
                             std::chrono::milliseconds(300)};
    }

    // Serves `bytes` on one end of a connected pair and returns what reached the other end.
    std::optional<std::string> serve(const std::string& bytes) {
        // The send runs on its own thread because `handle_client` reads and replies on this
        // thread. A frame near 64 KiB could fill the socket buffer, and then a send made before
        // the call would never return.
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        std::thread writer([&] { (void)::send(ends[1], bytes.data(), bytes.size(), MSG_NOSIGNAL); });
        (void)control_server::handle_client(ends[0], state);
        writer.join();
        ::close(ends[0]);
        // The server's end is closed first so that reading the client's end stops at end of
        // stream; a closed end with nothing sent reads as no reply.
        auto reply = payload_of(read_until_closed(ends[1]));
        ::close(ends[1]);
        return reply;
    }
};

// Written this way, the expectations read as "the server closed without replying".
const std::optional<std::string> no_reply;  // closed without a reply

const std::string list_reply =
    R"({"ok":true,"data":{"kind":"device_list","devices":[)"
    R"({"index":0,"uid":"com.bemlo.audio.stereo-0","name":"Bemlo Stereo 0","enabled":true},)"
    R"({"index":1,"uid":"com.bemlo.audio.stereo-1","name":"Bemlo Stereo 1","enabled":true},)"
    R"({"index":2,"uid":"com.bemlo.audio.stereo-2","name":"Bemlo Stereo 2","enabled":true},)"
    R"({"index":3,"uid":"com.bemlo.audio.stereo-3","name":"Bemlo Stereo 3","enabled":true}]}})";

// `bytes` is sent exactly as given, so cases can cut a frame short or declare an impossible
// length.
struct ReplyCase {
    const char* name;
    std::string bytes;
    std::optional<std::string> reply;  // nullopt: closed without a reply
};

// The first eight cases get a reply. From JsonCutShort on, the bytes are either not a full frame
// or do not parse as a request, so the connection closes with nothing written. Only a well-formed
// request with the wrong version gets an error reply. VersionCheckedBeforeIndex shows that the
// version check wins over a bad index.
TEST(ControlServer, AnswersEachRequestExactly) {
    const std::string bad_index = R"({"ok":false,"error":"bad index"})";
    const std::string ack = R"({"ok":true,"data":{"kind":"ack"}})";
    const std::vector<ReplyCase> cases = {
        {"GetVersion", frame(R"({"version":1,"method":"get_version"})"),
         R"({"ok":true,"data":{"kind":"version","protocol":1,"driver":"0.1.0"}})"},
        {"ListDevices", frame(R"({"version":1,"method":"list_devices"})"), list_reply},
        {"SetName", frame(R"({"version":1,"method":"set_name","index":0,"name":"Studio"})"), ack},
        {"SetEnabled", frame(R"({"version":1,"method":"set_enabled","index":3,"enabled":false})"), ack},
        {"SetEnabledBadIndex", frame(R"({"version":1,"method":"set_enabled","index":4,"enabled":true})"),
         bad_index},
        {"SetNameBadIndex", frame(R"({"version":1,"method":"set_name","index":4,"name":"x"})"), bad_index},
        {"GetStatsBadIndex", frame(R"({"version":1,"method":"get_stats","index":4})"), bad_index},
        {"GetStatsCreatesArena", frame(R"({"version":1,"method":"get_stats","index":1})"),
         R"({"ok":true,"data":{"kind":"stats","index":1,"enabled":true,"name":"Bemlo Stereo 1",)"
         R"("hal_output_sequence":0}})"},
        {"UnsupportedVersion", frame(R"({"version":2,"method":"get_version"})"),
         R"({"ok":false,"error":"unsupported protocol version 2"})"},
        {"VersionCheckedBeforeIndex", frame(R"({"version":0,"method":"get_stats","index":9})"),
         R"({"ok":false,"error":"unsupported protocol version 0"})"},
        {"JsonCutShort", frame(R"({"version":1,"method":"list_dev)"), std::nullopt},
        {"UnknownMethod", frame(R"({"version":1,"method":"reset"})"), std::nullopt},
        {"MissingField", frame(R"({"version":1,"method":"set_name","index":0})"), std::nullopt},
        {"EmptyPayload", frame(""), std::nullopt},
        {"CutInLength", std::string("\0\0", 2), std::nullopt},
        {"CutInPayload", frame(R"({"version":1,"method":"get_version"})").substr(0, 20), std::nullopt},
        {"OverLimitUnread", std::string("\x00\x01\x00\x01", 4), std::nullopt},
        {"HugeLengthUnread", std::string("\xff\xff\xff\xff", 4), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture per case keeps the rename and disable cases from changing the pool that
        // ListDevices later lists.
        Fixture f;
        EXPECT_EQ(f.serve(c.bytes), c.reply);
    }
}

// A payload of exactly 64 KiB is read and answered; one byte more is dropped unread. `padded`
// needs a length of at least the bare request's size.
TEST(ControlServer, FrameLimitIs64KiB) {
    Fixture f;
    const std::string request = R"({"version":1,"method":"get_version"})";
    // White space around the JSON value is allowed, so padding makes a valid request of any length.
    const auto padded = [&](std::size_t length) {
        return request + std::string(length - request.size(), ' ');
    };
    EXPECT_TRUE(f.serve(frame(padded(64 * 1024))).has_value());
    EXPECT_EQ(f.serve(frame(padded(64 * 1024 + 1))), no_reply);
}

// The third request is refused with "bad index", but that is still a reply, so its assertion
// passes; the check is that it changed nothing and notified no one.
TEST(ControlServer, MethodsChangeThePoolAndNotifyTheHost) {
    Fixture f;
    ASSERT_TRUE(f.serve(frame(R"({"version":1,"method":"set_name","index":0,"name":"Studio"})")));
    ASSERT_TRUE(f.serve(frame(R"({"version":1,"method":"set_enabled","index":3,"enabled":false})")));
    ASSERT_TRUE(f.serve(frame(R"({"version":1,"method":"set_name","index":4,"name":"Nope"})")));
    // The slots are copied while the lock is held, so the checks below run without holding the
    // pool lock.
    const auto slots = f.pool->lock()->slots;
    EXPECT_EQ(slots[0].name, "Studio");
    EXPECT_FALSE(slots[3].enabled);
    EXPECT_EQ(slots[1], (pool::StereoSlot{"Bemlo Stereo 1", 1, true}));
    // Device 2's name changed, then the plug-in's device list; the refused request told nobody.
    const std::vector<std::pair<AudioObjectID, AudioObjectPropertySelector>> want = {
        {2, kAudioObjectPropertyName}, {1, kAudioPlugInPropertyDeviceList}};
    EXPECT_EQ(f.host.seen(), want);
    EXPECT_EQ(f.state.list_devices()[0].name, "Studio");
}

// The test writes through its own mapping of the arena that the server opens anew for the request.
// Three writes of 64 frames to device 1 read back as a sequence of 3, one step per write call.
TEST(ControlServer, StatsCountWritesOfTheDevice) {
    Fixture f;
    auto arena = bemlo_lib::audio::shm::ShmArena::open_or_create(f.arena.get(), {4, 2, 4096, 48000});
    ASSERT_TRUE(arena);
    auto device = arena->device_mut(1);
    const std::vector<float> block(2 * 64, 0.25f);
    for (int i = 0; i < 3; ++i) device->write_hal_output(block, 64);
    EXPECT_EQ(f.serve(frame(R"({"version":1,"method":"get_stats","index":1})")),
              R"({"ok":true,"data":{"kind":"stats","index":1,"enabled":true,"name":"Bemlo Stereo 1",)"
              R"("hal_output_sequence":3}})");
}

// The client sends a whole request and then hangs up. The server reads it, and the reply's write
// fails with EPIPE as an error value rather than a signal.
TEST(ControlServer, ClientGoneBeforeReplyIsNoSignal) {
    Fixture f;
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const auto bytes = frame(R"({"version":1,"method":"list_devices"})");
    ASSERT_EQ(::send(ends[1], bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(ends[1]);
    // With SIGPIPE raised, this process would end here.
    const auto result = control_server::handle_client(ends[0], f.state);
    ::close(ends[0]);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().os_code, EPIPE);
}

// Half of a length prefix arrives and then nothing more, so the read gives up after the fixture's
// 300 ms and reports timed_out.
TEST(ControlServer, SilentClientTimesOut) {
    Fixture f;
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    ASSERT_EQ(::send(ends[1], "\0\0", 2, 0), 2);  // half a length, then nothing
    const auto result = control_server::handle_client(ends[0], f.state);
    ::close(ends[0]);
    ::close(ends[1]);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, bemlo_lib::io::ErrorKind::timed_out);
}

// Over a real socket: the server thread runs until the test program ends.
TEST(ControlServer, ServesTheNextClientAfterASilentOne) {
    Fixture f;
    TempDir dir;
    // An ordinary file is put at the socket path first, to check that setting up the socket
    // replaces whatever is there.
    const auto path = dir / "control.sock";
    { std::ofstream(path) << "left by an earlier run"; }
    // The thread gets a copy of the state, which shares the fixture's pool. It is detached because
    // its accept loop never returns.
    auto thread = control_server::spawn_control_server(f.state, path);
    ASSERT_TRUE(thread);
    thread->detach();
    ASSERT_TRUE(wait_for_server(path));
    const auto list = frame(R"({"version":1,"method":"list_devices"})");
    ASSERT_EQ(round_trip(path, list), list_reply);

    // The 0666 mode comes from the server's chmod after bind, whatever the process umask is.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0666u) << "bemlo-menubar, another user, must be able to connect";

    // The silent client holds the server for its read time-out only; the next one then gets its reply.
    const int silent = connect_to(path);
    ASSERT_GE(silent, 0);
    EXPECT_EQ(round_trip(path, list), list_reply);
    EXPECT_EQ(read_until_closed(silent), "") << "the silent client is closed without a reply";
    ::close(silent);

    // A request that does not parse leaves the server serving.
    EXPECT_EQ(round_trip(path, frame("{")), no_reply);
    EXPECT_EQ(round_trip(path, list), list_reply);
}

// Both paths fail before any connection is served, so the thread prints its one line and ends, and
// `join` returns.
TEST(ControlServer, SetUpFailureEndsTheThreadWithOneLine) {
    Fixture f;
    TempDir dir;
    struct Case {
        const char* name;
        std::string path;
        std::string line;
    };
    // The missing folder fails at bind with the OS error. The path of 125 bytes is rejected by the
    // length check against the 108-byte socket address field before any socket is made.
    const std::vector<Case> cases = {
        {"NoSuchFolder", dir / "missing/control.sock",
         "bemlo-asp control server exited: No such file or directory (os error 2)\n"},
        {"PathTooLong", "/tmp/" + std::string(120, 'x'),
         "bemlo-asp control server exited: path must be shorter than 108 bytes: /tmp/" +
             std::string(120, 'x') + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Standard error is captured across the join because the line is written on the server
        // thread just before it ends.
        testing::internal::CaptureStderr();
        auto thread = control_server::spawn_control_server(f.state, c.path);
        ASSERT_TRUE(thread);
        thread->join();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    }
}

}  // namespace
