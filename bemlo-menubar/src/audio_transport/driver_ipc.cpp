#include "audio_transport/driver_ipc.hpp"

#include <cmath>

namespace bemlo_menubar::audio_transport {

std::size_t StreamBacklog::frames_after(std::uint64_t position, std::size_t frames, Instant now) noexcept {
    const auto at = static_cast<std::uint32_t>(position);
    if (reference_ && now >= reference_->first && now - reference_->first <= std::chrono::seconds(1)) {
        const auto elapsed = std::chrono::duration<double>(now - reference_->first).count();
        const auto due = reference_->second + static_cast<std::uint32_t>(std::llround(elapsed * rate_hz_));
        // The stream frames due since this packet's first: its own, then the backlog behind it.
        const auto behind = static_cast<std::int64_t>(static_cast<std::int32_t>(due - at));
        if (behind > static_cast<std::int64_t>(frames) && behind <= static_cast<std::int64_t>(rate_hz_))
            return static_cast<std::size_t>(behind) - frames;
    }
    reference_.emplace(now, at);
    return 0;
}

std::expected<BemloDriverIpc, bemlo_lib::io::Error> BemloDriverIpc::create(std::uint32_t device,
                                                                           std::string_view name,
                                                                           std::uint32_t stream_rate_hz) {
    auto router = DanteRxRouter::open(name);
    if (!router) return std::unexpected(router.error());
    // Without a place at the device, every packet would be counted as received and none played.
    const auto slot = (*router)->claim_block_writer(device);
    if (!slot) return std::unexpected(slot.error());
    return BemloDriverIpc(std::move(*router), device, *slot, stream_rate_hz);
}

BemloDriverIpc::BemloDriverIpc(BemloDriverIpc&& other) noexcept
    : router_(std::move(other.router_)),
      device_(other.device_),
      slot_(std::exchange(other.slot_, std::nullopt)),
      backlog_(other.backlog_) {}

BemloDriverIpc& BemloDriverIpc::operator=(BemloDriverIpc&& other) noexcept {
    if (this == &other) return *this;
    if (slot_) router_->release_block_writer(device_, *slot_);
    router_ = std::move(other.router_);
    device_ = other.device_;
    slot_ = std::exchange(other.slot_, std::nullopt);
    backlog_ = other.backlog_;
    return *this;
}

BemloDriverIpc::~BemloDriverIpc() {
    if (slot_) router_->release_block_writer(device_, *slot_);
}

void BemloDriverIpc::publish_dante_input(std::span<const float> samples, std::size_t frames,
                                         std::size_t channels, std::uint64_t position, Instant now) noexcept {
    if (!slot_) return;  // moved from
    const std::size_t follow = backlog_.frames_after(position, frames, now);
    // A catch-up the ring cannot take whole with a cushion's worth of room to spare (the delivery after
    // it is as uneven as before) loses its oldest packets here, as they come: one jump in the audio.
    // Written whole, it would fill the ring, and every later packet would find it full and break again.
    constexpr std::size_t limit = router_layout.ring_frames - ring_cushion_frames;
    if (follow > 0) {
        const auto ring = router_->input_diagnostics(device_);
        if (ring && ring->queued_frames + frames + follow > limit) return;
    }
    router_->publish_block(device_, *slot_, samples, frames, channels, follow, now);
}

}  // namespace bemlo_menubar::audio_transport
