// The pure core of the PTP follower: message rules, sample absorption, rate filter and lock states.
#include "bemlo_lib/ptp_model.hpp"

#include "bemlo_lib/wire.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace bemlo_lib::ptp {

namespace {

using namespace std::chrono_literals;

// Any message shorter than the 40-byte common header is dropped, so the control byte at 32 and the
// flags at 35 are always inside the datagram when read.
constexpr std::size_t header_size = 40;
constexpr std::uint8_t control_sync = 0;
constexpr std::uint8_t control_follow_up = 2;
constexpr std::uint8_t control_delay_resp = 3;
constexpr std::uint8_t flag_two_step = 0x08;  // PTP_ASSIST: a Follow_Up carries the origin time
constexpr std::uint32_t ns_per_second = 1'000'000'000;
// Until this many samples are in, absorb steps the anchor straight to each target; from then on an
// error within step_threshold_ns is slewed by a quarter, at most max_slew_ns per sample, and a
// larger one is still stepped.
constexpr std::uint32_t min_samples_to_slew = 8;
constexpr __int128 step_threshold_ns = 50'000'000;
constexpr __int128 max_slew_ns = 50'000;
// A path delay measured outside 0..10 ms is discarded rather than smoothed in.
constexpr __int128 max_path_delay_ns = 10'000'000;
// Bounds on each single rate measurement before it enters the median window: 500 ppm either way of
// 1.0.
constexpr double min_rate = 0.9995;
constexpr double max_rate = 1.0005;
// Each new median moves the rate only an eighth of the way from the current rate.
constexpr double rate_gain = 0.125;
constexpr auto fresh_for = fresh_sample_age;
// snapshot reports holdover from this age of the last sample until fresh_for, and none after that.
constexpr auto holdover_after = 1s;
constexpr auto delay_req_interval = 1s;
// All ones shifted right once clears only the sign bit, giving the largest __int128; the minimum
// follows as one below its negation.
constexpr __int128 i128_max = static_cast<__int128>(~static_cast<unsigned __int128>(0) >> 1);
constexpr __int128 i128_min = -i128_max - 1;

template <std::size_t N>
std::array<std::uint8_t, N> bytes_at(std::span<const std::uint8_t> d, std::size_t at) {
    std::array<std::uint8_t, N> out{};
    std::copy_n(d.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
    return out;
}

// Signed nanoseconds from `from` to `to`, negative when `to` is earlier.
std::int64_t ns_between(Instant from, Instant to) {
    return (to - from).count();
}

// Float to integer conversions saturate, and NaN gives 0.
std::uint64_t saturating_u64(double v) {
    // One test sends NaN, negatives and zero to 0, since any comparison with NaN is false; 2^64
    // and above saturate.
    if (!(v > 0.0)) return 0;
    if (v >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(v);
}

std::int64_t saturating_i64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775808.0) return INT64_MAX;
    if (v < -9223372036854775808.0) return INT64_MIN;
    return static_cast<std::int64_t>(v);
}

__int128 saturating_i128(double v) {
    constexpr double limit = 170141183460469231731687303715884105728.0;  // 2^127
    if (std::isnan(v)) return 0;
    if (v >= limit) return i128_max;
    if (v < -limit) return i128_min;
    return static_cast<__int128>(v);
}

__int128 saturating_add(__int128 a, __int128 b) {
    __int128 sum = 0;
    // Overflow can only happen when a and b share a sign, so the sign of b tells which end to
    // saturate to.
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? i128_max : i128_min;
    return sum;
}

// Leader times are unsigned: a result below the epoch is the epoch.
PtpTime clamped_time(__int128 ns) {
    return ns <= 0 ? PtpTime{} : PtpTime::from_ns(static_cast<unsigned __int128>(ns));
}

std::int64_t saturating_i64(__int128 v) {
    return static_cast<std::int64_t>(std::clamp<__int128>(v, INT64_MIN, INT64_MAX));
}

// None when the sum passes the largest leader time.
std::optional<PtpTime> checked_leader_time_at(const FreshSample& sample, Instant now) {
    // A `now` before the anchor counts as no time elapsed. Example: anchor leader 100 s, rate
    // 1.0001, one second elapsed gives an advance of 1'000'100'000 ns, so 101.0001 s.
    const auto elapsed_ns = std::max<std::int64_t>(0, ns_between(sample.anchor_local, now));
    const auto advance_ns = saturating_u64(sample.rate_ratio * static_cast<double>(elapsed_ns));
    const auto ns = sample.anchor_leader.to_ns() + advance_ns;
    if (ns > PtpTime::max().to_ns()) return std::nullopt;
    return PtpTime::from_ns(ns);
}

}  // namespace

