#include "system/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "bemlo_lib/io.hpp"
#include "bemlo_lib/worker.hpp"

extern char** environ;

namespace bemlo_menubar::system {
namespace {

using Clock = std::chrono::steady_clock;
using bemlo_lib::io::Fd;
namespace worker = bemlo_lib::worker;

struct Pipe {
    Fd read_end;
    Fd write_end;
};

std::expected<Pipe, int> make_pipe() {
    std::array<int, 2> fds{};
    // Close-on-exec on both ends: only the dup2 copies reach the child, so EOF arrives when it ends.
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) return std::unexpected(errno);
    Pipe pipe{Fd(fds[0]), Fd(fds[1])};
    ::fcntl(pipe.read_end.get(), F_SETFL, O_NONBLOCK);
    return pipe;
}

// Spawn attributes shared by every child: no blocked signal and default SIGPIPE, whatever the thread
// that starts it has set, and optionally a process group of its own so a time-out can end it whole.
class SpawnAttr {
public:
    explicit SpawnAttr(bool own_group) {
        ::posix_spawnattr_init(&attr_);
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (own_group) flags |= POSIX_SPAWN_SETPGROUP;
        ::posix_spawnattr_setflags(&attr_, flags);
        ::posix_spawnattr_setsigmask(&attr_, &none);
        ::posix_spawnattr_setsigdefault(&attr_, &defaults);
        ::posix_spawnattr_setpgroup(&attr_, 0);
    }
    ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    [[nodiscard]] const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

class FileActions {
public:
    FileActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    [[nodiscard]] posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

ExitStatus decode(int wait_status) {
    if (WIFEXITED(wait_status)) return ExitStatus{WEXITSTATUS(wait_status), 0};
    return ExitStatus{std::nullopt, WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0};
}

int wait_blocking(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Reads what is there now; false once the writer side is closed (EOF) or broken.
bool read_available(int fd, std::string& into) {
    std::array<char, 16384> buffer;
    for (;;) {
        const auto n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            into.append(buffer.data(), static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

struct Capture {
    Fd out;
    Fd err;
    std::string out_bytes;
    std::string err_bytes;

    void drain() {
        if (out.get() >= 0 && !read_available(out.get(), out_bytes)) out.reset();
        if (err.get() >= 0 && !read_available(err.get(), err_bytes)) err.reset();
    }

    // Sleeps until some output arrives or `wait` passes.
    void wait_for_output(std::chrono::milliseconds wait) {
        std::array<pollfd, 2> fds{pollfd{out.get(), POLLIN, 0}, pollfd{err.get(), POLLIN, 0}};
        // poll ignores negative descriptors, so a closed stream simply drops out.
        (void)::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
        drain();
    }
};

std::expected<pid_t, int> spawn_captured(const std::vector<std::string>& argv, Pipe& out, Pipe& err) {
    FileActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), out.write_end.get(), 1);
    ::posix_spawn_file_actions_adddup2(actions.get(), err.write_end.get(), 2);
    const SpawnAttr attr(true);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], actions.get(), attr.get(), args.data(), environ);
    if (rc != 0) return std::unexpected(rc);
    return pid;
}

std::expected<CommandOutput, CommandError> collect(pid_t pid, Capture& capture, const std::string& program,
                                                   std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            // Whatever it wrote before exiting is in the pipes now; a background grandchild that
            // keeps them open does not hold us up.
            capture.drain();
            return CommandOutput{decode(status), std::move(capture.out_bytes), std::move(capture.err_bytes)};
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            ::kill(-pid, SIGKILL);
            (void)wait_blocking(pid);
            return std::unexpected(CommandError{CommandErrorKind::timed_out, program, 0, timeout});
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        capture.wait_for_output(std::min(left + std::chrono::milliseconds(1), std::chrono::milliseconds(20)));
    }
}

// Reaps the programs `start_detached` started, each as it ends, so that none stays a zombie while the
// menu-bar program runs on. One thread waits on all of them, through an epoll set of their pidfds; it
// starts with the first program and is stopped and joined when the process exits.
class Reaper {
public:
    static Reaper& instance() {
        static Reaper reaper;
        return reaper;
    }

    // Makes sure the thread runs. Errors: the errno of the epoll set, eventfd or thread not made.
    std::expected<void, int> start() {
        const std::scoped_lock lock(mutex_);
        if (thread_.joinable()) return {};
        Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
        if (!epoll.valid()) return std::unexpected(errno);
        auto wakeup = worker::StopWakeup::create();
        if (!wakeup) return std::unexpected(wakeup.error().os_code);
        epoll_ = std::move(epoll);
        auto body = [this, wakeup = std::move(*wakeup)](std::stop_token stop) mutable {
            wakeup.watch(std::move(stop));
            run(wakeup);
        };
        auto thread = worker::Worker::start(std::move(body));
        if (!thread) return std::unexpected(thread.error().os_code);
        thread_ = std::move(*thread);
        return {};
    }

