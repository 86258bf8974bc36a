#pragma once
// The table of known devices: merges resolved services into the device they belong to, stores channel
// data learned over ARC, and keeps announced removals until they fall due. No I/O, no locks, no clock:
// the discovery runtime owns one inventory behind a mutex and passes `now` in.

#include "bemlo_lib/arc/protocol.hpp"
#include "bemlo_lib/discovery/records.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace bemlo_lib::discovery {

using Instant = std::chrono::steady_clock::time_point;
using PropertyMap = std::unordered_map<std::string, std::string>;

// How long a service whose removal was announced stays, in case it resolves again.
inline constexpr std::chrono::seconds service_removal_grace{15};

// What merging a resolved service did.
enum class UpsertOutcome : std::uint8_t {
    new_device = 0,       // the service's device was not known
    service_added = 1,    // a new service on a known device
    service_updated = 2,  // a known service whose record changed
    unchanged = 3,
};

// What removing a service did; `device_name` is set unless nothing was found.
struct RemoveOutcome {
    enum class Kind : std::uint8_t {
        device_removed,   // the device lost its last service and left the inventory
        service_removed,  // the device remains
        not_found,
    };
    Kind kind = Kind::not_found;
    std::string device_name;
    friend bool operator==(const RemoveOutcome&, const RemoveOutcome&) = default;
};

// A removal that fell due and found its service, with the type it was announced for.
struct DueRemoval {
    std::string service_type;
    RemoveOutcome outcome;
    friend bool operator==(const DueRemoval&, const DueRemoval&) = default;
};

struct DeviceInventory {
    // Every known device under its key, iterated in byte order of the keys.
    std::map<std::string, DanteDevice> devices;
    // (service type, full name) of services whose removal was announced, with the instant it is due.
    std::map<std::pair<std::string, std::string>, Instant> pending_removals;

    // Each device under its own `key`; of two with the same key the later wins. Nothing is recomputed.
    [[nodiscard]] static DeviceInventory from_devices(std::vector<DanteDevice> devices);

    // Merges a resolved service into its device (creating it when new) and cancels a pending removal
    // of the same service. The device's name, optional texts, link speeds and properties follow the
    // service even when the outcome is `unchanged`.
    UpsertOutcome upsert_service(DanteService service);

    // Removes the service from every device that holds it (and any pending removal of it). A device
    // left without a Routing service loses its ARC channel data.
    RemoveOutcome remove_service(std::string_view service_type, std::string_view fullname);

    // Writes the channel counts, access lock and per-channel names and subscriptions of `metadata`
    // into the props of the device that owns `service`, dropping per-channel keys above the new
    // counts. Ignored when no device owns the service. Returns whether the device's properties changed.
    bool upsert_channel_metadata(const DanteService& service, arc::protocol::ChannelMetadata metadata);

    // A removal announcement: when some device holds the service, it becomes due at
    // now + service_removal_grace (a newer announcement replaces an earlier deadline) and true is
    // returned; otherwise nothing is scheduled.
    bool schedule_service_removal(std::string_view service_type, std::string_view fullname, Instant now);

    // Runs `remove_service` for every pending removal due at `now` (deadline at or before it), in map
    // order, and returns the outcomes that found something.
    std::vector<DueRemoval> expire_due_removals(Instant now);

    friend bool operator==(const DeviceInventory&, const DeviceInventory&) = default;
};

// Removes `key`; returns whether it was there.
bool remove_prop_if_present(PropertyMap& props, std::string_view key);
// Stores `value` under `key` unless it already holds exactly that; returns whether the map changed.
bool upsert_prop_if_changed(PropertyMap& props, std::string_view key, std::string_view value);
// Removes the keys "{direction}_channel_{n}_..." with n > count. `direction` is "rx" or "tx"; n is
// decimal with an optional "+"; keys with an empty, non-decimal or oversized number, or with no "_"
// after it ("rx_channels"), stay.
void remove_channel_props_after(PropertyMap& props, std::string_view direction, std::uint64_t count);
// Removes the keys "interface_{n}_..." with n > count, by the same number rules.
void remove_interface_props_after(PropertyMap& props, std::uint64_t count);
// Sets the device's addresses to the sorted, duplicate-free union of its services' addresses.
void refresh_device_addresses(DanteDevice& device);

}  // namespace bemlo_lib::discovery
