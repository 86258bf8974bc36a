/*
 * Tests the ARC client calls against a python fake device that runs as a child process on a
 * loopback address. Each test starts a FakeDevice whose options pick channel counts or a way to
 * misbehave, and reads the device's port from its first output line. It then calls client
 * functions with that port, ends the device through requests(), and compares the logged (opcode,
 * sequence) pairs and arguments with what the client should have sent. requests() closes the
 * device and drains its log, so a test calls it only after the client call it checks has returned.
 */
#include "bemlo_lib/arc/client.hpp"

#include "child_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace bemlo_lib::arc::client {
namespace {

using namespace std::chrono_literals;

// The hang guard of waits for what must come: long enough for any load, and it only bounds a failure.
constexpr auto hang_guard = 60s;
using nlohmann::json;

const IpAddress device_ip = asio::ip::make_address("127.0.0.2");
// Replies that should come get plenty of time (a loaded CI machine runs python slowly); waits that are
// meant to run out are short.
constexpr auto timeout = 3s;
// Used only where the expected result is a timeout (RepliesThatDoNotCount,
// ForeignRepliesDoNotExtendTheDeadline), so a passing run does not wait the full three seconds.
constexpr auto short_timeout = 300ms;

// The python fake device (tests/arc/fake_device.py) on its own loopback address. Its standard output
// carries "port N" and then one JSON line per request it received; closing its standard input ends it.
class FakeDevice {
public:
    // Blocks until the device prints its first line. A first line of "port 40123" gives substr(5)
    // == "40123" and port_ 40123. Any other first line, or none within the guard, leaves port_ at
    // 0, which tests catch with ASSERT_NE or, for IPv6, GTEST_SKIP.
    explicit FakeDevice(std::vector<std::string> options) : peer_(command(std::move(options))) {
        const auto first = peer_.read_line(hang_guard);
        if (first.starts_with("port ")) port_ = static_cast<std::uint16_t>(std::stoi(first.substr(5)));
    }
    // Ends the device even when an assertion left the test early; the log is dropped.
    ~FakeDevice() { (void)requests(); }

    std::uint16_t port() const { return port_; }

    // Ends the device and returns every request it logged.
    std::vector<json> requests() {
        // Guarded so that a device already ended is not closed or read again; log_ then still
        // holds what the first drain collected.
        if (peer_.running()) {
            peer_.close_stdin();
            // Closing stdin makes the device exit, so its output runs out and read_line yields an
            // empty line that ends the loop. A line that is not JSON makes json::parse throw.
            for (auto line = peer_.read_line(hang_guard); !line.empty(); line = peer_.read_line(hang_guard))
                log_.push_back(json::parse(line));
            // Stopped only after the output is drained, so no logged request is lost.
            peer_.stop(5s);
        }
        return log_;
    }

private:
    static std::vector<std::string> command(std::vector<std::string> options) {
        // BEMLO_SOURCE_ROOT is pasted onto the script path as adjacent string literals; the
        // caller's options follow the script name.
        std::vector<std::string> argv = {"/usr/bin/python3", BEMLO_SOURCE_ROOT "/bemlo-lib/tests/arc/fake_device.py"};
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
    }