    // Reaps `pid`, a child of this process that `start` came before, once it ends. Errors: the errno
    // of its pidfd or of adding it to the set; the child is then still the caller's to reap.
    std::expected<void, int> watch(pid_t pid) {
        // Through syscall(2): glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.
        Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (!pidfd.valid()) return std::unexpected(errno);
        const int fd = pidfd.get();
        const std::scoped_lock lock(mutex_);
        children_.emplace(fd, std::move(pidfd));
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0) return {};
        const int error = errno;
        children_.erase(fd);
        return std::unexpected(error);
    }

private:
    Reaper() = default;

    // Until stop, or until the set cannot be waited on (nothing is reaped after that).
    void run(const worker::StopWakeup& wakeup) {
        for (;;) {
            const auto ready = worker::wait_readable(epoll_.get(), wakeup, worker::Clock::duration::max());
            if (!ready || *ready == worker::Readiness::stopped) return;
            if (*ready == worker::Readiness::readable) reap_ended();
        }
    }

    void reap_ended() {
        std::array<epoll_event, 16> events{};
        const int ready = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), 0);
        for (int i = 0; i < ready; ++i) {
            const int fd = events[static_cast<std::size_t>(i)].data.fd;
            // A pidfd turns readable when its process has ended; WNOHANG keeps a surprise from blocking.
            siginfo_t info{};
            (void)::waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED | WNOHANG);
            const std::scoped_lock lock(mutex_);
            children_.erase(fd);  // closing the pidfd also takes it out of the set
        }
    }

    std::mutex mutex_;
    Fd epoll_;  // made by the first `start` under the lock, before the thread; fixed from then on
    std::map<int, Fd> children_;  // pidfds by number, until their process is reaped; under `mutex_`
    worker::Worker thread_;       // last: stopped and joined before what it uses goes
};

}  // namespace

std::string to_string(const ExitStatus& status) {
    if (status.code) return std::to_string(*status.code);
    return fmt::format("signal {}", status.signal);
}

std::string to_string(const CommandError& error) {
    switch (error.kind) {
    case CommandErrorKind::could_not_start:
        return fmt::format("{}: {}", error.program, std::strerror(error.os_error));
    case CommandErrorKind::timed_out:
        return fmt::format("{} did not finish within {} s and was stopped", error.program,
                           error.timeout.count() / 1000.0);
    }
    return error.program;
}

std::expected<CommandOutput, CommandError> run_command(const std::vector<std::string>& argv,
                                                       std::chrono::milliseconds timeout) {
    const std::string program = argv.empty() ? std::string() : argv.front();
    auto fail = [&](int os_error) {
        return std::unexpected(CommandError{CommandErrorKind::could_not_start, program, os_error});
    };
    if (argv.empty()) return fail(EINVAL);
    auto out = make_pipe();
    if (!out) return fail(out.error());
    auto err = make_pipe();
    if (!err) return fail(err.error());
    const auto pid = spawn_captured(argv, *out, *err);
    if (!pid) return fail(pid.error());
    Capture capture{std::move(out->read_end), std::move(err->read_end), {}, {}};
    out->write_end.reset();
    err->write_end.reset();
    return collect(*pid, capture, program, timeout);
}

std::expected<pid_t, CommandError> start_detached(const std::filesystem::path& program,
                                                  const std::filesystem::path& working_dir) {
    const auto fail = [&](int os_error) {
        return std::unexpected(CommandError{CommandErrorKind::could_not_start, program.string(), os_error});
    };
    auto& reaper = Reaper::instance();
    if (auto started = reaper.start(); !started) return fail(started.error());
    FileActions actions;
    if (!working_dir.empty()) ::posix_spawn_file_actions_addchdir_np(actions.get(), working_dir.c_str());
    const SpawnAttr attr(false);
    std::array<char*, 2> args{const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), args.data(), environ);
    if (rc != 0) return fail(rc);
    if (auto watched = reaper.watch(pid); !watched) {
        // Nobody would reap it: take it back rather than leave a zombie behind.
        ::kill(pid, SIGKILL);
        (void)wait_blocking(pid);
        return fail(watched.error());
    }
    return pid;
}

}  // namespace bemlo_menubar::system
