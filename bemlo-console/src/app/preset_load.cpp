#include "app/preset_load.hpp"

#include "logic/staged_subscriptions.hpp"

#include "bemlo_lib/arc/client.hpp"
#include "bemlo_lib/controller.hpp"
#include "bemlo_lib/io.hpp"
#include "bemlo_lib/preset_operations.hpp"
#include "bemlo_lib/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace bemlo_console::app {

namespace {

using lib::discovery::DeviceInventory;
using lib::presets::NetworkPreset;
using lib::subscriptions::AudioSubscription;

// The whole file, which must be UTF-8 text.
std::expected<std::string, lib::io::Error> read_utf8_file(const std::filesystem::path& path) {
    // Non-blocking, so that a FIFO put in the file's place reads as empty instead of holding the job.
    lib::io::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) return std::unexpected(lib::io::Error::from_errno(errno));
    std::string text;
    char buffer[16384];
    for (;;) {
        const auto n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(lib::io::Error::from_errno(errno));
        if (n == 0) break;
        if (text.size() + static_cast<std::size_t>(n) > max_preset_file_bytes) {
            auto message = fmt::format("file larger than {} bytes", max_preset_file_bytes);
            return std::unexpected(lib::io::Error::make(lib::io::ErrorKind::invalid_data, std::move(message)));
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (!lib::text::is_valid_utf8(text)) {
        return std::unexpected(
            lib::io::Error::make(lib::io::ErrorKind::invalid_data, "stream did not contain valid UTF-8"));
    }
    return text;
}

// The preset, or the text the status line gives after "Load preset failed: ".
std::expected<NetworkPreset, std::string> read_preset(const std::filesystem::path& path) {
    const auto text = read_utf8_file(path);
    if (!text) return std::unexpected(text.error().to_string());
    auto preset = lib::presets::read_network_preset_json(*text);
    if (!preset) return std::unexpected(preset.error().to_string());
    return std::move(*preset);
}

void set_action_status(SharedMutex& state, std::string text) {
    if (auto guard = state.lock_or_skip()) (*guard)->action_status = std::move(text);
}

enum class Outcome { applied, staged, failed };

// Re-creates one saved subscription on its receiver, when the inventory copy resolves it to an endpoint.
Outcome recreate(SharedMutex& state, const DeviceInventory& inventory, const AudioSubscription& saved,
                 const RoutingOptions& options) {
    const auto target = lib::presets::preset_subscription_target(inventory, saved);
    if (!target || !target->receiver_endpoint) return Outcome::staged;
    const auto& endpoint = *target->receiver_endpoint;
    // The inventory's spellings, not the file's; the label goes first, as the request carries it.
    const auto added = lib::arc::client::add_subscription(endpoint.address(), endpoint.port(),
                                                          target->receiver_channel,
                                                          target->transmitter_channel_label,
                                                          target->transmitter_name, options.timeout);
    if (!added) return Outcome::failed;
    const ReceiverExpectation expectation{ReceiverExpectation::Subscribed{
        target->receiver_channel, target->transmitter_channel, target->transmitter_name,
        target->transmitter_channel_label}};
    const auto confirmed =
        refresh_receiver_channel_metadata_on_shared(state, target->receiver_key, expectation, options);
    return confirmed ? Outcome::applied : Outcome::failed;
}

struct Tally {
    std::size_t applied = 0;
    std::size_t staged = 0;
    std::size_t failed = 0;
    std::vector<AudioSubscription> staged_list;  // at most one entry per receive channel: the last
};

Tally recreate_all(SharedMutex& state, const DeviceInventory& inventory,
                   const std::vector<AudioSubscription>& saved, const RoutingOptions& options) {
    Tally tally;
    for (const auto& subscription : saved) {
        const auto outcome = recreate(state, inventory, subscription, options);
        if (outcome == Outcome::applied) {
            ++tally.applied;
            continue;
        }
        ++(outcome == Outcome::staged ? tally.staged : tally.failed);
        // Kept as the file wrote it, so a later save writes back the user's own spelling.
        logic::clear_staged_subscription(tally.staged_list, subscription.receiver.device,
                                         subscription.receiver.channel);
        tally.staged_list.push_back(subscription);
    }
    return tally;
}

std::string summary(const Tally& tally, std::size_t subscriptions) {
    return fmt::format("applied {}, staged {}, failed {} subscription{}", tally.applied, tally.staged,
                       tally.failed, subscriptions == 1 ? "" : "s");
}

// Under the lock. The old handle's release waits for its thread, so its daemons have left port 5353
// before the new ones bind it; the old inventory and events belong to the old interfaces.
void restart_discovery(AppState& state, const lib::discovery::DiscoveryOptions& options) {
    state.discovery.reset();
    state.inventory = {};
    state.inventory_changed();
    state.events.clear();
    state.das_state.reset();
    auto [handle, status] = lib::controller::start_selected_discovery(
        state.primary_interface, state.secondary_interface, state.interfaces, options);
    state.discovery = std::move(handle);
    state.source_status = std::move(status);
}

// Under the lock: the preset's settings replace the current ones.
void take_over(AppState& state, NetworkPreset& preset, const PresetLoadOptions& options) {
    state.device_filter = std::move(preset.device_filter);
    state.receiver_filter = std::move(preset.receiver_filter);
    state.transmitter_filter = std::move(preset.transmitter_filter);
    const bool interfaces_changed = preset.primary_interface != state.primary_interface ||
                                    preset.secondary_interface != state.secondary_interface;
    state.primary_interface = std::move(preset.primary_interface);
    state.secondary_interface = std::move(preset.secondary_interface);
    // In DAS mode, or without a data source, the interfaces are only stored for a later save.
    if (state.discovery_enabled && interfaces_changed) restart_discovery(state, options.discovery);
    state.device_settings = std::move(preset.device_settings);
    state.tx_flows = std::move(preset.tx_flows);
    state.aes67_flows = std::move(preset.aes67_flows);
    state.channel_names = std::move(preset.channel_names);
    state.node_positions = std::move(preset.node_positions);
}

void load(SharedMutex& state, const std::filesystem::path& path, const PresetLoadOptions& options) {
    auto preset = read_preset(path);
    if (!preset) return set_action_status(state, fmt::format("Load preset failed: {}", preset.error()));
    std::optional<DeviceInventory> inventory;
    if (auto guard = state.lock_or_skip()) inventory = (*guard)->inventory;
    if (!inventory) return;
    // Every subscription resolves against this one copy, whatever the refresh installs meanwhile.
    auto tally = recreate_all(state, *inventory, preset->subscriptions, options.routing);
    inventory.reset();
    const auto status = fmt::format("Loaded preset from {}; {}", path.string(),
                                    summary(tally, preset->subscriptions.size()));
    if (auto guard = state.lock_or_skip()) {
        (*guard)->staged_subscriptions = std::move(tally.staged_list);
    } else {
        return;
    }
    auto guard = state.lock_or_skip();
    if (!guard) return;
    take_over(**guard, *preset, options);
    (*guard)->action_status = status;
}

}  // namespace

void load_preset_on_shared(SharedAppState state) {
    load_preset_from_path(std::move(state), std::filesystem::path(preset_file_name));
}

void load_preset_from_path(SharedAppState state, const std::filesystem::path& path,
                           const PresetLoadOptions& options) {
    assert(state);
    try {
        load(*state, path, options);
    } catch (const std::exception& error) {
        // Out of memory, or a thread the discovery could not start: the job must still end cleanly.
        set_action_status(*state, fmt::format("Load preset failed: {}", error.what()));
    }
}

}  // namespace bemlo_console::app
