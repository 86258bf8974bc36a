// The follower's rules on explicit times: no sockets, no threads, every instant chosen by the test.
#include "bemlo_lib/ptp_model.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using bemlo_lib::ptp::ClockModel;
using bemlo_lib::ptp::FreshSample;
using bemlo_lib::ptp::Instant;
using bemlo_lib::ptp::PtpLockState;
using bemlo_lib::ptp::PtpTime;
using bemlo_lib::ptp::Subdomain;
using bemlo_lib::ptp::Uuid;
using Bytes = std::vector<std::uint8_t>;

// Identity of the follower under test: the model writes it into each Delay_Req at byte 22 and
// requires it in the requester field of a Delay_Resp, as the OtherRequester case shows.
constexpr Uuid own = {0x42, 0x4d, 0, 0, 0x30, 0x39};
// Default sender of every built Sync, Follow_Up and Delay_Resp; leader_b is the other identity,
// used for foreign senders and for the change of leader.
constexpr Uuid leader_a = {0x00, 0x1d, 0xc1, 0x0a, 0x0b, 0x0c};
constexpr Uuid leader_b = {0x00, 0x1d, 0xc1, 0x0d, 0x0e, 0x0f};
// Five bytes copied into bytes 4 to 8 of every built header.
constexpr Subdomain default_subdomain = {'_', 'D', 'F', 'L', 'T'};
// The instant each model is built with; arrivals in the tests are written as offsets from it, and
// the snapshot offset is measured against time elapsed since it.
const Instant creation = Instant(1000s);

