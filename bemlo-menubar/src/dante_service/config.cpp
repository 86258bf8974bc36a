/*
 * Builds a DanteServiceConfig from environment variables by starting from the struct's defaults
 * and overwriting one field at a time with what the `environment` readers return. `from_env`
 * reads, in this order, the enable switch, the four socket addresses, the mDNS switch, the
 * instance and host texts, the audio numbers, the auto-rx switch and the interface. It returns the
 * first reader's error text unchanged or with a range message of its own. The two helpers write
 * straight into the config being built and report only success or their first failure, so a failed
 * call never hands back a partly filled config.
 */
#include "dante_service/config.hpp"

#include <utility>

namespace bemlo_menubar::dante_service {

namespace {

using environment::parse_env_bool_or;
using environment::parse_env_or;
using environment::parse_env_string;
using Status = std::expected<void, std::string>;

// Each field's current value, the struct default, is passed as the fallback, so an unset variable
// leaves that socket as it was; the table's order is the order the variables are read and so
// decides which error is reported first.
Status read_sockets(const environment::Lookup& env, DanteServiceConfig& config) {
    const std::pair<const char*, asio::ip::udp::endpoint*> sockets[] = {
        {"BEMLO_DANTE_CMC", &config.cmc_addr},
        {"BEMLO_DANTE_ARC", &config.arc_addr},
        {"BEMLO_DANTE_FLOWS_CONTROL", &config.flows_control_addr},
        {"BEMLO_DANTE_SETTINGS", &config.settings_addr},
    };
    for (const auto& [name, field] : sockets) {
        const auto value = parse_env_or(env, name, *field);
        if (!value) return std::unexpected(value.error());
        *field = *value;
    }
    return {};
}

// Reads the channel counts, sample rate, frames per packet and latency; a value can parse and
// still be refused here, for example "0" for the rate or "101" for the latency, with 1 and 100
// accepted.
Status read_audio(const environment::Lookup& env, DanteServiceConfig& config) {
    // One variable sets both channel counts; it is read once for each.
    for (auto* channels : {&config.rx_channels, &config.tx_channels}) {
        const auto value = parse_env_or(env, "BEMLO_AES67_CHANNELS", *channels);
        if (!value) return std::unexpected(value.error());
        *channels = *value;
    }
    const auto rate = parse_env_or(env, "BEMLO_AES67_SAMPLE_RATE", config.sample_rate);
    if (!rate) return std::unexpected(rate.error());
    // Packet periods and frame clocks divide by the rate.
    if (*rate == 0) return std::unexpected("BEMLO_AES67_SAMPLE_RATE: expected a non-zero sample rate");
    config.sample_rate = *rate;
    const auto frames = parse_env_or(env, "BEMLO_AES67_FRAMES_PER_PACKET", config.frames_per_packet);
    if (!frames) return std::unexpected(frames.error());
    config.frames_per_packet = *frames;
    const auto latency = parse_env_or(env, "BEMLO_RECEIVE_LATENCY_MS", config.receive_latency_ms);
    if (!latency) return std::unexpected(latency.error());
    if (*latency < 1 || *latency > 100) return std::unexpected("BEMLO_RECEIVE_LATENCY_MS: expected 1..=100");
    config.receive_latency_ms = *latency;
    return {};
}

}  // namespace

std::expected<DanteServiceConfig, std::string> DanteServiceConfig::from_env() {
    return from_env(environment::process());
}

std::expected<DanteServiceConfig, std::string> DanteServiceConfig::from_env(const environment::Lookup& env) {
    DanteServiceConfig config;
    // No default is passed, so the declared default of on applies: unset, empty or blank means the
    // service runs.
    const auto enabled = parse_env_bool_or(env, "BEMLO_DANTE_SERVICES");
    if (!enabled) return std::unexpected(enabled.error());
    config.enabled = *enabled;
    if (auto sockets = read_sockets(env, config); !sockets) return std::unexpected(sockets.error());
    const auto mdns = parse_env_bool_or(env, "BEMLO_DANTE_MDNS");
    if (!mdns) return std::unexpected(mdns.error());
    config.mdns = *mdns;
    config.instance = parse_env_string(env, "BEMLO_DANTE_INSTANCE", config.instance);
    config.host = parse_env_string(env, "BEMLO_DANTE_HOST", config.host);
    // The audio numbers are read only after the texts, so a bad BEMLO_DANTE_HOST can never hide an
    // audio error; the texts cannot fail anyway.
    if (auto audio = read_audio(env, config); !audio) return std::unexpected(audio.error());
    const auto auto_rx = parse_env_bool_or(env, "BEMLO_DANTE_AUTO_RX");
    if (!auto_rx) return std::unexpected(auto_rx.error());
    config.auto_rx = *auto_rx;
    // The service's errors name the main variable, whichever of the two supplied the value.
    const auto interface = environment::read_interface(env, "BEMLO_NETWORK_INTERFACE");
    if (!interface) return std::unexpected(interface.error());
    config.interface = *interface;
    return config;
}

}  // namespace bemlo_menubar::dante_service
