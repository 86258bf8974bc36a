#pragma once
// The device side of ARC: one request datagram from a controller in, the reply datagram (or silence)
// out. Reports the Mac's channel counts, names, identity and settings, lists its channels, and records
// and removes receive subscriptions in the device state, which the routing thread turns into routes.
//
// Replies: 0x27 0xFF, length, the request's sequence id, its opcode, status (0x0001 success, 0x0022
// rejected), body from offset 10. Names are NUL-terminated and located by 16-bit offsets; a reply whose
// names would not fit those offsets is not sent (it is logged), never wrapped or cut.
//
// Thread: the service thread. The subscription lock is held only to copy, insert or remove.

#include "bemlo_lib/device/state.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bemlo_lib::device::arc_server {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t status_success = 0x0001;
inline constexpr std::uint16_t status_rejected = 0x0022;

// The reply to `request`, or none: a datagram that is not ARC, an opcode we do not answer, or a
// malformed request.
[[nodiscard]] std::optional<Bytes> arc_response(std::span<const std::uint8_t> request, const state::DeviceState& state);

// Empty when the body would not fit the 16-bit length.
[[nodiscard]] Bytes arc_success_response(std::uint16_t sequence, std::uint16_t opcode, std::span<const std::uint8_t> body);
// The 10-byte rejection of an add-subscription request.
[[nodiscard]] Bytes arc_error_response(std::uint16_t sequence);

// One builder per answered opcode. Those that carry names return none when the names would push an
// offset or the length past 16 bits.
[[nodiscard]] Bytes arc_channel_count_response(std::uint16_t sequence, const state::DeviceConfig& config);
[[nodiscard]] std::optional<Bytes> arc_device_name_response(std::uint16_t sequence, const state::DeviceMeta& meta);
[[nodiscard]] std::optional<Bytes> arc_device_info_response(std::uint16_t sequence, const state::DeviceMeta& meta);
[[nodiscard]] Bytes arc_device_settings_response(std::uint16_t sequence, const state::DeviceMeta& meta);
[[nodiscard]] Bytes arc_property_directory_response(std::uint16_t sequence);
[[nodiscard]] std::optional<Bytes> arc_tx_channels_response(std::uint16_t sequence, std::uint16_t first_channel,
                                                            const state::DeviceConfig& config);
[[nodiscard]] std::optional<Bytes> arc_tx_friendly_names_response(std::uint16_t sequence, std::uint16_t first_channel,
                                                                  const state::DeviceConfig& config);
[[nodiscard]] std::optional<Bytes> arc_rx_channels_response(std::uint16_t sequence, std::uint16_t first_channel,
                                                            const state::DeviceState& state);
[[nodiscard]] std::optional<Bytes> arc_add_subscription_response(std::span<const std::uint8_t> request,
                                                                 const state::DeviceState& state);
[[nodiscard]] std::optional<Bytes> arc_remove_subscription_response(std::span<const std::uint8_t> request,
                                                                    const state::DeviceState& state);

// "{model in lower case, spaces as '-'}-{mac as 12 hex digits}", as the identity reply carries it.
[[nodiscard]] std::string device_identifier(const state::DeviceMeta& meta);

}  // namespace bemlo_lib::device::arc_server
