#pragma once
// The static bridge: AES67 (RTP L24) and native Dante audio received at fixed addresses goes into the
// input ring of driver device 0; that device's output ring goes out as AES67 or Dante packets to fixed
// destinations, the AES67 stream optionally announced by SAP.
//
// Threads: one per receiver (the library's receive runtimes), the SAP announcer's, and one per
// transmit destination. They share atomic counters and the shared-memory rings only; the receivers
// hand their audio to the arena's receive router, device 0's input ring's one writer, which the device
// service's routes write through too.

#include "bridge_worker/config.hpp"

#include "bemlo_lib/audio/rtp.hpp"
#include "bemlo_lib/audio/shm.hpp"
#include "bemlo_lib/runtime.hpp"
#include "bemlo_lib/worker.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace bemlo_menubar::bridge_worker {

inline constexpr std::uint32_t bridge_ssrc = 0x42454D4C;  // "BEML"
// Frames a transmit thread reads at once: 1024 samples of the stereo device.
inline constexpr std::size_t max_transmit_frames = 512;

// Shared by every thread of the bridge; relaxed increments, read without a common lock, so a summary is
// not a consistent snapshot.
struct BridgeWorkerStats {
    // Transmit socket, type-of-service and arena failures, a thread that could not start, failed sends.
    bemlo_lib::runtime::ErrorCounter tx_errors = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Datagrams the receivers refused (short, partial frame, oversized, wrong payload type, no frames)
    // and receive socket failures.
    bemlo_lib::runtime::ErrorCounter rx_errors = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::atomic<std::uint64_t> packets_sent{0};
    std::atomic<std::uint64_t> packets_received{0};  // decoded and written to the driver
};

// Fixed system names, replaced by tests.
struct BridgeEnvironment {
    std::string arena_name{bemlo_lib::audio::shm::default_arena_name};
    asio::ip::udp::endpoint sap_destination = bemlo_lib::runtime::sap_default_destination;
};

// The AES67 stream the transmit thread sends, as the SAP announcement describes it: the device's two
// channels and the packets the thread cuts, so a receiver that trusts the SDP plays it right.
[[nodiscard]] bemlo_lib::audio::rtp::SdpStreamFormat transmitted_stream(const BridgeWorkerConfig& config);
// Most frames in one transmitted packet: the configured frames per packet, 1 to 512. AES67 packets hold
// exactly this many, as announced; Dante packets up to this many, so that none outgrows a datagram
// that receivers take (2048 bytes) or the link's MTU.
[[nodiscard]] std::size_t packet_frames(const BridgeWorkerConfig& config);

// The running bridge. Started once by the program and never stopped there; dropping it (tests) stops
// and joins the transmit threads, the announcer and the receivers, in that order. Move-only.
class BridgeWorker {
public:
    // None when no endpoint is configured. Errors, after stopping whatever had started: "driver IPC
    // open failed: {}", "AES67 receiver start failed: {}", "Dante receiver start failed: {}", "SAP
    // announcer start failed: {}". Transmit threads report their failures in `tx_errors` only.
    [[nodiscard]] static std::expected<std::optional<BridgeWorker>, std::string> start(
        BridgeWorkerConfig config, BridgeEnvironment environment = {});

    // "Static bridge worker: out={} in={} sap={} sent={} recv={} errors={}".
    [[nodiscard]] std::string summary() const;

    [[nodiscard]] const BridgeWorkerConfig& config() const { return config_; }
    [[nodiscard]] const BridgeWorkerStats& stats() const { return *stats_; }
    [[nodiscard]] bool announcing() const { return sap_announcer_.has_value(); }

private:
    BridgeWorker(BridgeWorkerConfig config, std::shared_ptr<BridgeWorkerStats> stats)
        : config_(std::move(config)), stats_(std::move(stats)) {}
    void start_transmitters(const BridgeEnvironment& environment);

    BridgeWorkerConfig config_;
    std::shared_ptr<BridgeWorkerStats> stats_;
    // Destroyed bottom-up: senders first, receivers last.
    std::optional<bemlo_lib::runtime::Aes67ReceiveRuntime> aes67_rx_;
    std::optional<bemlo_lib::runtime::DanteReceiveRuntime> dante_rx_;
    std::optional<bemlo_lib::runtime::SapAnnouncer> sap_announcer_;
    std::optional<bemlo_lib::worker::Worker> aes67_tx_;
    std::optional<bemlo_lib::worker::Worker> dante_tx_;
};

}  // namespace bemlo_menubar::bridge_worker
