#pragma once
// The Mac's Dante device on mDNS/DNS-SD: which services it registers (CMC, ARC, one per transmit
// channel) with which TXT records, under which host name and addresses, and the advertisement task
// that keeps them registered on the device service's event loop until it is told to stop.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bemlo_lib::mdns {

struct MdnsIdentity {
    std::string instance_name;  // the device name controllers show
    std::string host_name;      // "name.local."

    // An identity made from the computer's host name ("Studio Mac.local" -> "studio-mac-bemlo-das").
    [[nodiscard]] static MdnsIdentity default_identity();
    // The same rule for a given host name; nullopt stands for "the system could not say".
    [[nodiscard]] static MdnsIdentity from_host_name(std::optional<std::string_view> host_name);
};

struct MdnsDeviceInfo {
    std::string manufacturer;
    std::string model;
    std::vector<std::string> tx_channel_names;  // index 0 names channel 1
    std::uint32_t sample_rate = 48000;
    std::uint32_t latency_ns = 0;
    std::uint16_t rx_channels = 0;
    std::uint16_t tx_channels = 0;
    std::uint16_t frames_per_packet = 48;
    std::uint16_t frames_per_packet_2 = 2;
    std::uint8_t bit_depth = 24;
    std::uint8_t pcm_code = 14;
};

using TxtRecord = std::map<std::string, std::string>;

[[nodiscard]] TxtRecord cmc_properties(const MdnsDeviceInfo& info);
[[nodiscard]] TxtRecord arc_properties(const MdnsDeviceInfo& info);
[[nodiscard]] TxtRecord channel_properties(const MdnsDeviceInfo& info, std::uint16_t channel);
// "{label}@{instance}"; channel 0 is looked up like channel 1.
[[nodiscard]] std::string tx_channel_instance_name(std::string_view instance_name, const MdnsDeviceInfo& info,
                                                   std::uint16_t channel);

// Trimmed, trailing dots removed, ".local." appended unless it ends in ".local" (then only ".").
// Empty: the default identity's host name.
[[nodiscard]] std::string normalize_local_host_name(std::string_view name);

// The host's IPv4 addresses outside 127.0.0.0/8, in the order the system lists its interfaces.
[[nodiscard]] std::vector<std::string> my_ipv4_interfaces();
// The addresses to advertise: `interface` alone when it is one of the host's addresses (even inside
// 100.64.0.0/10), else every interface address outside 100.64.0.0/10. `interface` is the address of
// the network interface the service is configured to use; 0.0.0.0 names none.
[[nodiscard]] std::vector<std::string> mdns_ipv4_addresses(asio::ip::address_v4 interface);
// The same choice over given interface addresses.
[[nodiscard]] std::vector<std::string> choose_mdns_addresses(const std::vector<std::string>& interfaces,
                                                             asio::ip::address_v4 interface);

// The running advertisement. Dropping the handle without `stop` leaves the task advertising until its
// event loop ends. Use it on the loop's thread only.
class AdvertisementHandle {
public:
    struct State;
    explicit AdvertisementHandle(std::shared_ptr<State> state);
    // Asks the task to withdraw its services and end. Idempotent.
    void stop();
    // Completes when the task has ended.
    [[nodiscard]] asio::awaitable<void> join();
    [[nodiscard]] bool finished() const;

private:
    std::shared_ptr<State> state_;
};

// Spawns the advertisement task on `executor` (the device service's single-threaded loop) and
// returns at once; nothing is registered before the task first runs. The records carry the addresses
// `mdns_ipv4_addresses(interface)` gives. Start failures are reported on standard error and end the
// registration; they are not retried.
[[nodiscard]] AdvertisementHandle register_services_with_advertisement(asio::any_io_executor executor,
                                                                       std::uint16_t cmc_port,
                                                                       std::uint16_t arc_port,
                                                                       std::uint16_t flows_control_port,
                                                                       MdnsIdentity identity, MdnsDeviceInfo info,
                                                                       asio::ip::address_v4 interface);

}  // namespace bemlo_lib::mdns
