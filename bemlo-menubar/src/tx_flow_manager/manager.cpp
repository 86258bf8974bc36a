/*
 * Answers flows-control datagrams that ask this device for unicast transmit flows, and runs one
 * sender per flow. FlowsControl waits for the socket to be readable, and answer_datagram passes
 * each datagram to TxFlowManager::handle_packet. handle_packet checks the header and dispatches to
 * request, stop or update. Each of those edits the flow table under its lock, restarts or drops a
 * sender through start_sender, and mirrors the flow into the device state's tx flows map. A second
 * timer chain calls report, which logs each sender's counters as deltas since the last report.
 * Replaced or removed senders are always joined after the table lock is released.
 */
#include "tx_flow_manager/manager.hpp"

#include "bemlo_lib/audio/dante.hpp"
#include "bemlo_lib/device/flows_control.hpp"
#include "bemlo_lib/log.hpp"
#include "bemlo_lib/network.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstdio>

namespace bemlo_menubar::tx_flow_manager {

namespace {

namespace dante = bemlo_lib::audio::dante;
namespace fc = bemlo_lib::device::flows_control;
using bemlo_lib::network::endpoint_text;
using bemlo_lib::ptp::PtpClock;
using bemlo_lib::worker::Worker;
using namespace std::chrono_literals;

constexpr std::uint16_t handle_check_multiplier = 0x9E37;  // odd, so distinct slots give distinct checks
// How often the senders' counts are logged; what a sender counted meanwhile goes into one line per kind.
constexpr auto report_period = 100ms;

// What a request decides about a flow besides its handle, requester and destination.
template <class Flow>
void take_request(Flow& flow, const fc::RequestFlow& request, std::uint16_t fpp,
                  std::uint8_t bytes_per_sample) {
    // Handle, peer and destination are left untouched, so an in-place change keeps the flow's
    // identity. fpp and bytes_per_sample arrive already derived by request_flow rather than raw
    // from the request.
    flow.receiver = request.receiver;
    flow.rx_flow = request.rx_flow;
    flow.channels = request.channels;
    flow.fpp = fpp;
    flow.bytes_per_sample = bytes_per_sample;
}

// A function-local static, so the named logger is looked up once, on the first call.
std::shared_ptr<spdlog::logger> log() {
    static const auto logger = bemlo_lib::log::logger("bemlo_menubar::tx_flow_manager");
    return logger;
}

// Every reply echoes the request's transaction and opcode. The body is empty except for successful
// requests, which carry the six-byte handle.
std::vector<std::uint8_t> reply(std::uint16_t transaction, std::uint16_t opcode, std::uint16_t status,
                                std::span<const std::uint8_t> body = {}) {
    return fc::flow_control_response(transaction, opcode, status, body);
}

// Zero slots are counted as one channel. Example: 8 slots, fpp 16 and 3 bytes per sample give 8 *
// 16 * 3 = 384 payload bytes plus dante::header_bytes, and the sum must stay within 65507.
bool fits_one_datagram(std::size_t slots, std::uint16_t fpp, std::uint8_t bytes_per_sample) {
    const std::size_t channels = std::max<std::size_t>(slots, 1);
    return channels * fpp * bytes_per_sample + dante::header_bytes <= max_datagram_bytes;
}

// Empty slots always pass; each filled slot must name a local channel below tx_channels. An empty
// slot list passes as well.
bool channel_in_range(const ChannelSlots& slots, std::uint16_t tx_channels) {
    return std::ranges::all_of(slots, [&](const auto& slot) { return !slot || *slot < tx_channels; });
}

}  // namespace

FlowHandle flow_handle_for_slot(std::uint8_t slot) noexcept {
    // The product is taken modulo 65536 and then ORed with 1, so the check is never 0. Slot 0
    // gives 0x0001, that is 00 00 00 00 00 01. Slot 1 gives 0x9E37. Slot 2 gives 0x13C6E & 0xFFFF
    // = 0x3C6E, ORed to 0x3C6F.
    const auto check = static_cast<std::uint16_t>((slot * handle_check_multiplier) & 0xFFFF) | 1u;
    return {0, 0, 0, slot, static_cast<std::uint8_t>(check >> 8), static_cast<std::uint8_t>(check & 0xFF)};
}

std::string handle_text(const FlowHandle& handle) {
    return bemlo_lib::log::hex_dump(handle.data(), handle.size());
}

// --- the manager ------------------------------------------------------------------------------------

std::shared_ptr<TxFlowManager> TxFlowManager::create(std::uint32_t sample_rate, std::uint16_t tx_channels,
                                                     bemlo_lib::device::state::DeviceState state,
                                                     asio::ip::address_v4 interface) {
    // A PTP start failure is not fatal: the manager is built with an empty clock, and every sender
    // is handed that empty optional.
    auto clock = PtpClock::start(interface.to_bytes());
    std::optional<PtpClock> kept;
    if (clock)
        kept.emplace(std::move(*clock));
    else
        log()->warn("PTP follower failed to start; TX flows will remain stopped error={}",
                    clock.error().to_string());
    return std::make_shared<TxFlowManager>(sample_rate, tx_channels, std::move(state), std::move(kept));
}

TxFlowManager::TxFlowManager(std::uint32_t sample_rate, std::uint16_t tx_channels,
                             bemlo_lib::device::state::DeviceState state, std::optional<PtpClock> clock,
                             ArenaSource arena)
    : state_(std::move(state)),
      clock_(std::move(clock)),
      sample_rate_(sample_rate),
      tx_channels_(tx_channels),
      arena_(std::move(arena)) {}

TxFlowManager::~TxFlowManager() {
    std::map<FlowHandle, ActiveTxFlow> flows;  // joined after the lock is released
    {
        // Only the table lock is held here, and it is released before the device-state lock is
        // taken at the end.
        auto table = table_.lock();
        flows.swap(table->flows);
        table->by_destination.clear();
    }
    // Every sender is asked to stop before any is joined, so they wind down together instead of
    // one join after another.
    for (auto& [handle, flow] : flows) flow.sender.request_stop();
    flows.clear();
    // Clears the device-state mirror last, once no sender is left to reappear in it.
    state_.tx_flows->lock()->clear();
}

std::size_t TxFlowManager::active_flows() {
    return table_.lock()->flows.size();
}

std::optional<std::vector<std::uint8_t>> TxFlowManager::handle_packet(std::span<const std::uint8_t> datagram,
                                                                      const Endpoint& peer) {
    // Counted before any parsing, so malformed and ignored datagrams are included in
    // datagrams_handled.
    datagrams_.fetch_add(1, std::memory_order_relaxed);
    const auto header = fc::parse_header(datagram);
    if (!header) {
        log()->warn("ignored flows-control packet peer={} error=InvalidHeader bytes={}", endpoint_text(peer),
                    datagram.size());
        return std::nullopt;
    }
    const auto transaction = header->transaction_id;
    const auto opcode = header->opcode;
    // A nonzero status marks the datagram as a response. It gets no reply, so two devices never
    // answer each other's responses.
    if (header->status != 0) {
        log()->warn("ignored flows-control response packet peer={} opcode1={} opcode2={}",
                    endpoint_text(peer), opcode, header->status);
        return std::nullopt;
    }
    switch (opcode) {
        case opcode_request_flow:
            return request_flow(datagram, peer, transaction, opcode);
        case opcode_stop_flow:
            return stop_flow(datagram, peer, transaction, opcode);
        case opcode_update_flow:
            return update_flow(datagram, peer, transaction, opcode);
        default:
            log()->warn("unsupported flows-control opcode peer={} opcode={}", endpoint_text(peer), opcode);
            return std::nullopt;
    }
}

std::vector<std::uint8_t> TxFlowManager::request_flow(std::span<const std::uint8_t> datagram,
                                                      const Endpoint& peer, std::uint16_t transaction,
                                                      std::uint16_t opcode) {
    const auto request = fc::parse_request_flow(datagram);
    if (!request) {
        log()->warn("flow request parse failed peer={} error={}", endpoint_text(peer),
                    fc::to_string(request.error()));
        return reply(transaction, opcode, status_bad_request);
    }
    // The checks run in this order: parse, sample rate, channel range, bit depth, then datagram
    // size. The first failure decides the status: bad_request for parse, range or size failures,
    // unsupported for rate or depth.
    if (request->sample_rate != sample_rate_) {
        log()->warn("flow request sample rate mismatch peer={} requested={} device={}", endpoint_text(peer),
                    request->sample_rate, sample_rate_);
        return reply(transaction, opcode, status_unsupported);
    }
    if (!channel_in_range(request->channels, tx_channels_)) {
        log()->warn("flow request channel out of range peer={} channels={} tx_channel_count={}",
                    endpoint_text(peer), slots_text(request->channels), tx_channels_);
        return reply(transaction, opcode, status_bad_request);
    }
    if (request->bit_depth != 16 && request->bit_depth != 24 && request->bit_depth != 32) {
        log()->warn("flow request unsupported bit depth peer={} bits={}", endpoint_text(peer),
                    request->bit_depth);
        return reply(transaction, opcode, status_unsupported);
    }
    // Only 16, 24 or 32 bits get this far, so this yields 2, 3 or 4.
    const auto bytes_per_sample = static_cast<std::uint8_t>(request->bit_depth / 8);
    // An fpp of 0 or 1 is raised to 2; larger values are kept.
    const auto fpp = std::max<std::uint16_t>(request->fpp, 2);
    if (!fits_one_datagram(request->channels.size(), fpp, bytes_per_sample)) {
        log()->warn("flow request exceeds one datagram peer={} channels={} fpp={} bytes_per_sample={}",
                    endpoint_text(peer), request->channels.size(), fpp, bytes_per_sample);
        return reply(transaction, opcode, status_bad_request);
    }
    // Called before this function locks the table, because reaping takes the table lock itself.
    // Flows whose senders ended are thus gone before the duplicate and capacity checks.
    reap_expired_flows();

    Worker retired;  // declared before the lock: a replaced sender is joined after the table is unlocked
    auto table = table_.lock();
    // Destinations are keyed by the full endpoint, address and port, so at most one flow exists
    // per destination endpoint.
    const auto existing = table->by_destination.find(request->destination);
    if (existing != table->by_destination.end()) {
        auto& flow = table->flows.at(existing->second);
        // Any difference in channels, fpp, sample width, receiver or rx_flow counts as a change.
        // Only an exact match is answered without touching the sender.
        const bool same = flow.channels == request->channels && flow.fpp == fpp &&
                          flow.bytes_per_sample == bytes_per_sample && flow.receiver == request->receiver &&
                          flow.rx_flow == request->rx_flow;
        // A retransmitted request names the flow it already has, even when the table is full.
        if (!same) {
            // A changed request for an existing destination is refused here when 32 flows are
            // active, although it would reuse its own entry.
            if (table->flows.size() >= max_flows) {
                log()->warn("flow request rejected peer={} code={:#06x}", endpoint_text(peer),
                            status_table_full);
                return reply(transaction, opcode, status_table_full);
            }
            log()->info(
                "TX flow updated for existing destination peer={} destination={} existing={} "
                "old_channels={} new_channels={} old_fpp={} new_fpp={}",
                endpoint_text(peer), endpoint_text(flow.destination), handle_text(flow.handle),
                slots_text(flow.channels), slots_text(request->channels), flow.fpp, fpp);
            // The flow is changed in place: its handle, slot and by_destination entry stay the
            // same, and only the sender and the mirror are renewed.
            take_request(flow, *request, fpp, bytes_per_sample);
            retired = start_sender(flow);
            write_tx_flow(flow);
        }
        // Reached both for an exact repeat and after an in-place change; either way the reply
        // carries the existing handle.
        log()->info("TX flow already active for destination peer={} destination={} existing={}",
                    endpoint_text(peer), endpoint_text(flow.destination), handle_text(flow.handle));
        return reply(transaction, opcode, status_done, flow.handle);
    }
    // Checked before slot allocation, so at most 31 flows exist here and the loop below is bound
    // to find a free slot.
    if (table->flows.size() >= max_flows) {
        log()->warn("flow request rejected peer={} code={:#06x}", endpoint_text(peer), status_table_full);
        return reply(transaction, opcode, status_table_full);
    }
    std::optional<FlowHandle> handle;
    // Round-robin over slots 0-31, starting wherever next_slot_ stands. Example: slots 0 and 1 are
    // taken and the counter is at 0; the attempts see 0 and 1 taken and pick slot 2, and the
    // counter ends at 3. Since 2^32 is a multiple of 32, the modulo stays continuous across
    // counter wrap.
    for (std::size_t attempt = 0; attempt < max_flows && !handle; ++attempt) {
        const auto slot = static_cast<std::uint8_t>(next_slot_.fetch_add(1) % max_flows);
        const bool taken =
            std::ranges::any_of(table->flows, [&](const auto& entry) { return entry.first[3] == slot; });
        if (!taken) handle = flow_handle_for_slot(slot);
    }
    assert(handle);  // fewer than 32 flows leave a slot free
    ActiveTxFlow flow;
    flow.handle = *handle;
    flow.peer = peer;
    flow.destination = request->destination;
    take_request(flow, *request, fpp, bytes_per_sample);
    (void)start_sender(flow);
    write_tx_flow(flow);
    // The destination index and the flow are inserted under the same lock hold, so neither is ever
    // visible without the other.
    table->by_destination[flow.destination] = flow.handle;
    auto& stored = table->flows.emplace(flow.handle, std::move(flow)).first->second;
    log()->info(
        "TX flow started peer={} receiver={} rx_flow={} destination={} local_channels={} fpp={} "
        "bytes_per_sample={} active_tx_flows={}",
        endpoint_text(peer), stored.receiver, stored.rx_flow, endpoint_text(stored.destination),
        slots_text(stored.channels), stored.fpp, stored.bytes_per_sample, table->flows.size());
    return reply(transaction, opcode, status_done, stored.handle);
}

bool TxFlowManager::peer_may_change(const FlowHandle& handle, const Endpoint& peer) {
    auto table = table_.lock();
    const auto found = table->flows.find(handle);
    // Only the address is compared, not the port, so any socket on the destination host may stop
    // or change the flow.
    if (found == table->flows.end() || found->second.destination.address() == peer.address()) return true;
    log()->warn(
        "flows-control change refused: peer is not the flow's destination peer={} handle={} destination={}",
        endpoint_text(peer), handle_text(handle), endpoint_text(found->second.destination));
    return false;
}

std::vector<std::uint8_t> TxFlowManager::stop_flow(std::span<const std::uint8_t> datagram,
                                                   const Endpoint& peer, std::uint16_t transaction,
                                                   std::uint16_t opcode) {
    const auto stop = fc::parse_stop_flow(datagram);
    if (!stop) {
        log()->warn("stop flow parse failed peer={} error={}", endpoint_text(peer),
                    fc::to_string(stop.error()));
        return reply(transaction, opcode, status_bad_request);
    }
    const FlowHandle handle = stop->handle;
    // The ownership check and the removal each take the table lock separately.
    if (!peer_may_change(handle, peer)) return reply(transaction, opcode, status_bad_request);
    if (remove_flow(peer, handle)) return reply(transaction, opcode, status_done);
    log()->warn("stop flow for unknown handle peer={} handle={}", endpoint_text(peer), handle_text(handle));
    return reply(transaction, opcode, status_bad_request);
}

std::vector<std::uint8_t> TxFlowManager::update_flow(std::span<const std::uint8_t> datagram,
                                                     const Endpoint& peer, std::uint16_t transaction,
                                                     std::uint16_t opcode) {
    const auto update = fc::parse_update_flow(datagram);
    if (!update) return reply(transaction, opcode, status_bad_request);
    const FlowHandle handle = update->handle;
    const ChannelSlots& slots = update->channels;
    if (!channel_in_range(slots, tx_channels_)) return reply(transaction, opcode, status_bad_request);
    if (!peer_may_change(handle, peer)) return reply(transaction, opcode, status_bad_request);
    // An update that clears every slot is treated as a stop and goes through the same removal
    // path.
    if (std::ranges::none_of(slots, [](const auto& slot) { return slot.has_value(); })) {
        if (!remove_flow(peer, handle)) return reply(transaction, opcode, status_bad_request);
        log()->info("TX flow removed after all channel slots were cleared peer={} handle={}",
                    endpoint_text(peer), handle_text(handle));
        return reply(transaction, opcode, status_done);
    }
    {
        auto table = table_.lock();
        const auto found = table->flows.find(handle);
        // The size check uses the flow's current fpp and sample width. If the handle is unknown,
        // the check is skipped and update_flow_channels below reports the miss.
        if (found != table->flows.end() &&
            !fits_one_datagram(slots.size(), found->second.fpp, found->second.bytes_per_sample)) {
            log()->warn("flow update exceeds one datagram peer={} handle={} channels={}", endpoint_text(peer),
                        handle_text(handle), slots.size());
            return reply(transaction, opcode, status_bad_request);
        }
    }
    if (update_flow_channels(handle, slots)) {
        log()->info("TX flow channels updated peer={} handle={} channels={}", endpoint_text(peer),
                    handle_text(handle), slots_text(slots));
        return reply(transaction, opcode, status_done);
    }
    log()->warn("update flow for unknown handle peer={} handle={}", endpoint_text(peer), handle_text(handle));
    return reply(transaction, opcode, status_bad_request);
}

bool TxFlowManager::remove_flow(const Endpoint& peer, const FlowHandle& handle) {
    ActiveTxFlow flow;
    {
        auto table = table_.lock();
        // extract takes the node out of the map, so the flow, with its Worker, can be moved out
        // and destroyed after the lock is released.
        auto node = table->flows.extract(handle);
        if (node.empty()) return false;
        flow = std::move(node.mapped());
        // Dropped together with the flow, so a request arriving meanwhile never finds a dangling entry.
        const auto indexed = table->by_destination.find(flow.destination);
        // The index entry is erased only if it still points to this handle, so it never drops
        // another flow's entry for the same destination.
        if (indexed != table->by_destination.end() && indexed->second == handle)
            table->by_destination.erase(indexed);
    }
    log()->info("TX flow stopped peer={} destination={} rx_flow={}", endpoint_text(peer),
                endpoint_text(flow.destination), flow.rx_flow);
    // Joining happens here, with no lock held.
    flow.sender = {};  // stops and joins it
    // The mirror entry is erased after the sender has joined.
    state_.tx_flows->lock()->erase(handle);
    return true;
}

bool TxFlowManager::update_flow_channels(const FlowHandle& handle, const ChannelSlots& channels) {
    Worker retired;  // joined after the table is unlocked
    auto table = table_.lock();
    const auto found = table->flows.find(handle);
    if (found == table->flows.end()) return false;
    auto& flow = found->second;
    flow.channels = channels;
    retired = start_sender(flow);
    write_tx_flow(flow);
    return true;
}

void TxFlowManager::reap_expired_flows() {
    std::vector<ActiveTxFlow> expired;  // their threads have ended; joined after the locks are released
    {
        auto table = table_.lock();
        // The table lock is taken first and the device-state lock second, the same order
        // write_tx_flow is called in while the table is locked.
        auto tx_flows = state_.tx_flows->lock();
        for (auto it = table->flows.begin(); it != table->flows.end();) {
            // An acquire load of the flag the sender sets when it gives up. Flows without it are
            // kept.
            if (!it->second.counters->expired.load(std::memory_order_acquire)) {
                ++it;
                continue;
            }
            auto& flow = it->second;
            log()->info("expired TX flow removed destination={} rx_flow={}", endpoint_text(flow.destination),
                        flow.rx_flow);
            table->by_destination.erase(flow.destination);
            tx_flows->erase(flow.handle);
            // Moved out before erase so the Worker outlives both lock guards; it is destroyed when
            // expired goes out of scope at the end of the function.
            expired.push_back(std::move(flow));
            it = table->flows.erase(it);
        }
    }
}

void TxFlowManager::report() {
    auto table = table_.lock();
    // Each counter is logged as the delta from the last report. Example: reported.send_failures
    // was 5 and the counter now reads 8, so the line says failures=3.
    for (auto& [handle, flow] : table->flows) {
        const auto& c = *flow.counters;
        const SenderReport now{
            c.send_failures.load(std::memory_order_relaxed), c.late_packets.load(std::memory_order_relaxed),
            c.leader_steps.load(std::memory_order_relaxed), c.dropouts.load(std::memory_order_relaxed)};
        const auto destination = endpoint_text(flow.destination);
        // error= shows only the most recent errno the sender stored, even when several sends
        // failed in the period.
        if (now.send_failures != flow.reported.send_failures)
            log()->warn("TX flow packet send failed destination={} error={} failures={}", destination,
                        bemlo_lib::io::Error::from_errno(c.last_send_error.load(std::memory_order_relaxed))
                            .to_string(),
                        now.send_failures - flow.reported.send_failures);
        if (now.late_packets != flow.reported.late_packets)
            log()->debug("TX flow packets left after their presentation time destination={} packets={}",
                         destination, now.late_packets - flow.reported.late_packets);
        if (now.dropouts != flow.reported.dropouts)
            log()->info("TX flow ran out of audio: silence went out in its place destination={} times={}",
                        destination, now.dropouts - flow.reported.dropouts);
        // Logged once per period, however many leader steps the counter added.
        if (now.leader_steps != flow.reported.leader_steps)
            log()->info("TX flow restarted its frame position after a PTP leader step destination={}",
                        destination);
        // Becomes the baseline for the next call. start_sender resets the baseline to zero
        // together with fresh counters, so a restarted sender never produces negative deltas.
        flow.reported = now;
    }
}

Worker TxFlowManager::start_sender(ActiveTxFlow& flow) {
    auto old = std::move(flow.sender);
    // The old sender is only asked to stop. It may still run alongside the new one until the
    // caller drops the returned Worker after unlocking the table.
    old.request_stop();
    // Fresh counters per sender: the old thread keeps writing into its own copy, which no longer
    // reaches report.
    flow.counters = std::make_shared<SenderCounters>();
    flow.reported = {};
    flow.sender = spawn_tx_flow_sender(SenderParams{.destination = flow.destination,
                                                    .channels = flow.channels,
                                                    .sample_rate = sample_rate_,
                                                    .fpp = flow.fpp,
                                                    .bytes_per_sample = flow.bytes_per_sample,
                                                    .phase_slot = flow.handle[3],
                                                    .clock = clock_,
                                                    .rx_flow = flow.rx_flow,
                                                    .arena = arena_},
                                       flow.counters);
    return old;
}

// Inserts or overwrites the mirror entry for this handle. It takes only the device-state lock,
// which callers here may already nest inside the table lock.
void TxFlowManager::write_tx_flow(const ActiveTxFlow& flow) {
    (*state_.tx_flows->lock())[flow.handle] =
        bemlo_lib::device::state::TxFlow{.handle = flow.handle,
                                         .receiver = flow.receiver,
                                         .rx_flow = flow.rx_flow,
                                         .channels = flow.channels,
                                         .destination = flow.destination,
                                         .fpp = flow.fpp,
                                         .bytes_per_sample = flow.bytes_per_sample};
}

// --- the flows-control task -------------------------------------------------------------------------

bool is_peer_error(const std::error_code& error) noexcept {
    // Errors from any other category are never treated as peer errors, so answer_datagram returns
    // them as socket failures.
    if (error.category() != std::system_category() && error.category() != asio::system_category())
        return false;
    switch (error.value()) {
        case ECONNREFUSED:
        case ECONNRESET:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case EHOSTDOWN:
        case ENETDOWN:
        case ENOBUFS:
        case EAGAIN:
        case EINTR:
        case EPERM:
        case EACCES:
        case EMSGSIZE:
        case EADDRNOTAVAIL:
            return true;
        default:
            return false;
    }
}

std::error_code answer_datagram(asio::ip::udp::socket& socket, std::string_view name, spdlog::logger& log,
                                const Responder& respond) {
    std::array<std::uint8_t, 2048> buffer{};
    Endpoint from;
    std::error_code error;
    const auto length = socket.receive_from(asio::buffer(buffer), from, 0, error);
    // The readiness wait can wake with nothing left to read; that is treated as success, and the
    // caller waits again.
    if (error == asio::error::would_block || error == asio::error::try_again) return {};
    if (error) {
        // Errors not in is_peer_error's list are returned to the caller, and FlowsControl treats
        // them as fatal.
        if (!is_peer_error(error)) return error;
        log.warn("{} receive failed error={}", name, error.message());
        return {};
    }
    const auto reply = respond(std::span(buffer.data(), length), from);
    // Both "no reply" and an empty reply send nothing.
    if (!reply || reply->empty()) return {};
    socket.send_to(asio::buffer(*reply), from, 0, error);
    if (error) {
        if (!is_peer_error(error)) return error;
        log.warn("{} reply failed peer={} error={}", name, endpoint_text(from), error.message());
    }
    return {};
}

FlowsControl::FlowsControl(asio::ip::udp::socket socket, std::shared_ptr<TxFlowManager> manager,
                           FailureHandler on_failure)
    : socket_(std::move(socket)),
      report_timer_(socket_.get_executor()),
      manager_(std::move(manager)),
      on_failure_(std::move(on_failure)) {}

void FlowsControl::start() {
    std::error_code error;
    // Non-blocking mode is required: handle_receive does a receive_from after each readiness wake,
    // and that receive must not block the loop when the wake was spurious.
    socket_.non_blocking(true, error);
    if (error) return fail(error);
    start_receive();
    start_report();
}

void FlowsControl::stop() {
    // Makes stop idempotent, so fail and an outside caller can both call it.
    if (stopped_) return;
    stopped_ = true;
    std::error_code ignored;
    socket_.close(ignored);
    report_timer_.cancel();
    // Releases only this task's share of the manager; the flows stop when the last share is
    // dropped.
    manager_.reset();
}

// Readiness, then a non-blocking receive into a buffer on the stack: no buffer has to outlive a pending
// operation, and a stop only ever cancels a wait.
void FlowsControl::start_receive() {
    socket_.async_wait(asio::ip::udp::socket::wait_read,
                       [this](const std::error_code& error) { handle_receive(error); });
}

void FlowsControl::handle_receive(const std::error_code& error) {
    if (stopped_) return;
    // An error from the readiness wait itself skips the read and goes straight to fail. Once stop
    // has run, the cancelled wait is absorbed by the stopped_ check above.
    const auto failure = error ? error
                               : answer_datagram(socket_, "flows-control", *log(),
                                                 [this](std::span<const std::uint8_t> datagram,
                                                        const Endpoint& from) {
                                                     return manager_->handle_packet(datagram, from);
                                                 });
    if (failure) return fail(failure);
    // The wait is re-armed only after the datagram was answered, so datagrams are handled strictly
    // one at a time.
    start_receive();
}

void FlowsControl::start_report() {
    report_timer_.expires_after(report_period);
    report_timer_.async_wait([this](const std::error_code& error) { handle_report(error); });
}

void FlowsControl::handle_report(const std::error_code& error) {
    // Any timer error, cancellation included, ends the report chain quietly without calling fail.
    if (stopped_ || error) return;
    manager_->report();
    // Re-armed after report returns, so the 100ms period counts from the end of each report, not
    // from a fixed start.
    start_report();
}

void FlowsControl::fail(const std::error_code& error) {
    // The message is captured before stop runs, so the text printed and the reason passed to
    // on_failure are the same.
    const auto reason = error.message();
    std::fprintf(stderr, "Bemlo flows control stopped: %s\n", reason.c_str());
    stop();
    // Called after stop, so the handler always sees the task already ended: socket closed and
    // manager share released.
    if (on_failure_) on_failure_(reason);
}

}  // namespace bemlo_menubar::tx_flow_manager