PtpTime PtpTime::from_ns(unsigned __int128 ns) noexcept {
    if (ns > max().to_ns()) return max();
    // Example: 1'500'000'000 ns splits into 1 s and 500'000'000 ns; anything past the largest time
    // is that time.
    return {static_cast<std::uint64_t>(ns / ns_per_second), static_cast<std::uint32_t>(ns % ns_per_second)};
}

const char* to_string(PtpLockState state) noexcept {
    switch (state) {
        case PtpLockState::none:
            return "none";
        case PtpLockState::acquiring:
            return "acquiring";
        case PtpLockState::locked:
            return "locked";
        case PtpLockState::holdover:
            return "holdover";
    }
    // Reached only for a value outside the four enumerators.
    return "none";
}

PtpTime leader_time_at(const FreshSample& sample, Instant now) noexcept {
    // An overflowing reading gives the largest leader time rather than none.
    return checked_leader_time_at(sample, now).value_or(PtpTime::max());
}

std::optional<Instant> local_time_of(const FreshSample& sample, PtpTime leader) noexcept {
    const auto target = leader.to_ns();
    const auto anchor = sample.anchor_leader.to_ns();
    // The distance is taken in the direction that keeps the unsigned subtraction from wrapping,
    // then divided by the rate to turn leader nanoseconds into local ones: anchor at 100 s, target
    // 101 s and rate 1.0001 give 999'900'009 ns after anchor_local. A result outside Instant's
    // int64 range is none.
    const bool later = target >= anchor;
    const auto distance = static_cast<double>(later ? target - anchor : anchor - target);
    const auto local_ns = static_cast<__int128>(saturating_u64(distance / sample.rate_ratio));
    const __int128 base = sample.anchor_local.time_since_epoch().count();
    const __int128 at = later ? base + local_ns : base - local_ns;
    if (at > INT64_MAX || at < INT64_MIN) return std::nullopt;
    return Instant(std::chrono::nanoseconds(static_cast<std::int64_t>(at)));
}

Uuid own_uuid(std::uint32_t pid) noexcept {
    // Two fixed bytes, then the pid most significant byte first: pid 0x00012345 ends the uuid in
    // 00 01 23 45.
    return {0x42,
            0x4d,
            static_cast<std::uint8_t>(pid >> 24),
            static_cast<std::uint8_t>(pid >> 16),
            static_cast<std::uint8_t>(pid >> 8),
            static_cast<std::uint8_t>(pid)};
}

// The first Delay_Req falls due one interval after creation, and creation_ is the zero of every
// local time the model keeps as ns since creation.
ClockModel::ClockModel(Instant creation, Uuid own_uuid) noexcept
    : creation_(creation), own_uuid_(own_uuid), next_delay_req_due_(creation + delay_req_interval) {}

