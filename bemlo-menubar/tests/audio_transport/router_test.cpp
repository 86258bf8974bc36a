#include "audio_transport/router.hpp"

#include "audio_transport/driver_ipc.hpp"
#include "eventually.hpp"
#include "stalled_receiver.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <ranges>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace bemlo_menubar::audio_transport;
using bemlo_lib::audio::shm::RingDiagnostics;
using bemlo_lib::audio::shm::ShmArena;
using std::chrono::milliseconds;

// A router on an arena of its own in /dev/shm, and a second mapping that reads the input rings as
// the plug-in would.
class RouterTest : public testing::Test {
protected:
    void SetUp() override {
        name_ = "/bemlo-rx-test-" + std::to_string(getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name();
        std::ranges::replace(name_.begin() + 1, name_.end(), '/', '-');  // a parameterised test's name
        auto router = DanteRxRouter::open(name_);
        ASSERT_TRUE(router) << router.error().to_string();
        router_ = *router;
        auto reader = ShmArena::open_or_create(name_, router_layout);
        ASSERT_TRUE(reader);
        reader_.emplace(std::move(*reader));
    }
    void TearDown() override { shm_unlink(name_.c_str()); }

    // Every stereo frame queued in device `device`'s input ring, flattened.
    std::vector<float> drain(std::uint32_t device) {
        std::vector<float> out(2 * 4096);
        // Only what is queued: asking for more would count an underrun, which the router answers
        // with a cushion of silence.
        const auto queued = reader_->device(device)->input_diagnostics().queued_frames;
        const auto n = reader_->device_mut(device)->read_hal_input(out, queued);
        out.resize(2 * n);
        return out;
    }

    static std::vector<float> ramp(float first, std::size_t n) {
        std::vector<float> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = first + static_cast<float>(i);
        return v;
    }

    // Stops the `held` thread the first time it is about to write a ring, inside the router: the stop
    // releases `stopped`, and the thread goes on once `resume` is released. Later rounds of the same
    // hand-over go on without stopping.
    struct WriterStop {
        std::atomic<std::thread::id> held;
        std::counting_semaphore<2> stopped{0};
        std::binary_semaphore resume{0};
    };

    // A router of its own on the fixture's arena that stops its writers as `stop` says; none when the
    // arena does not open.
    std::unique_ptr<DanteRxRouter> router_stopping(WriterStop& stop) {
        auto arena = ShmArena::open_or_create(name_, router_layout);
        if (!arena) return nullptr;
        return std::make_unique<DanteRxRouter>(std::move(*arena), [&stop](std::size_t) {
            auto self = std::this_thread::get_id();
            if (!stop.held.compare_exchange_strong(self, std::thread::id())) return;
            stop.stopped.release();
            stop.resume.acquire();
        });
    }

    std::string name_;
    std::shared_ptr<DanteRxRouter> router_;
    std::optional<ShmArena> reader_;
    Instant t0_ = std::chrono::steady_clock::now();
};

TEST_F(RouterTest, LoneSidePlaysAgainstSilence) {
    router_->publish(1, 0, std::vector<float>{0.5f, 0.25f}, 2, 1, t0_);
    EXPECT_EQ(drain(0), (std::vector<float>{0.5f, 0.0f, 0.25f, 0.0f}));
    router_->publish(4, 0, std::vector<float>{0.75f}, 1, 1, t0_);
    EXPECT_EQ(drain(1), (std::vector<float>{0.0f, 0.75f}));
}

TEST_F(RouterTest, KeepsFirstChannelOfEachStrideFrame) {
    router_->publish(1, 0, std::vector<float>{1, 9, 9, 2, 9, 9, 3}, 5, 3, t0_);  // only 2 whole frames
    EXPECT_EQ(drain(0), (std::vector<float>{1, 0, 2, 0}));
}

// The left route plays; the right one joins at position 1040 of the same timeline. The left side never
// waits for a side with no audio yet, what it already played is gone for the right, and a right packet
// one frame short (a resampled block) keeps the right's last sample for that frame.
TEST_F(RouterTest, PairsSidesBySamplePositionOnceBothDeliver) {
    router_->activate(2, t0_);
    router_->publish(1, 1000, ramp(1000, 48), 48, 1, t0_);
    auto frames = drain(0);
    ASSERT_EQ(frames.size(), 2u * 48);
    for (std::size_t i = 0; i < 48; ++i) EXPECT_EQ(frames[2 * i + 1], 0.0f) << i;
    router_->publish(2, 1040, ramp(-1040, 18), 18, 1, t0_);  // p - 2080 at p; to 1047 already played
    EXPECT_TRUE(drain(0).empty());  // 1048 on: waits for the left, which keeps delivering
    router_->publish(1, 1048, ramp(1048, 10), 10, 1, t0_);
    frames = drain(0);
    ASSERT_EQ(frames.size(), 2u * 10);
    EXPECT_EQ(frames[0], 1048.0f);
    EXPECT_EQ(frames[1], -1032.0f);
    router_->publish(2, 1058, std::vector<float>{-1058.0f}, 1, 1, t0_);
    router_->publish(2, 1060, std::vector<float>{-1060.0f}, 1, 1, t0_);  // 1059 missing
    router_->publish(1, 1058, ramp(1058, 3), 3, 1, t0_);
    EXPECT_EQ(drain(0), (std::vector<float>{1058, -1058, 1059, -1058, 1060, -1060}));
}

TEST_F(RouterTest, PairsUnrelatedTimelinesInArrivalOrder) {
    // An AES67 stream on the left, a native flow on the right: positions four billion frames apart.
    router_->publish(2, 3'999'999'999'999ull, std::vector<float>{100}, 1, 1, t0_);  // the right delivers
    (void)drain(0);
    router_->publish(1, 123456789, ramp(1, 48), 48, 1, t0_);  // waits for the right
    router_->publish(2, 4'000'000'000'000ull, ramp(101, 48), 48, 1, t0_);
    const auto frames = drain(0);
    ASSERT_EQ(frames.size(), 2u * 48);
    EXPECT_EQ(frames[0], 1.0f);
    EXPECT_EQ(frames[1], 101.0f);
    EXPECT_EQ(frames[94], 48.0f);
    EXPECT_EQ(frames[95], 148.0f);
}

TEST_F(RouterTest, IgnoresChannelsOutsideTheDevices) {
    for (std::uint16_t channel : {0, 9, 200}) {
        router_->activate(channel, t0_);
        router_->publish(channel, 0, std::vector<float>{1}, 1, 1, t0_);
        router_->deactivate(channel);
    }
    for (std::uint32_t d = 0; d < 4; ++d) EXPECT_TRUE(drain(d).empty()) << d;
}

TEST_F(RouterTest, SideThatStopsPublishingIsDroppedAfter200Ms) {
    router_->publish(1, 0, std::vector<float>{1}, 1, 1, t0_);
    router_->publish(2, 0, std::vector<float>{7}, 1, 1, t0_);
    router_->publish(2, 1, std::vector<float>{8}, 1, 1, t0_);  // waits for the left side
    EXPECT_EQ(drain(0), (std::vector<float>{1, 0}));  // right's 0 came after the left played it
    router_->publish(1, 5, std::vector<float>{2}, 1, 1, t0_ + milliseconds(250));
    // The right sample at position 1 was emptied as stale, not paired or played.
    EXPECT_EQ(drain(0), (std::vector<float>{2, 0}));
}

// Two routes on one device, driven a millisecond at a time: the left plays from the start, the right
// is started (activated) at 10 ms, sounds only at 50 ms (its jitter buffer filling), stalls from 80 to
// 110 ms and then catches up in one burst. Whatever the right does, the left side of the ring carries
// every left sample once, in order, and never waits more than `pair_wait` and a packet for the right.
struct TwoRouteCase {
    const char* name;
    std::uint64_t right_offset;  // the right's timeline against the left's
};

class TwoRoutes : public RouterTest, public testing::WithParamInterface<TwoRouteCase> {};

TEST_P(TwoRoutes, StartAndStallOfOneRouteNeverInterruptTheOther) {
    constexpr std::uint64_t packet = 48, packets = 160;
    std::vector<float> left, right;
    std::uint64_t right_sent = 50;  // the right route's next packet
    const auto falling = [&](std::uint64_t first) {
        std::vector<float> v(packet);
        for (std::uint64_t i = 0; i < packet; ++i) v[i] = -static_cast<float>(first + i + 1);
        return v;
    };
    for (std::uint64_t k = 0; k < packets; ++k) {
        const Instant now = t0_ + milliseconds(k);
        if (k == 10) router_->activate(2, now);
        router_->publish(1, packet * k, ramp(static_cast<float>(packet * k + 1), packet), packet, 1, now);
        for (; k >= 50 && (k < 80 || k >= 110) && right_sent <= k; ++right_sent)
            router_->publish(2, GetParam().right_offset + packet * right_sent,
                             falling(packet * right_sent), packet, 1, now);
        for (const auto frames = drain(0); std::size_t i : std::views::iota(0u, frames.size() / 2))
            left.push_back(frames[2 * i]), right.push_back(frames[2 * i + 1]);
        const auto hold_frames = packet * (pair_wait / milliseconds(1) + 1);
        ASSERT_GE(left.size() + hold_frames, packet * (k + 1)) << "left held back at " << k << " ms";
    }
    for (std::size_t i = 0; i < left.size(); ++i) ASSERT_EQ(left[i], static_cast<float>(i + 1)) << i;
    EXPECT_GE(left.size(), packet * packets - packet);
    // The right sounds from its start, each of its samples once and in order, silent only where it
    // had nothing (before it started, and what came too late after its stall).
    std::size_t sounding = 0;
    float previous = 0.0f;
    for (const float r : right) {
        if (r == 0.0f) continue;
        ++sounding;
        ASSERT_LT(r, previous) << "right sample " << -r << " out of order";
        previous = r;
    }
    // Its first packet met a left that had already played there; it sounds from its second on.
    EXPECT_EQ(std::ranges::find_if(right, [](float r) { return r != 0.0f; }) - right.begin(), packet * 51);
    EXPECT_GE(sounding, packet * (30 + 40));
}

INSTANTIATE_TEST_SUITE_P(Timelines, TwoRoutes,
                         testing::Values(TwoRouteCase{"SameTimeline", 0},
                                         TwoRouteCase{"UnrelatedTimelines", 4'000'000'000'000ull}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RouterTest, OverfullQueueKeepsTheNewest4096) {
    router_->publish(1, 0, ramp(0, 5000), 5000, 1, t0_);
    const auto frames = drain(0);
    ASSERT_EQ(frames.size(), 2u * 4096);
    EXPECT_EQ(frames.front(), 904.0f);
    EXPECT_EQ(frames[2 * 4095], 4999.0f);
}

// A side waiting for its partner keeps its newest 4096 samples across many publishes, wrapping round
// both of its queues; the partner then pairs with exactly those.
TEST_F(RouterTest, WaitingSideKeepsItsNewestAcrossPublishes) {
    router_->publish(2, 0, ramp(-100, 10), 10, 1, t0_);  // the right delivers: the left waits for it
    (void)drain(0);
    for (std::uint64_t position = 0; position < 6000; position += 1000)
        router_->publish(1, position, ramp(static_cast<float>(position), 1000), 1000, 1, t0_);
    EXPECT_TRUE(drain(0).empty());
    // Pushed out of the queue, and counted; 0-9 came after the right had played there, too late to count.
    EXPECT_EQ(router_->input_diagnostics(0)->overrun_frames, 6000u - 4096u - 10u);
    // 1900-1903 were pushed out of the left's queue: the right plays them against silence.
    router_->publish(2, 1900, ramp(-10, 10), 10, 1, t0_);
    EXPECT_EQ(drain(0), (std::vector<float>{0, -10, 0, -9, 0, -8, 0, -7, 1904, -6, 1905, -5, 1906, -4,
                                            1907, -3, 1908, -2, 1909, -1}));
}

// The routing thread only records the deactivation; the waiting side's next packet takes it and plays
// what waited at once.
TEST_F(RouterTest, DeactivatingTheWaitedForSidePlaysTheOtherAtItsNextPacket) {
    router_->publish(2, 0, std::vector<float>{9}, 1, 1, t0_);
    EXPECT_EQ(drain(0), (std::vector<float>{0, 9}));
    router_->publish(1, 1, std::vector<float>{3}, 1, 1, t0_);
    EXPECT_TRUE(drain(0).empty());
    router_->deactivate(2);
    EXPECT_TRUE(drain(0).empty());
    router_->publish(1, 2, std::vector<float>{4}, 1, 1, t0_);
    EXPECT_EQ(drain(0), (std::vector<float>{3, 0, 4, 0}));
}

// The routing thread runs at ordinary priority: preempted while writing a ring, it would hold every
// route of the device behind it. Stopped wherever a writer of the ring would be, it holds nobody back,
// since it never writes one: the route's packet reaches the ring while it is inside the router.
TEST_F(RouterTest, ARoutingThreadStoppedInsideTheRouterHoldsNoRouteBack) {
    WriterStop stop;
    const auto router = router_stopping(stop);
    ASSERT_TRUE(router);
    const std::function<void()> changes[] = {[&] { router->activate(2, t0_); },
                                             [&] { router->deactivate(2); }};
    for (std::uint64_t position = 1; const auto& change : changes) {
        const float sample = static_cast<float>(position);
        std::jthread routing([&] {
            stop.held = std::this_thread::get_id();
            change();
            stop.stopped.release();  // returned
        });
        stop.stopped.acquire();  // stopped inside the router, or returned
        const bool stopped_inside = stop.held.load() == std::thread::id();  // the stop cleared it
        std::jthread([&] { router->publish(1, position, std::vector<float>{sample}, 1, 1, t0_); }).join();
        const auto frames = drain(0);
        if (stopped_inside) stop.resume.release();
        routing.join();
        if (stopped_inside) stop.stopped.acquire();  // its release on returning
        stop.held = std::thread::id();
        EXPECT_EQ(frames, (std::vector<float>{sample, 0})) << "the packet waited for the routing thread";
        ++position;
    }
}

TEST_F(RouterTest, RingThatRanDryGetsACushionOfSilenceFirst) {
    router_->publish(1, 0, std::vector<float>{1}, 1, 1, t0_);
    EXPECT_EQ(drain(0), (std::vector<float>{1, 0}));  // a fresh ring: no cushion
    std::vector<float> sink(2 * 512);
    reader_->device_mut(0)->read_hal_input(sink, 512);  // the plug-in's cycle finds it empty
    router_->publish(1, 1, std::vector<float>{2}, 1, 1, t0_);
    auto frames = drain(0);
    ASSERT_EQ(frames.size(), 2 * ring_cushion_frames);
    EXPECT_EQ(frames[2 * ring_cushion_frames - 4], 0.0f);
    EXPECT_EQ(frames[2 * ring_cushion_frames - 2], 2.0f);
    router_->publish(1, 2, std::vector<float>{3}, 1, 1, t0_);  // no new underrun: no second cushion
    EXPECT_EQ(drain(0), (std::vector<float>{3, 0}));
}

// The ring is topped up to the cushion, silence first, counting the frames that arrive and the backlog
// the route announced: after a stall the backlog is the cushion, and silence would only pile on top.
TEST_F(RouterTest, ARingFoundShortIsToppedUpToTheCushionCountingWhatArrives) {
    struct Case {
        const char* name;
        std::size_t frames;
        std::size_t to_follow;
        std::size_t want_silence;
    };
    const Case cases[] = {
        {"OnePacket", 100, 0, ring_cushion_frames - 100},
        {"PacketPastTheCushion", 1100, 0, 0},
        {"BacklogShortOfTheCushion", 48, 500, ring_cushion_frames - 548},
        {"BacklogFillsTheCushion", 48, 1440, 0},
    };
    std::uint64_t position = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        router_->publish(1, position, std::vector<float>(600, 1.0f), 600, 1, t0_);
        std::vector<float> sink(2 * 1024);
        reader_->device_mut(0)->read_hal_input(sink, 1024);  // 600 queued, 1024 wanted: an underrun
        router_->publish(1, position + 600, std::vector<float>(c.frames, 1.0f), c.frames, 1, t0_,
                         c.to_follow);
        const auto frames = drain(0);
        ASSERT_EQ(frames.size(), 2 * (c.want_silence + c.frames));
        EXPECT_EQ(frames[2 * c.want_silence], 1.0f);
        if (c.want_silence > 0) {
            EXPECT_EQ(frames[2 * c.want_silence - 2], 0.0f);
        }
        position += 10000;
    }
}

// The ring would keep its oldest frames and drop the newest of every write until it drained; the
// router keeps the newest instead, so the loss is one jump, and counts what it dropped as the ring would.
TEST_F(RouterTest, AWriteTheRingCannotTakeLosesItsOldestFrames) {
    router_->publish(1, 0, ramp(0, 4000), 4000, 1, t0_);
    router_->publish(1, 4000, ramp(4000, 200), 200, 1, t0_);  // room for 96
    EXPECT_EQ(router_->input_diagnostics(0)->overrun_frames, 104u);
    const auto frames = drain(0);
    ASSERT_EQ(frames.size(), 2u * 4096);
    EXPECT_EQ(frames[2 * 3999], 3999.0f);
    EXPECT_EQ(frames[2 * 4000], 4104.0f);
    EXPECT_EQ(frames[2 * 4095], 4199.0f);
}

TEST_F(RouterTest, ConcurrentPublishersLoseNothingAndStillPairByPosition) {
    constexpr std::size_t blocks = 40, block = 50;
    // Both routes already deliver, so each waits for the other's positions.
    router_->publish(1, 999, std::vector<float>{0}, 1, 1, t0_);
    router_->publish(2, 999, std::vector<float>{0}, 1, 1, t0_);
    (void)drain(0);
    std::vector<float> out;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load() || router_->input_diagnostics(0)->queued_frames > 0) {
            const auto more = drain(0);
            out.insert(out.end(), more.begin(), more.end());
        }
    });
    {
        std::vector<std::jthread> publishers;
        for (const std::uint16_t channel : {1, 2})
            publishers.emplace_back([&, channel] {
                for (std::size_t b = 0; b < blocks; ++b)
                    router_->publish(channel, 1000 + b * block, ramp(static_cast<float>(b * block), block),
                                     block, 1, t0_);
            });
        std::jthread prober([&] {
            for (int i = 0; i < 200; ++i) (void)router_->input_diagnostics(0);
        });
    }
    done = true;
    reader.join();
    ASSERT_EQ(out.size(), 2 * blocks * block);
    for (std::size_t f = 0; f < blocks * block; ++f) {
        ASSERT_EQ(out[2 * f], static_cast<float>(f)) << f;
        ASSERT_EQ(out[2 * f + 1], static_cast<float>(f)) << f;
    }
}

