#pragma once
// The driver's control server: a Unix-domain stream socket on which any local client lists, renames
// and enables the pool's devices and reads an output counter of the arena, one request and one reply
// per connection (framing and messages in bemlo_lib::audio::control). One thread, "bemlo-asp-control",
// serves one connection at a time for the life of the process.
//
// One bad local client must not block or kill the audio server: a request frame above
// max_request_bytes is dropped unread, a client gets `read_timeout` to send its frame and as long to
// take the reply, and replies are sent without raising SIGPIPE.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bemlo_asp/pool.hpp"
#include "bemlo_lib/audio/control.hpp"
#include "bemlo_lib/audio/shm.hpp"
#include "bemlo_lib/io.hpp"
#include "kelvat_aspl/host.hpp"

namespace bemlo_asp::control_server {

inline constexpr std::uint32_t max_request_bytes = 64 * 1024;
inline constexpr std::chrono::milliseconds default_read_timeout{1000};
inline constexpr std::string_view driver_version = "0.1.0";

// What the server thread owns: the driver's pool and a host binding for change notifications.
struct ControlState {
    pool::SharedPool pool;
    std::optional<kelvat_aspl::host::DriverHostContext> host;
    // The arena that "get_stats" opens anew for each request.
    std::string arena_name = std::string(bemlo_lib::audio::shm::default_arena_name);
    std::chrono::milliseconds read_timeout = default_read_timeout;

    [[nodiscard]] std::vector<bemlo_lib::audio::control::DeviceInfo> list_devices() const;
    // Runs one parsed request; notifications go to the host after the pool lock is released.
    [[nodiscard]] bemlo_lib::audio::control::ControlResponse handle(
        const bemlo_lib::audio::control::ControlRequest& request) const;
};

// Serves one accepted connection to its end and closes it. A frame that does not arrive in time, is
// too long or does not parse ends the exchange without a reply (the error says why).
[[nodiscard]] std::expected<void, bemlo_lib::io::Error> handle_client(int fd, const ControlState& state);

// Replaces whatever file is at `path` with a listening socket that every local user may connect to
// (bemlo-menubar runs as another user than the audio server), then serves connections one after
// another for ever. Returns only when the socket cannot be set up.
[[nodiscard]] bemlo_lib::io::Error run_server_at(const std::string& path, const ControlState& state);

// Starts the thread "bemlo-asp-control" serving `path`; the driver detaches the handle at once (see
// BemloAudio::initialize), tests may join a thread that failed to set up. When serving fails to set
// up, the thread writes "bemlo-asp control server exited: <error>" to standard error and ends.
[[nodiscard]] std::expected<std::thread, bemlo_lib::io::Error> spawn_control_server(
    ControlState state, std::string path = std::string(bemlo_lib::audio::control::default_socket_path));

}  // namespace bemlo_asp::control_server
