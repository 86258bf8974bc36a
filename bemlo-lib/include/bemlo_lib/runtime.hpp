#pragma once
// Threads that move media: the UDP sockets they use, the one receive loop every receiver runs, the
// receivers for native Dante and AES67 datagrams, each on a worker thread of its own that hands every
// decoded packet to the caller's handler, and the SAP announcer that multicasts the SDP of a stream we
// send.
//
// A receive loop waits on its socket and on its worker's stop request together, so dropping the handle
// wakes it at once; the socket's receive time-out is how long it waits for a datagram before it calls
// the idle callback. The start functions either bind the socket themselves or take one the caller
// prepared. The loops count bad datagrams and socket failures in the caller's error counter and log
// nothing per datagram: that is the caller's to report, off the receive thread.

#include "bemlo_lib/audio/dante.hpp"
#include "bemlo_lib/audio/rtp.hpp"
#include "bemlo_lib/io.hpp"
#include "bemlo_lib/worker.hpp"

#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bemlo_lib::runtime {

// An IPv4 UDP socket, closed when dropped. Move-only.
class UdpSocket {
public:
    // Binds to `local`. With `shared_port` the port may be bound by other sockets too (SO_REUSEADDR),
    // as multicast receivers of several streams on one port (AES67's 5004) must.
    [[nodiscard]] static std::expected<UdpSocket, io::Error> bind(const asio::ip::udp::endpoint& local,
                                                                  bool shared_port = false);
    // Receives only the groups this socket joined itself, not those other sockets on the same port
    // joined (Linux otherwise delivers every joined group to every socket bound to the port).
    [[nodiscard]] std::expected<void, io::Error> join_multicast(asio::ip::address_v4 group,
                                                                asio::ip::address_v4 interface);
    // At least 1 us. A receive loop waits this long for a datagram before it calls its idle callback.
    [[nodiscard]] std::expected<void, io::Error> set_receive_timeout(std::chrono::microseconds timeout);
    // The time-out set through `set_receive_timeout`; none means a receive waits without limit.
    [[nodiscard]] std::optional<std::chrono::microseconds> receive_timeout() const {
        return receive_timeout_;
    }
    [[nodiscard]] std::expected<asio::ip::udp::endpoint, io::Error> local_endpoint() const;

    int native_handle() const { return fd_.get(); }

private:
    explicit UdpSocket(int fd) : fd_(fd) {}
    io::Fd fd_;
    std::optional<std::chrono::microseconds> receive_timeout_;
};

// The DSCP code points (RFC 2474) our UDP traffic carries.
inline constexpr std::uint8_t dscp_best_effort = 0;  // SAP announcements
inline constexpr std::uint8_t dscp_expedited = 46;   // EF: native Dante audio, sent and received
inline constexpr std::uint8_t dscp_af41 = 34;        // AF41: the static bridge's AES67 audio

// Marks what the IPv4 socket `fd` sends with `dscp`: the IP type-of-service byte becomes dscp x 4 (only
// the DSCP's 6 bits count; the ECN bits stay 0). Every socket of ours that carries a DSCP sets it here.
// Errors: the socket refused the option.
[[nodiscard]] std::expected<void, io::Error> set_dscp(int fd, std::uint8_t dscp) noexcept;

// Counts errors for whoever reads it: relaxed increments, one per error. May be null (not counted).
using ErrorCounter = std::shared_ptr<std::atomic<std::uint64_t>>;
using Instant = std::chrono::steady_clock::time_point;

// The owner of a receive loop: what happens with each datagram and how long the loop may wait for
// one. Every call comes from the loop's thread, in this order per turn: `next_wakeup`, then each
// datagram the wake-up brought, then `on_wake`.
// Real-time: the calls keep the rules of the audio path they feed (no allocation, logging or system
// calls beyond socket calls); the loop itself adds only its wait and its receives.
class DatagramHandler {
public:
    // The latest instant the loop sleeps until without a datagram; `Instant::max()`: no limit.
    [[nodiscard]] virtual Instant next_wakeup(Instant now) noexcept = 0;
    // One whole datagram of at most 2048 bytes, from `from`, read at `now`.
    virtual void on_datagram(std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint& from,
                             Instant now) noexcept = 0;
    // After each wake-up and its datagrams; `timed_out` when the wait reached `next_wakeup` without a
    // datagram (or a signal cut it short), false when the socket woke it.
    virtual void on_wake(Instant now, bool timed_out) noexcept = 0;

protected:
    ~DatagramHandler() = default;
};

// Datagrams a loop reads in one wake-up at most before it calls `on_wake` and waits again, so a flood
// can hold neither a playout deadline nor a stop request off for long.
inline constexpr int max_datagrams_per_wake = 64;

// The receive loop of every receiver: waits on `socket` until a datagram arrives, `next_wakeup` passes
// or a stop request wakes `wakeup`, then reads what the socket holds (at most 64 datagrams) into
// `handler`. With `only_from`, datagrams from any other address are read and dropped unseen.
// Datagrams longer than 2048 bytes are skipped and counted in `oversized` (a datagram cut to the
// buffer must not be decoded in part). Returns on a stop request, or with the error when the wait or
// a receive fails; a signal or a readiness the kernel took back is no failure. Logs nothing.
// Real-time: the wait and the socket calls only; the buffer is on the stack.
[[nodiscard]] std::expected<void, io::Error> receive_datagrams(
    const UdpSocket& socket, const worker::StopWakeup& wakeup, DatagramHandler& handler,
    const ErrorCounter& oversized, const std::optional<asio::ip::address>& only_from = std::nullopt) noexcept;

// A running receiver thread: dropping it requests stop, which wakes the loop at once, and joins (at
// once too when the loop already ended on a socket error). `request_stop` and `join` serve owners that
// stop several threads in order.
using DanteReceiveRuntime = worker::Worker;
using Aes67ReceiveRuntime = worker::Worker;

