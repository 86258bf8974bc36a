#include "bemlo_asp/control_server.hpp"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>
#include <variant>

namespace bemlo_asp::control_server {

namespace {

namespace control = bemlo_lib::audio::control;
namespace shm = bemlo_lib::audio::shm;
using bemlo_lib::io::Error;
using bemlo_lib::io::ErrorKind;
using bemlo_lib::io::Fd;


control::ControlResponse ok(control::ResponseData data) { return {true, std::nullopt, std::move(data)}; }
control::ControlResponse failure(std::string error) { return {false, std::move(error), std::nullopt}; }
control::ControlResponse bad_index() { return failure("bad index"); }

// The output ring's push sequence of device `index`, from a mapping opened for this request only; 0 when
// the arena cannot be opened.
std::uint64_t output_sequence(const std::string& arena_name, std::uint32_t index) {
    auto arena = shm::ShmArena::open_or_create(arena_name, shm::ShmLayout{4, 2, 4096, 48000});
    if (!arena) return 0;
    const auto device = arena->device(index);
    return device ? device->hal_output_sequence() : 0;
}

// Visits one request body; `state` is the server's, every pool access under its lock.
struct Methods {
    const ControlState& state;

    control::ControlResponse operator()(const control::GetVersion&) const {
        return ok(control::Version{control::protocol_version, std::string(driver_version)});
    }
    control::ControlResponse operator()(const control::ListDevices&) const {
        return ok(control::DeviceList{state.list_devices()});
    }
    control::ControlResponse operator()(const control::SetEnabled& r) const {
        {
            auto pool = state.pool->lock();
            if (r.index >= pool->slots.size()) return bad_index();
            pool->slots[r.index].enabled = r.enabled;
        }
        // After the pool lock: the audio server calls back into property entries that take it.
        if (state.host) state.host->notify_device_list_changed();
        return ok(control::Ack{});
    }
    control::ControlResponse operator()(const control::SetName& r) const {
        auto name = r.name;
        {
            auto pool = state.pool->lock();
            if (r.index >= pool->slots.size()) return bad_index();
            pool->slots[r.index].name = std::move(name);
        }
        if (state.host) state.host->notify_device_renamed(r.index);
        return ok(control::Ack{});
    }
    control::ControlResponse operator()(const control::GetStats& r) const {
        auto pool = state.pool->lock();
        if (r.index >= pool->slots.size()) return bad_index();
        const auto& slot = pool->slots[r.index];
        return ok(
            control::Stats{r.index, slot.enabled, slot.name, output_sequence(state.arena_name, r.index)});
    }
};

std::expected<Fd, Error> listen_at(const std::string& path) {
    ::unlink(path.c_str());  // a socket left by an earlier run, or anything else: it is replaced
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path) || path.find('\0') != std::string::npos)
        return std::unexpected(Error::make(
            ErrorKind::invalid_input,
            "path must be shorter than " + std::to_string(sizeof(address.sun_path)) + " bytes: " + path));
    std::memcpy(address.sun_path, path.data(), path.size());
    Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return std::unexpected(Error::from_errno(errno));
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return std::unexpected(Error::from_errno(errno));
    // The umask must not lock out bemlo-menubar, which runs as another user. The file is ours now and
    // the sticky temporary folder keeps others from swapping it before the chmod.
    if (::chmod(path.c_str(), 0666) != 0) return std::unexpected(Error::from_errno(errno));
    if (::listen(socket.get(), -1) != 0) return std::unexpected(Error::from_errno(errno));
    return socket;
}

void name_this_thread() {
    // Linux allows 15 characters; the platform the product ships on allows the whole name.
    if (::pthread_setname_np(::pthread_self(), "bemlo-asp-control") == ERANGE)
        ::pthread_setname_np(::pthread_self(), "bemlo-asp-contr");
}

}  // namespace

std::vector<control::DeviceInfo> ControlState::list_devices() const {
    std::vector<control::DeviceInfo> devices;
    auto guard = pool->lock();
    for (const auto& slot : guard->slots)
        devices.push_back(
            {static_cast<std::uint32_t>(slot.index), pool::device_uid(slot.index), slot.name, slot.enabled});
    return devices;
}

control::ControlResponse ControlState::handle(const control::ControlRequest& request) const {
    if (request.version != control::protocol_version)
        return failure("unsupported protocol version " + std::to_string(request.version));
    return std::visit(Methods{*this}, request.body);
}

std::expected<void, Error> handle_client(int fd, const ControlState& state) {
    const auto deadline = [&state] { return std::chrono::steady_clock::now() + state.read_timeout; };
    const auto frame = control::read_frame(fd, max_request_bytes, deadline());
    if (!frame) return std::unexpected(frame.error());
    const auto request = control::parse_request(*frame);
    if (!request) return std::unexpected(request.error());
    return control::write_frame(fd, control::serialize_response(state.handle(*request)), deadline());
}

Error run_server_at(const std::string& path, const ControlState& state) {
    auto listener = listen_at(path);
    if (!listener) return listener.error();
    for (;;) {
        const int fd = ::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;  // a client that gave up in the queue, or a passing shortage of descriptors
        const Fd connection(fd);
        (void)handle_client(connection.get(), state);
    }
}

std::expected<std::thread, Error> spawn_control_server(ControlState state, std::string path) {
    try {
        return std::thread([state = std::move(state), path = std::move(path)] {
            name_this_thread();
            const auto error = run_server_at(path, state);
            std::fprintf(stderr, "bemlo-asp control server exited: %s\n", error.to_string().c_str());
        });
    } catch (const std::system_error& e) {
        return std::unexpected(Error::from_errno(e.code().value()));
    }
}

}  // namespace bemlo_asp::control_server
