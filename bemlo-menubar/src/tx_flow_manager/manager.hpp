#pragma once
// Transmit flows: other Dante devices ask the Mac over the flows-control socket for a unicast flow of
// some of its transmit channels. `TxFlowManager` answers those requests and keeps at most 32 flows,
// each with one sender thread that reads the driver's output rings, cuts native Dante packets stamped
// with PTP time and paces them onto the network.
//
// Threads: `handle_packet` and the flows-control task run on the service thread; each flow's sender
// runs on a thread of its own. Locks: the flow table, then the device state's "tx flows" lock, never
// the reverse.

#include "bemlo_lib/audio/shm.hpp"
#include "bemlo_lib/device/state.hpp"
#include "bemlo_lib/ptp.hpp"
#include "bemlo_lib/sync.hpp"
#include "bemlo_lib/worker.hpp"
#include "tx_flow_manager/sender.hpp"

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <spdlog/logger.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bemlo_menubar::tx_flow_manager {

using bemlo_lib::device::state::FlowHandle;

inline constexpr std::size_t max_flows = 32;

inline constexpr std::uint16_t opcode_request_flow = 0x0100;
inline constexpr std::uint16_t opcode_stop_flow = 0x0101;
inline constexpr std::uint16_t opcode_update_flow = 0x0102;

inline constexpr std::uint16_t status_done = 0x0001;
inline constexpr std::uint16_t status_bad_request =
    0x0103;  // malformed, channel out of range, unknown handle
inline constexpr std::uint16_t status_unsupported = 0x0301;  // sample rate or bit depth
inline constexpr std::uint16_t status_table_full = 0x0315;

// The largest UDP payload over IPv4: a flow whose packets would not fit one datagram is refused.
inline constexpr std::size_t max_datagram_bytes = 65507;

// 00 00 00, the slot (0-31), then a big-endian check value that is never 0.
[[nodiscard]] FlowHandle flow_handle_for_slot(std::uint8_t slot) noexcept;

// "00 00 00 00 00 01": handles as the log fields show them.
[[nodiscard]] std::string handle_text(const FlowHandle& handle);

class TxFlowManager {
public:
    // Starts the PTP follower on `interface` (0.0.0.0: any); without it, flows are accepted and expire
    // at once (logged at warning level).
    [[nodiscard]] static std::shared_ptr<TxFlowManager> create(std::uint32_t sample_rate,
                                                               std::uint16_t tx_channels,
                                                               bemlo_lib::device::state::DeviceState state,
                                                               asio::ip::address_v4 interface);
    TxFlowManager(std::uint32_t sample_rate, std::uint16_t tx_channels,
                  bemlo_lib::device::state::DeviceState state, std::optional<bemlo_lib::ptp::PtpClock> clock,
                  ArenaSource arena = {});
    TxFlowManager(const TxFlowManager&) = delete;
    TxFlowManager& operator=(const TxFlowManager&) = delete;
    // Stops every sender and empties both tables.
    ~TxFlowManager();

    // One flows-control datagram from `peer`: the reply to send back, or none.
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> handle_packet(
        std::span<const std::uint8_t> datagram, const Endpoint& peer);
    // Whether a flow with `handle` existed (and is now stopped).
    bool remove_flow(const Endpoint& peer, const FlowHandle& handle);
    // Whether a flow with `handle` existed (its sender now restarted on `channels`).
    bool update_flow_channels(const FlowHandle& handle, const ChannelSlots& channels);
    // Removes the flows whose senders gave up.
    void reap_expired_flows();
    // Housekeeping, on the service thread: logs what the senders counted since the last call (failed
    // sends, packets that left after their presentation time, leader steps).
    void report();

    [[nodiscard]] std::uint64_t datagrams_handled() const noexcept {
        return datagrams_.load(std::memory_order_relaxed);
    }
    [[nodiscard]] const std::optional<bemlo_lib::ptp::PtpClock>& clock() const noexcept { return clock_; }
    [[nodiscard]] std::size_t active_flows();

private:
    struct SenderReport {
        std::uint64_t send_failures = 0;
        std::uint64_t late_packets = 0;
        std::uint64_t leader_steps = 0;
        std::uint64_t dropouts = 0;
    };
    struct ActiveTxFlow {
        FlowHandle handle{};
        Endpoint peer;
        std::string receiver;
        std::string rx_flow;
        Endpoint destination;
        ChannelSlots channels;
        std::uint16_t fpp = 2;
        std::uint8_t bytes_per_sample = 3;
        std::shared_ptr<SenderCounters> counters;
        bemlo_lib::worker::Worker sender;  // dropping it stops and joins the sender
        SenderReport reported;             // the counts the last `report` logged
    };
    struct Table {
        std::map<FlowHandle, ActiveTxFlow> flows;
        std::map<Endpoint, FlowHandle> by_destination;
    };

    std::vector<std::uint8_t> request_flow(std::span<const std::uint8_t> datagram, const Endpoint& peer,
                                           std::uint16_t transaction, std::uint16_t opcode);
    std::vector<std::uint8_t> stop_flow(std::span<const std::uint8_t> datagram, const Endpoint& peer,
                                        std::uint16_t transaction, std::uint16_t opcode);
    std::vector<std::uint8_t> update_flow(std::span<const std::uint8_t> datagram, const Endpoint& peer,
                                          std::uint16_t transaction, std::uint16_t opcode);
    // True when `peer` is the host the flow sends to, or no such flow exists (the caller then answers
    // "unknown handle" as usual).
    bool peer_may_change(const FlowHandle& handle, const Endpoint& peer);
    // Starts a new sender for `flow`; the one it had is returned (asked to stop) for the caller to drop
    // once the table is unlocked, so no lock is held while a thread is joined.
    [[nodiscard]] bemlo_lib::worker::Worker start_sender(ActiveTxFlow& flow);
    void write_tx_flow(const ActiveTxFlow& flow);

    bemlo_lib::device::state::DeviceState state_;
    std::atomic<std::uint64_t> datagrams_{0};
    std::atomic<std::uint32_t> next_slot_{0};
    std::optional<bemlo_lib::ptp::PtpClock> clock_;
    std::uint32_t sample_rate_;
    std::uint16_t tx_channels_;
    ArenaSource arena_;
    bemlo_lib::sync::Mutex<Table> table_{"tx flow table lock"};  // guards flows and by_destination
};

// The flows-control task on the service loop: one datagram at a time from its socket into the manager,
// each reply sent to its source, and the manager's `report` on a timer of its own. A receive or send
// error that one peer causes is logged and the task goes on; a failure of the socket itself ends the
// task with "Bemlo flows control stopped: {}" on standard error and `on_failure` told why.
//
// Thread: the loop's, for every call and handler. Lives until the loop's `run` has returned: its
// handlers hold `this`.
class FlowsControl {
public:
    using FailureHandler = std::function<void(const std::string& reason)>;
    FlowsControl(asio::ip::udp::socket socket, std::shared_ptr<TxFlowManager> manager,
                 FailureHandler on_failure = {});
    FlowsControl(const FlowsControl&) = delete;
    FlowsControl& operator=(const FlowsControl&) = delete;

    // Arms the socket's wait and the report timer.
    void start();
    // Ends the task: closes the socket, cancels the timer and lets its share of the manager go (the last
    // share's drop stops every flow). Handlers already queued see `stopped_` and do nothing.
    void stop();

private:
    void start_receive();
    void handle_receive(const std::error_code& error);
    void start_report();
    void handle_report(const std::error_code& error);
    void fail(const std::error_code& error);

    asio::ip::udp::socket socket_;
    asio::steady_timer report_timer_;
    std::shared_ptr<TxFlowManager> manager_;
    FailureHandler on_failure_;
    bool stopped_ = false;
};

// Errors of a UDP receive or send that one peer causes (an ICMP answer to an earlier datagram, an
// unreachable or refused destination, a full buffer) rather than the socket itself failing.
[[nodiscard]] bool is_peer_error(const std::error_code& error) noexcept;

// A reply to one datagram (given its source), or none.
using Responder = std::function<std::optional<std::vector<std::uint8_t>>(std::span<const std::uint8_t>,
                                                                          const Endpoint&)>;

// Reads one datagram waiting on the non-blocking `socket` into a zeroed 2048-byte buffer (a longer one
// is cut) and sends `respond`'s reply to its source. An error one peer causes is logged on `log` as
// "{name} receive failed" or "{name} reply failed" and the socket stays in service; the socket's own
// failure is returned. Nothing waiting is no error.
[[nodiscard]] std::error_code answer_datagram(asio::ip::udp::socket& socket, std::string_view name,
                                              spdlog::logger& log, const Responder& respond);

}  // namespace bemlo_menubar::tx_flow_manager
