#include "bemlo_lib/runtime.hpp"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace bemlo_lib::runtime {

namespace {

using Clock = std::chrono::steady_clock;

// A socket descriptor that closes when dropped.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

io::Error last_os_error() { return io::Error::from_errno(errno); }

template <class T>
std::expected<void, io::Error> set_option(const Fd& fd, int level, int name, const T& value) {
    if (::setsockopt(fd.get(), level, name, &value, sizeof value) != 0) return std::unexpected(last_os_error());
    return {};
}

sockaddr_in to_sockaddr(const asio::ip::udp::endpoint& endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port());
    address.sin_addr.s_addr = htonl(endpoint.address().to_v4().to_uint());
    return address;
}

std::expected<Fd, io::Error> bind_udp_v4(const asio::ip::udp::endpoint& local) {
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::unexpected(last_os_error());
    const sockaddr_in address = to_sockaddr(local);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return std::unexpected(last_os_error());
    return fd;
}

void run_sap_announcer(Fd socket, std::vector<std::uint8_t> datagram, Clock::duration interval,
                       asio::ip::udp::endpoint destination, std::shared_ptr<std::atomic<bool>> stop) {
    const sockaddr_in to = to_sockaddr(destination);
    while (!stop->load(std::memory_order_relaxed)) {
        // A lost announcement is repeated at the next interval; nobody waits on this one.
        (void)::sendto(socket.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to);
        const auto deadline = Clock::now() + interval;
        for (auto now = Clock::now(); !stop->load(std::memory_order_relaxed) && now < deadline; now = Clock::now())
            std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(50)));
    }
}

}  // namespace

std::vector<std::uint8_t> sap_announcement(const SapAnnouncerConfig& config) {
    const auto ttl = static_cast<std::uint8_t>(std::min<std::uint32_t>(config.ttl, 255));
    const std::string text =
        audio::rtp::sdp(config.stream, config.session_name, config.origin.to_string(),
                        config.destination.address().to_string(), config.destination.port(), ttl);
    static constexpr char payload_type[] = "application/sdp";  // sent with its terminating zero

    std::vector<std::uint8_t> datagram;
    datagram.reserve(24 + text.size());
    datagram.push_back(0x20);
    datagram.push_back(0);
    datagram.push_back(static_cast<std::uint8_t>(text.size() >> 8));
    datagram.push_back(static_cast<std::uint8_t>(text.size()));
    for (const auto byte : config.origin.to_bytes()) datagram.push_back(byte);
    datagram.insert(datagram.end(), payload_type, payload_type + sizeof payload_type);
    datagram.insert(datagram.end(), text.begin(), text.end());
    return datagram;
}

SapAnnouncer& SapAnnouncer::operator=(SapAnnouncer&& other) noexcept {
    if (this != &other) {
        shutdown();
        stop = std::move(other.stop);
        thread = std::move(other.thread);
    }
    return *this;
}

SapAnnouncer::~SapAnnouncer() { shutdown(); }

void SapAnnouncer::shutdown() {
    if (stop) stop->store(true, std::memory_order_relaxed);
    if (thread.joinable()) thread.join();
}

std::expected<SapAnnouncer, io::Error> start_aes67_sap_announcer(SapAnnouncerConfig config) {
    if (!config.sap_destination.address().is_v4())
        return std::unexpected(io::Error::make(io::ErrorKind::invalid_input, "sap destination is not IPv4"));
    auto socket = bind_udp_v4(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
    if (!socket) return std::unexpected(socket.error());
    if (auto r = set_option(*socket, IPPROTO_IP, IP_TOS, int{0}); !r) return std::unexpected(r.error());
    // Linux refuses a TTL above 255 and would leave announcements at TTL 1 while the SDP claims more.
    const int ttl = static_cast<int>(std::min<std::uint32_t>(config.ttl, 255));
    if (auto r = set_option(*socket, IPPROTO_IP, IP_MULTICAST_TTL, ttl); !r) return std::unexpected(r.error());

    const auto interval = config.interval <= std::chrono::nanoseconds::zero()
                              ? Clock::duration(std::chrono::seconds(1))
                              : std::chrono::duration_cast<Clock::duration>(config.interval);
    SapAnnouncer announcer;
    announcer.stop = std::make_shared<std::atomic<bool>>(false);
    try {
        announcer.thread = std::thread(run_sap_announcer, std::move(*socket), sap_announcement(config), interval,
                                       config.sap_destination, announcer.stop);
    } catch (const std::system_error& e) {
        return std::unexpected(io::Error::make(io::ErrorKind::other, std::string("sap announcer thread: ") + e.what()));
    }
    return announcer;
}

}  // namespace bemlo_lib::runtime
