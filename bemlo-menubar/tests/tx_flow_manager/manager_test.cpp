// The flow manager's answers and tables, driven with request datagrams. Its PTP clock runs but hears no
// leader, so senders wait for a lock (and expire 3 s later) while the tables are examined.
#include "tx_flow_manager/manager.hpp"

#include "log_gate.hpp"

#include "bemlo_lib/device/flows_control.hpp"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace bemlo_menubar::tx_flow_manager;
using namespace std::chrono_literals;
using asio::ip::make_address;
using asio::ip::udp;
namespace fc = bemlo_lib::device::flows_control;
namespace state = bemlo_lib::device::state;
using Bytes = std::vector<std::uint8_t>;

// Builds a flow request with the library's builder and receiver name "peer"; the defaults are rate
// 48000, 24 bits, 48 frames per packet and flow "f1", so a test passes only what it varies.
Bytes request(std::uint16_t tid, std::vector<std::uint16_t> slots, const udp::endpoint& destination,
              std::uint32_t rate = 48000, std::uint32_t bits = 24, std::uint16_t fpp = 48,
              std::string_view flow = "f1") {
    return fc::build_request_flow(tid, "peer", flow, rate, bits, fpp, destination, slots);
}

// Hand-builds a request that names a flow by its six-byte handle: a ten-byte header, the handle,
// then with with_count a big-endian slot count and big-endian slot values. The length byte at
// index 3 includes the header: a stop is 10 + 6 = 16, an update with two slots 10 + 6 + 2 + 4 =
// 22.
Bytes with_handle(std::uint16_t tid, std::uint16_t opcode, const FlowHandle& handle,
                  std::vector<std::uint16_t> slots = {}, bool with_count = false) {
    Bytes body(handle.begin(), handle.end());
    if (with_count) {
        body.push_back(static_cast<std::uint8_t>(slots.size() >> 8));
        body.push_back(static_cast<std::uint8_t>(slots.size()));
        for (const auto s : slots)
            body.insert(body.end(), {static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s)});
    }
    Bytes out{0x11,
              0x02,
              0,
              static_cast<std::uint8_t>(10 + body.size()),
              static_cast<std::uint8_t>(tid >> 8),
              static_cast<std::uint8_t>(tid),
              static_cast<std::uint8_t>(opcode >> 8),
              static_cast<std::uint8_t>(opcode),
              0,
              0};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

udp::endpoint at(const char* ip, std::uint16_t port) { return {make_address(ip), port}; }

// Each test gets its own clock, device state and manager. The arena name carries the pid and the
// test name, so concurrent runs and successive tests use distinct names.
class Manager : public testing::Test {
protected:
    void SetUp() override {
        arena_ = "/bemlo-txm-" + std::to_string(getpid()) + "-" +
                 testing::UnitTest::GetInstance()->current_test_info()->name();
        auto clock = bemlo_lib::ptp::PtpClock::start({127, 0, 0, 1}, {31900, 32000});
        ASSERT_TRUE(clock) << clock.error().to_string();
        // The 48000 and 8 given to the manager are what the refusal cases test against: another
        // rate is refused, and so is slot value 9.
        device_ = state::DeviceState::with_meta({{}, {}, 8, 8}, {});
        manager_ =
            std::make_unique<TxFlowManager>(48000, 8, device_, std::move(*clock), ArenaSource{arena_, {}});
    }
    // The manager is dropped first, which stops its flows (see DroppingTheManagerStopsEveryFlow);
    // only then is the arena name unlinked.
    void TearDown() override {
        manager_.reset();
        shm_unlink(arena_.c_str());
    }
    // An unanswered datagram comes back as an empty vector, so one EXPECT_EQ covers both a reply
    // and silence.
    Bytes answer(const Bytes& datagram, const udp::endpoint& peer = at("127.0.0.1", 5000)) {
        const auto reply = manager_->handle_packet(datagram, peer);
        return reply ? *reply : Bytes{};
    }
    // Counts the flows the manager has mirrored into the shared device state, read under its lock.
    std::size_t mirrored() { return device_.tx_flows->lock()->size(); }

    std::string arena_;
    state::DeviceState device_;
    std::unique_ptr<TxFlowManager> manager_;
};