// The left waits for the right with a queue's worth of samples; the right, quiet past `pair_wait`, then
// delivers a queue's worth overlapping half of them. 6144 frames are due in one round, and the ring
// takes 4096 at most: the 2048 that did not fit are counted with the ring's overruns.
TEST_F(RouterTest, WhatARoundCannotDeliverIsCountedAsOverrun) {
    router_->publish(2, 990, std::vector<float>{-1.0f}, 1, 1, t0_);  // the right delivers; the left waits
    (void)drain(0);
    router_->publish(1, 1000, ramp(1000, 4096), 4096, 1, t0_);
    EXPECT_TRUE(drain(0).empty());
    router_->publish(2, 3048, ramp(-7000, 4096), 4096, 1, t0_ + pair_wait + milliseconds(10));
    EXPECT_EQ(router_->input_diagnostics(0)->overrun_frames, 2048u);
    const auto frames = drain(0);
    ASSERT_EQ(frames.size(), 2u * 4096);
    EXPECT_EQ(frames[0], 1000.0f);
    EXPECT_EQ(frames[2 * 4095], 5095.0f);
    EXPECT_EQ(frames[2 * 4095 + 1], -7000.0f + 2047.0f);
}

// A writer held up inside the router (preempted, say) while another thread hands over more than its
// hand-off holds: what did not fit is counted at once, by the thread that could not hand it over.
TEST_F(RouterTest, WhatAHandOffCannotTakeIsCountedAsOverrun) {
    WriterStop stop;
    const auto router = router_stopping(stop);
    ASSERT_TRUE(router);
    const auto writer = router->claim_block_writer(0);
    ASSERT_TRUE(writer);
    struct Case {
        const char* name;
        std::function<void(std::uint64_t position)> hand_over_2000;
    };
    const Case cases[] = {
        {"RouteSamples", [&](std::uint64_t p) { router->publish(2, p, ramp(1, 2000), 2000, 1, t0_); }},
        {"BridgeBlocks",
         [&](std::uint64_t) { router->publish_block(0, *writer, ramp(1, 4000), 2000, 2, 0, t0_); }},
    };
    std::uint64_t overruns = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::jthread writing([&] {
            stop.held = std::this_thread::get_id();
            router->publish(1, 0, std::vector<float>{1}, 1, 1, t0_);
        });
        stop.stopped.acquire();
        for (std::uint64_t k = 0; k < 3; ++k) c.hand_over_2000(1 + 2000 * k);
        overruns += 3 * 2000 - handoff_entries;
        EXPECT_EQ(router->input_diagnostics(0)->overrun_frames, overruns);
        stop.resume.release();
        writing.join();
        (void)drain(0);
    }
}

