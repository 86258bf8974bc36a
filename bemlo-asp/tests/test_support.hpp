#pragma once
// What the driver's tests share: a host that records change notifications, private names for the arena
// and the socket, and raw framed exchanges over a connected stream socket.

#include <poll.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bemlo_platform/audio_server_plugin.h"
#include "eventually.hpp"

namespace bemlo_asp_test {

// PropertiesChanged calls as (object, selector) pairs; called from the control thread.
struct RecordingHost {
    AudioServerPlugInHostInterface interface { &RecordingHost::properties_changed };  // must stay first
    std::mutex mutex;
    std::vector<std::pair<AudioObjectID, AudioObjectPropertySelector>> calls;

    AudioServerPlugInHostRef ref() const { return &interface; }
    std::vector<std::pair<AudioObjectID, AudioObjectPropertySelector>> seen() {
        std::scoped_lock lock(mutex);
        return calls;
    }
    static OSStatus properties_changed(AudioServerPlugInHostRef host, AudioObjectID object, uint32_t count,
                                       const AudioObjectPropertyAddress* addresses) {
        auto* self = reinterpret_cast<RecordingHost*>(const_cast<AudioServerPlugInHostInterface*>(host));
        std::scoped_lock lock(self->mutex);
        for (uint32_t i = 0; i < count; ++i) self->calls.emplace_back(object, addresses[i].mSelector);
        return 0;
    }
};

// A shared-memory name no other test uses; the object is removed when this goes.
class UniqueArenaName {
public:
    UniqueArenaName() {
        static int counter = 0;
        name_ = "/bemlo_asp_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
        ::shm_unlink(name_.c_str());
    }
    ~UniqueArenaName() { ::shm_unlink(name_.c_str()); }
    const std::string& get() const { return name_; }

private:
    std::string name_;
};

// A fresh folder under /tmp for sockets, removed with its contents when this goes.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/bemlo-asp-test-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

inline std::string frame(std::string_view payload) {
    const auto n = static_cast<uint32_t>(payload.size());
    std::string out{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    return out + std::string(payload);
}

// The hang guard of every wait here: long enough for any load, and it only ever bounds a failure.
inline constexpr std::chrono::seconds hang_guard{60};

// Everything the peer sends until it closes, waiting at most `limit` (a server that hangs fails the test
// instead of the test hanging).
inline std::string read_until_closed(int fd, std::chrono::milliseconds limit = hang_guard) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return got + "<still open>";
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return got;
        got.append(buffer, static_cast<std::size_t>(n));
    }
}

// The reply payload inside a server's whole output, or nullopt when it sent nothing.
inline std::optional<std::string> payload_of(const std::string& bytes) {
    if (bytes.empty()) return std::nullopt;
    if (bytes.size() < 4) return "<short frame: " + bytes + ">";
    const uint32_t n = uint32_t(uint8_t(bytes[0])) << 24 | uint32_t(uint8_t(bytes[1])) << 16 |
                       uint32_t(uint8_t(bytes[2])) << 8 | uint8_t(bytes[3]);
    if (bytes.size() != 4 + n) return "<bad frame length: " + bytes.substr(4) + ">";
    return bytes.substr(4);
}

inline int connect_to(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits until a server listens at `path`. Its thread sets the socket up after it was started, and only
// a connection that succeeds tells that it is done; the server takes this one as a client that sent
// nothing.
inline bool wait_for_server(const std::string& path) {
    return bemlo_test::eventually(
        [&] {
            const int fd = connect_to(path);
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        },
        hang_guard);
}

// Connects once to a server that listens already, sends `bytes` and returns the reply payload.
inline std::optional<std::string> round_trip(const std::string& path, const std::string& bytes) {
    const int fd = connect_to(path);
    if (fd < 0) return "<no server>";
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    auto reply = payload_of(read_until_closed(fd));
    ::close(fd);
    return reply;
}

}  // namespace bemlo_asp_test
