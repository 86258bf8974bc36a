#pragma once
// Follower of a PTP version 1 (IEEE 1588-2002) leader over UDP/IPv4. It never leads and never touches
// the host clock: a software model maps the local monotonic clock onto the leader's time scale.
//
// Two layers: `ClockModel` is the pure core (explicit times, no I/O, no threads), and `PtpClock` is
// the shared handle whose two threads ("ptp-event", "ptp-general") feed one model behind one mutex
// from the kernel-stamped datagrams of the PTP ports.

#include "bemlo_lib/io.hpp"
#include "bemlo_lib/ptp_model.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace bemlo_lib::ptp {

using Ipv4Address = std::array<std::uint8_t, 4>;  // dotted-quad order

inline constexpr Ipv4Address ptp_group = {224, 0, 1, 129};
inline constexpr std::uint16_t event_port = 319;
inline constexpr std::uint16_t general_port = 320;
inline constexpr std::size_t receive_buffer_size = 256;

// A UDP socket, closed when dropped.
class PtpSocket {
public:
    PtpSocket() = default;
    explicit PtpSocket(int fd) noexcept : fd_(fd) {}
    [[nodiscard]] int fd() const noexcept { return fd_.get(); }

private:
    io::Fd fd_;
};

// A UDP socket on 0.0.0.0:`port`, joined to 224.0.1.129 on `interface` (which also sends multicast
// unless it is 0.0.0.0), with type of service `dscp` x 4, a 250 ms receive time-out and kernel receive
// time stamps when the kernel offers them.
[[nodiscard]] std::expected<PtpSocket, io::Error> open_multicast_socket(std::uint16_t port,
                                                                        Ipv4Address interface,
                                                                        std::uint8_t dscp);

// The seam between a kernel receive stamp and local time: `stamp` and `clock_now` are ticks of the
// kernel's stamping clock (ns = ticks x numer / denom), `clock_now` read together with `now`. Returns
// now - (clock_now - stamp); `now` itself when the stamp lies in the future, the timebase is unusable
// or the result cannot be represented.
[[nodiscard]] Instant map_kernel_stamp(Instant now, std::uint64_t clock_now, std::uint64_t stamp,
                                       std::uint32_t numer, std::uint32_t denom) noexcept;

struct Received {
    std::size_t length = 0;
    Instant arrival;
};

// Local time and the kernel's stamping clock (the real-time clock, in nanoseconds) at one moment.
struct ClockPair {
    Instant local;
    std::uint64_t stamp_clock_ns = 0;
};

// Both clocks read together: the stamping clock between two local reads, matched to their midpoint.
// A preemption that widens that window would shift every arrival, so a wide window is read again.
[[nodiscard]] ClockPair read_clock_pair() noexcept;

// One receive into `buffer`; the arrival is the kernel's stamp carried onto local time by a clock pair
// that `clocks` reads after the receive returns, or that pair's local time when the datagram carries
// no stamp. Tests pass clocks of their own.
[[nodiscard]] std::expected<Received, io::Error> recv_timestamped(
    const PtpSocket& socket, std::span<std::uint8_t, receive_buffer_size> buffer,
    ClockPair (*clocks)() noexcept = read_clock_pair);

// Ports of the two PTP sockets; tests move them off 319 and 320 so parallel runs don't meet.
struct PtpPorts {
    std::uint16_t event = event_port;
    std::uint16_t general = general_port;
};

// The clock's latest sample for readers that must not wait on the clock's lock or its threads (real-time
// threads). Neither side ever waits for the other: the writer fills the slot readers are not sent to and
// only then sends them there, so a writer stopped halfway leaves the previous sample whole.
class PublishedSample {
public:
    // One writer at a time (the clock's threads, under the model's lock). `half_written`, when given, is
    // called with the new sample half stored: tests stop the writer there.
    void publish(const FreshSample& sample, void (*half_written)() = nullptr) noexcept;
    // Real-time, any thread: the latest sample when its anchor is younger than 2 s at `now` (or lies
    // ahead of it). None before the first publication, and none if the writer lapped the reader on every
    // one of a few tries (two whole publications during each read of a few loads).
    [[nodiscard]] std::optional<FreshSample> fresh(Instant now) const noexcept;

private:
    struct Slot {
        // 2n once it holds publication n whole; odd while it is written.
        std::atomic<std::uint64_t> stamp{0};
        std::atomic<double> rate_ratio{1.0};
        std::atomic<std::uint64_t> leader_seconds{0};
        std::atomic<std::uint32_t> leader_nanoseconds{0};
        std::atomic<Instant::rep> local_ns{0};
    };
    static_assert(std::atomic<double>::is_always_lock_free && std::atomic<Instant::rep>::is_always_lock_free);

    std::array<Slot, 2> slots_;
    std::atomic<std::uint64_t> latest_{0};  // publications so far; the latest sits in slots_[latest_ % 2]
};

// Shared handle on a running follower. Copies share one clock; dropping the last copy stops both
// threads and joins them, and their sockets are closed when it returns.
// Readers (`now`, `to_local`, `snapshot`) may be called from real-time threads: they hold the lock for
// a few arithmetic steps and never allocate.
class PtpClock {
public:
    // Joins the PTP group on `interface`, the address of the network interface the service uses
    // (0.0.0.0: the system's choice). The caller decides which interface that is; nothing here reads
    // the environment. Errors: a socket could not be opened or joined, or a thread (or the eventfd that
    // wakes it for its stop) not made.
    [[nodiscard]] static std::expected<PtpClock, io::Error> start(Ipv4Address interface, PtpPorts ports = {});

    // Real-time (no lock: the threads publish each new sample for readers): leader time now; none
    // without a sample younger than 2 s.
    [[nodiscard]] std::optional<PtpTime> now() const noexcept;
    // Real-time: local instant of a leader time; none without a fresh sample or when it cannot be
    // represented.
    [[nodiscard]] std::optional<Instant> to_local(PtpTime leader) const noexcept;
    // Real-time: the leader's rate against ours, (ratio - 1) x 10^9; none without a fresh sample.
    [[nodiscard]] std::optional<std::int64_t> rate_ppb() const noexcept;
    // Under the clock's lock: for status readers, not real-time threads.
    [[nodiscard]] PtpClockSnapshot snapshot() const noexcept;

    struct Shared;  // the model, its lock and what readers see, read by both threads

private:
    class Holder;  // owns the state and both threads; stops and joins them when the last handle goes
    explicit PtpClock(std::shared_ptr<Holder> holder) : holder_(std::move(holder)) {}
    std::shared_ptr<Holder> holder_;
};

}  // namespace bemlo_lib::ptp
