#pragma once
// The network preset: the console's saved setup as plain records, the exact pretty JSON its file
// holds, the strict reader of that file, and the write that replaces the file without ever leaving
// it half written. Everything here is a pure function of its arguments except the file write.

#include "bemlo_lib/io.hpp"
#include "bemlo_lib/json.hpp"
#include "bemlo_lib/subscriptions.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bemlo_lib::presets {

using subscriptions::AudioSubscription;

// The defaults of the DeviceSettings texts a file may leave out; each call returns a new text.
[[nodiscard]] std::string default_switch_mode();      // "Switched"
[[nodiscard]] std::string default_access_mode();      // "Open"
[[nodiscard]] std::string default_reset_scope();      // "None"
[[nodiscard]] std::string default_firmware_action();  // "None"
[[nodiscard]] std::string default_domain_action();    // "None"

// The settings staged for one device, as the file carries them. A default-constructed value holds
// what the reader gives a field whose key is absent. The declaration order is the file's key order.
struct DeviceSettings {
    std::string device_name;  // the staged name of the device
    std::string sample_rate;
    std::string encoding;
    std::string pull;
    std::string latency;
    std::string frames_per_packet;
    std::string clock_source;
    bool preferred_leader = false;
    bool external_sync = false;
    bool redundant_network = false;
    std::string switch_mode = default_switch_mode();
    std::string primary_ip;
    std::string secondary_ip;
    std::string vlan;
    bool locked = false;
    std::string access_mode = default_access_mode();
    std::string access_role;
    std::string access_token;  // a credential: a preset holding one is saved readable by its owner only
    bool identify_requested = false;
    bool reset_requested = false;
    std::string reset_scope = default_reset_scope();
    std::string reset_confirmation;
    bool upgrade_mode = false;
    std::string firmware_package;
    std::string firmware_action = default_firmware_action();
    std::string domain_name;
    std::string domain_manager;
    std::string domain_policy;
    std::string domain_action = default_domain_action();

    friend bool operator==(const DeviceSettings&, const DeviceSettings&) = default;
};

struct TxFlowSettings {
    std::string name;
    std::string kind;
    std::string channels;
    std::string sample_rate;
    std::string bit_depth;

    friend bool operator==(const TxFlowSettings&, const TxFlowSettings&) = default;
};

struct Aes67FlowSettings {
    bool enabled = false;
    std::string name;
    std::string multicast_address;
    std::string port;
    std::string channels;
    std::string sample_rate;
    std::string encoding;
    std::string ttl;

    friend bool operator==(const Aes67FlowSettings&, const Aes67FlowSettings&) = default;
};

// Staged names of receive and transmit channels, by channel number.
struct ChannelNameSettings {
    std::map<std::uint16_t, std::string> rx;
    std::map<std::uint16_t, std::string> tx;

    friend bool operator==(const ChannelNameSettings&, const ChannelNameSettings&) = default;
};

// A node's place on the canvas in whole points: x, then y.
using NodePosition = std::pair<std::int64_t, std::int64_t>;

// Text-keyed maps iterate in UTF-8 byte order (std::string compares bytes as unsigned), which is the
// order the file lists them in.
struct NetworkPreset {
    std::string device_filter;
    std::string receiver_filter;
    std::string transmitter_filter;
    std::string primary_interface;    // "name (address)", or "-" for none
    std::string secondary_interface;  // same form
    std::vector<AudioSubscription> subscriptions;
    std::map<std::string, DeviceSettings> device_settings;  // by device key
    std::map<std::string, TxFlowSettings> tx_flows;         // by flow name
    std::map<std::string, Aes67FlowSettings> aes67_flows;   // by flow name
    std::map<std::string, ChannelNameSettings> channel_names;  // by device key
    std::map<std::string, NodePosition> node_positions;        // by device key

    friend bool operator==(const NetworkPreset&, const NetworkPreset&) = default;
};

// The only way writing can fail: a text (value or map key) that is not valid UTF-8.
enum class WriteError { invalid_utf8 };

[[nodiscard]] std::string_view to_string(WriteError error);

// The whole file content: two-space indented JSON, record keys in declaration order, map entries in
// key order, non-ASCII copied as UTF-8, no line feed after the final brace. Never throws.
[[nodiscard]] std::expected<std::string, WriteError> write_network_preset_json(const NetworkPreset& preset);

// Reads a whole file's text. Strict JSON: no byte-order mark, comment or trailing comma; nothing but
// white space after the value. Unknown keys are skipped at every level; the same record key twice
// fails, the same map key twice keeps the later value. On failure nothing of the document is kept.
[[nodiscard]] std::expected<NetworkPreset, json::Error> read_network_preset_json(std::string_view text);

// Replaces the file at `path` with the writer's bytes: written to a new file beside it, flushed to
// disk, then renamed over `path`. A failure at any step leaves the previous file as it was and no
// temporary behind; a symbolic link at `path` is replaced, never followed. A preset that holds an
// access token is created readable and writable by its owner only (0600), before any byte is
// written; any other with 0666 less the umask. Blocks on the disk: call from a job thread.
[[nodiscard]] std::expected<void, io::Error> save_network_preset_file(const std::filesystem::path& path,
                                                                    const NetworkPreset& preset);

}  // namespace bemlo_lib::presets
