// The follower's sockets, kernel receive stamps, threads and lifetime, over loopback multicast inside
// the test namespace. Every test uses ports of its own, since test programs run side by side there.
#include "bemlo_lib/ptp.hpp"

#include "bemlo_lib/realtime.hpp"
#include "bemlo_platform/thread_policy.h"
#include "eventually.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <future>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

namespace {

using bemlo_test::eventually;

using namespace std::chrono_literals;
using bemlo_lib::ptp::Instant;
using bemlo_lib::ptp::Ipv4Address;
using bemlo_lib::ptp::PtpClock;
using bemlo_lib::ptp::PtpPorts;

constexpr Ipv4Address loopback = {127, 0, 0, 1};

int int_option(int fd, int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    getsockopt(fd, level, name, &value, &size);
    return value;
}

// Whether a socket without address reuse could take the port now: only once every PTP socket on it
// is closed.
bool port_is_free(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return free;
}

void send_to_group(std::uint16_t port, const std::string& payload) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const in_addr iface{htonl(INADDR_LOOPBACK)};
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "224.0.1.129", &to.sin_addr);
    sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
}

std::int64_t realtime_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The hang guard of every wait below: long enough for any load, and it only ever bounds a failure.
constexpr auto hang_guard = 60s;

// Waits until the kernel stamps datagrams as it delivers them. The first socket on the machine that
// asks for stamps turns them on through deferred kernel work, which a loaded machine may run tens of
// milliseconds later; until then a datagram is stamped only when it is received, and no reader could
// tell its arrival. Probed with a socket of the test's own: loopback delivers inside the send, so a
// stamp taken on delivery is older than a clock read after the send returned, and one taken on
// receipt is younger.
bool kernel_stamps_on_delivery() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof self;
    bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
    getsockname(fd, reinterpret_cast<sockaddr*>(&self), &size);
    const bool stamped = eventually(
        [&] {
            sendto(fd, "p", 1, 0, reinterpret_cast<const sockaddr*>(&self), sizeof self);
            const auto sent = realtime_ns();
            char byte = 0;
            iovec vec{&byte, 1};
            alignas(cmsghdr) unsigned char control[64];
            msghdr msg{};
            msg.msg_iov = &vec;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            if (recvmsg(fd, &msg, 0) != 1) return false;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
                timespec stamp{};
                std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                return stamp.tv_sec * 1'000'000'000LL + stamp.tv_nsec < sent;
            }
            return false;
        },
        hang_guard);
    close(fd);
    return stamped;
}

// A sample whose every field is derived from `k`, so a read that mixed two publications shows.
bemlo_lib::ptp::FreshSample numbered_sample(std::uint64_t k) {
    return {1.0 + static_cast<double>(k) * 1e-9, bemlo_lib::ptp::PtpTime{k, static_cast<std::uint32_t>(k)},
            Instant(std::chrono::milliseconds(k))};
}

// The number of a sample made by `numbered_sample`, or none when its fields disagree.
std::optional<std::uint64_t> number_of(const bemlo_lib::ptp::FreshSample& s) {
    const auto k = s.anchor_leader.seconds;
    if (s.anchor_leader.nanoseconds != static_cast<std::uint32_t>(k) ||
        s.anchor_local != Instant(std::chrono::milliseconds(k)) ||
        s.rate_ratio != 1.0 + static_cast<double>(k) * 1e-9)
        return std::nullopt;
    return k;
}

