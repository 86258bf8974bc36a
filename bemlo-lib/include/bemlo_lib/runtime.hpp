#pragma once
// Threads that move AES67 media: the SAP announcer that multicasts the SDP of a stream we send.

#include "bemlo_lib/audio/rtp.hpp"
#include "bemlo_lib/io.hpp"

#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>

namespace bemlo_lib::runtime {

// The well-known SAP group and port (RFC 2974).
inline const asio::ip::udp::endpoint sap_default_destination{asio::ip::make_address_v4("224.2.127.254"), 9875};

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

// Announces one stream until `stop` is set. The owner sets `stop` and joins `thread`; the thread then
// ends within about 50 ms plus one send. Destroying the handle does both.
struct SapAnnouncer {
    std::shared_ptr<std::atomic<bool>> stop;
    std::thread thread;

    SapAnnouncer() = default;
    SapAnnouncer(SapAnnouncer&&) noexcept = default;
    SapAnnouncer& operator=(SapAnnouncer&& other) noexcept;
    ~SapAnnouncer();
    void shutdown();
};

// Binds a UDP socket on 0.0.0.0, port 0, sets type of service 0 and the multicast TTL, and starts the
// announcer thread, which sends the datagram to `config.sap_destination` once at once and then every
// interval (send failures are dropped). Errors: bind, socket options, or a thread that cannot start.
[[nodiscard]] std::expected<SapAnnouncer, io::Error> start_aes67_sap_announcer(SapAnnouncerConfig config);

}  // namespace bemlo_lib::runtime
