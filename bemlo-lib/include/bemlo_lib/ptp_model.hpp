#pragma once
// The pure core of the PTP follower (ptp.hpp): leader time, the clock model that Sync, Follow_Up and
// Delay_Resp messages feed, and the extrapolation readers do with a copy of its parameters. Explicit
// times, no I/O, no threads: tables drive it through hours of drift in milliseconds.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace bemlo_lib::ptp {

// Local time: the monotonic clock that stops while the machine sleeps, in nanoseconds.
using Instant = std::chrono::steady_clock::time_point;

using Uuid = std::array<std::uint8_t, 6>;
using Subdomain = std::array<std::uint8_t, 16>;

inline constexpr std::size_t delay_req_size = 124;

// Leader time: an unsigned duration since the PTP epoch.
struct PtpTime {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;  // below 10^9

    // Exact; values past the largest time saturate at `max()`.
    [[nodiscard]] static PtpTime from_ns(unsigned __int128 ns) noexcept;
    [[nodiscard]] static constexpr PtpTime max() noexcept { return {UINT64_MAX, 999'999'999}; }
    [[nodiscard]] constexpr unsigned __int128 to_ns() const noexcept {
        return static_cast<unsigned __int128>(seconds) * 1'000'000'000u + nanoseconds;
    }
    friend constexpr auto operator<=>(const PtpTime&, const PtpTime&) = default;
};

enum class PtpLockState : std::uint8_t { none = 0, acquiring = 1, locked = 2, holdover = 3 };

[[nodiscard]] const char* to_string(PtpLockState state) noexcept;

struct PtpClockSnapshot {
    std::optional<std::chrono::nanoseconds> since_last_sync;  // absent without an anchor
    __int128 offset_ns = 0;     // anchor leader time minus the anchor's local time since creation
    std::int64_t rate_ppb = 0;  // (rate ratio - 1) x 10^9
    std::int64_t path_delay_ns = 0;
    std::uint32_t samples = 0;
    std::optional<Uuid> leader;
    PtpLockState state = PtpLockState::none;
    friend bool operator==(const PtpClockSnapshot&, const PtpClockSnapshot&) = default;
};

// How long a sample stays fresh: readers get no time from an older one.
inline constexpr std::chrono::seconds fresh_sample_age{2};

// What readers need to extrapolate, copied out under the lock so the arithmetic runs outside it.
struct FreshSample {
    double rate_ratio = 1.0;
    PtpTime anchor_leader;
    Instant anchor_local;
};

// Leader time at `now` by the model of `sample` (elapsed time before the anchor counts as 0).
[[nodiscard]] PtpTime leader_time_at(const FreshSample& sample, Instant now) noexcept;
// Local instant at which the model of `sample` reaches `leader`; none when it cannot be represented.
[[nodiscard]] std::optional<Instant> local_time_of(const FreshSample& sample, PtpTime leader) noexcept;

// The own uuid: two fixed tag bytes, then the process id as a big-endian u32.
[[nodiscard]] Uuid own_uuid(std::uint32_t pid) noexcept;

// The clock state and its rules. Not thread-safe: `PtpClock` keeps it behind one mutex. Every
// operation takes the local time it happens at, so tables can drive it.
class ClockModel {
public:
    ClockModel(Instant creation, Uuid own_uuid) noexcept;

    // A datagram from the event port (319) that arrived at `arrival`. Only Syncs are used; anything
    // else, malformed or from a competing leader is ignored.
    void on_event_message(std::span<const std::uint8_t> datagram, Instant arrival);
    // A datagram from the general port (320): Follow_Up and Delay_Resp are used, the rest ignored.
    void on_general_message(std::span<const std::uint8_t> datagram);
    // The Delay_Req to send now, if one is due (at most one a second, only once a sample exists).
    // Records it as the pending request, sent at `now`.
    [[nodiscard]] std::optional<std::array<std::uint8_t, delay_req_size>> take_due_delay_req(Instant now);

    // The model's parameters when its anchor is younger than 2 s at `now`.
    [[nodiscard]] std::optional<FreshSample> fresh_sample(Instant now) const noexcept;
    // The model's parameters however old; none before the first sample.
    [[nodiscard]] std::optional<FreshSample> latest_sample() const noexcept;
    [[nodiscard]] PtpClockSnapshot snapshot(Instant now) const noexcept;

private:
    struct Leader {
        Uuid uuid{};
        std::uint16_t port_id = 0;
        Subdomain subdomain{};
        friend bool operator==(const Leader&, const Leader&) = default;
    };
    struct PendingSync {
        Instant arrival;
        Uuid uuid{};
        std::uint16_t port_id = 0;
        std::uint16_t sequence = 0;
    };
    struct PendingDelayReq {
        __int128 sent_ns = 0;  // since creation
        std::uint16_t sequence = 0;
    };
    struct Sample {
        PtpTime t1;  // leader time of the Sync's origin
        Instant t2;  // local arrival
    };

    void absorb(PtpTime t1, Instant t2);
    void take_new_leader(const Leader& leader);
    void on_follow_up(std::span<const std::uint8_t> datagram);
    void on_delay_resp(std::span<const std::uint8_t> datagram);
    [[nodiscard]] double filtered_rate(double sample);

    Instant creation_;
    Uuid own_uuid_;
    Instant next_delay_req_due_;
    std::uint16_t delay_req_sequence_ = 0;
    std::optional<PendingDelayReq> pending_delay_req_;
    std::optional<PendingSync> pending_sync_;
    std::optional<Sample> last_sample_;
    __int128 path_delay_ns_ = 0;            // 0: nothing measured yet
    double rate_ratio_ = 1.0;               // leader seconds per local second
    std::array<double, 16> rate_window_{};  // ring of the latest instantaneous rates
    std::size_t rate_window_count_ = 0;
    std::size_t rate_window_next_ = 0;
    PtpTime anchor_leader_;
    std::optional<Instant> anchor_local_;
    std::uint32_t samples_ = 0;
    std::array<std::uint8_t, delay_req_size> last_sync_{};  // template of the Delay_Req
    std::optional<Leader> leader_;
};

}  // namespace bemlo_lib::ptp
