/*
 * Tests the quoting that carries a path through a shell command wrapped in an AppleScript
 * administrator request, and the driver install script built on it. Quoting functions are checked
 * on fixed examples, then round-tripped through the system's osascript and a shell with names
 * chosen to break each layer. The install-script runs use a scratch directory whose source and
 * destination paths hold such characters and fake system tools, whose recorded calls show which
 * tools the script ran and in what order.
 */
#include "install_script.hpp"

#include "macos/fake_menu_platform.hpp"
#include "system/command.hpp"

#include "files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace bemlo_menubar {
namespace {

namespace fs = std::filesystem;

// Names that break naive quoting at one layer or another: the shell's, AppleScript's, or a tool's
// option parser.
const std::string nasty_names[] = {
    "plain",          "with space", "it's",        "''",   "say \"hi\"",
    "back\\slash",    "trailing\\", "\\n literal", "\\\"", "$HOME and ${PATH}",
    "`id` and $(id)", "two\nlines", "tab\there",   "-rf",  "semi; rm -rf nothing",
    "%s %n",
};

TEST(ShellQuotePath, OneWordInSingleQuotes) {
    EXPECT_EQ(shell_quote_path("/a b/c"), "'/a b/c'");
    // A single quote closes the quoted word, adds an escaped quote and reopens it. A byte that is
    // not UTF-8 is replaced by the replacement character rather than passed through.
    EXPECT_EQ(shell_quote_path("it's"), "'it'\\''s'");
    EXPECT_EQ(shell_quote_path(fs::path(std::string("x\xff"))), "'x\xef\xbf\xbd'");
}

// Backslashes are doubled before quotes are escaped; in the other order the backslash added for a
// quote would itself be doubled. Trace: a\"b becomes a\\"b, then a\\\"b.
TEST(AdminApplescript, EscapesBackslashesThenQuotes) {
    EXPECT_EQ(admin_applescript(R"(echo 'a\"b')"),
              R"(do shell script "echo 'a\\\"b'" with administrator privileges)");
}

// What a path becomes after our quoting, AppleScript's string unescaping and a real shell.
TEST(ShellQuotePath, RoundTripsThroughAdministratorRequestAndShell) {
    test::FakeTools tools;
    bemlo_test::ScratchDir dir("quoting");
    const fs::path out = dir / "out";
    for (const auto& name : nasty_names) {
        SCOPED_TRACE(name);
        // printf '%s' writes the argument as is, with no escape handling and no newline, so the
        // file must equal the name byte for byte, even for "%s %n".
        const auto command = "printf '%s' " + shell_quote_path(name) + " > " + shell_quote_path(out);
        const auto ran = system::run_command({"osascript", "-e", admin_applescript(command)});
        ASSERT_TRUE(ran.has_value()) << system::to_string(ran.error());
        ASSERT_TRUE(ran->status.success()) << ran->stderr_bytes;
        EXPECT_EQ(bemlo_test::read_file(out), name);
    }
}

TEST(DriverInstallScript, RefusesPathsThatAreNotUtf8) {
    const fs::path bad(std::string("/tmp/Bemlo\xff.driver"));
    // Either path is checked; a non-UTF-8 source or destination yields an error instead of a
    // script.
    EXPECT_EQ(driver_install_shell_script(bad, "/L/HAL/BemloAudio.driver"),
              std::unexpected(InstallScriptError::path_not_utf8));
    EXPECT_EQ(driver_install_shell_script("/b/BemloAudio.driver", bad),
              std::unexpected(InstallScriptError::path_not_utf8));
}

mode_t mode_of(const fs::path& path) {
    // lstat reports a link's own mode; on failure the zeroed struct gives 0. The mask drops the
    // file-type bits.
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// Runs the install script as a mapped root with the fake tools; the source and destination names hold
// every character that could escape the quoting.
class InstallScriptRun : public testing::Test {
protected:
    void SetUp() override {
        old_umask_ = ::umask(0);  // so the copy keeps the source's modes and chmod's work shows
        fs::create_directories(source_ / "Contents/MacOS");
        bemlo_test::write_file(source_ / "Contents/MacOS/BemloAudio", "binary");
        bemlo_test::write_file(source_ / "Contents/Info.plist", "plist");
        // Source modes allow group and other write, so the expected 0755 and 0644 prove the script
        // removes those bits rather than copying them.
        fs::permissions(source_ / "Contents/MacOS/BemloAudio", fs::perms(0777));
        fs::permissions(source_ / "Contents/Info.plist", fs::perms(0666));
        fs::permissions(source_ / "Contents", fs::perms(0777));
    }
    void TearDown() override { ::umask(old_umask_); }

    std::expected<system::CommandOutput, system::CommandError> install() {
        const auto script = driver_install_shell_script(source_, destination_);
        EXPECT_TRUE(script.has_value());
        return system::run_command({"osascript", "-e", admin_applescript(script.value_or(""))});
    }

    test::FakeTools tools_;
    bemlo_test::ScratchDir dir_{"install"};
    // Holds a single and double quote, a variable, a backtick command, a literal backslash-n, an
    // option-like word and a real newline.
    const std::string odd_ = "it's \"odd\" $x `id` \\n -x\n";
    const fs::path source_ = fs::path(dir_.path()) / ("build " + odd_) / "BemloAudio.driver";
    const fs::path destination_ = fs::path(dir_.path()) / ("HAL " + odd_) / "BemloAudio.driver";
    mode_t old_umask_ = 0;
};

TEST_F(InstallScriptRun, ReplacesInstalledBundleWithoutGroupOrOtherWrite) {
    fs::create_directories(destination_ / "Contents");
    bemlo_test::write_file(destination_ / "Contents/stale-from-old-build", "old");
    const auto ran = install();
    ASSERT_TRUE(ran.has_value()) << system::to_string(ran.error());
    ASSERT_TRUE(ran->status.success()) << ran->stderr_bytes;
    // The stale file's absence shows the old bundle is replaced, not merged into.
    EXPECT_FALSE(fs::exists(destination_ / "Contents/stale-from-old-build"));
    EXPECT_EQ(bemlo_test::read_file(destination_ / "Contents/MacOS/BemloAudio"), "binary");
    EXPECT_EQ(mode_of(destination_ / "Contents/MacOS/BemloAudio"), 0755u);
    EXPECT_EQ(mode_of(destination_ / "Contents/Info.plist"), 0644u);
    EXPECT_EQ(mode_of(destination_ / "Contents"), 0755u);
    EXPECT_EQ(bemlo_test::read_file(source_ / "Contents/Info.plist"), "plist") << "the source is left alone";
    const std::vector<std::vector<std::string>> want = {
        {"xattr", "-dr", "com.apple.quarantine", "--", destination_},
        {"chown", "-R", "root:wheel", "--", destination_},
        {"killall", "coreaudiod"},
    };
    EXPECT_EQ(tools_.calls(), want);
}

TEST_F(InstallScriptRun, MissingSourceExitsOneAndTouchesNothing) {
    fs::create_directories(destination_);
    bemlo_test::write_file(destination_ / "installed", "kept");
    fs::remove_all(source_);
    const auto ran = install();
    ASSERT_TRUE(ran.has_value()) << system::to_string(ran.error());
    // The script stops before touching the destination or running any tool.
    EXPECT_EQ(ran->status, (system::ExitStatus{1, 0}));
    EXPECT_EQ(ran->stderr_bytes, "Built driver bundle not found: " + source_.string() + "\n");
    EXPECT_EQ(bemlo_test::read_file(destination_ / "installed"), "kept");
    EXPECT_TRUE(tools_.calls().empty());
}

TEST_F(InstallScriptRun, CreatesTheMissingPluginFolder) {
    // The destination's parent folder does not exist yet; the script must create it.
    const auto ran = install();
    ASSERT_TRUE(ran.has_value()) << system::to_string(ran.error());
    ASSERT_TRUE(ran->status.success()) << ran->stderr_bytes;
    EXPECT_EQ(bemlo_test::read_file(destination_ / "Contents/Info.plist"), "plist");
}

}  // namespace
}  // namespace bemlo_menubar