    bemlo_test::ChildProcess peer_;
    std::uint16_t port_ = 0;
    std::vector<json> log_;
};

// (opcode, sequence) of every logged request; fails the test on a request that broke its layout.
std::vector<std::pair<int, int>> calls(const std::vector<json>& log) {
    // Keeps the order the device received the requests in, so a test can check that order.
    std::vector<std::pair<int, int>> out;
    for (const auto& entry : log) {
        // "ok" is the device's own verdict on the request's layout; a false one fails the test but
        // the pair is still recorded.
        EXPECT_TRUE(entry["ok"].get<bool>()) << entry.dump();
        out.emplace_back(entry["op"].get<int>(), entry["seq"].get<int>());
    }
    return out;
}

using Calls = std::vector<std::pair<int, int>>;

// A full metadata query sends four requests in this order: the count (op 0x1000, sequence 1), the
// receive page, the friendly-name page and the plain transmit page. Each page request's sequence
// is its opcode plus the page index, so single pages carry sequence equal to opcode.
TEST(ArcClient, QueriesChannelMetadata) {
    FakeDevice device({"--tx", "4", "--rx", "3"});
    ASSERT_NE(device.port(), 0);
    const auto metadata = query_channel_metadata(device_ip, device.port(), timeout);
    ASSERT_TRUE(metadata) << debug_string(metadata.error());
    EXPECT_EQ(metadata->tx_count, 4);
    EXPECT_EQ(metadata->rx_count, 3);
    EXPECT_EQ(metadata->access_locked, false);
    // Channel 2 comes back with both optional names absent while 1 and 3 carry them, so an absent
    // name in one record does not leak into its neighbours.
    const std::vector<RxChannel> rx = {
        {1, "In1", "Out1", "Remote", 0x0101, 2},
        {2, "In2", std::nullopt, std::nullopt, 0x0102, 4},
        {3, "In3", "Out3", "Remote", 0x0103, 6},
    };
    EXPECT_EQ(metadata->rx, rx);
    ASSERT_EQ(metadata->tx.size(), 4u);
    // Channel 4 is checked because it holds both the name from the plain page and the one from the
    // friendly page, joined by channel.
    EXPECT_EQ(metadata->tx[3], (TxChannel{4, "Out4", "Friendly 4"}));
    EXPECT_EQ(calls(device.requests()),
              (Calls{{0x1000, 0x0001}, {0x3000, 0x3000}, {0x2010, 0x2010}, {0x2000, 0x2000}}));
}

// Names a device reports reach the inventory and from there the console's JSON files, which take only
// UTF-8: bytes that are not UTF-8 arrive as U+FFFD, never as they came.
TEST(ArcClient, ChannelNamesThatAreNotUtf8ArriveCleaned) {
    FakeDevice device({"--tx", "2", "--rx", "1", "--mode", "bad-utf8"});
    ASSERT_NE(device.port(), 0);
    const auto metadata = query_channel_metadata(device_ip, device.port(), timeout);
    ASSERT_TRUE(metadata) << debug_string(metadata.error());
    // The UTF-8 encoding of U+FFFD.
    const std::string replaced = "\xEF\xBF\xBD";
    EXPECT_EQ(metadata->rx, (std::vector<RxChannel>{{1, "In" + replaced + "1", "Out" + replaced + "1",
                                                     "Rem" + replaced + "ote", 0x0101, 2}}));
    const auto tx = [&](std::uint16_t n) {
        const auto number = std::to_string(n);
        return TxChannel{n, "Out" + replaced + number, "Fri" + replaced + "endly " + number};
    };
    EXPECT_EQ(metadata->tx, (std::vector<TxChannel>{tx(1), tx(2)}));
}

// Receive pages hold at most 16 records and transmit pages at most 32. The requested count sets
// how many pages are asked for, but a page that comes back short or broken ends the paging early
// without an error. For example, 17 receive channels take pages 0 and 1 (sequences 0x3000,
// 0x3001). ShortFirstPageEnds asks for 17 but gets 5, so no second page is requested. Transmit
// queries send all friendly-name pages before the plain ones. TxWrongFirstChannel yields zero
// records yet still succeeds.
TEST(ArcClient, ChannelPaging) {
    struct Case {
        std::string_view name;
        std::vector<std::string> options;
        bool transmit;
        std::uint16_t count;
        std::size_t want_records;
        Calls want_calls;
    };
    const Case cases[] = {
        {"SixteenRxOnePage", {"--rx", "16"}, false, 16, 16, {{0x3000, 0x3000}}},
        {"SeventeenRxTwoPages", {"--rx", "17"}, false, 17, 17, {{0x3000, 0x3000}, {0x3000, 0x3001}}},
        {"ShortFirstPageEnds", {"--rx", "5"}, false, 17, 5, {{0x3000, 0x3000}}},
        {"RxGapEnds", {"--rx", "8", "--mode", "rx-gap"}, false, 8, 2, {{0x3000, 0x3000}}},
        {"ZeroRxSendsNothing", {}, false, 0, 0, {}},
        {"ThirtyThreeTx",
         {"--tx", "33"},
         true,
         33,
         33,
         {{0x2010, 0x2010}, {0x2010, 0x2011}, {0x2000, 0x2000}, {0x2000, 0x2001}}},
        {"TxOddSharedFieldEnds",
         {"--tx", "5", "--mode", "tx-odd-shared"},
         true,
         5,
         2,
         {{0x2010, 0x2010}, {0x2000, 0x2000}}},
        {"TxWrongFirstChannel",
         {"--tx", "5", "--mode", "tx-bad-first"},
         true,
         5,
         0,
         {{0x2010, 0x2010}, {0x2000, 0x2000}}},
        {"ZeroTxSendsNothing", {}, true, 0, 0, {}},
    };
    for (const auto& c : cases) {
        // Names the failing case in gtest output, since the cases share one test.
        SCOPED_TRACE(c.name);
        FakeDevice device(c.options);
        std::size_t records = 0;
        if (c.transmit) {
            const auto tx = query_tx_channels(device_ip, device.port(), c.count, timeout);
            ASSERT_TRUE(tx) << debug_string(tx.error());
            records = tx->size();
            // The friendly names must land on the right record by position: record k carries
            // "Friendly k+1".
            for (std::size_t k = 0; k < tx->size(); ++k)
                EXPECT_EQ((*tx)[k].friendly_name, "Friendly " + std::to_string(k + 1));
        } else {
            const auto rx = query_rx_channels(device_ip, device.port(), c.count, timeout);
            ASSERT_TRUE(rx) << debug_string(rx.error());
            records = rx->size();
        }
        EXPECT_EQ(records, c.want_records);
        EXPECT_EQ(calls(device.requests()), c.want_calls);
    }
}

// A friendly-name page that never comes is not an error: the plain names still come back, with
// every friendly name absent.
TEST(ArcClient, TxChannelsWithoutFriendlyNamesOrNames) {
    FakeDevice silent_friendly({"--tx", "3", "--mode", "no-friendly"});
    // The friendly-name page runs out its time; the plain page that follows must come within the same
    // limit, so it gets the full one a loaded machine may need.
    const auto plain = query_tx_channels(device_ip, silent_friendly.port(), 3, timeout);
    ASSERT_TRUE(plain) << debug_string(plain.error());
    EXPECT_EQ(*plain, (std::vector<TxChannel>{
                          {1, "Out1", std::nullopt}, {2, "Out2", std::nullopt}, {3, "Out3", std::nullopt}}));
    // The friendly request is still logged and sent first, so the plain page is sent only after
    // the friendly page has waited out its limit.
    EXPECT_EQ(calls(silent_friendly.requests()), (Calls{{0x2010, 0x2010}, {0x2000, 0x2000}}));

    FakeDevice nameless({"--tx", "4", "--mode", "tx-noname"});
    const auto tx = query_tx_channels(device_ip, nameless.port(), 4, timeout);
    ASSERT_TRUE(tx);
    ASSERT_EQ(tx->size(), 4u);  // a missing name does not end the page
    EXPECT_EQ((*tx)[2].name, std::nullopt);
    EXPECT_EQ((*tx)[3].name, "Out4");
}

// The reply length decides what is read: 16 bytes are enough for the counts, the lock flag needs
// the full reply (20 bytes leave it unknown even with --locked), and 15 bytes are malformed.
// Without options the device reports 4 transmit and 4 receive channels.
TEST(ArcClient, ChannelCountReplies) {
    struct Case {
        std::string_view name;
        std::vector<std::string> options;
        Result<ChannelCounts> want;
    };
    const Case cases[] = {
        {"Full", {"--tx", "8", "--rx", "2"}, ChannelCounts{8, 2, false}},
        {"Locked", {"--locked", "1"}, ChannelCounts{4, 4, true}},
        {"TwentyBytesNoLock",
         {"--count-reply-len", "20", "--locked", "1"},
         ChannelCounts{4, 4, std::nullopt}},
        {"SixteenBytes", {"--count-reply-len", "16"}, ChannelCounts{4, 4, std::nullopt}},
        {"FifteenBytes", {"--count-reply-len", "15"}, std::unexpected(ArcError::Kind::malformed_response)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDevice device(c.options);
        EXPECT_EQ(query_channel_count(device_ip, device.port(), timeout), c.want);
        // Each query is one count request, with no retry even after a malformed reply.
        EXPECT_EQ(calls(device.requests()), (Calls{{0x1000, 0x0001}}));
    }
}

// Each command is a single request whose sequence equals its opcode; args holds the fields the
// fake device decoded from it. Device and channel names are trimmed before sending. Subscription
// names go out as given: " Out 1" and "Stage Box " keep their spaces. Removal sends a count of 1.
TEST(ArcClient, CommandsSendTheirRequests) {
    using Command = std::function<Result<void>(std::uint16_t port)>;
    struct Case {
        std::string_view name;
        Command run;
        int opcode;
        json args;
    };
    const Case cases[] = {
        {"SetDeviceNameTrimmed",
         [](auto port) { return set_device_name(device_ip, port, " Box_1-A ", timeout); },
         0x1001,
         {{"name", "Box_1-A"}}},
        {"ResetDeviceName",
         [](auto port) { return reset_device_name(device_ip, port, timeout); },
         0x1001,
         {{"name", nullptr}}},
        {"SetTxChannelName",
         [](auto port) { return set_channel_name(device_ip, port, true, 255, " Mix:L ", timeout); },
         0x2013,
         {{"channel", 255}, {"name", "Mix:L"}}},
        {"SetRxChannelName",
         [](auto port) { return set_channel_name(device_ip, port, false, 1, "In 1", timeout); },
         0x3001,
         {{"channel", 1}, {"name", "In 1"}}},
        {"ResetTxChannelName",
         [](auto port) { return reset_channel_name(device_ip, port, true, 3, timeout); },
         0x2013,
         {{"channel", 3}, {"name", nullptr}}},
        {"ResetRxChannelName",
         [](auto port) { return reset_channel_name(device_ip, port, false, 4, timeout); },
         0x3001,
         {{"channel", 4}, {"name", nullptr}}},
        {"AddSubscriptionUntrimmed",
         [](auto port) { return add_subscription(device_ip, port, 2, " Out 1", "Stage Box ", timeout); },
         0x3010,
         {{"channel", 2}, {"tx_channel", " Out 1"}, {"tx_device", "Stage Box "}}},
        {"RemoveSubscription",
         [](auto port) { return remove_subscription(device_ip, port, 300, timeout); },
         0x3014,
         {{"channel", 300}, {"count", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh device per case keeps each log to the one command under test.
        FakeDevice device({});
        const auto result = c.run(device.port());
        EXPECT_TRUE(result) << debug_string(result.error());
        const auto log = device.requests();
        EXPECT_EQ(calls(log), (Calls{{c.opcode, c.opcode}}));
        // Guards the index when nothing was logged; the calls comparison above has already failed
        // the test then.
        if (!log.empty()) {
            EXPECT_EQ(log[0]["args"], c.args);
        }
    }
}

// Every call runs while the array is built, before the device is drained, so an empty log proves
// that no invalid argument produced a request. The limits shown are: names of 32 bytes are
// rejected and 31 accepted, channel numbers 0 and 256 fail, and device names reject blanks, colons
// and non-ASCII bytes.
TEST(ArcClient, InvalidArgumentsSendNothing) {
    FakeDevice device({});
    const auto port = device.port();
    const std::string name_32(32, 'a'), name_31(31, 'a');
    struct Case {
        std::string_view name;
        Result<void> got;
        ArcError::Kind want;
    };
    const Case cases[] = {
        {"DeviceName32Bytes", set_device_name(device_ip, port, name_32, timeout),
         ArcError::Kind::invalid_device_name},
        {"DeviceNameBlank", set_device_name(device_ip, port, "  ", timeout),
         ArcError::Kind::invalid_device_name},
        {"DeviceNameColon", set_device_name(device_ip, port, "a:b", timeout),
         ArcError::Kind::invalid_device_name},
        {"DeviceNameNonAscii", set_device_name(device_ip, port, "B\xC3\xA4r", timeout),
         ArcError::Kind::invalid_device_name},
        {"ChannelZero", set_channel_name(device_ip, port, true, 0, "a", timeout),
         ArcError::Kind::invalid_channel_name},
        {"Channel256", set_channel_name(device_ip, port, false, 256, "a", timeout),
         ArcError::Kind::invalid_channel_name},
        {"ChannelNameSlash", set_channel_name(device_ip, port, true, 1, "a/b", timeout),
         ArcError::Kind::invalid_channel_name},
        {"ChannelName32Bytes", set_channel_name(device_ip, port, true, 1, name_32, timeout),
         ArcError::Kind::invalid_channel_name},
        {"ResetChannelZero", reset_channel_name(device_ip, port, false, 0, timeout),
         ArcError::Kind::invalid_channel_name},
        {"SubscriptionChannelZero", add_subscription(device_ip, port, 0, "a", "b", timeout),
         ArcError::Kind::invalid_subscription},
        {"SubscriptionBlankDevice", add_subscription(device_ip, port, 1, "a", " \t", timeout),
         ArcError::Kind::invalid_subscription},
        {"SubscriptionBlankChannel", add_subscription(device_ip, port, 1, "", "b", timeout),
         ArcError::Kind::invalid_subscription},
        // The device reads a name up to its first NUL: "Out1" of "Out1\0x" would be another channel.
        {"SubscriptionChannelWithNul",
         add_subscription(device_ip, port, 1, std::string_view("Out1\0x", 6), "b", timeout),
         ArcError::Kind::invalid_subscription},
        {"SubscriptionDeviceWithNul",
         add_subscription(device_ip, port, 1, "a", std::string_view("Box\0", 4), timeout),
         ArcError::Kind::invalid_subscription},
        // Pointer and length fields are 16-bit: a name this long would wrap them.
        {"SubscriptionNamesPastSixteenBits",
         add_subscription(device_ip, port, 1, std::string(65481, 'a'), "b", timeout),
         ArcError::Kind::invalid_subscription},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, std::unexpected(ArcError(c.want)));
    }
    // requests() also ends this device, which is why the accepted 31-byte name goes to a second
    // one.
    EXPECT_TRUE(device.requests().empty());
    FakeDevice ok({});
    EXPECT_TRUE(set_device_name(device_ip, ok.port(), name_31, timeout));
}

// Silence, a reply with the wrong sequence and a reply from another host all count as no reply and
// end in a timeout. A reply from another source port of the right host is accepted, and noise
// before the real reply is skipped. A short reply is malformed, and a non-zero status becomes
// rejected_with that status.
TEST(ArcClient, RepliesThatDoNotCount) {
    struct Case {
        std::string_view name;
        std::vector<std::string> options;
        Result<void> want;
    };
    const Case cases[] = {
        {"Silent", {"--mode", "silent"}, std::unexpected(ArcError::Kind::timeout)},
        {"WrongSequence", {"--mode", "wrong-seq"}, std::unexpected(ArcError::Kind::timeout)},
        {"ForeignHost", {"--mode", "foreign"}, std::unexpected(ArcError::Kind::timeout)},
        {"OtherSourcePort", {"--mode", "other-port"}, {}},
        {"NoiseBeforeReply", {"--mode", "noise-then-reply"}, {}},
        {"ShortReply", {"--mode", "short"}, std::unexpected(ArcError::Kind::malformed_response)},
        {"RejectedStatus", {"--status", "2"}, std::unexpected(ArcError::rejected_with(2))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDevice device(c.options);
        // Cases that end in a timeout wait only short_timeout; the rest get the full one, since
        // their reply must arrive.
        const auto wait = c.want || c.want.error().kind != ArcError::Kind::timeout ? timeout : short_timeout;
        EXPECT_EQ(set_device_name(device_ip, device.port(), "Box", wait), c.want);
        // Exactly one request per case: a reply that does not count never triggers a resend.
        EXPECT_EQ(calls(device.requests()).size(), 1u);
    }
}

TEST(ArcClient, LongReplyIsCut) {
    FakeDevice device({"--mode", "long"});
    // The raw request call takes a built packet and the sequence that the reply must carry.
    const auto reply = request(device_ip, device.port(), protocol::build_device_name("Box"), 0x1001, timeout);
    ASSERT_TRUE(reply) << debug_string(reply.error());
    // The reply is cut to 2048 bytes. The device fills byte i from offset 10 with (i - 10) % 256,
    // so byte 10 is 0 and byte 2047 is 2037 % 256 = 245: the head is kept and only the tail is
    // dropped.
    ASSERT_EQ(reply->size(), 2048u);
    EXPECT_EQ((*reply)[10], 0);
    EXPECT_EQ((*reply)[2047], (2047 - 10) % 256);
}

// A host that keeps answering must not hold the call past its own deadline. The foreign replies go on
// until the device ends, so only a deadline they cannot extend lets the call return meanwhile.
TEST(ArcClient, ForeignRepliesDoNotExtendTheDeadline) {
    FakeDevice device({"--mode", "foreign-spam"});
    // Run on another thread so that a call held by the spam can be noticed instead of hanging the
    // test.
    auto call = std::async(std::launch::async,
                           [&] { return reset_device_name(device_ip, device.port(), short_timeout); });
    // A hang guard, below the 30 s after which the device gives up by itself.
    const bool returned = call.wait_for(20s) == std::future_status::ready;
    (void)device.requests();  // ends the replies, so that a held call returns too
    EXPECT_TRUE(returned) << "the foreign replies held the call";
    EXPECT_EQ(call.get(), std::unexpected(ArcError(ArcError::Kind::timeout)));
}

TEST(ArcClient, SendFailureIsIo) {
    // The send itself fails, so the error comes before any wait and keeps the io kind, not
    // timeout.
    const auto result = reset_device_name(device_ip, 0, timeout);  // port 0 cannot be sent to
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ArcError::Kind::io);
    EXPECT_TRUE(debug_string(result.error()).starts_with("Io(")) << debug_string(result.error());
}

TEST(ArcClient, Ipv6Device) {
    FakeDevice device({"--address", "::1", "--foreign", "::1"});
    // Port 0 means the device printed no port line, which here is taken as IPv6 loopback being
    // unavailable.
    if (device.port() == 0) GTEST_SKIP() << "no IPv6 loopback in this namespace";
    EXPECT_EQ(query_channel_count(asio::ip::make_address("::1"), device.port(), timeout),
              (ChannelCounts{4, 4, false}));
}

// Error kinds print as bare names, rejections with the status in decimal (0xFFFF as 65535), and io
// errors wrap the io::Error text in "Io(...)".
TEST(ArcError, DebugText) {
    struct Case {
        ArcError error;
        std::string want;
    };
    const Case cases[] = {
        {ArcError::Kind::timeout, "Timeout"},
        {ArcError::Kind::malformed_response, "MalformedResponse"},
        {ArcError::Kind::invalid_subscription, "InvalidSubscription"},
        {ArcError::Kind::invalid_channel_name, "InvalidChannelName"},
        {ArcError::Kind::invalid_device_name, "InvalidDeviceName"},
        {ArcError::rejected_with(2), "Rejected(2)"},
        {ArcError::rejected_with(0xFFFF), "Rejected(65535)"},
        {ArcError::from_io(io::Error::from_errno(ECONNREFUSED)),
         "Io(connection refused: Connection refused (os error 111))"},
        {ArcError::from_io(io::Error::make(io::ErrorKind::invalid_input, "bad")), "Io(invalid input: bad)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(debug_string(c.error), c.want);
    }
}

}  // namespace
}  // namespace bemlo_lib::arc::client
