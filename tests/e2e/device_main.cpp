// Runs the Dante device service from the environment (BEMLO_DANTE_*, BEMLO_AES67_*, BEMLO_LOG) until
// SIGTERM or SIGINT. Prints one line "ready cmc=... arc=... flows_control=... settings=... mdns=..."
// once the sockets are bound; exits 0 after an orderly stop, 1 when the service could not start and
// 2 for a configuration error. Channel names are the device state's defaults: no driver is asked.
#include "dante_service.hpp"
#include "tx_flow_manager.hpp"

#include "bemlo_lib/log.hpp"
#include "bemlo_lib/mdns.hpp"

#include <csignal>
#include <cstdio>
#include <optional>
#include <thread>

namespace {

using namespace bemlo_menubar::dante_service;
namespace state = bemlo_lib::device::state;

std::uint32_t device_identifier(std::string_view instance) {
    std::uint32_t hash = 0x811C9DC5;
    for (const char c : instance) hash = (hash ^ static_cast<std::uint8_t>(c)) * 0x01000193;
    return hash & 0xFFFFFF;
}

std::string text(const asio::ip::udp::endpoint& endpoint) {
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace

int main() {
    bemlo_lib::log::install_from_env();
    const auto config = DanteServiceConfig::from_env();
    if (!config) {
        std::fprintf(stderr, "%s\n", config.error().c_str());
        return 2;
    }
    if (!config->enabled) {
        std::puts("disabled");
        return 0;
    }
    // Blocked before any thread starts, so only sigwait below sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    const auto id = device_identifier(config->instance);
    const std::array<std::uint8_t, 6> mac{0x00,
                                          0x1D,
                                          0xC1,
                                          static_cast<std::uint8_t>(id >> 16),
                                          static_cast<std::uint8_t>(id >> 8),
                                          static_cast<std::uint8_t>(id)};
    auto device_ipv4 = asio::ip::address_v4::loopback();
    if (const auto addresses = bemlo_lib::mdns::mdns_ipv4_addresses(); !addresses.empty()) {
        std::error_code error;
        const auto parsed = asio::ip::make_address_v4(addresses.front(), error);
        if (!error) device_ipv4 = parsed;
    }
    const auto latency_ns = config->receive_latency_ms * 1'000'000u;
    auto device = state::DeviceState::with_meta(
        state::DeviceConfig{{}, {}, config->rx_channels, config->tx_channels},
        state::DeviceMeta{config->instance, "Bemlo Stereo 0", "bemlo", config->sample_rate, latency_ns, mac});
    std::vector<std::string> tx_names;
    for (std::uint16_t n = 1; n <= config->tx_channels; ++n)
        tx_names.push_back(device.config.tx_channel_name(n));
    bemlo_lib::mdns::MdnsDeviceInfo info{
        .manufacturer = "bemlo",
        .model = "Bemlo Stereo 0",
        .tx_channel_names = tx_names,
        .sample_rate = config->sample_rate,
        .latency_ns = latency_ns,
        .rx_channels = config->rx_channels,
        .tx_channels = config->tx_channels,
        .frames_per_packet = std::max<std::uint16_t>(config->frames_per_packet, 32),
        .frames_per_packet_2 = 2,
        .bit_depth = 24,
        .pcm_code = 14};
    ServiceParams params{.config = *config,
                         .instance = config->instance,
                         .host_name = bemlo_lib::mdns::normalize_local_host_name(config->host),
                         .device_info = info,
                         .state = device,
                         .tx_flows = bemlo_menubar::tx_flow_manager::TxFlowManager::create(
                             config->sample_rate, config->tx_channels, device),
                         .device_ipv4 = device_ipv4,
                         .mac = mac,
                         .health = std::make_shared<ServiceHealth>()};
    auto [status_sender, status] = StatusChannel::make();
    auto [shutdown_sender, shutdown] = ShutdownChannel::make();
    std::optional<ShutdownChannel::Sender> stop(std::move(shutdown_sender));
    std::thread service(run_service_thread, std::move(status_sender), std::move(shutdown), std::move(params));

    const auto message = status.receive();
    if (!message || !*message) {
        std::fprintf(stderr, "Dante service start failed: %s\n",
                     message ? message->error().c_str() : std::string(closed_channel_text).c_str());
        stop.reset();
        service.join();
        return 1;
    }
    const auto& s = **message;
    std::printf("ready cmc=%s arc=%s flows_control=%s settings=%s mdns=%s\n", text(s.cmc).c_str(),
                text(s.arc).c_str(), text(s.flows_control).c_str(), text(s.settings).c_str(),
                s.mdns ? "on" : "off");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop_signals, &signal);
    stop.reset();  // closing the shutdown channel is the orderly stop
    service.join();
    return 0;
}