// The clock's threads are not real-time: one may be preempted halfway through a publication, on the very
// core where a real-time reader would spin waiting for it. Every reader still answers at once, with the
// sample before (or none before the first).
TEST(PublishedSample, AWriterStoppedHalfwayLeavesReadersThePreviousSample) {
    static std::binary_semaphore parked{0}, resume{0};
    bemlo_lib::ptp::PublishedSample published;
    for (std::uint64_t k = 1; k <= 3; ++k) {
        SCOPED_TRACE(k);
        std::jthread writer([&] {
            published.publish(numbered_sample(k), [] {
                parked.release();
                resume.acquire();
            });
        });
        parked.acquire();
        std::promise<std::optional<bemlo_lib::ptp::FreshSample>> answer;
        auto got = answer.get_future();
        std::jthread reader([&] { answer.set_value(published.fresh(Instant{})); });
        const bool answered = got.wait_for(hang_guard) == std::future_status::ready;
        resume.release();  // lets a reader that waited for the writer end too
        ASSERT_TRUE(answered) << "the reader waited for the stopped writer";
        const auto sample = got.get();
        if (k == 1) {
            EXPECT_FALSE(sample);
        } else {
            ASSERT_TRUE(sample);
            EXPECT_EQ(number_of(*sample), k - 1);
        }
    }
    const auto last = published.fresh(Instant{});
    ASSERT_TRUE(last);
    EXPECT_EQ(number_of(*last), 3u);
    EXPECT_FALSE(published.fresh(Instant(std::chrono::milliseconds(3) + bemlo_lib::ptp::fresh_sample_age)));
}

// A writer publishing without pause beside readers: no read mixes two publications, and none goes back.
TEST(PublishedSample, ReadersNeverSeeAMixOfTwoPublications) {
    constexpr std::uint64_t publications = 200'000;
    bemlo_lib::ptp::PublishedSample published;
    published.publish(numbered_sample(1));
    std::atomic<bool> done{false};
    std::vector<std::jthread> readers;
    std::atomic<std::uint64_t> mixed{0}, went_back{0};
    for (int r = 0; r < 2; ++r)
        readers.emplace_back([&] {
            std::uint64_t seen = 0;
            while (!done.load(std::memory_order_relaxed)) {
                const auto sample = published.fresh(Instant{});
                if (!sample) continue;  // lapped on every try: allowed, and no mix
                const auto k = number_of(*sample);
                if (!k) ++mixed;
                else if (*k < seen) ++went_back;
                else seen = *k;
            }
        });
    for (std::uint64_t k = 2; k <= publications; ++k) published.publish(numbered_sample(k));
    done = true;
    readers.clear();
    EXPECT_EQ(mixed.load(), 0u);
    EXPECT_EQ(went_back.load(), 0u);
}

TEST(PtpClock, MapsKernelStampOntoLocalClock) {
    const Instant now = Instant(500s);
    struct Case {
        std::string name;
        std::uint64_t clock_now, stamp;
        std::uint32_t numer, denom;
        Instant want;
    };
    const Case cases[] = {
        {"NanosecondTicks", 9'000'000'000, 8'999'000'000, 1, 1, now - 1ms},
        // Arm Macs tick at 125/3 ns: 24 ticks are 1000 ns. A swapped ratio would give 0.576 ns.
        {"ArmTimebase", 1'000'024, 1'000'000, 125, 3, now - 1000ns},
        {"StampInFuture", 100, 101, 1, 1, now},
        {"ZeroDenominator", 100, 50, 1, 0, now},
        {"BeforeRepresentableTime", UINT64_MAX, 0, 1, 1, now},
        {"SameTick", 100, 100, 1, 1, now},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bemlo_lib::ptp::map_kernel_stamp(now, c.clock_now, c.stamp, c.numer, c.denom), c.want);
    }
    // An age that takes the instant below the clock's range keeps the instant of the receive.
    const Instant early = Instant(std::chrono::nanoseconds(INT64_MIN + 10));
    EXPECT_EQ(bemlo_lib::ptp::map_kernel_stamp(early, 1000, 0, 1, 1), early);
}

TEST(PtpClock, OpensMulticastSocketWithItsOptions) {
    struct Case {
        std::uint16_t port;
        std::uint8_t dscp;
        int want_tos;
    };
    for (const auto& c : {Case{31319, 56, 224}, Case{31320, 46, 184}, Case{31321, 0xff, 252}}) {
        SCOPED_TRACE(c.port);
        const auto socket = bemlo_lib::ptp::open_multicast_socket(c.port, loopback, c.dscp);
        ASSERT_TRUE(socket) << socket.error().to_string();
        const int fd = socket->fd();
        EXPECT_EQ(int_option(fd, IPPROTO_IP, IP_TOS), c.want_tos);
        EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 1);
        EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEPORT), 1);
        EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_TIMESTAMPNS), 1);
        timeval timeout{};
        socklen_t size = sizeof timeout;
        getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, &size);
        // The kernel rounds the time-out to its tick.
        EXPECT_NEAR(timeout.tv_sec * 1'000'000 + timeout.tv_usec, 250'000, 10'000);
        sockaddr_in bound{};
        socklen_t bound_size = sizeof bound;
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_size);
        EXPECT_EQ(ntohs(bound.sin_port), c.port);
        EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_ANY));
    }
}

