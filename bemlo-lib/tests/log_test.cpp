/*
 * Tests a log filter that parses a comma-separated spec of a default level and target=level
 * directives, then gives a target the level of the longest directive whose module prefix matches
 * it. Malformed directives are skipped and collected in rejected. install applies a spec to
 * loggers created earlier and reports each rejected directive on stderr. filter_from_env turns an
 * environment value into a filter plus a notice, and in strict mode one bad directive silences
 * everything. hex_dump is checked for its format and its cut.
 */
#include "bemlo_lib/log.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

namespace {

using bemlo_lib::log::Filter;
using spdlog::level::level_enum;

struct LevelCase {
    std::string name;
    std::string spec;
    std::string target;
    level_enum want;
};

TEST(LogFilter, PicksTheMostSpecificDirective) {
    // With no matching directive the level is info. A prefix only matches at a "::" boundary, so
    // bemlo_lib::disc does not cover bemlo_lib::discovery. Spaces are trimmed, level names ignore
    // case, "warning" means warn, and the later of two directives for one target wins.
    const LevelCase cases[] = {
        {"Unset", "", "bemlo_lib::discovery", level_enum::info},
        {"DefaultOnly", "warn", "bemlo_lib::discovery", level_enum::warn},
        {"TargetBeatsDefault", "error,bemlo_lib::discovery=debug", "bemlo_lib::discovery", level_enum::debug},
        {"ChildModuleInherits", "bemlo_lib=trace", "bemlo_lib::audio::shm", level_enum::trace},
        {"LongerPrefixWins", "bemlo_lib=error,bemlo_lib::audio=debug", "bemlo_lib::audio::shm", level_enum::debug},
        {"PrefixMustEndAtModuleBoundary", "bemlo_lib::disc=debug", "bemlo_lib::discovery", level_enum::info},
        {"SpacesAndCaseTolerated", " bemlo_lib::ptp = DEBUG , Warning ", "bemlo_lib::ptp", level_enum::debug},
        {"WarningSpelling", "warning", "x", level_enum::warn},
        {"Off", "off", "x", level_enum::off},
        {"LaterDirectiveWins", "x=debug,x=error", "x", level_enum::err},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Filter::parse(c.spec).level_for(c.target), c.want);
    }
}

TEST(LogFilter, MalformedDirectivesAreSkippedAndKeptForTheReport) {
    // The empty entry between two commas is dropped without being listed, and the rejected
    // "chatty" level does not stop the later valid directive for the same target from applying.
    const auto filter = Filter::parse("debug,=info,loud,bemlo_lib::arc=chatty,,bemlo_lib::arc=warn");
    EXPECT_EQ(filter.default_level, level_enum::debug);
    EXPECT_EQ(filter.rejected, (std::vector<std::string>{"=info", "loud", "bemlo_lib::arc=chatty"}));
    EXPECT_EQ(filter.level_for("bemlo_lib::arc"), level_enum::warn);
}

TEST(LogInstall, ReportsEachMalformedDirectiveOnceAndUpdatesExistingLoggers) {
    // Created before install, so the test shows that install changes the level of an existing
    // logger.
    auto early = bemlo_lib::log::logger("bemlo_lib::early");
    testing::internal::CaptureStderr();
    bemlo_lib::log::install("warn,bemlo_lib::early=debug,nonsense");
    early->debug("visible detail");
    // No directive names this target, so the warn default hides its info message.
    bemlo_lib::log::logger("bemlo_lib::other")->info("hidden");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(early->level(), level_enum::debug);
    EXPECT_NE(err.find("bemlo_lib::early: visible detail"), std::string::npos) << err;
    EXPECT_EQ(err.find("hidden"), std::string::npos) << err;
    const auto first = err.find("\"nonsense\"");
    ASSERT_NE(first, std::string::npos) << err;
    // Searching again from just past the first match shows the bad directive is reported only
    // once.
    EXPECT_EQ(err.find("\"nonsense\"", first + 1), std::string::npos) << err;
}

TEST(LogFilterFromEnv, StrictTakesTheWholeFilterOrNothing) {
    struct Case {
        std::string name;
        std::optional<std::string> value;
        bool strict;
        level_enum want;     // for the target "bemlo_console"
        std::string notice;  // a part of it; empty: no notice at all
    };
    const Case cases[] = {
        {"Unset", std::nullopt, true, level_enum::info, ""},
        {"Blank", "", true, level_enum::info, ""},
        {"Valid", "warn,bemlo_console=debug", true, level_enum::debug, ""},
        {"MalformedSilencesEvenValidDirectives", "bemlo_console=debug,loud", true, level_enum::off,
         "BEMLO_LOG: cannot parse the log filter: malformed directive \"loud\""},
        {"LenientSkipsMalformed", "bemlo_console=debug,loud", false, level_enum::debug, ""},
        {"NoticeEscapesControlBytes", "x=\x1b[2J", true, level_enum::off, "\"x=\\u{1b}[2J\""},
        {"NotUtf8GivesTheDefault", "debug\xff", true, level_enum::info, "BEMLO_LOG: not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = bemlo_lib::log::filter_from_env(
            "BEMLO_LOG", c.value ? std::optional<std::string_view>(*c.value) : std::nullopt, c.strict);
        EXPECT_EQ(got.filter.level_for("bemlo_console"), c.want);
        if (c.notice.empty()) {
            EXPECT_EQ(got.notice, "");
        } else {
            EXPECT_NE(got.notice.find(c.notice), std::string::npos) << got.notice;
        }
    }
}

TEST(LogHexDump, LowerCaseSpacedAndCut) {
    // The optional third argument caps how many bytes are shown; "..." is added only when bytes
    // were actually left out, so a cap of 4 on four bytes adds nothing.
    const std::array<unsigned char, 4> bytes{0x27, 0xff, 0x00, 0x0a};
    EXPECT_EQ(bemlo_lib::log::hex_dump(bytes.data(), bytes.size()), "27 ff 00 0a");
    EXPECT_EQ(bemlo_lib::log::hex_dump(bytes.data(), bytes.size(), 2), "27 ff ...");
    EXPECT_EQ(bemlo_lib::log::hex_dump(bytes.data(), bytes.size(), 4), "27 ff 00 0a") << "nothing left out";
    EXPECT_EQ(bemlo_lib::log::hex_dump(bytes.data(), 0), "");
}

}  // namespace
