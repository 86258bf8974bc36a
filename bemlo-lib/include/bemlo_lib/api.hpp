#pragma once
// Records of the DAS endpoint's documents and their strict readers (json.hpp): the body of
// "{base}/snapshot" (devices and event log) and of "{base}/api/das" or "{base}/das" (the state of the
// device behind the endpoint). The mixer part is in api_mixer.hpp, shared with the Mac's device.

#include "bemlo_lib/api_mixer.hpp"
#include "bemlo_lib/discovery/records.hpp"
#include "bemlo_lib/json.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bemlo_lib::api {

// One entry of the server's event log.
struct ApiEvent {
    std::uint64_t timestamp_unix_ms = 0;
    std::string kind;  // "removed" and "warning" are told apart; any other text is a resolved event
    std::string severity = "info";  // read, never acted on
    std::string service_type;
    std::optional<std::string> device_name;
    std::string text;
    friend bool operator==(const ApiEvent&, const ApiEvent&) = default;
};

struct SnapshotResponse {
    std::vector<discovery::DanteDevice> devices;
    std::vector<ApiEvent> events;
    friend bool operator==(const SnapshotResponse&, const SnapshotResponse&) = default;
};

struct DasChannelNameResponse {
    std::uint16_t channel = 0;
    std::string name;
    friend bool operator==(const DasChannelNameResponse&, const DasChannelNameResponse&) = default;
};

// One receive subscription of the device behind the endpoint.
struct DasSubscriptionResponse {
    std::uint16_t rx_channel = 0;
    std::string tx_channel_name;
    std::string tx_device_name;
    std::string status;
    friend bool operator==(const DasSubscriptionResponse&, const DasSubscriptionResponse&) = default;
};

// Every member may be left out of the document and then keeps the default here.
struct DasStateResponse {
    std::uint16_t rx_channels = 0;
    std::uint16_t tx_channels = 0;
    std::vector<DasChannelNameResponse> rx_channel_names;
    std::vector<DasChannelNameResponse> tx_channel_names;
    DasMixerState mixer;
    std::vector<DasSubscriptionResponse> subscriptions;
    friend bool operator==(const DasStateResponse&, const DasStateResponse&) = default;
};

// Strict reads of a whole response body (an object, or an array of the member values in declaration
// order); the first refused value fails the whole document, with its line and column.
[[nodiscard]] std::expected<SnapshotResponse, json::Error> read_snapshot_response(std::string_view text);
[[nodiscard]] std::expected<DasStateResponse, json::Error> read_das_state_response(std::string_view text);

}  // namespace bemlo_lib::api