void ClockModel::on_event_message(std::span<const std::uint8_t> d, Instant arrival) {
    // Only a version-1 Sync is taken; its sender is identified by the uuid at bytes 22..27, the
    // port id at 28..29 and the subdomain at 4..19.
    if (d.size() < header_size || wire::u16_at(d, 0) != 1 || d[32] != control_sync) return;
    const Leader sender{bytes_at<6>(d, 22), wire::u16_at(d, 28), bytes_at<16>(d, 4)};
    // A new sender is taken at once when there is no leader yet or the current one has no anchor,
    // having produced no sample.
    if (!leader_ || *leader_ != sender) {
        // Another leader is heard only once the current one has been silent for 2 s.
        if (leader_ && anchor_local_ && arrival - *anchor_local_ < fresh_for) return;
        take_new_leader(sender);
    }
    // The zero-filled copy of the latest Sync is the template take_due_delay_req edits into a
    // Delay_Req, so any byte it does not rewrite stays the Sync's.
    last_sync_.fill(0);
    std::copy_n(d.begin(), std::min(d.size(), last_sync_.size()), last_sync_.begin());
    // A two-step Sync keeps only its arrival and the sequence at byte 30 until its Follow_Up, a
    // newer one replacing it; a one-step Sync needs its origin time at 40..47 with nanoseconds
    // under one second.
    if (d[35] & flag_two_step) {
        pending_sync_ = PendingSync{arrival, sender.uuid, sender.port_id, wire::u16_at(d, 30)};
    } else if (d.size() >= 48 && wire::u32_at(d, 44) < ns_per_second) {
        absorb(PtpTime{wire::u32_at(d, 40), wire::u32_at(d, 44)}, arrival);
    }
}

void ClockModel::take_new_leader(const Leader& leader) {
    // Everything learned from the old leader goes, path delay included; rate_ratio_ stays, but the
    // next absorb finds no anchor and restarts it at 1.0. The Delay_Req sequence and schedule
    // carry on.
    pending_sync_.reset();
    pending_delay_req_.reset();
    anchor_local_.reset();
    anchor_leader_ = {};
    last_sample_.reset();
    rate_window_count_ = 0;
    rate_window_next_ = 0;
    samples_ = 0;
    path_delay_ns_ = 0;
    leader_ = leader;
}

void ClockModel::on_general_message(std::span<const std::uint8_t> d) {
    if (d.size() < header_size || wire::u16_at(d, 0) != 1) return;
    // Any other control value is ignored.
    if (d[32] == control_follow_up) on_follow_up(d);
    if (d[32] == control_delay_resp) on_delay_resp(d);
}

void ClockModel::on_follow_up(std::span<const std::uint8_t> d) {
    // Matched to the pending Sync by uuid, port id and the sequence at byte 42; a Follow_Up that
    // does not match leaves the pending Sync waiting for its own.
    if (d.size() < 52 || wire::u32_at(d, 48) >= ns_per_second || !pending_sync_) return;
    if (pending_sync_->uuid != bytes_at<6>(d, 22) || pending_sync_->port_id != wire::u16_at(d, 28) ||
        pending_sync_->sequence != wire::u16_at(d, 42))
        return;
    const Instant arrival = pending_sync_->arrival;
    // Cleared before absorbing, so a repeated Follow_Up cannot feed the same arrival twice.
    pending_sync_.reset();
    absorb(PtpTime{wire::u32_at(d, 44), wire::u32_at(d, 48)}, arrival);
}

void ClockModel::on_delay_resp(std::span<const std::uint8_t> d) {
    if (d.size() < 60 || bytes_at<6>(d, 50) != own_uuid_ || wire::u32_at(d, 44) >= ns_per_second) return;
    // Only our leader may set the path delay: an answer from anyone else would skew every reading.
    if (!leader_ || leader_->uuid != bytes_at<6>(d, 22) || leader_->port_id != wire::u16_at(d, 28)) return;
    // The pending request is taken before its sequence is compared, so a response from our leader
    // with another sequence still ends the wait; at most one response is used per request.
    const auto pending = std::exchange(pending_delay_req_, std::nullopt);
    if (!pending || pending->sequence != wire::u16_at(d, 58) || !last_sample_) return;
    const PtpTime t4{wire::u32_at(d, 40), wire::u32_at(d, 44)};
    const __int128 leader_span =
        static_cast<__int128>(t4.to_ns()) - static_cast<__int128>(last_sample_->t1.to_ns());
    const __int128 local_span = pending->sent_ns - ns_between(creation_, last_sample_->t2);
    // Half of (t4 − t1) minus the local time from the Sync's arrival to the Delay_Req's send.
    // Example: t4 − t1 = 700'000 ns and a local span of 500'000 ns give 100'000 ns.
    const __int128 delay = (leader_span - local_span) / 2;
    if (delay < 0 || delay > max_path_delay_ns) return;
    // A stored 0 counts as no measurement yet, so the first one is taken whole; later ones move an
    // eighth of the way: 100'000 then 180'000 gives 110'000.
    path_delay_ns_ = path_delay_ns_ == 0 ? delay : path_delay_ns_ + (delay - path_delay_ns_) / 8;
}