// The slot sits in byte 3 and the last two bytes form a nonzero check, so the 32 slots give 32
// different handles, slot 0's being 00 00 00 00 00 01.
TEST(FlowHandle, SlotsGiveDistinctNonZeroChecks) {
    EXPECT_EQ(flow_handle_for_slot(0), (FlowHandle{0, 0, 0, 0, 0, 1}));
    std::set<FlowHandle> seen;
    for (std::uint8_t slot = 0; slot < 32; ++slot) {
        const auto h = flow_handle_for_slot(slot);
        EXPECT_EQ(h[3], slot);
        EXPECT_NE(h[4] << 8 | h[5], 0);
        seen.insert(h);
    }
    EXPECT_EQ(seen.size(), 32u);
}

TEST(StartFrame, FromLeaderTimeAndSpreadOverThePacket) {
    // 1000.9995 s + 1 ms of lead: the first packet reads seconds 1001, frame 24.
    const auto first = start_frame_counter({1001, 500'000}, 48000);
    // 48,048,024 is 1001 × 48000 + 24.
    EXPECT_EQ(first, 48'048'024u);
    // The expected values fit an offset of fpp × slot / 32 frames, placed on the first packet
    // boundary where the slot's start falls at or after first. Slot 17 gives 48 × 17 / 32 = 25, so
    // 48,048,000 + 25. Slot 0 would fall at 48,048,000, before first, so it moves one packet on.
    EXPECT_EQ(spread_start(first, 48, 0), 48'048'048u);   // slot 0 starts on the packet grid
    EXPECT_EQ(spread_start(first, 48, 16), 48'048'024u);  // half a packet in: already there
    EXPECT_EQ(spread_start(first, 48, 17), 48'048'025u);
    // Both functions saturate at UINT64_MAX rather than wrapping.
    EXPECT_EQ(spread_start(UINT64_MAX, 48, 3), UINT64_MAX);
    EXPECT_EQ(start_frame_counter({UINT64_MAX, 0}, 48000), UINT64_MAX);
}

// Golden replies: header 11 02, length, the request's transaction id and opcode, the status, a body
// only when a request is granted.
TEST_F(Manager, RefusalsCarryTheirStatus) {
    const auto dest = at("127.0.0.1", 6000);
    struct Case {
        const char* name;
        Bytes request;
        Bytes want;
    };
    // The 30-byte cut leaves a whole header over a broken body, which still gets a status reply
    // rather than silence.
    Bytes no_names = request(0x0203, {1}, dest);
    no_names.resize(30);  // cut inside the slot table
    // Replies echo the request's opcode in bytes 6 and 7: 0x0100 for flow requests, 0x0101 for
    // stops, 0x0102 for updates. PastOneDatagram asks for 8 slots × 4 bytes × 4096 frames =
    // 131,072 bytes per packet, more than one UDP datagram can carry.
    const std::vector<Case> cases = {
        {"Malformed", no_names, {0x11, 0x02, 0x00, 0x0A, 0x02, 0x03, 0x01, 0x00, 0x01, 0x03}},
        {"OtherRate",
         request(0x0204, {1}, dest, 96000),
         {0x11, 0x02, 0x00, 0x0A, 0x02, 0x04, 0x01, 0x00, 0x03, 0x01}},
        {"BitDepth20",
         request(0x0205, {1}, dest, 48000, 20),
         {0x11, 0x02, 0x00, 0x0A, 0x02, 0x05, 0x01, 0x00, 0x03, 0x01}},
        {"ChannelNine",
         request(0x0206, {9}, dest),
         {0x11, 0x02, 0x00, 0x0A, 0x02, 0x06, 0x01, 0x00, 0x01, 0x03}},
        {"PastOneDatagram",
         request(0x0207, {1, 2, 3, 4, 5, 6, 7, 8}, dest, 48000, 32, 4096),
         {0x11, 0x02, 0x00, 0x0A, 0x02, 0x07, 0x01, 0x00, 0x01, 0x03}},
        {"StopUnknown",
         with_handle(0x0208, 0x0101, flow_handle_for_slot(5)),
         {0x11, 0x02, 0x00, 0x0A, 0x02, 0x08, 0x01, 0x01, 0x01, 0x03}},
        {"StopShort",
         Bytes{0x11, 0x02, 0x00, 0x0C, 0x02, 0x09, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00},
         {0x11, 0x02, 0x00, 0x0A, 0x02, 0x09, 0x01, 0x01, 0x01, 0x03}},
        {"UpdateNoSlots",
         with_handle(0x020A, 0x0102, flow_handle_for_slot(0), {}, true),
         {0x11, 0x02, 0x00, 0x0A, 0x02, 0x0A, 0x01, 0x02, 0x01, 0x03}},
        {"UpdateUnknown",
         with_handle(0x020B, 0x0102, flow_handle_for_slot(0), {1}, true),
         {0x11, 0x02, 0x00, 0x0A, 0x02, 0x0B, 0x01, 0x02, 0x01, 0x03}},
        {"UpdateClearsUnknown",
         with_handle(0x020C, 0x0102, flow_handle_for_slot(0), {0, 0}, true),
         {0x11, 0x02, 0x00, 0x0A, 0x02, 0x0C, 0x01, 0x02, 0x01, 0x03}},
        // Not answered at all: no marker, a reply's status bytes, an opcode nobody knows.
        {"NoMarker", Bytes{0x27, 0xFF, 0, 10, 0, 1, 1, 0, 0, 0}, {}},
        {"ResponsePacket", Bytes{0x11, 0x02, 0, 10, 0, 1, 1, 0, 0, 1}, {}},
        {"UnknownOpcode", Bytes{0x11, 0x02, 0, 10, 0, 1, 1, 9, 0, 0}, {}},
        {"Short", Bytes{0x11, 0x02, 0, 9}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answer(c.request), c.want);
    }
    // Unanswered datagrams count as handled too: fourteen cases, fourteen counted.
    EXPECT_EQ(manager_->datagrams_handled(), cases.size());
    EXPECT_EQ(manager_->active_flows(), 0u);
}

TEST_F(Manager, GrantsSlotsInTurnAndMirrorsTheTable) {
    // Each grant asks for slots {1, 0}; the 16-byte reply is the ten-byte header, with length 0x10
    // and status bytes 00 01, followed by the six-byte handle.
    const auto grant = [&](std::uint16_t port, std::uint16_t fpp = 48) {
        const auto reply = answer(request(0x10, {1, 0}, at("127.0.0.1", port), 48000, 24, fpp));
        EXPECT_EQ(reply.size(), 16u);
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 10),
                  (Bytes{0x11, 0x02, 0x00, 0x10, 0x00, 0x10, 0x01, 0x00, 0x00, 0x01}));
        FlowHandle handle{};
        // On a wrong size the handle stays all zero, so the comparisons that follow fail without
        // reading past the reply.
        if (reply.size() == 16) std::copy(reply.begin() + 10, reply.end(), handle.begin());
        return handle;
    };
    const auto first = grant(6000, 1);
    EXPECT_EQ(first, (FlowHandle{0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(grant(6001), flow_handle_for_slot(1));
    EXPECT_EQ(grant(6002), flow_handle_for_slot(2));
    {
        const auto flows = device_.tx_flows->copy();
        ASSERT_EQ(flows.size(), 3u);
        const auto& f = flows.at(first);
        EXPECT_EQ(f.fpp, 2);  // 1 frame per packet is raised to 2
        EXPECT_EQ(f.bytes_per_sample, 3);
        EXPECT_EQ(f.destination, at("127.0.0.1", 6000));
        // Slot values count from 1 and 0 means unused: requested slot 1 becomes channel 0, and
        // slot 0 becomes an empty entry.
        EXPECT_EQ(f.channels, (ChannelSlots{0, std::nullopt}));
        EXPECT_EQ(f.receiver, "peer");
    }
    // The stop comes from another port of the same host and is accepted, leaving the two later
    // flows in the table.
    EXPECT_EQ(answer(with_handle(0x11, 0x0101, first), at("127.0.0.1", 7777)),
              (Bytes{0x11, 0x02, 0x00, 0x0A, 0x00, 0x11, 0x01, 0x01, 0x00, 0x01}));
    EXPECT_EQ(mirrored(), 2u);
    EXPECT_EQ(grant(6003), flow_handle_for_slot(3));  // the counter moves on; slot 0 waits for the wrap
}

// A resend with the same parameters gets the same reply except the transaction id, whose low byte
// sits at index 5. Changing only fpp keeps the handle in bytes 10 to 15 but stores the new fpp,
// still as one flow.
TEST_F(Manager, RepeatedRequestKeepsItsHandleAndOtherFppRestartsIt) {
    const auto dest = at("127.0.0.1", 6000);
    const auto first = answer(request(1, {1}, dest));
    ASSERT_EQ(first.size(), 16u);
    auto same = first;
    same[5] = 2;  // only the transaction id differs
    EXPECT_EQ(answer(request(2, {1}, dest)), same);
    const auto changed = answer(request(3, {1}, dest, 48000, 24, 96));
    ASSERT_EQ(changed.size(), 16u);
    EXPECT_TRUE(std::equal(first.begin() + 10, first.end(), changed.begin() + 10));
    EXPECT_EQ(device_.tx_flows->copy().begin()->second.fpp, 96);
    EXPECT_EQ(manager_->active_flows(), 1u);
}

// Thirty-two flows to ports 6000 to 6031 take every slot; a 33rd destination gets status byte 0x15
// at index 9.
TEST_F(Manager, ThirtyThirdFlowIsRefusedButRetransmissionsAreAnswered) {
    for (std::uint16_t i = 0; i < 32; ++i)
        ASSERT_EQ(answer(request(i, {1}, at("127.0.0.1", static_cast<std::uint16_t>(6000 + i)))).size(), 16u)
            << i;
    EXPECT_EQ(answer(request(0x40, {1}, at("127.0.0.1", 7000))),
              (Bytes{0x11, 0x02, 0x00, 0x0A, 0x00, 0x40, 0x01, 0x00, 0x03, 0x15}));
    // The same request again, as a receiver resends when our reply was lost: still its flow.
    const auto again = answer(request(0x41, {1}, at("127.0.0.1", 6007)));
    // Port 6007 was the eighth flow granted, and slots are handed out in turn from 0, so its
    // handle is slot 7's.
    ASSERT_EQ(again.size(), 16u);
    EXPECT_EQ(FlowHandle({again[10], again[11], again[12], again[13], again[14], again[15]}),
              flow_handle_for_slot(7));
    // A changed request for an existing destination would need the table's room: refused.
    EXPECT_EQ(answer(request(0x42, {2}, at("127.0.0.1", 6007)))[9], 0x15);
    // Neither refusal changed the table: 32 flows are still mirrored.
    EXPECT_EQ(mirrored(), 32u);
}

TEST_F(Manager, OnlyTheDestinationHostMayUpdateOrStop) {
    const auto dest = at("127.0.0.2", 6000);
    const auto granted = answer(request(1, {1}, dest));
    ASSERT_EQ(granted.size(), 16u);
    const FlowHandle handle{granted[10], granted[11], granted[12], granted[13], granted[14], granted[15]};
    const auto stranger = at("127.0.0.3", 6000);
    // A stranger gets the same low status byte, 0x03, that the unknown-handle refusals carry, and
    // the flow stays.
    EXPECT_EQ(answer(with_handle(2, 0x0101, handle), stranger)[9], 0x03);
    EXPECT_EQ(answer(with_handle(3, 0x0102, handle, {0}, true), stranger)[9], 0x03);
    EXPECT_EQ(manager_->active_flows(), 1u);

    const auto owner = at("127.0.0.2", 9999);  // any port of the destination host
    // Slots {3, 0} map to channel 2 and an empty entry.
    EXPECT_EQ(answer(with_handle(4, 0x0102, handle, {3, 0}, true), owner)[9], 0x01);
    EXPECT_EQ(device_.tx_flows->copy().at(handle).channels, (ChannelSlots{2, std::nullopt}));
    EXPECT_EQ(answer(with_handle(5, 0x0102, handle, {9}, true), owner)[9], 0x03);  // channel out of range
    // An update whose slots are all 0 removes the flow, from the manager and from the mirror.
    EXPECT_EQ(answer(with_handle(6, 0x0102, handle, {0, 0}, true), owner)[9], 0x01);
    EXPECT_EQ(manager_->active_flows(), 0u);
    EXPECT_EQ(mirrored(), 0u);
}

// Hostile datagrams: every cut of each packet kind, then random bodies behind a valid header. Nothing
// may read past the datagram (ASan watches) and every answer is a bare status or a granted handle.
TEST_F(Manager, CutAndRandomDatagramsGetBareAnswers) {
    const auto dest = at("127.0.0.1", 6000);
    // First every prefix of the three well-formed packets, from zero bytes up to one byte short;
    // then 3000 random datagrams of 10 to 89 bytes.
    const std::vector<Bytes> whole = {request(1, {1, 2}, dest),
                                      with_handle(2, 0x0101, flow_handle_for_slot(0)),
                                      with_handle(3, 0x0102, flow_handle_for_slot(0), {1, 2}, true)};
    // A fixed seed gives the same datagrams on every run, so a failure can be replayed.
    std::mt19937 random(7);
    std::vector<Bytes> datagrams;
    for (const auto& packet : whole)
        for (std::size_t n = 0; n < packet.size(); ++n)
            datagrams.emplace_back(packet.begin(), packet.begin() + n);
    for (int i = 0; i < 3000; ++i) {
        Bytes d(10 + random() % 80);
        for (auto& b : d) b = static_cast<std::uint8_t>(random());
        // The random ones keep the marker, set byte 6 to 0x01 and byte 7 to 0, 1 or 2, and zero
        // the status bytes, so they reach the request, stop and update paths instead of being
        // dropped at the header.
        d[0] = 0x11, d[1] = 0x02, d[6] = 0x01, d[7] = static_cast<std::uint8_t>(random() % 3),
        d[8] = d[9] = 0;
        datagrams.push_back(d);
    }
    for (const auto& d : datagrams) {
        const auto reply = manager_->handle_packet(d, dest);
        if (reply) {
            // 10 bytes is a bare status reply, 16 a reply with a granted handle.
            EXPECT_TRUE(reply->size() == 10 || reply->size() == 16) << reply->size();
        }
    }
}

TEST_F(Manager, DroppingTheManagerStopsEveryFlow) {
    for (std::uint16_t i = 0; i < 4; ++i)
        ASSERT_EQ(answer(request(i, {1}, at("127.0.0.1", 6000 + i))).size(), 16u);
    // device_ belongs to the fixture and outlives the manager, so mirrored() can still read the
    // table after the reset.
    manager_.reset();
    EXPECT_EQ(mirrored(), 0u);
}

// A reply to a peer that has gone away comes back as an ICMP error, which a socket with IP_RECVERR
// reports on its next receive: that peer's trouble, not the socket's, so the task answers the next.
TEST(FlowsControlTask, OutlivesAnErrorFromOnePeer) {
    asio::io_context loop;
    // Port 0 lets the system pick a free port; local_endpoint then gives the address to send to.
    udp::socket socket(loop, udp::endpoint(make_address("127.0.0.1"), 0));
    const int on = 1;
    // With IP_RECVERR, the ICMP error for an undeliverable reply is queued on this socket and
    // surfaces as a failed receive.
    ASSERT_EQ(setsockopt(socket.native_handle(), IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
    const auto service = socket.local_endpoint();
    auto device = state::DeviceState::with_meta({{}, {}, 2, 2}, {});
    std::optional<std::string> failed;
    // Lets the test wait until the task has logged that failed receive, i.e. until the ICMP error
    // has reached it.
    bemlo_test::LogGate refused("bemlo_menubar::tx_flow_manager", "flows-control receive failed",
                                bemlo_test::LogGate::Mode::pass);
    // This manager has two channels and no clock; the callback records the reason if the task
    // ends.
    FlowsControl task(std::move(socket), std::make_shared<TxFlowManager>(48000, 2, device, std::nullopt),
                      [&](const std::string& reason) { failed = reason; });
    task.start();
    std::jthread runner([&] { loop.run(); });
    const Bytes stop_unknown = with_handle(9, 0x0101, flow_handle_for_slot(3));

    asio::io_context io;
    {
        // The sender closes before the reply arrives, so the reply cannot be delivered and the
        // ICMP error comes back to the task's socket.
        udp::socket gone(io, udp::endpoint(make_address("127.0.0.1"), 0));
        gone.send_to(asio::buffer(stop_unknown), service);
    }  // closed before the reply arrives
    ASSERT_TRUE(refused.wait_entered()) << "the refused reply never came back to the task";
    udp::socket client(io, udp::endpoint(make_address("127.0.0.1"), 0));
    const timeval limit{10, 0};  // a hang guard: the task answers at once or not at all
    setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    client.send_to(asio::buffer(stop_unknown), service);
    std::array<std::uint8_t, 64> reply{};
    // A 10-byte reply shows the task kept receiving after the error and refused the unknown stop
    // as usual.
    EXPECT_EQ(::recv(client.native_handle(), reply.data(), reply.size(), 0), 10);
    // stop() is posted so that it runs on the loop's own thread.
    asio::post(loop, [&] { task.stop(); });
    runner.join();
    EXPECT_FALSE(failed) << "the task ended: " << *failed;
}

}  // namespace
