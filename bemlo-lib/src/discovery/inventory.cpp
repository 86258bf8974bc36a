/*
 * Keeps an inventory of devices keyed by device_key, each holding the services announced for it.
 * upsert_service folds each resolved service into its device: name, text fields, TXT properties,
 * and channel counts and names. It keeps the service list sorted by label then fullname, and
 * rebuilds the device's address list. remove_service drops a service from every device that holds
 * it and deletes devices left with none. schedule_service_removal and expire_due_removals delay a
 * removal by a grace period that any later upsert or removal of the same type and fullname
 * cancels. upsert_channel_metadata writes ARC-learned counts, lock state and per-channel names and
 * statuses into props, and reports whether anything changed.
 */
#include "bemlo_lib/discovery/inventory.hpp"

#include "bemlo_lib/number.hpp"
#include "bemlo_lib/text.hpp"

#include <algorithm>
#include <optional>

namespace bemlo_lib::discovery {

namespace {

void set_prop(PropertyMap& props, std::string_view key, std::string value) {
    props.insert_or_assign(std::string(key), std::move(value));
}

// The number of "{prefix}{n}_..." keys; none when the key does not have that shape.
std::optional<std::uint64_t> numbered_key(std::string_view key, std::string_view prefix) {
    if (!key.starts_with(prefix)) return std::nullopt;
    key.remove_prefix(prefix.size());
    const auto underscore = key.find('_');
    if (underscore == std::string_view::npos) return std::nullopt;
    const auto value = number::parse_unsigned<std::uint64_t>(key.substr(0, underscore));
    if (!value) return std::nullopt;
    return *value;
}

// Keys without a number under the prefix are kept. With count 2, "tx_channel_1_name" and
// "tx_channel_2_name" stay and "tx_channel_3_name" goes. A count of 0 leaves only keys numbered 0.
void remove_numbered_props_after(PropertyMap& props, std::string_view prefix, std::uint64_t count) {
    std::erase_if(props, [&](const auto& entry) {
        const auto number = numbered_key(entry.first, prefix);
        return number && *number > count;
    });
}

// Each field takes the first non-empty value among its aliases, matched case-insensitively by
// first_property. A field that no alias matches keeps its earlier value, so text from one service
// survives a later service that lacks it.
void merge_device_texts(Device& device, const DanteService& service) {
    struct Field {
        std::optional<std::string> Device::*member;
        std::span<const std::string_view> aliases;
    };
    const Field fields[] = {
        {&Device::model, model_aliases},
        {&Device::manufacturer, manufacturer_aliases},
        {&Device::product_version, product_version_aliases},
        {&Device::dante_version, dante_version_aliases},
        {&Device::lock_state, lock_state_aliases},
    };
    for (const auto& field : fields)
        if (auto value = first_property(service.properties, field.aliases))
            device.*field.member = std::move(value);
}

// Properties are copied under their original key case. Any key containing "link" in any case also
// feeds link_speeds: a changed value first removes the key's previous value, and the new value is
// appended only when absent, so link_speeds holds no duplicates.
void merge_txt_properties(Device& device, const DanteService& service) {
    for (const auto& [key, value] : service.properties) {
        const auto lowered = text::ascii_lower(key);
        if (lowered.find("link") != std::string::npos) {
            if (const auto old = device.props.find(key); old != device.props.end() && old->second != value)
                std::erase(device.link_speeds, old->second);
            if (std::find(device.link_speeds.begin(), device.link_speeds.end(), value) ==
                device.link_speeds.end())
                device.link_speeds.push_back(value);
        }
        // A count learned over ARC, or announced earlier, is not overwritten by a TXT record.
        if ((lowered == tx_channels_key || lowered == rx_channels_key) && device.props.contains(key))
            continue;
        device.props.insert_or_assign(key, value);
    }
}

// A Channel service names one transmit channel ("id") and carries its name before the "@".
void merge_channel_service(Device& device, const DanteService& service) {
    // The "id" key is matched case-insensitively, and the first match in the map's byte order
    // wins.
    const auto id = std::find_if(service.properties.begin(), service.properties.end(),
                                 [](const auto& entry) { return text::ascii_lower(entry.first) == "id"; });
    if (id == service.properties.end()) return;
    const auto channel = parse_channel_count(id->second);
    // An id that is not a count from 0 to 256 stops the merge, including the channel name.
    if (!channel) return;
    // The transmit count is only ever raised. A known "4" with id 6 becomes "6", a known "8"
    // stays, and an unparsable known count is replaced.
    if (*channel >= 1) {
        const auto known = device.props.find(std::string(tx_channels_key));
        const auto count = known == device.props.end() ? std::nullopt : parse_channel_count(known->second);
        if (!count || *count < *channel) set_prop(device.props, tx_channels_key, std::to_string(*channel));
    }
    const auto at = service.instance_name.find('@');
    if (at == std::string::npos) return;
    // "Mic 1@Box" stores "Mic 1" under the channel's tx name key. Channel 0 skips the count step
    // but still gets a name key.
    const auto name = text::trim(std::string_view(service.instance_name).substr(0, at));
    if (!name.empty()) set_prop(device.props, tx_channel_name_key(*channel), std::string(name));
}

// Orders services by display label, then by fullname. upsert_service uses it with stable_sort.
bool by_label_then_fullname(const DanteService& a, const DanteService& b) {
    const auto la = a.kind.label(), lb = b.kind.label();
    if (la != lb) return la < lb;
    return a.fullname < b.fullname;
}

// Clears what ARC enrichment wrote: both counts, the lock flag, and every rx and tx channel key
// numbered above 0.
void drop_arc_channel_data(PropertyMap& props) {
    remove_prop_if_present(props, rx_channels_key);
    remove_prop_if_present(props, tx_channels_key);
    remove_prop_if_present(props, access_locked_key);
    remove_channel_props_after(props, "rx", 0);
    remove_channel_props_after(props, "tx", 0);
}

}  // namespace

// The key is copied before the device is moved. A later device with the same key replaces an
// earlier one.
DeviceInventory DeviceInventory::from_devices(std::vector<DanteDevice> devices) {
    DeviceInventory inventory;
    for (auto& device : devices) {
        auto key = device.key;
        inventory.devices.insert_or_assign(std::move(key), std::move(device));
    }
    return inventory;
}

UpsertOutcome DeviceInventory::upsert_service(DanteService service) {
    // Seeing the service again cancels any delayed removal scheduled for it.
    pending_removals.erase({service.service_type, service.fullname});

    const auto key = device_key(service);
    const auto announced = service_device_name(service);
    auto found = devices.find(key);
    const bool is_new = found == devices.end();
    if (is_new) {
        // A new device is named from the announced name when there is one, even an empty one, and
        // otherwise from fallback_device_name.
        auto name = announced ? *announced : fallback_device_name(service);
        found = devices.emplace(key, DanteDevice{key, devices::new_device(std::move(name)), {}}).first;
    }
    auto& entry = found->second;
    // An empty announced name never overwrites a known one.
    if (announced && !announced->empty()) entry.device.name = *announced;
    merge_device_texts(entry.device, service);
    merge_txt_properties(entry.device, service);
    // The channel merge runs after the TXT merge, so it compares against any count the TXT
    // properties just supplied and can only raise it.
    if (service.kind.tag() == DanteServiceKind::Tag::channel) merge_channel_service(entry.device, service);

    auto& services = entry.services;
    // An existing service is matched by fullname alone; the service type is not compared.
    const auto same = std::find_if(services.begin(), services.end(),
                                   [&](const DanteService& s) { return s.fullname == service.fullname; });
    UpsertOutcome outcome;
    if (same != services.end()) {
        // A byte-equal service reports unchanged. Properties are still merged above, which is
        // harmless because the values are the same.
        outcome = *same == service ? UpsertOutcome::unchanged : UpsertOutcome::service_updated;
        if (outcome == UpsertOutcome::service_updated) *same = std::move(service);
    } else {
        services.push_back(std::move(service));
        std::stable_sort(services.begin(), services.end(), by_label_then_fullname);
        outcome = is_new ? UpsertOutcome::new_device : UpsertOutcome::service_added;
    }
    // Addresses are rebuilt on every call, even for an unchanged service.
    refresh_device_addresses(entry);
    return outcome;
}

RemoveOutcome DeviceInventory::remove_service(std::string_view service_type, std::string_view fullname) {
    pending_removals.erase({std::string(service_type), std::string(fullname)});

    RemoveOutcome outcome;
    std::vector<std::string> emptied;
    // Every device is scanned. When more than one holds the service, the outcome reflects the last
    // device visited.
    for (auto& [key, entry] : devices) {
        const auto removed = std::erase_if(entry.services, [&](const DanteService& s) {
            return s.service_type == service_type && s.fullname == fullname;
        });
        if (removed == 0) continue;
        outcome.device_name = entry.device.name;
        if (entry.services.empty()) {
            // Emptied devices are erased after the loop, because erasing during the range loop
            // would invalidate the iteration.
            emptied.push_back(key);
            outcome.kind = RemoveOutcome::Kind::device_removed;
            continue;
        }
        outcome.kind = RemoveOutcome::Kind::service_removed;
        const bool routing_left =
            std::any_of(entry.services.begin(), entry.services.end(),
                        [](const auto& s) { return s.kind.tag() == DanteServiceKind::Tag::routing; });
        // ARC channel data is dropped only when the removed service is a routing service and no
        // routing service remains.
        if (service_type == routing_service_type && !routing_left) drop_arc_channel_data(entry.device.props);
        refresh_device_addresses(entry);
    }
    for (const auto& key : emptied) devices.erase(key);
    return outcome;
}

bool DeviceInventory::upsert_channel_metadata(const DanteService& service,
                                              arc::protocol::ChannelMetadata metadata) {
    const auto found = devices.find(device_key(service));
    // Returns false without change when no device matches the service's key.
    if (found == devices.end()) return false;
    auto& props = found->second.device.props;
    // Enrichment rewrites the same answer every few seconds: readers copy only after a real change.
    const auto before = props;

    // A non-empty list counts its entries, and an empty one falls back to the reported count;
    // empty tx with tx_count 16 gives 16.
    const std::uint64_t tx_count = metadata.tx.empty() ? metadata.tx_count : metadata.tx.size();
    const std::uint64_t rx_count = metadata.rx.empty() ? metadata.rx_count : metadata.rx.size();
    set_prop(props, tx_channels_key, std::to_string(tx_count));
    set_prop(props, rx_channels_key, std::to_string(rx_count));
    // An absent lock state leaves any earlier value in place.
    if (metadata.access_locked)
        set_prop(props, access_locked_key, *metadata.access_locked ? "true" : "false");
    // Shrinking a count from 8 to 4 removes every key for channels 5 to 8.
    remove_channel_props_after(props, "rx", rx_count);
    remove_channel_props_after(props, "tx", tx_count);

    for (auto& rx : metadata.rx) {
        const auto n = rx.channel;
        // Source names are cleared first, so a channel no longer subscribed keeps no stale source
        // names. Both statuses are always rewritten.
        remove_prop_if_present(props, rx_channel_tx_channel_name_key(n));
        remove_prop_if_present(props, rx_channel_tx_device_name_key(n));
        if (rx.name)
            set_prop(props, rx_channel_name_key(n), std::move(*rx.name));
        else
            remove_prop_if_present(props, rx_channel_name_key(n));
        if (rx.tx_channel_name)
            set_prop(props, rx_channel_tx_channel_name_key(n), std::move(*rx.tx_channel_name));
        if (rx.tx_device_name)
            set_prop(props, rx_channel_tx_device_name_key(n), std::move(*rx.tx_device_name));
        set_prop(props, rx_channel_rx_status_key(n), std::to_string(rx.rx_status));
        set_prop(props, rx_channel_subscription_status_key(n), std::to_string(rx.subscription_status));
    }
    for (auto& tx : metadata.tx) {
        // friendly_name is preferred over name. With neither, the stored name is removed.
        auto name = tx.friendly_name ? std::move(tx.friendly_name) : std::move(tx.name);
        if (name)
            set_prop(props, tx_channel_name_key(tx.channel), std::move(*name));
        else
            remove_prop_if_present(props, tx_channel_name_key(tx.channel));
    }
    return props != before;
}

// Only a service some device holds is scheduled. Scheduling again replaces the deadline with now
// plus the grace period.
bool DeviceInventory::schedule_service_removal(std::string_view service_type, std::string_view fullname,
                                               Instant now) {
    const bool held = std::any_of(devices.begin(), devices.end(), [&](const auto& entry) {
        return std::any_of(
            entry.second.services.begin(), entry.second.services.end(),
            [&](const DanteService& s) { return s.service_type == service_type && s.fullname == fullname; });
    });
    if (held)
        pending_removals.insert_or_assign({std::string(service_type), std::string(fullname)},
                                          now + service_removal_grace);
    return held;
}

std::vector<DueRemoval> DeviceInventory::expire_due_removals(Instant now) {
    // Due keys are copied first, because remove_service erases from pending_removals during the
    // loop. A deadline equal to now counts as due.
    std::vector<std::pair<std::string, std::string>> due;
    for (const auto& [service, deadline] : pending_removals)
        if (deadline <= now) due.push_back(service);
    std::vector<DueRemoval> removals;
    for (const auto& [type, fullname] : due) {
        auto outcome = remove_service(type, fullname);
        // A service no device holds any longer yields nothing, and remove_service has already
        // erased its pending entry.
        if (outcome.kind != RemoveOutcome::Kind::not_found)
            removals.push_back(DueRemoval{type, std::move(outcome)});
    }
    return removals;
}

bool remove_prop_if_present(PropertyMap& props, std::string_view key) {
    return props.erase(std::string(key)) > 0;
}

// Returns false when the key already holds exactly this value. Otherwise it inserts or overwrites
// and returns true.
bool upsert_prop_if_changed(PropertyMap& props, std::string_view key, std::string_view value) {
    const auto found = props.find(std::string(key));
    if (found != props.end() && found->second == value) return false;
    set_prop(props, key, std::string(value));
    return true;
}

void remove_channel_props_after(PropertyMap& props, std::string_view direction, std::uint64_t count) {
    // "rx" prunes keys of the form "rx_channel_{n}_..." whose n exceeds count.
    remove_numbered_props_after(props, std::string(direction) + "_channel_", count);
}

void remove_interface_props_after(PropertyMap& props, std::uint64_t count) {
    remove_numbered_props_after(props, "interface_", count);
}

// The device's addresses become the sorted, deduplicated union of its services' addresses.
void refresh_device_addresses(DanteDevice& device) {
    auto& addresses = device.device.addresses;
    addresses.clear();
    for (const auto& service : device.services)
        addresses.insert(addresses.end(), service.addresses.begin(), service.addresses.end());
    devices::sort_unique_addresses(addresses);
}

}  // namespace bemlo_lib::discovery
