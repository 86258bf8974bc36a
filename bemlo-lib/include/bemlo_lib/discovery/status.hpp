#pragma once
// Writes the Dante status multicast into the inventory: clock role, network interfaces and AES67 mode
// become properties of the device that sent them (the first device, in key order, holding the
// datagram's source address). Runs on the browse thread; takes the inventory lock once per matching
// message, only for the lookup and the writes, and never the event-log lock.

#include "bemlo_lib/clock.hpp"
#include "bemlo_lib/discovery/inventory.hpp"
#include "bemlo_lib/sync.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace bemlo_lib::discovery {

// Datagrams read per call at most, so a flood of status traffic cannot stall the browse loop.
inline constexpr std::size_t status_datagrams_per_pass = 64;

// Property keys the status messages write ({} in an interface key: the interface's position from 1).
inline constexpr std::string_view preferred_leader_key = "preferred_leader";
inline constexpr std::string_view ptp_v1_role_key = "ptp_v1_role";
inline constexpr std::string_view aes67_current_key = "aes67_current";
inline constexpr std::string_view aes67_configured_key = "aes67_configured";
inline constexpr std::string_view network_interface_count_key = "network_interface_count";
inline constexpr std::string_view network_mode_key = "network_mode";
inline constexpr std::string_view network_reboot_required_key = "network_reboot_required";
inline constexpr std::string_view primary_ip_key = "primary_ip";
inline constexpr std::string_view secondary_ip_key = "secondary_ip";
inline constexpr std::string_view pending_network_mode_key = "pending_network_mode";
inline constexpr std::string_view pending_ip_key = "pending_ip";

// The first device in key order whose addresses hold `source`; null when none does.
[[nodiscard]] DanteDevice* device_with_address(DeviceInventory& inventory, const devices::IpAddress& source);

// Tries the clock, interface and AES67 readers on one datagram, independently and in that order, and
// writes each message that matches into its sender's properties. Returns whether a property changed.
bool handle_status_datagram(std::span<const std::uint8_t> datagram, const devices::IpAddress& source,
                            sync::Mutex<DeviceInventory>& inventory);

// Reads up to `status_datagrams_per_pass` datagrams (each cut to 2048 bytes) without waiting and
// handles them. A receive error other than would-block is logged at debug level and ends the call.
// Returns whether any of them changed a property.
bool drain_clock_status_packets(clock::StatusSocket& socket, sync::Mutex<DeviceInventory>& inventory);

}  // namespace bemlo_lib::discovery
