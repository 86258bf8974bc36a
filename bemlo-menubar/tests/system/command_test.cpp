/*
 * Tests run_command and start_detached by launching real processes, mostly through /bin/sh, and
 * checking what comes back. The run_command cases check captured stdout and stderr bytes, the exit
 * code or signal, start failures returned as errors with their errno and text, and a time-out that
 * stops the whole process group. The start_detached cases check start errors, the child's working
 * folder, and that the child leaves no zombie once it ends. Process state is read from /proc, and
 * each wait on another process goes through bemlo_test::eventually, bounded by hang_guard.
 */
#include "system/command.hpp"

#include "eventually.hpp"
#include "files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace bemlo_menubar::system {
namespace {

using namespace std::chrono_literals;

// The hang guard of the waits below: long enough for any load, and it only ever bounds a failure.
constexpr auto hang_guard = 60s;

// Gone, or a zombie that is no longer ours to reap (its parent died and init collects it).
bool process_ended(pid_t pid) {
    // /proc/<pid>/stat puts the command name in parentheses, and the name may itself hold spaces
    // or ')', so the state letter is found after the last ')': skip one space, then read one
    // letter. For "123 (sleep) Z 1 ...", close is 10 and substr(12, 1) is "Z". An empty read
    // counts as gone.
    const auto stat = bemlo_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
}

struct RunCase {
    const char* name;
    std::string script;
    ExitStatus status;
    std::string out;
    std::string err;
};

TEST(RunCommand, CapturesOutputsAndStatus) {
    // ExitStatus pairs an exit code with a signal: a normal exit has the code and signal 0, a kill
    // has no code and the signal, 9 for kill -9.
    const RunCase cases[] = {
        {"Success", "printf 'a b'", ExitStatus{0, 0}, "a b", ""},
        {"ExitCodeAndBothStreams", "printf out; printf err >&2; exit 3", ExitStatus{3, 0}, "out", "err"},
        {"KilledBySignal", "printf x; kill -9 $$", ExitStatus{std::nullopt, 9}, "x", ""},
        {"StandardInputIsEmpty", "cat; printf done", ExitStatus{0, 0}, "done", ""},
        {"BinaryBytesKept", "printf '\\377\\000z'", ExitStatus{0, 0}, std::string("\xff\0z", 3), ""},
    };
    // StandardInputIsEmpty ends only because cat sees end of file at once; BinaryBytesKept puts a
    // zero byte mid-stream, so outputs are compared as byte strings of known length, not C
    // strings.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ran = run_command({"/bin/sh", "-c", c.script});
        ASSERT_TRUE(ran.has_value()) << to_string(ran.error());
        EXPECT_EQ(ran->status, c.status);
        EXPECT_EQ(ran->stdout_bytes, c.out);
        EXPECT_EQ(ran->stderr_bytes, c.err);
    }
}

// 1,000,000 and 700,000 bytes are far more than a pipe buffers, so draining one stream to its end
// before the other would leave the tool blocked writing to the other one; both full sizes show
// that both streams were read as they filled.
TEST(RunCommand, ReadsLargeOutputOnBothStreamsWithoutDeadlock) {
    const auto ran =
        run_command({"/bin/sh", "-c", "head -c 1000000 /dev/zero; head -c 700000 /dev/zero >&2"});
    ASSERT_TRUE(ran.has_value()) << to_string(ran.error());
    EXPECT_EQ(ran->stdout_bytes.size(), 1000000u);
    EXPECT_EQ(ran->stderr_bytes.size(), 700000u);
}