TEST_F(RouterTest, InputDiagnostics) {
    EXPECT_EQ(router_->input_diagnostics(4), std::nullopt);
    EXPECT_EQ(router_->input_diagnostics(0), (RingDiagnostics{0, 0, 0}));
    router_->publish(3, 0, std::vector<float>(5000), 5000, 1, t0_);  // 4096 fit, the rest overrun
    const auto d = router_->input_diagnostics(1);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->queued_frames, 4096u);
    EXPECT_EQ(d->overrun_frames, 904u);  // dropped by the router before the ring: counted all the same
    router_->publish(3, 5000, std::vector<float>(10), 10, 1, t0_);
    EXPECT_EQ(router_->input_diagnostics(1)->overrun_frames, 914u);
}

TEST_F(RouterTest, DriverIpcWritesMonoAsLeft) {
    auto ipc = BemloDriverIpc::create(2, name_);
    ASSERT_TRUE(ipc);
    ipc->publish_dante_input(std::vector<float>{0.5f, -0.5f}, 2, 1, 0, t0_);
    EXPECT_EQ(drain(2), (std::vector<float>{0.5f, 0.0f, -0.5f, 0.0f}));
}

// A writer without a place at its device would have every packet counted as received and none played:
// it is refused, naming the device, and a place given back can be taken again.
TEST_F(RouterTest, DriverIpcWithoutAPlaceAtItsDeviceIsRefused) {
    using bemlo_lib::io::ErrorKind;
    auto first = BemloDriverIpc::create(1, name_);
    auto second = BemloDriverIpc::create(1, name_);
    ASSERT_TRUE(first && second);
    struct Case {
        const char* name;
        std::uint32_t device;
        ErrorKind kind;
        std::string message;
    };
    const Case cases[] = {
        {"ThirdWriter", 1, ErrorKind::already_exists, "driver device 1 already has 2 writers"},
        {"OutsideTheArena", 4, ErrorKind::invalid_input, "driver device 4 is not in the shared memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refused = BemloDriverIpc::create(c.device, name_);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, c.kind);
        EXPECT_EQ(refused.error().to_string(), c.message);
    }
    EXPECT_FALSE(BemloDriverIpc::create(0, "/no/such/dir"));
    first = std::move(*second);  // gives the first's place back
    auto third = BemloDriverIpc::create(1, name_);
    ASSERT_TRUE(third) << third.error().to_string();
    third->publish_dante_input(std::vector<float>{0.5f, 0.25f}, 1, 2, 0, t0_);
    EXPECT_EQ(drain(1), (std::vector<float>{0.5f, 0.25f}));
}

TEST_F(RouterTest, DriverIpcCushionsTheRingOnlyAfterAnUnderrun) {
    auto ipc = BemloDriverIpc::create(0, name_);
    ASSERT_TRUE(ipc);
    ipc->publish_dante_input(std::vector<float>{0.5f, 0.5f}, 1, 2, 0, t0_);
    ipc->publish_dante_input(std::vector<float>{0.25f, 0.25f}, 1, 2, 1, t0_);
    EXPECT_EQ(drain(0), (std::vector<float>{0.5f, 0.5f, 0.25f, 0.25f}));
    std::vector<float> cycle(2 * 512);
    (void)reader_->device_mut(0)->read_hal_input(cycle, 512);  // the plug-in finds the ring empty
    ipc->publish_dante_input(std::vector<float>{0.75f, 0.75f}, 1, 2, 2, t0_);
    auto want = std::vector<float>(2 * (ring_cushion_frames - 1), 0.0f);  // the cushion counts the frame
    want.insert(want.end(), {0.75f, 0.75f});
    EXPECT_EQ(drain(0), want);
}

// 8 interleaved channels keep their first two, however many frames come at once.
TEST_F(RouterTest, DriverIpcKeepsFirstTwoOfManyChannels) {
    auto ipc = BemloDriverIpc::create(0, name_);
    ASSERT_TRUE(ipc);
    constexpr std::size_t frames = 1500;
    std::vector<float> in(8 * frames), want(2 * frames);
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t c = 0; c < 8; ++c)
            in[8 * f + c] = static_cast<float>(f) + 0.1f * static_cast<float>(c);
        want[2 * f] = in[8 * f], want[2 * f + 1] = in[8 * f + 1];
    }
    ipc->publish_dante_input(in, frames, 8, 0, t0_);
    EXPECT_EQ(drain(0), want);
}