struct DanteStreamFormat {
    std::uint32_t sample_rate = 48000;
    std::uint16_t channels = 2;
    std::uint16_t frames_per_packet = 48;
    audio::dante::DanteBitDepth bit_depth = audio::dante::DanteBitDepth::b24;
};

// Called on the receiver thread once per good packet: interleaved samples, frames, and the position of
// the first frame (seconds x sample rate + frame within the second).
using DanteHandler =
    std::function<void(std::span<const float> samples, std::size_t frames, std::uint64_t position)>;

// Binds `bind_address` with a 100 ms receive time-out and starts the loop. Bad datagrams (short
// header, partial frame, longer than 2048 bytes) are counted in `errors` and skipped; a socket failure
// is counted, logged once at warning level and ends the loop. Errors: bind, socket options, the stop
// wake-up's descriptor; nothing is left running. A thread that cannot start aborts the process.
[[nodiscard]] std::expected<DanteReceiveRuntime, io::Error> start_dante_receiver(
    const asio::ip::udp::endpoint& bind_address, DanteStreamFormat format, ErrorCounter errors,
    DanteHandler handler);
// The loop over a socket the caller bound (its receive time-out, if any, is unused: the Dante loop has
// no idle callback). Errors: the stop wake-up's descriptor.
[[nodiscard]] std::expected<DanteReceiveRuntime, io::Error> start_dante_receiver(UdpSocket socket,
                                                                                DanteStreamFormat format,
                                                                                ErrorCounter errors,
                                                                                DanteHandler handler);

struct Aes67StreamFormat {
    std::uint32_t sample_rate = 48000;
    std::uint16_t frames_per_packet = 48;
    std::uint8_t payload_type = 96;
    std::uint16_t channels = 2;
    bool l24 = true;
};

struct Aes67Handler {
    // Each packet the depacketizer accepts, with the instant it was handled.
    std::function<void(const audio::rtp::RtpReceivedPacket& packet, Instant now)> on_packet;
    // Each receive time-out: a wait of one poll interval with no datagram (may be empty). A datagram
    // that is skipped is no time-out.
    std::function<void(Instant now)> on_idle;
};

// Binds `bind_address` (a port other sockets may share when `multicast_group` is given), sets the
// receive time-out to `poll_interval` (at least 100 us), joins the group on `interface` and starts
// the loop. Datagrams the depacketizer refuses, or longer than 2048 bytes, are counted in `errors`
// and skipped; a socket failure is counted, logged once at warning level and ends the loop. Errors:
// bind, socket options, join, the stop wake-up's descriptor; nothing is left running. A thread that
// cannot start aborts the process.
[[nodiscard]] std::expected<Aes67ReceiveRuntime, io::Error> start_aes67_receiver_polled(
    const asio::ip::udp::endpoint& bind_address, std::optional<asio::ip::address_v4> multicast_group,
    asio::ip::address_v4 interface, Aes67StreamFormat format, std::chrono::microseconds poll_interval,
    ErrorCounter errors, Aes67Handler handler);
// The polled form with a 100 ms interval and no idle callback.
[[nodiscard]] std::expected<Aes67ReceiveRuntime, io::Error> start_aes67_receiver(
    const asio::ip::udp::endpoint& bind_address, std::optional<asio::ip::address_v4> multicast_group,
    asio::ip::address_v4 interface, Aes67StreamFormat format, ErrorCounter errors,
    std::function<void(const audio::rtp::RtpReceivedPacket& packet, Instant now)> on_packet);
// The loop over a socket the caller bound and joined; its receive time-out is the poll interval (none:
// no idle callback). Errors: the stop wake-up's descriptor.
[[nodiscard]] std::expected<Aes67ReceiveRuntime, io::Error> start_aes67_receiver(UdpSocket socket,
                                                                                Aes67StreamFormat format,
                                                                                ErrorCounter errors,
                                                                                Aes67Handler handler);

// The well-known SAP group and port (RFC 2974).
inline const asio::ip::udp::endpoint sap_default_destination{asio::ip::make_address_v4("224.2.127.254"),
                                                             9875};

struct SapAnnouncerConfig {
    std::string session_name;
    std::chrono::nanoseconds interval{std::chrono::seconds(1)};  // zero (or less) means one second
    asio::ip::udp::endpoint destination;  // of the announced RTP stream: c= address, m= port
    audio::rtp::SdpStreamFormat stream;
    asio::ip::address_v4 origin;  // SDP origin address and SAP originating source
    // Multicast TTL of the announcements. The socket option only takes 0 to 255, so larger values are
    // sent, and written on the c= line, as 255.
    std::uint32_t ttl = 32;
    asio::ip::udp::endpoint sap_destination = sap_default_destination;
};

// The SAP datagram (RFC 2974: version 1, IPv4 source, announcement, no authentication, message id
// hash = SDP length, payload type "application/sdp") around the SDP text of `config`.
[[nodiscard]] std::vector<std::uint8_t> sap_announcement(const SapAnnouncerConfig& config);

// Announces one stream until dropped (or stopped and joined); a stop ends the wait for the next
// announcement at once.
using SapAnnouncer = worker::Worker;

// Binds a UDP socket on 0.0.0.0, port 0, sets DSCP 0 and the multicast TTL, and starts the
// announcer thread, which sends the datagram to `config.sap_destination` once at once and then every
// interval (send failures are dropped). Errors: bind, socket options, or a thread that cannot start.
[[nodiscard]] std::expected<SapAnnouncer, io::Error> start_aes67_sap_announcer(SapAnnouncerConfig config);

}  // namespace bemlo_lib::runtime