// Writes v big-endian, high byte first: 0x0102 gives b[at] = 0x01 and b[at + 1] = 0x02. Indexing
// is unchecked, so at + 1 must lie inside b.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}
// Four big-endian bytes as two put16 calls, the upper half at at and the lower half at at + 2.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    put16(b, at, static_cast<std::uint16_t>(v >> 16));
    put16(b, at + 2, static_cast<std::uint16_t>(v));
}
// Big-endian read, used to check what the model produced; auto lets it take both Bytes and
// whatever container take_due_delay_req returns.
std::uint16_t be16(const auto& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
// Joins two 16-bit reads, upper half first, mirroring put32.
std::uint32_t be32(const auto& b, std::size_t at) {
    return std::uint32_t{be16(b, at)} << 16 | be16(b, at + 2);
}

// Builds a zero-filled datagram of size bytes with the common header the model checks: a 16-bit 1
// at bytes 0 and 2 (a 2 at byte 0 is rejected in the Version2 case), the subdomain at 4, message
// type at 20, identity at 22, sequence at 30 and control at 32. size must exceed 32.
Bytes header(std::size_t size, std::uint8_t control, const Uuid& uuid, std::uint16_t sequence,
             std::uint8_t message_type) {
    Bytes b(size, 0);
    put16(b, 0, 1);
    put16(b, 2, 1);
    std::copy(default_subdomain.begin(), default_subdomain.end(), b.begin() + 4);
    b[20] = message_type;
    b[21] = 1;
    std::copy(uuid.begin(), uuid.end(), b.begin() + 22);
    put16(b, 28, 1);
    put16(b, 30, sequence);
    // Control picks the message: these builders use 0 for Sync, 2 for Follow_Up and 3 for
    // Delay_Resp, and the model itself emits 1 for Delay_Req.
    b[32] = control;
    return b;
}

// Fields in initializer order, so tests write sync_message({origin}) or also give sender, sequence
// and the two-step flag.
struct SyncSpec {
    PtpTime origin;
    Uuid uuid = leader_a;
    std::uint16_t sequence = 0;
    bool two_step = false;
};

// A 124-byte Sync with its origin timestamp at byte 40 (seconds, low 32 bits only) and byte 44
// (nanoseconds).
Bytes sync_message(const SyncSpec& s) {
    Bytes b = header(124, 0, s.uuid, s.sequence, 1);
    // 0x08 in byte 35 marks two-step: the model then holds the Sync until a Follow_Up with the
    // same sequence from the same sender.
    if (s.two_step) b[35] = 0x08;
    put32(b, 40, static_cast<std::uint32_t>(s.origin.seconds));
    put32(b, 44, s.origin.nanoseconds);
    // Each trailing byte holds its own index, so the Delay_Req comparison can see these bytes
    // carried over from the Sync unchanged.
    for (std::size_t i = 48; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);  // grandmaster data
    return b;
}

// A 52-byte Follow_Up whose header sequence is 100 away from the associated one, so any match has
// to come from byte 42; the precise origin goes at 44 and 48.
Bytes follow_up(std::uint16_t associated_sequence, PtpTime precise, const Uuid& uuid = leader_a) {
    Bytes b = header(52, 2, uuid, static_cast<std::uint16_t>(associated_sequence + 100), 2);
    put16(b, 42, associated_sequence);
    put32(b, 44, static_cast<std::uint32_t>(precise.seconds));
    put32(b, 48, precise.nanoseconds);
    return b;
}

// A 60-byte Delay_Resp: receive timestamp t4 at 40 and 44, requester identity at 50 and the
// request's sequence at 58; the header sequence 7 plays no part in any expectation.
Bytes delay_resp(std::uint16_t requesting_sequence, PtpTime receipt, const Uuid& requester = own,
                 const Uuid& sender = leader_a) {
    Bytes b = header(60, 3, sender, 7, 2);
    put32(b, 40, static_cast<std::uint32_t>(receipt.seconds));
    put32(b, 44, receipt.nanoseconds);
    std::copy(requester.begin(), requester.end(), b.begin() + 50);
    put16(b, 58, requesting_sequence);
    return b;
}

// Nanoseconds to PtpTime; from_ns saturates at PtpTime::max, as PtpTimeFromNanosecondsSaturates
// checks.
PtpTime at_ns(unsigned __int128 ns) {
    return PtpTime::from_ns(ns);
}
// 5000 s of leader time.
constexpr unsigned __int128 base_ns = 5'000'000'000'000ull;  // leader time of the first Sync

// A model fed by one leader whose clock runs `ppm` fast; Sync n leaves at leader time
// base + n x 125 ms x (1 + ppm) and arrives at creation + 100 ms + n x 125 ms.
struct Feeder {
    ClockModel model{creation, own};
    // How fast the leader runs, in parts per million; 0 gives exact 125 ms steps of leader time.
    double ppm = 0;
    // Leader time of Sync 0; RateStaysExactAtTodaysEpoch moves it near 1.7e18 ns.
    unsigned __int128 base = base_ns;
    // Index of the next Sync to feed; tests that feed one Sync by hand set it past that Sync so
    // anchor() reads at its arrival.
    int sent = 0;

    // Local arrival of Sync n, 125 ms apart: n = 8 arrives at creation + 1100 ms.
    static Instant arrival_of(int n) { return creation + 100ms + n * 125ms; }
    PtpTime origin_of(int n) const {
        // Only the step n × 125 ms × (1 + ppm) is computed in double and then added to base in
        // 128-bit integers, so base never loses precision: with ppm = 50, n = 1 adds 125006250 ns.
        return at_ns(base + static_cast<unsigned __int128>(n * 125'000'000.0 * (1 + ppm * 1e-6)));
    }
    void feed(int count) {
        // Numbering continues from sent, so repeated feed calls extend one steady stream.
        for (int i = 0; i < count; ++i, ++sent)
            model.on_event_message(sync_message({origin_of(sent)}), arrival_of(sent));
    }
    // The leader time the model gives at the arrival of the last Sync.
    unsigned __int128 anchor() const {
        // Requires at least one fed Sync whose arrival still yields a fresh sample, since the
        // optional is dereferenced directly.
        return model.fresh_sample(arrival_of(sent - 1))->anchor_leader.to_ns();
    }
};

// Before any Sync the model offers no time, schedules no Delay_Req and reports an all-zero
// snapshot, checked from creation up to a minute later.
TEST(PtpModel, WithoutLeaderGivesNoTimeAndSendsNoDelayReq) {
    ClockModel model(creation, own);
    for (auto later : {0s, 1s, 5s, 60s}) {
        EXPECT_FALSE(model.fresh_sample(creation + later));
        EXPECT_FALSE(model.take_due_delay_req(creation + later));
        const auto s = model.snapshot(creation + later);
        EXPECT_EQ(s.state, PtpLockState::none);
        EXPECT_EQ(s.samples, 0u);
        EXPECT_EQ(s.rate_ppb, 0);
        EXPECT_EQ(s.offset_ns, 0);
        EXPECT_FALSE(s.since_last_sync);
        EXPECT_FALSE(s.leader);
    }
}

// One Sync anchors exactly at its origin with rate 0, and the offset is leader time minus time
// since creation: 5000 s − 100 ms. Seven samples still acquire; the eighth locks.
TEST(PtpModel, FirstSyncAnchorsAtItsOriginAndEighthLocks) {
    Feeder f;
    f.feed(1);
    auto s = f.model.snapshot(Feeder::arrival_of(0));
    EXPECT_EQ(s.samples, 1u);
    EXPECT_EQ(s.state, PtpLockState::acquiring);
    EXPECT_EQ(s.rate_ppb, 0);
    EXPECT_EQ(s.leader, leader_a);
    EXPECT_EQ(s.offset_ns, static_cast<__int128>(base_ns) - 100'000'000);
    EXPECT_EQ(f.anchor(), base_ns);
    f.feed(6);
    EXPECT_EQ(f.model.snapshot(Feeder::arrival_of(6)).state, PtpLockState::acquiring);
    f.feed(1);
    s = f.model.snapshot(Feeder::arrival_of(7));
    EXPECT_EQ(s.samples, 8u);
    EXPECT_EQ(s.state, PtpLockState::locked);
}

// From the ninth sample on, an error between prediction and Sync of up to 50 ms inclusive is
// slewed by a quarter, at most 50 µs either way; beyond 50 ms the anchor steps to the Sync. A
// quarter of 120 µs is 30 µs, and a quarter of 3 ns truncates to 0.
TEST(PtpModel, NinthSampleSlewsSmallErrorsAndStepsLargeOnes) {
    struct Case {
        std::string name;
        __int128 jump_ns;
        __int128 want_correction_ns;  // how far the anchor moves from the prediction
    };
    const Case cases[] = {
        {"Error120usSlews30us", 120'000, 30'000},
        {"Error40msSlewsAtMost50us", 40'000'000, 50'000},
        {"ErrorMinus40msSlewsBack50us", -40'000'000, -50'000},
        {"Error50msStillSlews", 50'000'000, 50'000},
        {"Error50msAnd1nsSteps", 50'000'001, 50'000'001},
        {"Error60msSteps", 60'000'000, 60'000'000},
        {"ErrorMinus60msSteps", -60'000'000, -60'000'000},
        {"Error3nsTruncatesToZero", 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Feeder f;
        f.feed(8);
        // With ppm 0 this is the origin the feeder would send next: base + 1 s.
        const auto predicted = static_cast<__int128>(f.origin_of(8).to_ns());
        // Sync 8 carries that prediction shifted by the case's error and arrives on schedule.
        f.model.on_event_message(sync_message({at_ns(static_cast<unsigned __int128>(predicted + c.jump_ns))}),
                                 Feeder::arrival_of(8));
        // Marks Sync 8 as sent so anchor() reads at its arrival.
        f.sent = 9;
        EXPECT_EQ(static_cast<__int128>(f.anchor()) - predicted, c.want_correction_ns);
        EXPECT_EQ(f.model.snapshot(Feeder::arrival_of(8)).samples, 9u);
    }
}

// Before the ninth sample even a 120 µs error, which the ninth would slew by only 30 µs, moves the
// anchor all the way.
TEST(PtpModel, EarlySamplesStepEvenWhenClose) {
    Feeder f;
    f.feed(7);  // the eighth sample has only seven before it
    f.model.on_event_message(sync_message({at_ns(f.origin_of(7).to_ns() + 120'000)}), Feeder::arrival_of(7));
    f.sent = 8;
    EXPECT_EQ(f.anchor(), f.origin_of(7).to_ns() + 120'000);
}

// A rate sample needs two Syncs. Each sample is clamped to within 500 ppm of 1.0, the median is
// taken, and the rate moves an eighth of the way to it: 50 ppm gives 6.25 ppm, that is 6250 ppb,
// after one sample.
TEST(PtpModel, RateFollowsMedianOfClampedSamples) {
    struct Case {
        std::string name;
        double ppm;
        int syncs;
        std::int64_t want_ppb;
        std::int64_t tolerance_ppb;
    };
    const Case cases[] = {
        // One rate sample: 1.002 is clamped to 1.0005, then one eighth of the way: 62.5 ppm.
        {"FastLeaderClampedTo500ppm", 2000, 2, 62'500, 1},
        {"SlowLeaderClampedToMinus500ppm", -2000, 2, -62'500, 1},
        {"OneSampleAt50ppm", 50, 2, 6'250, 1},
        // After 200 samples the filter's lag of (7/8)^n has vanished.
        {"SettlesOn50ppm", 50, 200, 50'000, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Feeder f;
        f.ppm = c.ppm;
        f.feed(c.syncs);
        // Read at the last arrival, so the sample is still fresh.
        EXPECT_NEAR(f.model.snapshot(Feeder::arrival_of(c.syncs - 1)).rate_ppb, c.want_ppb, c.tolerance_ppb);
    }
}

// The same settling as SettlesOn50ppm with the same 2 ppb tolerance, but with every leader time
// near 1.7e18 ns.
TEST(PtpModel, RateStaysExactAtTodaysEpoch) {
    // Leader times near 1.7e18 ns are beyond what a double holds to the nanosecond.
    Feeder f;
    f.ppm = 50;
    f.base = 1'700'000'000'123'456'789ull;
    f.feed(200);
    EXPECT_NEAR(f.model.snapshot(Feeder::arrival_of(199)).rate_ppb, 50'000, 2);
}

// After eight on-time Syncs the seven rate samples are all 1.0, while the late one sees 125 ms of
// leader time over 127 ms local. The median leaves it out, so the rate stays exactly 0 instead of
// moving an eighth toward it.
TEST(PtpModel, OutlierRateSampleDoesNotMoveTheMedian) {
    Feeder f;
    f.feed(8);
    // One Sync arrives 2 ms late (a queued packet): its rate sample is an outlier against seven 1.0s.
    f.model.on_event_message(sync_message({f.origin_of(8)}), Feeder::arrival_of(8) + 2ms);
    EXPECT_EQ(f.model.snapshot(Feeder::arrival_of(8)).rate_ppb, 0);
}

// A two-step Sync becomes a sample only when a Follow_Up matches both its sequence and its sender;
// a newer two-step Sync replaces the waiting one, and a match is used once.
TEST(PtpModel, TwoStepSyncWaitsForMatchingFollowUp) {
    ClockModel model(creation, own);
    const Instant first = creation + 100ms;
    const Instant second = creation + 225ms;
    // Origin left zero: a two-step Sync takes its time from the Follow_Up.
    model.on_event_message(sync_message({{}, leader_a, 1, true}), first);
    model.on_general_message(follow_up(2, at_ns(base_ns)));  // another sequence: not ours
    EXPECT_EQ(model.snapshot(first).samples, 0u);
    model.on_event_message(sync_message({{}, leader_a, 2, true}), second);  // replaces the pending one
    model.on_general_message(follow_up(1, at_ns(base_ns)));
    EXPECT_EQ(model.snapshot(second).samples, 0u);
    model.on_general_message(follow_up(2, at_ns(base_ns), leader_b));  // right sequence, wrong sender
    EXPECT_EQ(model.snapshot(second).samples, 0u);
    model.on_general_message(follow_up(2, at_ns(base_ns)));
    const auto sample = model.fresh_sample(second);
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->anchor_local, second);  // the Sync's arrival, not the Follow_Up's
    EXPECT_EQ(sample->anchor_leader, at_ns(base_ns));
    model.on_general_message(follow_up(2, at_ns(base_ns + 1'000'000)));  // consumed already
    EXPECT_EQ(model.snapshot(second).samples, 1u);
}

// A Sync from another sender is ignored while the current leader was heard within 2 s; after that
// the new sender becomes leader with a fresh history: one sample, path delay back to 0 and an
// anchor at its own origin.
TEST(PtpModel, SecondLeaderTakesOverOnlyAfterTwoSecondsOfSilence) {
    Feeder f;
    f.feed(10);
    const Instant last = Feeder::arrival_of(9);
    ASSERT_TRUE(f.model.take_due_delay_req(last));  // due since creation + 1 s
    // The request left at Sync 9's arrival and t4 is 10 ms past that Sync's origin, so 2d = 10 ms
    // and the delay is 5 ms.
    f.model.on_general_message(delay_resp(1, at_ns(f.origin_of(9).to_ns() + 10'000'000)));
    ASSERT_EQ(f.model.snapshot(last).path_delay_ns, 5'000'000);

    f.model.on_event_message(sync_message({at_ns(9'000'000'000'000ull), leader_b}), last + 1500ms);
    EXPECT_EQ(f.model.snapshot(last + 1500ms).leader, leader_a);
    f.model.on_event_message(sync_message({at_ns(9'000'000'000'000ull), leader_b}), last + 2500ms);
    const auto s = f.model.snapshot(last + 2500ms);
    EXPECT_EQ(s.leader, leader_b);
    EXPECT_EQ(s.samples, 1u);
    EXPECT_EQ(s.path_delay_ns, 0);
    EXPECT_EQ(f.model.fresh_sample(last + 2500ms)->anchor_leader, at_ns(9'000'000'000'000ull));
}

// The age of the last Sync picks the state: under 1 s locked, from 1 s up to 2 s holdover, from 2
// s none with no fresh sample. A query before the last Sync counts its age as zero.
TEST(PtpModel, LockStateFollowsAgeOfLastSample) {
    Feeder f;
    f.feed(8);
    const Instant last = Feeder::arrival_of(7);
    struct Case {
        std::chrono::nanoseconds age;
        PtpLockState want;
        bool fresh;
    };
    const Case cases[] = {
        {-5ms, PtpLockState::locked, true},       {999ms, PtpLockState::locked, true},
        {1s, PtpLockState::holdover, true},       {1500ms, PtpLockState::holdover, true},
        {2s - 1ns, PtpLockState::holdover, true}, {2s, PtpLockState::none, false},
        {10s, PtpLockState::none, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.age.count());
        const auto s = f.model.snapshot(last + c.age);
        EXPECT_EQ(s.state, c.want);
        EXPECT_EQ(s.since_last_sync, std::max(c.age, std::chrono::nanoseconds(0)));
        EXPECT_EQ(f.model.fresh_sample(last + c.age).has_value(), c.fresh);
    }
}

// No Delay_Req is due before the first sample; after it, one is due at once and the next exactly 1
// s after the previous request, at 2700 ms and not at 2699 ms.
TEST(PtpModel, DelayReqIsDueOncePerSecondAfterFirstSample) {
    ClockModel model(creation, own);
    EXPECT_FALSE(model.take_due_delay_req(creation + 1500ms));  // no sample yet
    Bytes sync = sync_message({at_ns(base_ns)});
    sync[35] = 0x01;  // flags other than two-step are kept
    model.on_event_message(sync, creation + 1600ms);
    const auto req = model.take_due_delay_req(creation + 1700ms);
    ASSERT_TRUE(req);
    EXPECT_FALSE(model.take_due_delay_req(creation + 2699ms));
    const auto next = model.take_due_delay_req(creation + 2700ms);
    ASSERT_TRUE(next);

    // The expected Delay_Req is the Sync's bytes with the header rewritten (own identity, sequence
    // 1, control 1) and the origin timestamp replaced; byte 35 and the trailing bytes stay as
    // sent.
    Bytes want = sync;
    put16(want, 0, 1);
    put16(want, 2, 1);
    std::copy(own.begin(), own.end(), want.begin() + 22);
    put16(want, 28, 1);
    put16(want, 30, 1);
    want[32] = 1;
    // Estimated leader time 100 ms after the anchor.
    put32(want, 40, static_cast<std::uint32_t>((base_ns + 100'000'000) / 1'000'000'000));
    put32(want, 44, static_cast<std::uint32_t>((base_ns + 100'000'000) % 1'000'000'000));
    EXPECT_EQ(Bytes(req->begin(), req->end()), want);
    // Each request takes the next sequence.
    EXPECT_EQ(be16(*next, 30), 2);
}

// Sequences run from 1 and wrap through 0: request 65535 carries 65535 and request 65537 carries
// 1. A request stays due every second even long after the single Sync has gone stale.
TEST(PtpModel, DelayReqSequenceWrapsAndIsNeverReset) {
    Feeder f;
    f.feed(1);
    Instant t = creation + 1s;
    for (int i = 1; i <= 65537; ++i, t += 1s) {
        const auto req = f.model.take_due_delay_req(t);
        ASSERT_TRUE(req);
        if (i == 65535) {
            EXPECT_EQ(be16(*req, 30), 65535);
        }
        if (i == 65537) {
            EXPECT_EQ(be16(*req, 30), 1);
        }
    }
}

// A Delay_Resp and whether the model should take it as a path-delay measurement.
struct PathDelayCase {
    std::string name;
    Bytes response;
    bool accepted;
};

// Accepted delays are above 0 and at most 10 ms; a response naming another requester or another
// sequence, or sent by anyone but the current leader, is dropped.
TEST(PtpModel, DelayRespFiltersPathDelay) {
    // Sync at t1 = base arrives at creation + 900 ms; the Delay_Req leaves at creation + 1 s, 100 ms
    // later. A response stamped t4 = base + 100 ms + 2d measures d.
    const auto t4_for = [](__int128 delay_ns) {
        return at_ns(
            static_cast<unsigned __int128>(static_cast<__int128>(base_ns) + 100'000'000 + 2 * delay_ns));
    };
    const PathDelayCase cases[] = {
        {"Accepted", delay_resp(1, t4_for(30'000)), true},
        {"UpperBoundAccepted", delay_resp(1, t4_for(10'000'000)), true},
        {"Negative", delay_resp(1, t4_for(-1)), false},
        {"PastTenMs", delay_resp(1, t4_for(10'000'001)), false},
        {"OtherRequester", delay_resp(1, t4_for(30'000), leader_b), false},
        {"WrongSequence", delay_resp(2, t4_for(30'000)), false},
        {"ForeignResponder", delay_resp(1, t4_for(30'000), own, leader_b), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClockModel model(creation, own);
        model.on_event_message(sync_message({at_ns(base_ns)}), creation + 900ms);
        ASSERT_TRUE(model.take_due_delay_req(creation + 1s));
        model.on_general_message(c.response);
        const auto delay = model.snapshot(creation + 1s).path_delay_ns;
        if (c.accepted) {
            // Only the presence of a delay is checked here; its filtered value is checked in
            // PathDelayFirstReplacesThenMovesAnEighth.
            EXPECT_GT(delay, 0);
        } else {
            EXPECT_EQ(delay, 0);
        }
    }
}

// The first measurement replaces the path delay; later ones move it an eighth of the way,
// truncated: 40000 + (120001 − 40000) / 8 = 50000 ns.
TEST(PtpModel, PathDelayFirstReplacesThenMovesAnEighth) {
    ClockModel model(creation, own);
    Instant t = creation + 900ms;
    model.on_event_message(sync_message({at_ns(base_ns)}), t);
    const auto measure = [&](std::uint16_t sequence, __int128 delay_ns) {
        ASSERT_TRUE(model.take_due_delay_req(t + 100ms));
        // t4 - t1 = (t3 - t2) + 2d with t3 - t2 = 100 ms; the anchor has moved by the path delay.
        model.on_general_message(
            delay_resp(sequence, at_ns(static_cast<unsigned __int128>(static_cast<__int128>(base_ns) +
                                                                      100'000'000 + 2 * delay_ns))));
    };
    measure(1, 40'000);
    EXPECT_EQ(model.snapshot(t).path_delay_ns, 40'000);
    t += 1s;
    model.on_event_message(sync_message({at_ns(base_ns)}), t);  // same origin: only t2 moves
    measure(2, 120'001);
    EXPECT_EQ(model.snapshot(t).path_delay_ns, 40'000 + 80'001 / 8);
}

// A Delay_Resp with the wrong sequence still ends the wait, so the matching one after it is
// ignored even though its delay of 30 µs would be accepted.
TEST(PtpModel, WrongSequenceStillClearsPendingRequest) {
    ClockModel model(creation, own);
    model.on_event_message(sync_message({at_ns(base_ns)}), creation + 900ms);
    ASSERT_TRUE(model.take_due_delay_req(creation + 1s));
    model.on_general_message(delay_resp(9, at_ns(base_ns + 100'060'000)));
    model.on_general_message(delay_resp(1, at_ns(base_ns + 100'060'000)));  // too late: nothing pending
    EXPECT_EQ(model.snapshot(creation + 1s).path_delay_ns, 0);
}

// The measured path delay is added to the next Sync's origin to form its anchor: base + 1 s
// becomes base + 1 s + 25 µs.
TEST(PtpModel, PathDelayShiftsTheAnchor) {
    ClockModel model(creation, own);
    model.on_event_message(sync_message({at_ns(base_ns)}), creation + 900ms);
    ASSERT_TRUE(model.take_due_delay_req(creation + 1s));
    // t4 lies 2 × 25 µs past the 100 ms the request waited, so d = 25 µs.
    model.on_general_message(delay_resp(1, at_ns(base_ns + 100'000'000 + 2 * 25'000)));
    // The next Sync is taken as arriving 25 us after it left the leader.
    model.on_event_message(sync_message({at_ns(base_ns + 1'000'000'000)}), creation + 1900ms);
    EXPECT_EQ(model.fresh_sample(creation + 1900ms)->anchor_leader, at_ns(base_ns + 1'000'025'000));
}

// Each datagram breaks one rule the model checks and must leave no sample: version 2, control 1 (a
// Delay_Req) on the event port, a nanosecond field of 1e9, which is out of range, and a length of
// 39 bytes, which ends before the origin timestamp at byte 40.
TEST(PtpModel, IgnoresMalformedAndForeignMessages) {
    struct Case {
        std::string name;
        Bytes bytes;
    };
    Bytes version2 = sync_message({at_ns(base_ns)});
    put16(version2, 0, 2);
    Bytes delay_req = sync_message({at_ns(base_ns)});
    delay_req[32] = 1;
    Bytes bad_ns = sync_message({at_ns(base_ns)});
    put32(bad_ns, 44, 1'000'000'000);
    Bytes short_header = sync_message({at_ns(base_ns)});
    short_header.resize(39);
    const Case cases[] = {{"Version2", version2},
                          {"DelayReqOnEventPort", delay_req},
                          {"NanosecondsOutOfRange", bad_ns},
                          {"ShortHeader", short_header}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClockModel model(creation, own);
        model.on_event_message(c.bytes, creation + 100ms);
        EXPECT_EQ(model.snapshot(creation + 100ms).samples, 0u);
        EXPECT_FALSE(model.fresh_sample(creation + 100ms));
    }
}

// The seed is fixed, so any failure repeats. Each valid message is cut to a random length from 0
// to its full size, every third one is also overwritten with random bytes, and each goes to both
// ports with requests and snapshots taken in between; the test passes if the model survives all of
// it.
TEST(PtpModel, SurvivesRandomAndTruncatedDatagrams) {
    std::mt19937 random(1588);
    ClockModel model(creation, own);
    const Bytes valid[] = {sync_message({at_ns(base_ns)}), sync_message({at_ns(base_ns), leader_a, 3, true}),
                           follow_up(3, at_ns(base_ns)), delay_resp(1, at_ns(base_ns))};
    Instant t = creation;
    for (int i = 0; i < 20'000; ++i, t += 10ms) {
        Bytes bytes = valid[i % 4];
        bytes.resize(random() % (bytes.size() + 1));
        if (i % 3 == 0) {
            for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
            if (bytes.size() > 1) bytes[1] = 1, bytes[0] = 0;  // mostly version 1, so deeper paths run
        }
        model.on_event_message(bytes, t);
        model.on_general_message(bytes);
        (void)model.take_due_delay_req(t);
        (void)model.snapshot(t);
    }
}

// With rate 1.25 leader time advances 1.25 s per local second from the anchor and clamps to the
// anchor before it; local_time_of inverts this, backwards too, and returns nothing when the local
// instant would pass Instant::max.
TEST(PtpModel, ReadersExtrapolateAndInvert) {
    // Fields in order: rate, leader anchor, local anchor.
    const FreshSample sample{1.25, at_ns(base_ns), creation};
    struct Case {
        std::string name;
        std::chrono::nanoseconds elapsed;
        unsigned __int128 want_leader_ns;
    };
    const Case cases[] = {
        {"Anchor", 0ns, base_ns},
        {"OneSecondAtFastRate", 1s, base_ns + 1'250'000'000},
        {"BeforeAnchorCountsAsZero", -3s, base_ns},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto leader = bemlo_lib::ptp::leader_time_at(sample, creation + c.elapsed);
        EXPECT_EQ(leader.to_ns(), c.want_leader_ns);
    }
    EXPECT_EQ(bemlo_lib::ptp::local_time_of(sample, at_ns(base_ns + 1'250'000'000)), creation + 1s);
    EXPECT_EQ(bemlo_lib::ptp::local_time_of(sample, at_ns(base_ns - 2'500'000'000)), creation - 2s);
    // Extrapolating past PtpTime::max saturates instead of wrapping.
    EXPECT_EQ(bemlo_lib::ptp::leader_time_at({1.0, PtpTime::max(), creation}, creation + 1s), PtpTime::max());

    // Anchored 1 s before the end of local time: leader time 2 s later has no local instant, 2 s
    // earlier does.
    const FreshSample near_end{1.0, at_ns(base_ns), Instant::max() - 1s};
    EXPECT_FALSE(bemlo_lib::ptp::local_time_of(near_end, at_ns(base_ns + 2'000'000'000)));
    EXPECT_FALSE(bemlo_lib::ptp::local_time_of(near_end, PtpTime::max()));
    EXPECT_TRUE(bemlo_lib::ptp::local_time_of(near_end, at_ns(base_ns - 2'000'000'000)));
}

// from_ns splits nanoseconds into seconds and remainder, and clamps anything past max to max.
TEST(PtpModel, PtpTimeFromNanosecondsSaturates) {
    EXPECT_EQ(at_ns(1'500'000'000), (PtpTime{1, 500'000'000}));
    EXPECT_EQ(at_ns(PtpTime::max().to_ns() + 1), PtpTime::max());
}

}  // namespace