// Both of the bridge's receivers and a receive route that the routing thread restarts again and again
// write device 0 at once, as fast as the reader playing the plug-in makes room. Each route is stopped
// (and its channel deactivated) once its audio was read, and the next one starts right away, while a
// bridge writer may be writing the ring. Every writer's audio reaches the ring whole, once and in order:
// a deactivation that the writer takes late clears nothing of the route after it.
TEST_F(RouterTest, EveryWriterOfOneRingIsWrittenOnceAndInOrder) {
    constexpr std::size_t blocks = 400, block = 32, routes = 20, packets = 40, packet = 16;
    std::vector<float> out;
    std::atomic<bool> done{false};
    // A full ring or hand-off drops what comes, by design: writers wait until the reader has taken all
    // but 2048 of the frames handed over so far (a writer may hold others' frames while it is preempted).
    std::atomic<std::size_t> in_flight{0}, route_frames_read{0};
    std::thread reader([&] {
        while (!done.load() || router_->input_diagnostics(0)->queued_frames > 0) {
            const auto more = drain(0);
            out.insert(out.end(), more.begin(), more.end());
            for (std::size_t f = 0; f < more.size() / 2; ++f) route_frames_read += more[2 * f + 1] < 0.0f;
            in_flight -= more.size() / 2;
        }
    });
    const auto wait_for_room = [&](std::size_t frames) {
        for (auto before = in_flight.load();;) {
            if (before + frames > 2048) {
                std::this_thread::yield();
                before = in_flight.load();
            } else if (in_flight.compare_exchange_weak(before, before + frames)) {
                return;
            }
        }
    };
    {
        std::vector<std::jthread> bridge;
        for (const float base : {0.0f, 100000.0f})
            bridge.emplace_back([&, base] {
                auto ipc = BemloDriverIpc::create(0, name_);
                ASSERT_TRUE(ipc);
                for (std::size_t b = 0; b < blocks; ++b) {
                    std::vector<float> frames(2 * block);
                    for (std::size_t f = 0; f < block; ++f)
                        frames[2 * f] = frames[2 * f + 1] = base + static_cast<float>(b * block + f + 1);
                    wait_for_room(block);
                    // One instant throughout: a writer that outruns the clock is no backlog here.
                    ipc->publish_dante_input(frames, block, 2, b * block, t0_);
                }
            });
        // Route r plays -(r * 1000 + i + 1) for its i-th sample on the right.
        for (std::size_t r = 0; r < routes; ++r) {
            router_->activate(2, t0_);
            std::jthread([&, r] {
                for (std::size_t k = 0; k < packets; ++k) {
                    std::vector<float> samples(packet);
                    for (std::size_t i = 0; i < packet; ++i)
                        samples[i] = -static_cast<float>(r * 1000 + k * packet + i + 1);
                    wait_for_room(packet);
                    router_->publish(2, 1'000'000 * r + k * packet, samples, packet, 1, t0_);
                }
            }).join();
            const auto played_whole = [&] { return route_frames_read == (r + 1) * packets * packet; };
            ASSERT_TRUE(bemlo_test::eventually(played_whole)) << "route " << r << " was not played whole";
            router_->deactivate(2);
        }
    }
    done = true;
    reader.join();
    std::array<std::vector<float>, 2> from_bridge;
    std::vector<std::vector<float>> from_route(routes);
    for (std::size_t f = 0; f < out.size() / 2; ++f) {
        const float left = out[2 * f], right = out[2 * f + 1];
        if (left > 0.0f) {
            ASSERT_EQ(left, right) << f;
            from_bridge[left > 100000.0f ? 1 : 0].push_back(left);
        } else {
            ASSERT_LT(right, 0.0f) << f;
            from_route[static_cast<std::size_t>(-right - 1) / 1000].push_back(right);
        }
    }
    for (std::size_t w = 0; w < 2; ++w) {
        ASSERT_EQ(from_bridge[w].size(), blocks * block) << w;
        for (std::size_t i = 0; i < from_bridge[w].size(); ++i)
            ASSERT_EQ(from_bridge[w][i], 100000.0f * static_cast<float>(w) + static_cast<float>(i + 1)) << w;
    }
    for (std::size_t r = 0; r < routes; ++r) {
        SCOPED_TRACE(r);
        ASSERT_EQ(from_route[r].size(), packets * packet);
        for (std::size_t i = 0; i < from_route[r].size(); ++i)
            ASSERT_EQ(from_route[r][i], -static_cast<float>(r * 1000 + i + 1)) << i;
    }
}