std::optional<std::array<std::uint8_t, delay_req_size>> ClockModel::take_due_delay_req(Instant now) {
    // Nothing is sent before the leader's first sample, since a response needs last_sample_ to
    // pair with.
    if (!anchor_local_ || !leader_ || now < next_delay_req_due_) return std::nullopt;
    // Scheduled from now rather than from the previous due time, so a late call yields one
    // request, not a burst.
    next_delay_req_due_ = now + delay_req_interval;
    ++delay_req_sequence_;
    // The send time is kept as ns since creation, the same scale on_delay_resp puts t2 on.
    pending_delay_req_ = PendingDelayReq{ns_between(creation_, now), delay_req_sequence_};
    // The model's own estimate of the leader time now, with no age check, fills the origin
    // timestamp; on overflow all-ones seconds and 999'999'999 ns are sent.
    const auto estimate =
        checked_leader_time_at(FreshSample{rate_ratio_, anchor_leader_, *anchor_local_}, now);

    auto req = last_sync_;
    const std::span<std::uint8_t> out(req);
    wire::set_u16(out, 0, 1);  // versionPTP
    wire::set_u16(out, 2, 1);  // versionNetwork
    std::copy(leader_->subdomain.begin(), leader_->subdomain.end(), req.begin() + 4);
    req[20] = 1;  // event message
    req[21] = 1;  // Ethernet
    std::copy(own_uuid_.begin(), own_uuid_.end(), req.begin() + 22);
    wire::set_u16(out, 28, 1);
    wire::set_u16(out, 30, delay_req_sequence_);
    req[32] = 1;  // Delay_Req
    // Seconds are truncated to the 32-bit field.
    wire::set_u32(out, 40, estimate ? static_cast<std::uint32_t>(estimate->seconds) : UINT32_MAX);
    wire::set_u32(out, 44, estimate ? estimate->nanoseconds : ns_per_second - 1);
    return req;
}

void ClockModel::absorb(PtpTime t1, Instant t2) {
    // The smoothed path delay, clamped to non-negative, turns t1 into the leader time at the
    // arrival t2.
    const auto delay_ns = static_cast<unsigned __int128>(std::clamp<__int128>(path_delay_ns_, 0, UINT64_MAX));
    const PtpTime target = PtpTime::from_ns(t1.to_ns() + delay_ns);
    // The first sample after a new leader sets the anchor directly at rate 1.0.
    if (!anchor_local_) {
        rate_ratio_ = 1.0;
        anchor_leader_ = target;
        samples_ = 1;
    } else {
        double rate = rate_ratio_;
        // A rate needs an earlier sample with a strictly earlier arrival; otherwise the local span
        // would be zero or negative, and the previous rate is kept.
        if (last_sample_ && t2 > last_sample_->t2) {
            // The leader span is taken exactly before it becomes a double: at today's epoch a
            // nanosecond count as a double is only good to 256 ns, which would be ppm of rate noise.
            const __int128 leader_span =
                static_cast<__int128>(t1.to_ns()) - static_cast<__int128>(last_sample_->t1.to_ns());
            const auto local_span = static_cast<double>(ns_between(last_sample_->t2, t2));
            rate = filtered_rate(static_cast<double>(leader_span) / local_span);
        }
        // The prediction uses the previous rate; the new one is stored only after the anchor has
        // moved.
        const auto elapsed_ns = static_cast<double>(ns_between(*anchor_local_, t2));
        const __int128 predicted = saturating_add(static_cast<__int128>(anchor_leader_.to_ns()),
                                                  saturating_i128(rate_ratio_ * elapsed_ns));
        const __int128 error = static_cast<__int128>(target.to_ns()) - predicted;
        // Example, once 8 samples are in: an error of 120'000 ns moves the anchor 30'000 ns toward
        // the target, 400'000 ns moves it the capped 50'000 ns, and beyond 50 ms either way it
        // steps straight to the target.
        if (samples_ >= min_samples_to_slew && error >= -step_threshold_ns && error <= step_threshold_ns) {
            anchor_leader_ =
                clamped_time(predicted + std::clamp<__int128>(error / 4, -max_slew_ns, max_slew_ns));
        } else {
            anchor_leader_ = target;
        }
        if (samples_ < UINT32_MAX) ++samples_;
        rate_ratio_ = rate;
    }
    anchor_local_ = t2;
    // Keeps the raw t1 without path delay; both rate spans and on_delay_resp work from it.
    last_sample_ = Sample{t1, t2};
}

