#pragma once
// The one way the menu-bar program runs an outside tool (open, osascript, system_profiler, the
// console): an argument vector, never a shell string, so no path or name can change what runs. A tool
// that cannot start is told apart from one that ran and failed, and every wait has a bound, because the
// caller is the main thread and a silent tool must not freeze the menu.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bemlo_menubar::system {

// How long the main thread waits: the audio inventory can be slow on a busy Mac; everything else
// (open, the administrator dialog) answers well within the general bound.
inline constexpr std::chrono::milliseconds inventory_timeout{10'000};
inline constexpr std::chrono::milliseconds command_timeout{30'000};

struct ExitStatus {
    std::optional<int> code;  // the exit code; none when a signal ended the process
    int signal = 0;           // the ending signal when `code` is none

    [[nodiscard]] bool success() const { return code == 0; }
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// "3", or "signal 9".
[[nodiscard]] std::string to_string(const ExitStatus& status);

struct CommandOutput {
    ExitStatus status;
    std::string stdout_bytes;  // as the tool wrote them, not necessarily UTF-8
    std::string stderr_bytes;
};

enum class CommandErrorKind {
    could_not_start,  // not found, not executable, bad working folder: `os_error` says which
    timed_out,        // ran past its bound; it and everything in its process group were killed
};

struct CommandError {
    CommandErrorKind kind;
    std::string program;
    int os_error = 0;  // errno value for could_not_start
    std::chrono::milliseconds timeout{0};
};

// One line for an alert: "osascript: No such file or directory", "open did not finish within 30 s".
[[nodiscard]] std::string to_string(const CommandError& error);

// Runs argv[0] (looked up on PATH) with the program's environment, standard input from /dev/null,
// and captures both outputs until it exits. Past `timeout` the tool's process group is killed with
// SIGKILL and reaped. Blocks the calling thread for at most about `timeout`. argv must not be empty.
[[nodiscard]] std::expected<CommandOutput, CommandError> run_command(
    const std::vector<std::string>& argv, std::chrono::milliseconds timeout = command_timeout);

// Starts `program` (a path, no PATH lookup) without arguments in `working_dir` (empty: ours), with our
// environment and standard streams, and does not wait: one thread for the whole process reaps it when
// it ends, so no zombie stays behind; that thread is stopped and joined at exit. Returns the child's
// process id. Errors: could_not_start, also when nothing could be set up to reap the child (one that
// had started is then killed and reaped at once).
[[nodiscard]] std::expected<pid_t, CommandError> start_detached(const std::filesystem::path& program,
                                                                const std::filesystem::path& working_dir);

}  // namespace bemlo_menubar::system
