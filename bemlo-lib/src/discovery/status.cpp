/*
 * Turns Dante clock status datagrams into device properties. `drain_clock_status_packets` reads a
 * bounded number of datagrams each pass, and `handle_status_datagram` tries the clock, interface
 * and AES67 parsers on each one. Each parse that succeeds is written into the property map of the
 * inventory device whose address list holds the sender's address; every write takes the inventory
 * lock on its own. Each writer reports whether any property actually changed, and that result is
 * returned to the browse loop.
 */
#include "bemlo_lib/discovery/status.hpp"

#include "bemlo_lib/log.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>

namespace bemlo_lib::discovery {

namespace {

const auto& logger() {
    static const auto instance = log::logger("bemlo_lib::discovery");
    return instance;
}

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

// Stores `value` under `key`, or removes the key when there is no value; true when the map changed.
bool set_or_remove(PropertyMap& props, std::string_view key, const std::optional<std::string>& value) {
    if (value) return upsert_prop_if_changed(props, key, *value);
    return remove_prop_if_present(props, key);
}

// Always writes `preferred_leader`; the return value is true only when a stored value differed.
bool write_clock(PropertyMap& props, const clock::ClockStatus& status) {
    bool changed = upsert_prop_if_changed(props, preferred_leader_key, bool_text(status.preferred_leader));
    // A role the message does not name leaves the last known one in place.
    if (status.ptp_v1_role) changed |= upsert_prop_if_changed(props, ptp_v1_role_key, *status.ptp_v1_role);
    return changed;
}

bool write_aes67(PropertyMap& props, const clock::Aes67Status& status) {
    bool changed = upsert_prop_if_changed(props, aes67_current_key, bool_text(status.current));
    changed |= upsert_prop_if_changed(props, aes67_configured_key, bool_text(status.configured));
    return changed;
}

// Writes the summary keys and then per-interface keys numbered from 1. Two interfaces give
// `interface_1_ip` and `interface_2_ip`, an interface count of "2" and mode "Redundant". Gateway
// and DNS keys are removed for an interface that reports none.
bool write_interfaces(PropertyMap& props, const clock::InterfaceStatusMessage& message) {
    const auto& interfaces = message.interfaces;
    bool changed =
        upsert_prop_if_changed(props, network_interface_count_key, std::to_string(interfaces.size()));
    changed |=
        upsert_prop_if_changed(props, network_mode_key, interfaces.size() >= 2 ? "Redundant" : "Single");
    changed |= upsert_prop_if_changed(props, network_reboot_required_key, bool_text(message.reboot_required));
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
        const auto& record = interfaces[i];
        const auto key = [n = i + 1](std::string_view field) {
            return fmt::format("interface_{}_{}", n, field);
        };
        changed |= upsert_prop_if_changed(props, key("mode"), record.mode);
        changed |= upsert_prop_if_changed(props, key("mac"), record.mac);
        changed |= upsert_prop_if_changed(props, key("ip"), record.ip);
        changed |= upsert_prop_if_changed(props, key("netmask"), record.netmask);
        changed |= set_or_remove(props, key("gateway"), record.gateway);
        changed |= set_or_remove(props, key("dns"), record.dns);
    }
    // Keys of interfaces beyond the current count are dropped; a smaller map size is how that
    // change is detected.
    const auto before = props.size();
    remove_interface_props_after(props, interfaces.size());
    changed |= props.size() != before;
    changed |= upsert_prop_if_changed(props, primary_ip_key, interfaces.front().ip);
    changed |= set_or_remove(props, secondary_ip_key,
                             interfaces.size() >= 2 ? std::optional(interfaces[1].ip) : std::nullopt);
    const auto& pending = message.pending;
    changed |=
        set_or_remove(props, pending_network_mode_key, pending ? std::optional(pending->mode) : std::nullopt);
    // A pending change with an empty IP removes the pending IP key rather than storing an empty
    // string.
    changed |= set_or_remove(props, pending_ip_key,
                             pending && !pending->ip.empty() ? std::optional(pending->ip) : std::nullopt);
    return changed;
}

// Finds the sender under the lock, writes, and returns the sender's name when a property changed.
template <class Write>
std::optional<std::string> write_to_sender(sync::Mutex<DeviceInventory>& inventory,
                                           const devices::IpAddress& source, Write write) {
    auto guard = inventory.lock();
    DanteDevice* device = device_with_address(*guard, source);
    // A sender that matches no known device, or a write that changed nothing, gives no name, and
    // the caller then neither logs nor reports a change.
    if (device == nullptr || !write(device->device.props)) return std::nullopt;
    return device->device.name;
}

std::string debug_form(const clock::ClockStatus& status) {
    return fmt::format("ClockStatus {{ preferred_leader: {}, ptp_v1_role: {} }}", status.preferred_leader,
                       status.ptp_v1_role ? fmt::format("Some(\"{}\")", *status.ptp_v1_role) : "None");
}

std::string debug_form(const clock::Aes67Status& status) {
    return fmt::format("Aes67Status {{ current: {}, configured: {} }}", status.current, status.configured);
}

}  // namespace

// Linear scan over every device and address; the first device listing `source` wins, and null
// means no device has that address.
DanteDevice* device_with_address(DeviceInventory& inventory, const devices::IpAddress& source) {
    for (auto& [key, device] : inventory.devices)
        for (const auto& address : device.device.addresses)
            if (address == source) return &device;
    return nullptr;
}

// All three parsers are tried on the same datagram, and each write that changed something marks
// the datagram as changing the inventory.
bool handle_status_datagram(std::span<const std::uint8_t> datagram, const devices::IpAddress& source,
                            sync::Mutex<DeviceInventory>& inventory) {
    bool changed = false;
    if (const auto status = clock::parse_clock_status(datagram)) {
        if (const auto name =
                write_to_sender(inventory, source, [&](auto& p) { return write_clock(p, *status); })) {
            logger()->debug("updated clock status for {}: {}", *name, debug_form(*status));
            changed = true;
        }
    }
    if (const auto message = clock::parse_interface_status(datagram)) {
        if (const auto name =
                write_to_sender(inventory, source, [&](auto& p) { return write_interfaces(p, *message); })) {
            logger()->debug("updated interface status for {}", *name);
            changed = true;
        }
    }
    if (const auto status = clock::parse_aes67_status(datagram)) {
        if (const auto name =
                write_to_sender(inventory, source, [&](auto& p) { return write_aes67(p, *status); })) {
            logger()->debug("updated AES67 status for {}: {}", *name, debug_form(*status));
            changed = true;
        }
    }
    return changed;
}

bool drain_clock_status_packets(clock::StatusSocket& socket, sync::Mutex<DeviceInventory>& inventory) {
    std::array<std::uint8_t, 2048> buffer;
    bool changed = false;
    // Reads at most `status_datagrams_per_pass` datagrams, so a flood of packets cannot hold up a
    // pass. `would_block` means the socket is empty and ends the pass quietly; any other error is
    // logged and also ends the pass.
    for (std::size_t i = 0; i < status_datagrams_per_pass; ++i) {
        const auto datagram = socket.receive(buffer);
        if (!datagram) {
            if (datagram.error().kind != io::ErrorKind::would_block)
                logger()->debug("Dante clock status receive failed: {}", datagram.error().to_string());
            return changed;
        }
        // Only the bytes received are handed on, not the whole buffer.
        const auto bytes = std::span(buffer).first(datagram->size);
        changed |= handle_status_datagram(bytes, datagram->source, inventory);
    }
    return changed;
}

}  // namespace bemlo_lib::discovery