TEST(PtpClock, ReadsBothClocksAtOneMoment) {
    const Instant local_before = std::chrono::steady_clock::now();
    const auto stamp_clock_before = static_cast<std::uint64_t>(realtime_ns());
    const auto pair = bemlo_lib::ptp::read_clock_pair();
    const auto stamp_clock_after = static_cast<std::uint64_t>(realtime_ns());
    const Instant local_after = std::chrono::steady_clock::now();
    EXPECT_GE(pair.local, local_before);
    EXPECT_LE(pair.local, local_after);
    EXPECT_GE(pair.stamp_clock_ns, stamp_clock_before);
    EXPECT_LE(pair.stamp_clock_ns, stamp_clock_after);
}

// The clocks a receive reads, set by the test: a fixed local instant, and a stamping clock an hour past
// the datagram's send, so that the arrival tells exactly which stamp it was carried from.
constexpr Instant virtual_local = Instant(std::chrono::hours(1000));
std::uint64_t virtual_stamp_clock_ns = 0;
bemlo_lib::ptp::ClockPair virtual_clocks() noexcept { return {virtual_local, virtual_stamp_clock_ns}; }

TEST(PtpClock, ArrivalIsTheKernelStampCarriedOntoLocalTime) {
    auto socket = bemlo_lib::ptp::open_multicast_socket(31330, loopback, 56);
    ASSERT_TRUE(socket);
    ASSERT_TRUE(kernel_stamps_on_delivery());
    for (const int stamps : {1, 0}) {
        SCOPED_TRACE(stamps == 1 ? "Stamped" : "Unstamped");
        ASSERT_EQ(setsockopt(socket->fd(), SOL_SOCKET, SO_TIMESTAMPNS, &stamps, sizeof stamps), 0);
        const auto before_send = static_cast<std::uint64_t>(realtime_ns());
        send_to_group(31330, "stamped");
        const auto after_send = static_cast<std::uint64_t>(realtime_ns());
        virtual_stamp_clock_ns = after_send + 3'600'000'000'000;
        std::array<std::uint8_t, bemlo_lib::ptp::receive_buffer_size> buffer{};
        const auto received = bemlo_lib::ptp::recv_timestamped(*socket, buffer, virtual_clocks);
        ASSERT_TRUE(received) << received.error().to_string();
        EXPECT_EQ(received->length, 7u);
        if (stamps == 0) {
            EXPECT_EQ(received->arrival, virtual_local);
            continue;
        }
        // Loopback delivers inside the send: the stamp lies between the two reads around it.
        const auto age = [](std::uint64_t stamp) {
            return std::chrono::nanoseconds(virtual_stamp_clock_ns - stamp);
        };
        EXPECT_GE(received->arrival, virtual_local - age(before_send));
        EXPECT_LE(received->arrival, virtual_local - age(after_send));
    }
}

TEST(PtpClock, ReceiveTimesOutWhenNothingArrives) {
    auto socket = bemlo_lib::ptp::open_multicast_socket(31331, loopback, 56);
    ASSERT_TRUE(socket);
    std::array<std::uint8_t, bemlo_lib::ptp::receive_buffer_size> buffer{};
    const auto received = bemlo_lib::ptp::recv_timestamped(*socket, buffer);
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error().kind, bemlo_lib::io::ErrorKind::would_block);
}