TEST(RunCommand, ToolThatCannotStartIsNotAnExitStatus) {
    bemlo_test::ScratchDir dir("command");
    // The file is a valid script, but mode 0644 has no execute bit, so exec fails with EACCES.
    bemlo_test::write_file(dir / "not-executable", "#!/bin/sh\n");
    ::chmod((dir / "not-executable").c_str(), 0644);
    // to_string joins the program as given with the system's error text, for example
    // "bemlo-no-such-tool: No such file or directory"; the bare name in NotOnPath is looked up on
    // PATH.
    const struct {
        const char* name;
        std::string program;
        int os_error;
        std::string text;
    } cases[] = {
        {"NotOnPath", "bemlo-no-such-tool", ENOENT, "bemlo-no-such-tool: No such file or directory"},
        {"NotExecutable", dir / "not-executable", EACCES, dir / "not-executable: Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ran = run_command({c.program});
        ASSERT_FALSE(ran.has_value());
        EXPECT_EQ(ran.error().kind, CommandErrorKind::could_not_start);
        EXPECT_EQ(ran.error().os_error, c.os_error);
        EXPECT_EQ(to_string(ran.error()), c.text);
    }
}

TEST(RunCommand, TimeOutKillsTheWholeProcessGroup) {
    bemlo_test::ScratchDir dir("command");
    // Under sh -c the first word after the script becomes $0, so the pid file's path reaches the
    // script as "$0" and the sleeper's pid ($!) is written there before the shell waits.
    const auto pid_file = dir / "sleeper.pid";
    // The shell waits for a background sleeper: both must die, not only the shell.
    const auto ran = run_command({"/bin/sh", "-c", "sleep 60 & echo $! > \"$0\"; wait", pid_file}, 3s);
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().kind, CommandErrorKind::timed_out);
    EXPECT_EQ(to_string(ran.error()), "/bin/sh did not finish within 3 s and was stopped");
    // The pid file is read after run_command has given up at 3 s; the sleeper must then end too,
    // which shows the kill reached the whole group and not only the shell.
    const auto sleeper = std::stoi(bemlo_test::read_file(pid_file));
    EXPECT_TRUE(bemlo_test::eventually([&] { return process_ended(sleeper); }, hang_guard));
}

TEST(RunCommand, BackgroundChildKeepingThePipeDoesNotHoldTheResult) {
    // Waiting for end-of-file instead of the tool's exit would run into the time-out here.
    const auto ran = run_command({"/bin/sh", "-c", "sleep 60 & echo $!"}, 20s);
    ASSERT_TRUE(ran.has_value()) << to_string(ran.error());
    // The background sleep inherits stdout and keeps it open for 60 s, yet the result arrives
    // inside the 20 s limit. Stdout holds only the sleeper's pid, which the test then kills
    // itself.
    EXPECT_TRUE(ran->status.success());
    ::kill(std::stoi(ran->stdout_bytes), SIGKILL);
}

// Both failures come back from start_detached itself as could_not_start with ENOENT: a missing
// program and a missing working folder.
TEST(StartDetached, ReportsWhatCannotStart) {
    bemlo_test::ScratchDir dir("command");
    const struct {
        const char* name;
        std::filesystem::path program;
        std::filesystem::path working_dir;
        int os_error;
    } cases[] = {
        {"MissingProgram", dir / "absent", "", ENOENT},
        {"MissingWorkingFolder", "/bin/true", dir / "absent", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = start_detached(c.program, c.working_dir);
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error().kind, CommandErrorKind::could_not_start);
        EXPECT_EQ(started.error().os_error, c.os_error);
    }
}

TEST(StartDetached, RunsInItsFolderUnwaitedAndIsReapedWhenItEnds) {
    bemlo_test::ScratchDir dir("command");
    std::filesystem::create_directory(dir / "work");
    const auto gate = dir / "gate";
    // The FIFO is the gate: the script's read blocks until a writer opens and then closes it, so
    // the test decides when the program may end.
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    // Notes its folder, then cannot end before the test opens the gate and closes it again.
    bemlo_test::write_file(dir / "program",
                           "#!/bin/sh\npwd > '" + dir / "folder" + "'\nread line < '" + gate + "'\n");
    ::chmod((dir / "program").c_str(), 0755);
    const auto pid = start_detached(dir / "program", dir / "work");
    ASSERT_TRUE(pid.has_value()) << to_string(pid.error());

    // A writer opens only while the program holds the gate open for reading.
    int writer = -1;
    // A non-blocking write-open of a FIFO fails while no reader has it open, so retrying until it
    // succeeds waits for the script to reach its read; by then pwd has already written the folder
    // file.
    ASSERT_TRUE(bemlo_test::eventually(
        [&] { return (writer = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, hang_guard));
    // pwd ends its output with a newline, which the expected text includes.
    EXPECT_EQ(bemlo_test::read_file(dir / "folder"), dir / "work\n");
    ::close(writer);
    // Closing the writer gives the script's read end of file, so it exits; the /proc entry then
    // vanishing shows the child was reaped, since an unreaped child keeps its entry as a zombie.
    const auto entry = "/proc/" + std::to_string(*pid);
    EXPECT_TRUE(bemlo_test::eventually([&] { return !std::filesystem::exists(entry); }, hang_guard))
        << "a zombie stays behind";
}

}  // namespace
}  // namespace bemlo_menubar::system
