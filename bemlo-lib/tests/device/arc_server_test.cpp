/*
 * Tests the ARC responder. arc_response takes a request packet and a DeviceState and returns an
 * optional reply: golden bytes for the opcodes it answers, nothing for malformed or unanswered
 * requests. It also edits the subscription table on add and remove. Further tests check that names
 * needing offsets beyond 16 bits are refused and that random or truncated input is survived.
 * Finally, the responder is put behind a loopback UDP socket so the library's own client can
 * round-trip every channel page and subscription change.
 */
#include "bemlo_lib/device/arc_server.hpp"

#include "bemlo_lib/arc/client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

namespace {

using namespace bemlo_lib::device;
using namespace bemlo_lib::device::arc_server;
namespace client = bemlo_lib::arc::client;

// The second receive name is empty and only one transmit name is given, so the replies show the
// default names "Input 2" and "Output 2" next to the configured ones.
state::DeviceState small_device() {
    return state::DeviceState::with_meta(
        state::DeviceConfig{{"Mic", ""}, {"Mix L"}, 2, 2},
        state::DeviceMeta{"Bemlo", "Bemlo Stereo 0", "bemlo", 48000, 5'000'000, {0x02, 0, 0, 0, 0, 0x01}});
}

// Writes the opcode big-endian into bytes 6 and 7 and appends the body. Byte 3 then receives the
// total size, and byte 2 stays zero, so requests built here stay under 256 bytes.
Bytes request(std::uint16_t opcode, Bytes body = {}) {
    Bytes out{0x27, 0xFF, 0, 0, 0x12, 0x34, static_cast<std::uint8_t>(opcode >> 8), static_cast<std::uint8_t>(opcode)};
    out.insert(out.end(), body.begin(), body.end());
    out[3] = static_cast<std::uint8_t>(out.size());
    return out;
}

// Appends a NUL terminator, as the names in requests and replies carry.
Bytes text(std::string_view s) {
    Bytes out(s.begin(), s.end());
    out.push_back(0);
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An add-subscription request as a controller builds it: names at 52 and after.
Bytes add_request(std::uint8_t rx_channel, std::string_view tx_channel, std::string_view tx_device) {
    // The receive channel sits in body byte 5. The two name pointers fill body bytes 6–9, which
    // are packet bytes 14–17. Padding the body to 44 bytes makes the names start right after the
    // 8-byte header plus padding, at offset 52. The device name pointer is 53 plus the channel
    // name's length: for "Out 1" it is 52 + 5 + 1 = 58, just past the channel name's NUL.
    Bytes body{0x00, 0x00, 0x02, 0x01, 0x00, rx_channel, 0x00, 52, 0x00, static_cast<std::uint8_t>(53 + tx_channel.size())};
    body.resize(44, 0);
    return request(0x3010, cat({body, text(tx_channel), text(tx_device)}));
}

TEST(ArcResponder, GoldenRepliesPerOpcode) {
    const auto state = small_device();
    // Receive channel 2 is given a subscription so the RxChannels reply carries its names, "Out 1"
    // and "Desk".
    state.subscriptions->lock()->emplace(2, state::Subscription{"Out 1", "Desk"});
    const Bytes zeros20(20, 0);
    const struct {
        const char* name;
        Bytes request;
        Bytes reply;
    } cases[] = {
        {"ChannelCount", request(0x1000, {0, 0}),
         cat({{0x27, 0xFF, 0x00, 0x24, 0x12, 0x34, 0x10, 0x00, 0x00, 0x01, 0, 0, 0, 2, 0, 2}, zeros20})},
        {"DeviceName", request(0x1002), cat({{0x27, 0xFF, 0x00, 0x10, 0x12, 0x34, 0x10, 0x02, 0x00, 0x01}, text("Bemlo")})},
        {"DeviceInfo", request(0x1003),
         cat({{0x27, 0xFF, 0x00, 0x63, 0x12, 0x34, 0x10, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0x00, 0x2C, 0x00, 0x3B,
               0x05, 0x00, 0x00, 0x41, 0x00, 0x47, 0x00, 0x41, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x27, 0x29, 0, 0},
              text("Bemlo Stereo 0"), text("1.0.0"), text("Bemlo"), text("bemlo-stereo-0-020000000001")})},
        {"DeviceSettings", request(0x1100),
         {0x27, 0xFF, 0x00, 0x1C, 0x12, 0x34, 0x11, 0x00, 0x00, 0x01, 0x02, 0x02, 0x80, 0x20, 0x00, 0x14, 0x82, 0x04,
          0x00, 0x18, 0x00, 0x00, 0xBB, 0x80, 0x00, 0x4C, 0x4B, 0x40}},
        {"TxChannels", request(0x2000, {0, 0, 0, 1, 0, 1, 0, 0}),
         cat({{0x27, 0xFF, 0x00, 0x2B, 0x12, 0x34, 0x20, 0x00, 0x00, 0x01, 0, 0, 0, 1, 0, 0, 0, 1, 0x00, 0x1C, 0, 2, 0, 0,
               0, 1, 0x00, 0x22},
              text("Mix L"), text("Output 2")})},
        {"TxChannelsPastTheEnd", request(0x2000, {0, 0, 0, 1, 0, 3, 0, 0}),
         {0x27, 0xFF, 0x00, 0x0C, 0x12, 0x34, 0x20, 0x00, 0x00, 0x01, 0, 0}},
        {"TxFriendlyNames", request(0x2010, {0, 0, 0, 1, 0, 1, 0, 0}),
         cat({{0x27, 0xFF, 0x00, 0x27, 0x12, 0x34, 0x20, 0x10, 0x00, 0x01, 0, 0, 0, 0, 0, 1, 0x00, 0x18, 0, 0, 0, 2,
               0x00, 0x1E},
              text("Mix L"), text("Output 2")})},
        {"TxFriendlyNamesNone", request(0x2010, {0, 0, 0, 1, 0, 3, 0, 0}),
         {0x27, 0xFF, 0x00, 0x0C, 0x12, 0x34, 0x20, 0x10, 0x00, 0x01, 0, 0}},
        {"RxChannels", request(0x3000, {0, 0, 0, 1, 0, 1, 0, 0}),
         cat({{0x27, 0xFF, 0x00, 0x4B, 0x12, 0x34, 0x30, 0x00, 0x00, 0x01, 0, 0},
              {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x34, 0, 0, 0, 0, 0, 0, 0, 0},
              {0, 2, 0, 0, 0, 0, 0x00, 0x40, 0x00, 0x46, 0x00, 0x38, 0x01, 0x01, 0x00, 0x09, 0, 0, 0, 0},
              text("Mic"), text("Input 2"), text("Out 1"), text("Desk")})},
        {"RxChannelsShortRequestIsPageOne", request(0x3000, {0, 0, 0, 1}), {}},  // compared below
        {"AddRejectedChannel", add_request(3, "Out 1", "Desk"),
         {0x27, 0xFF, 0x00, 0x0A, 0x12, 0x34, 0x30, 0x10, 0x00, 0x22}},
        {"RemoveZeroCountRejected", request(0x3014, {0, 0, 0, 0}),
         {0x27, 0xFF, 0x00, 0x0A, 0x12, 0x34, 0x30, 0x14, 0x00, 0x22}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = arc_response(c.request, state);
        ASSERT_TRUE(reply);
        // An empty expected reply marks the short-request case. It is compared with the reply to a
        // full page-one request, showing that a request lacking the page field is read as page
        // one.
        if (c.reply.empty()) {
            EXPECT_EQ(*reply, *arc_response(request(0x3000, {0, 0, 0, 1, 0, 1, 0, 0}), state));
        } else {
            EXPECT_EQ(*reply, c.reply);
        }
    }
    // For opcode 0x1102, only the reply's length and a few bytes at each end are pinned.
    const auto directory = arc_response(request(0x1102), state);
    ASSERT_TRUE(directory);
    ASSERT_EQ(directory->size(), 136u);
    EXPECT_EQ(Bytes(directory->begin() + 10, directory->begin() + 16), (Bytes{0, 31, 0x80, 0x20, 0x00, 0x01}));
    EXPECT_EQ(Bytes(directory->end() - 4, directory->end()), (Bytes{0x02, 0x09, 0x00, 0x01}));
}

// Each request here must get no reply at all. The final check shows that no rejected add left a
// subscription behind.
TEST(ArcResponder, SilentOnWhatItDoesNotAnswer) {
    const auto state = small_device();
    const struct {
        const char* name;
        Bytes request;
    } cases[] = {
        {"TooShort", {0x27, 0xFF, 0, 7, 0, 1, 0x10}},
        {"NotArc", {0x28, 0xFF, 0, 8, 0, 1, 0x10, 0x00}},
        {"Rename", request(0x1001, text("x"))},
        {"AddTooShortForChannel", request(0x3010, {0, 0, 2, 1})},
        {"AddTooShortForPointers", request(0x3010, {0, 0, 2, 1, 0, 1, 0, 52})},
        {"AddDeviceNamePointerZero", [] {
             Bytes r = add_request(1, "Out 1", "Desk");
             // Bytes 16 and 17 hold the device name pointer, so a zero pointer alone is enough to
             // silence the reply.
             r[16] = r[17] = 0;
             return r;
         }()},
        {"AddBlankChannelName", add_request(1, "   ", "Desk")},
        {"RemoveTooShort", request(0x3014, {0, 0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(arc_response(c.request, state));
    }
    EXPECT_TRUE(state.subscriptions->copy().empty());
}

TEST(ArcResponder, AddReplacesAndRemoveStopsAtTheEnd) {
    const auto state = small_device();
    // Spaces around both names are trimmed before the names are stored.
    ASSERT_TRUE(arc_response(add_request(2, "  Out 1 ", " Desk  "), state));
    EXPECT_EQ(state.subscriptions->copy().at(2), (state::Subscription{"Out 1", "Desk"}));
    // A second add on the same receive channel replaces its subscription instead of adding
    // another.
    ASSERT_TRUE(arc_response(add_request(2, "Out 2", "Desk"), state));
    EXPECT_EQ(state.subscriptions->copy().at(2).tx_channel, "Out 2");
    ASSERT_TRUE(arc_response(add_request(1, "Out 1", "Desk"), state));

    // Count 3 with two entries: the entries present take effect, then silence.
    EXPECT_FALSE(arc_response(request(0x3014, {0, 0, 0, 3, 0, 0, 0, 2, 0, 1, 0, 1}), state));
    EXPECT_EQ(state.subscriptions->copy().size(), 1u);
    // An entry whose upper half is set is skipped; an absent channel still gets success.
    const auto reply = arc_response(request(0x3014, {0, 0, 0, 2, 0, 1, 0, 1, 0, 0, 0, 2}), state);
    ASSERT_TRUE(reply);
    // Byte 9 is 0x01 on success, where the rejections above carry 0x22. So a remove naming an
    // already absent channel still succeeds.
    EXPECT_EQ((*reply)[9], 0x01);
    EXPECT_EQ(state.subscriptions->copy().size(), 1u);
    ASSERT_TRUE(arc_response(request(0x3014, {0, 0, 0, 1, 0, 0, 0, 1}), state));
    EXPECT_TRUE(state.subscriptions->copy().empty());
}

// Each name takes 3001 bytes with its NUL. 32 names make 96032 bytes, which 16-bit offsets cannot
// reach, so both builders refuse. With 16 channels, the 48016 bytes of names fit. The reply is
// then 12 header bytes plus 16 entries of 8 bytes plus 16 names.
TEST(ArcResponder, NamesPastSixteenBitOffsetsAreNotSent) {
    const std::string long_name(3000, 'n');
    auto config = state::DeviceConfig{{}, std::vector<std::string>(32, long_name), 0, 32};
    EXPECT_FALSE(arc_tx_channels_response(1, 1, config));  // 32 x 3001 bytes of names
    EXPECT_FALSE(arc_tx_friendly_names_response(1, 1, config));
    config.tx_channels = 16;
    const auto half = arc_tx_channels_response(1, 1, config);
    ASSERT_TRUE(half);
    EXPECT_EQ(half->size(), 12u + 16 * 8 + 16 * 3001);
}

// The fixed seed makes the run repeatable, and only the absence of crashes is checked. Packets of
// 8 or more bytes get the ARC prefix and a known opcode, so most of them reach an opcode's own
// parsing.
TEST(ArcResponder, SurvivesRandomAndTruncatedRequests) {
    const auto state = small_device();
    std::mt19937 rng(5);
    const std::uint16_t opcodes[] = {0x1000, 0x1002, 0x1003, 0x1100, 0x1102, 0x2000, 0x2010, 0x3000, 0x3010, 0x3014};
    for (int i = 0; i < 20'000; ++i) {
        Bytes r(rng() % 80);
        for (auto& b : r) b = static_cast<std::uint8_t>(rng());
        if (r.size() >= 8) {
            r[0] = 0x27;
            r[1] = 0xFF;
            const auto op = opcodes[rng() % std::size(opcodes)];
            r[6] = static_cast<std::uint8_t>(op >> 8);
            r[7] = static_cast<std::uint8_t>(op);
        }
        (void)arc_response(r, state);
    }
    const Bytes add = add_request(1, "Out 1", "Desk");
    // Feeds every prefix of a valid add, from empty to whole, so each bounds check along the way
    // is hit.
    for (std::size_t cut = 0; cut <= add.size(); ++cut) (void)arc_response(std::span(add).first(cut), state);
}

// The responder behind a UDP socket on loopback, answering until the test ends.
class ArcDevice {
public:
    // Binding to port 0 lets the kernel choose a port, which getsockname then reads back. The 50
    // ms receive timeout makes serve return to its stop check regularly. The thread starts last,
    // once the socket and port are set.
    explicit ArcDevice(state::DeviceState state) : state_(std::move(state)) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        timeval tv{0, 50'000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    // The stop is requested and the thread joined before the socket is closed, so serve never
    // touches a closed descriptor.
    ~ArcDevice() {
        thread_.request_stop();
        thread_.join();
        close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    // recvfrom returns a negative value on timeout, and the loop then just tests the stop token
    // again. A request with no reply gets no datagram back, which the client sees as a timeout.
    void serve(std::stop_token stop) {
        std::uint8_t buffer[2048];
        while (!stop.stop_requested()) {
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            const auto n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &length);
            if (n <= 0) continue;
            if (auto reply = arc_response(std::span(buffer, static_cast<std::size_t>(n)), state_))
                sendto(fd_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&peer), length);
        }
    }
    // The test later reads subscriptions through its own DeviceState, so it relies on copies
    // sharing one subscription table.
    state::DeviceState state_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::jthread thread_;
};

// 40 channels take three receive pages of 16 and two transmit pages of 32. Every third transmit
// name is left empty so default names come through as well.
TEST(ArcResponder, OurClientRoundTripsEveryPageAndSubscription) {
    std::vector<std::string> rx_names, tx_names;
    for (int n = 1; n <= 40; ++n) {
        rx_names.push_back("In " + std::to_string(n));
        tx_names.push_back(n % 3 == 0 ? "" : "Out " + std::to_string(n));
    }
    auto state = state::DeviceState::with_meta(state::DeviceConfig{rx_names, tx_names, 40, 40},
                                               state::DeviceMeta{"Bemlo", "Bemlo Stereo 0", "bemlo", 48000, 0, {}});
    ArcDevice device(state);
    const auto loopback = asio::ip::make_address("127.0.0.1");
    const auto timeout = std::chrono::seconds(2);

    // The add is made before the query. Receive channel 17 therefore shows up at index 16 with the
    // trimmed name, and index 15 shows nothing.
    ASSERT_TRUE(client::add_subscription(loopback, device.port(), 17, " Out 3 ", "Desk", timeout));
    const auto metadata = client::query_channel_metadata(loopback, device.port(), timeout);
    ASSERT_TRUE(metadata) << client::debug_string(metadata.error());
    EXPECT_EQ(metadata->rx_count, 40);
    EXPECT_EQ(metadata->tx_count, 40);
    EXPECT_EQ(metadata->access_locked, false);
    ASSERT_EQ(metadata->rx.size(), 40u);  // three pages of 16
    ASSERT_EQ(metadata->tx.size(), 40u);  // two pages of 32
    for (std::uint16_t n = 1; n <= 40; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(metadata->rx[n - 1].channel, n);
        EXPECT_EQ(metadata->rx[n - 1].name, "In " + std::to_string(n));
        // Expected transmit names come from the config's own tx_channel_name, so empty entries are
        // compared against the default it gives. Friendly names are expected to equal those names.
        EXPECT_EQ(metadata->tx[n - 1].name, state.config.tx_channel_name(n));
        EXPECT_EQ(metadata->tx[n - 1].friendly_name, state.config.tx_channel_name(n));
    }
    EXPECT_EQ(metadata->rx[16].tx_channel_name, "Out 3");
    EXPECT_EQ(metadata->rx[16].tx_device_name, "Desk");
    EXPECT_EQ(metadata->rx[16].rx_status, 0x0101);
    EXPECT_EQ(metadata->rx[16].subscription_status, 0x0009);
    EXPECT_FALSE(metadata->rx[15].tx_channel_name);

    // Receive channel 41 lies past the 40 configured, so the add is rejected with the same 0x0022
    // status as AddRejectedChannel.
    EXPECT_EQ(client::add_subscription(loopback, device.port(), 41, "Out 1", "Desk", timeout).error(),
              client::ArcError::rejected_with(0x0022));
    ASSERT_TRUE(client::remove_subscription(loopback, device.port(), 17, timeout));
    EXPECT_TRUE(state.subscriptions->copy().empty());
    // Renames are not ours to answer.
    EXPECT_EQ(client::set_device_name(loopback, device.port(), "New", std::chrono::milliseconds(200)).error().kind,
              client::ArcError::Kind::timeout);
}

}  // namespace