double ClockModel::filtered_rate(double sample) {
    // rate_window_next_ and rate_window_count_ are reset together, so until the ring wraps its
    // filled entries are exactly the first count slots.
    rate_window_[rate_window_next_] = std::clamp(sample, min_rate, max_rate);
    rate_window_next_ = (rate_window_next_ + 1) % rate_window_.size();
    rate_window_count_ = std::min(rate_window_count_ + 1, rate_window_.size());
    // The window's order no longer matters once full, so a sorted copy of its filled part is exact.
    std::array<double, 16> sorted = rate_window_;
    const auto filled = static_cast<std::ptrdiff_t>(rate_window_count_);
    std::sort(sorted.begin(), sorted.begin() + filled);
    // For an even count this takes the upper of the two middle entries. Example: from rate 1.0
    // with median 1.00001, the result is 1.00000125.
    const double median = sorted[rate_window_count_ / 2];
    return rate_ratio_ + (median - rate_ratio_) * rate_gain;
}

std::optional<FreshSample> ClockModel::fresh_sample(Instant now) const noexcept {
    // None once the anchor is fresh_for old; latest_sample below skips this test and leaves the
    // age to the reader.
    if (!anchor_local_ || now - *anchor_local_ >= fresh_for) return std::nullopt;
    return FreshSample{rate_ratio_, anchor_leader_, *anchor_local_};
}

std::optional<FreshSample> ClockModel::latest_sample() const noexcept {
    if (!anchor_local_) return std::nullopt;
    return FreshSample{rate_ratio_, anchor_leader_, *anchor_local_};
}

PtpClockSnapshot ClockModel::snapshot(Instant now) const noexcept {
    PtpClockSnapshot s;
    s.path_delay_ns = saturating_i64(path_delay_ns_);
    s.samples = samples_;
    if (leader_) s.leader = leader_->uuid;
    if (!anchor_local_) return s;
    // A now earlier than the anchor reads as zero age; leader and path delay above are reported
    // even with no sample.
    const auto since = std::max(std::chrono::nanoseconds(0), now - *anchor_local_);
    s.since_last_sync = since;
    // Leader time at the anchor minus the anchor's local time counted from creation.
    s.offset_ns = static_cast<__int128>(anchor_leader_.to_ns()) - ns_between(creation_, *anchor_local_);
    // Example: rate 1.00000125 reports 1250 ppb.
    s.rate_ppb = saturating_i64((rate_ratio_ - 1.0) * 1e9);
    // By the age of the last sample: none from fresh_for, holdover from one second, otherwise
    // acquiring below 8 samples and locked from then on.
    if (since >= fresh_for) {
        s.state = PtpLockState::none;
    } else if (since >= holdover_after) {
        s.state = PtpLockState::holdover;
    } else {
        s.state = samples_ < min_samples_to_slew ? PtpLockState::acquiring : PtpLockState::locked;
    }
    return s;
}

}  // namespace bemlo_lib::ptp
