#pragma once
// Test helpers: a program a test starts beside itself (a python peer, tshark, ffmpeg, a PTP leader, the
// e2e device). Its standard input is a pipe (closing it asks a peer to end) or /dev/null; its
// standard output is a pipe read line by line, or a file. Every wait is bounded, and dropping the
// handle ends what still runs (standard input closed, then SIGTERM, then SIGKILL), so a failing test
// never leaves a process behind. Beside it, shell commands run to their end.

#include "eventually.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace bemlo_test {

// How a child is started; the defaults make a peer that talks over pipes:
//   ChildOptions().no_stdin().stdout_to(path).stderr_to(path).environment({"NAME=value"})
struct ChildOptions {
    bool pipe_stdin = true;   // else /dev/null
    std::string stdout_path;  // empty: a pipe for `read_line`; else this file, truncated
    std::string stderr_path;  // empty: the test's own standard error; may name the `stdout_path` file
    std::optional<std::vector<std::string>> env;  // "NAME=value" entries; none: the test's own

    ChildOptions& no_stdin() {
        pipe_stdin = false;
        return *this;
    }
    ChildOptions& stdout_to(std::string path) {
        stdout_path = std::move(path);
        return *this;
    }
    ChildOptions& stderr_to(std::string path) {
        stderr_path = std::move(path);
        return *this;
    }
    ChildOptions& environment(std::vector<std::string> entries) {
        env = std::move(entries);
        return *this;
    }
};

class ChildProcess {
public:
    explicit ChildProcess(std::vector<std::string> argv, ChildOptions options = {}) {
        spawn(std::move(argv), std::move(options));
    }
    // Standard output and error into `log_path`, standard input from /dev/null.
    ChildProcess(std::vector<std::string> argv, const std::string& log_path)
        : ChildProcess(std::move(argv), ChildOptions().no_stdin().stdout_to(log_path).stderr_to(log_path)) {}
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A peer reading its standard input gets 3 s to end once it closes; anything else is signalled.
    ~ChildProcess() {
        stop(stdin_ >= 0 ? std::chrono::milliseconds(3000) : std::chrono::milliseconds(0));
        if (stdout_ >= 0) ::close(stdout_);
    }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Whether the child still runs; reaps it once it has ended.
    bool running() {
        if (pid_ <= 0 || status_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }

    // The exit status (128 + the signal for a killed child) once it has ended within `limit`; none
    // while it still runs. Never kills.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        eventually([&] { return !running(); }, limit);
        return status_;
    }

    // Sends `signal` if the child still runs.
    void send_signal(int signal) {
        if (running()) ::kill(pid_, signal);
    }

    // Closes standard input and waits up to `grace` for the child to end by itself, then asks with
    // SIGTERM for up to 3 s, then kills it. The exit status; none for a child that never started.
    std::optional<int> stop(std::chrono::milliseconds grace) {
        close_stdin();
        if (pid_ <= 0 || wait(grace)) return status_;
        send_signal(SIGTERM);
        if (wait(std::chrono::seconds(3))) return status_;
        send_signal(SIGKILL);
        int status = 0;
        if (!status_ && ::waitpid(pid_, &status, 0) == pid_)
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }

    // One line of the standard output pipe without its newline; empty at end of output or after `limit`.
    std::string read_line(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                auto line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{stdout_, POLLIN, 0};
            if (stdout_ < 0 || left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                return {};
            char chunk[4096];
            const auto n = ::read(stdout_, chunk, sizeof chunk);
            if (n <= 0) return {};
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // The first line starting with `prefix`, skipping others; empty after `limit`.
    std::string read_until(const std::string& prefix, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto line = read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (line.starts_with(prefix)) return line;
            if (line.empty()) break;
        }
        return {};
    }

    // Sends one line to standard input; false when the child no longer reads it.
    bool write_line(const std::string& line) {
        const std::string text = line + "\n";
        return stdin_ >= 0 && ::write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    void close_stdin() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }

private:
    void spawn(std::vector<std::string> argv, ChildOptions options) {
        int to_child[2] = {-1, -1}, from_child[2] = {-1, -1};
        if (options.pipe_stdin && ::pipe2(to_child, O_CLOEXEC) != 0) return;
        if (options.stdout_path.empty() && ::pipe2(from_child, O_CLOEXEC) != 0) {
            close_all({to_child[0], to_child[1]});
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (options.pipe_stdin) {
            posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        }
        if (options.stdout_path.empty()) {
            posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, options.stdout_path.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        if (!options.stderr_path.empty() && options.stderr_path == options.stdout_path) {
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
        } else if (!options.stderr_path.empty()) {
            posix_spawn_file_actions_addopen(&actions, 2, options.stderr_path.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        std::vector<char*> env;
        if (options.env) {
            for (auto& e : *options.env) env.push_back(e.data());
            env.push_back(nullptr);
        }
        char** const envp = options.env ? env.data() : environ;
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close_all({to_child[0], from_child[1]});
        stdin_ = to_child[1];
        stdout_ = from_child[0];
    }
    static void close_all(std::initializer_list<int> fds) {
        for (const int fd : fds)
            if (fd >= 0) ::close(fd);
    }

    pid_t pid_ = -1;
    std::optional<int> status_;  // set once the child is reaped
    int stdin_ = -1, stdout_ = -1;
    std::string buffer_;
};

// The exit status of a shell command run to its end.
inline int run(const std::string& command) { return std::system(command.c_str()); }

inline std::string read_all(FILE* pipe) {
    std::string out;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    return out;
}

// The standard output of a shell command run to its end, and its wait status.
inline std::pair<std::string, int> capture(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {"", -1};
    std::string out = read_all(pipe);
    return {out, ::pclose(pipe)};
}

}  // namespace bemlo_test