TEST(StreamBacklog, CountsWhatFollowsAPacketThatCameLate) {
    struct Packet {
        std::uint64_t position;
        std::int64_t at_us;
        std::size_t want;
    };
    struct Case {
        const char* name;
        std::vector<Packet> packets;  // 48 frames each at 48 kHz
    };
    const Case cases[] = {
        {"OnTime", {{0, 0, 0}, {48, 1000, 0}, {96, 2000, 0}}},
        {"EarlyAndJittered", {{0, 0, 0}, {48, 700, 0}, {96, 2300, 0}, {144, 3000, 0}}},
        // 30 ms without a read, then the 30 packets held up meanwhile one after another.
        {"StallThenBacklog",
         {{0, 0, 0}, {48, 1000, 0}, {96, 31000, 1344}, {144, 31010, 1296}, {1488, 31100, 0}}},
        {"TimelineJumps", {{0, 0, 0}, {48'000'000, 1000, 0}, {48'000'048, 20000, 816}}},
        {"RtpTimestampWraps", {{4294967280u, 0, 0}, {4294967328u, 1000, 0}, {4294967376u, 11000, 384}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamBacklog backlog(48000);
        const Instant t0;
        for (const auto& p : c.packets)
            EXPECT_EQ(backlog.frames_after(p.position, 48, t0 + std::chrono::microseconds(p.at_us)), p.want)
                << p.at_us;
    }
}

// A sender slower than our clock drifts behind it for good; the packets that come on time keep moving
// the reference, so the drift never reads as a backlog. 1% slow, far beyond any real clock, so that a
// packet's worth of drift builds up within a second.
TEST(StreamBacklog, SlowSenderNeverLooksBehind) {
    StreamBacklog backlog(48000);
    const Instant t0;
    for (std::uint64_t k = 0; k < 5'000; ++k) {
        const auto at = t0 + std::chrono::nanoseconds(static_cast<std::int64_t>(1'010'000.0 * k));
        ASSERT_EQ(backlog.frames_after(48 * k, 48, at), 0u) << k;
    }
}

// The bridge's receive thread is held up (a whole-machine stall, a preemption) while its stream goes on
// and the plug-in keeps reading 512 frames every 512 frame times; when it wakes it reads the packets
// that arrived meanwhile one after another. The stream is a ramp, so the listener's frames tell both
// continuity and latency. A stall may cost one glitch; afterwards the ring holds the stall's backlog and
// nothing on top of it, never more than leaves a cushion's worth of room, and never overfills.
TEST_F(RouterTest, BridgeStallCostsOneGlitchAndNoLatencyBeyondTheBacklog) {
    std::uint64_t timeline = 0;
    for (const auto& c : bemlo_test::stall_cases) {
        SCOPED_TRACE(c.name);
        drain(0);
        const auto base = *router_->input_diagnostics(0);
        auto ipc = BemloDriverIpc::create(0, name_);
        ASSERT_TRUE(ipc);
        timeline += 1'000'000;  // each case on a timeline of its own
        // The stream's frame f is f + 1 on both sides; heard: the left of every frame the plug-in read.
        std::vector<float> heard, packet(2 * 48);
        std::vector<std::pair<std::uint64_t, std::int64_t>> latency;  // (ms, frames) at each read
        std::uint64_t delivered = 0;  // packets the receive thread has read
        bemlo_test::play_with_stalls(
            *reader_->device_mut(0), c,
            [&](std::uint64_t ms) {
                for (; delivered <= ms; ++delivered) {
                    for (std::size_t i = 0; i < 48; ++i)
                        packet[2 * i] = packet[2 * i + 1] = static_cast<float>(48 * delivered + i + 1);
                    const auto position = timeline + 48 * delivered;
                    ipc->publish_dante_input(packet, 48, 2, position, t0_ + milliseconds(ms));
                }
            },
            [&](std::uint64_t ms, std::span<const float> read) {
                for (std::size_t i = 0; i < read.size() / 2; ++i) heard.push_back(read[2 * i]);
                if (const float last = read[read.size() - 2]; last != 0.0f)
                    latency.emplace_back(ms, static_cast<std::int64_t>(48 * (ms + 1)) -
                                                 static_cast<std::int64_t>(last));
            });
        EXPECT_EQ(router_->input_diagnostics(0)->overrun_frames, base.overrun_frames);
        const auto first = static_cast<std::size_t>(
            std::ranges::find_if(heard, [](float v) { return v != 0.0f; }) - heard.begin());
        const auto clean = [&](std::size_t i) { return heard[i] != 0.0f && heard[i + 1] == heard[i] + 1.0f; };
        EXPECT_EQ(bemlo_test::count_glitches(heard, first, clean), c.stalls.size());
        const auto worst = [&](std::uint64_t from, std::uint64_t to) {
            std::int64_t most = 0;
            for (const auto& [ms, frames] : latency)
                if (ms >= from && ms < to) most = std::max(most, frames);
            return most;
        };
        const auto before = worst(200, 400);
        const auto longest = static_cast<std::int64_t>(48 * std::ranges::max(c.stalls, {}, [](auto s) {
                                                                return s.second;
                                                            }).second);
        const auto limit = static_cast<std::int64_t>(router_layout.ring_frames - ring_cushion_frames);
        EXPECT_LE(worst(1500, 1800), std::max(before, std::min(longest, limit)) + 48);
    }
}

}  // namespace