TEST(PtpClock, StartFailureClosesTheFirstSocket) {
    // A socket without reuse holds the general port, so the second open fails.
    const int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(31341);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const auto clock = PtpClock::start(loopback, PtpPorts{31340, 31341});
    close(holder);
    ASSERT_FALSE(clock);
    EXPECT_EQ(clock.error().os_code, EADDRINUSE);
    EXPECT_TRUE(port_is_free(31340));
}

TEST(PtpClock, ThreadsFeedTheModelUntilTheLastHandleGoes) {
    using bemlo_lib::realtime::PROMOTION_ATTEMPTS;
    using bemlo_lib::realtime::PROMOTION_FAILURES;
    using bemlo_lib::realtime::QOS_SUCCESSES;
    const auto attempts = PROMOTION_ATTEMPTS.load();
    const auto successes = QOS_SUCCESSES.load();
    const auto failures = PROMOTION_FAILURES.load();
    bemlo_platform::thread_policy::inject_failures(bemlo_platform::thread_policy::Op::qos, 1);
    {
        auto clock = PtpClock::start(loopback, PtpPorts{31350, 31351});
        ASSERT_TRUE(clock) << clock.error().to_string();
        const PtpClock copy = *clock;
        // A thread counts its attempt before its outcome, and a preempted one may sit between the two:
        // the wait covers all three counters (a hang guard), and then each is checked on its own.
        eventually([&] {
            return PROMOTION_ATTEMPTS.load() == attempts + 2 &&
                   QOS_SUCCESSES.load() + PROMOTION_FAILURES.load() == successes + failures + 2;
        }, hang_guard);
        EXPECT_EQ(PROMOTION_ATTEMPTS.load(), attempts + 2);
        EXPECT_EQ(QOS_SUCCESSES.load(), successes + 1);
        EXPECT_EQ(PROMOTION_FAILURES.load(), failures + 1);
        { const PtpClock dropped = std::move(*clock); }

        // One handle is left, and both threads still feed the model: a two-step Sync on the event port
        // names the leader but is no sample until its Follow_Up comes on the general port.
        std::string sync(124, '\0');
        sync[1] = 1;      // versionPTP
        sync[22] = 0x0a;  // sourceUuid
        sync[35] = 0x08;  // two-step
        sync[31] = 7;     // sequence
        std::string follow_up(52, '\0');
        follow_up[1] = 1;
        follow_up[22] = 0x0a;
        follow_up[32] = 2;
        follow_up[43] = 7;   // associatedSequenceId
        follow_up[47] = 42;  // 42 s
        const auto before_sync = std::chrono::steady_clock::now();
        send_to_group(31350, sync);
        ASSERT_TRUE(eventually([&] { return copy.snapshot().leader.has_value(); }, hang_guard));
        EXPECT_EQ(copy.snapshot().samples, 0u);
        send_to_group(31351, follow_up);
        ASSERT_TRUE(eventually([&] { return copy.snapshot().samples == 1; }, hang_guard));
        const auto now = copy.now();
        const auto local = copy.to_local(bemlo_lib::ptp::PtpTime{42, 0});
        const auto after = std::chrono::steady_clock::now();
        // The sample is the Sync's arrival, which lies between `before_sync` and `after`: the reading is
        // 42 s plus at most that span. A machine that took longer than a sample stays fresh may have
        // none to give, which is the clock's rule, not a fault.
        const auto span = after - before_sync;
        if (span < bemlo_lib::ptp::fresh_sample_age) {
            ASSERT_TRUE(now);
            ASSERT_TRUE(local);
        }
        if (now) {
            const auto ns = now->to_ns();
            EXPECT_GE(ns, 42'000'000'000u);
            EXPECT_LE(ns, 42'000'000'000u + static_cast<unsigned __int128>(
                                                std::chrono::nanoseconds(span).count()));
        }
        if (local) {
            EXPECT_GE(*local, before_sync);
            EXPECT_LE(*local, after);
        }
    }
    bemlo_platform::thread_policy::clear_injected_failures();
    // The last handle's drop returned only once both threads had ended and closed their sockets.
    EXPECT_TRUE(port_is_free(31350));
    EXPECT_TRUE(port_is_free(31351));
}

}  // namespace
