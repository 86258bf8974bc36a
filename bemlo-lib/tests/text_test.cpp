#include "bemlo_lib/text.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using bemlo_lib::text::is_valid_utf8;
using bemlo_lib::text::utf8_lossy;

std::string lossy(std::string_view bytes) {
    return utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
    const struct {
        const char* name;
        std::string in;
        std::string want;
    } cases[] = {
        {"Ascii", "Mix L", "Mix L"},
        {"MultiByte", "K\xC3\xBC" "che", "K\xC3\xBC" "che"},
        {"LoneContinuation", "a\x80" "b", "a\xEF\xBF\xBD" "b"},
        {"TruncatedThreeByte", "\xE2\x82", "\xEF\xBF\xBD"},
        {"TruncatedThenAscii", "\xE2\x82" "x", "\xEF\xBF\xBD" "x"},
        {"Overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"Surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"AboveUnicode", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lossy(c.in), c.want);
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.want);
        EXPECT_TRUE(is_valid_utf8(lossy(c.in)));
    }
}

TEST(Quoted, EscapesWhatCouldBreakALogLine) {
    const struct {
        const char* name;
        std::string in;
        std::string want;
    } cases[] = {
        {"Empty", "", R"("")"},
        {"Plain", "Stage Box", R"("Stage Box")"},
        {"QuoteAndBackslash", R"(a"b\c)", R"("a\"b\\c")"},
        {"NamedControls", std::string("\0\t\r\n", 4), R"("\0\t\r\n")"},
        {"OtherC0AndDelete", "\x01\x1B\x7F", R"("\u{1}\u{1b}\u{7f}")"},
        {"C1Control", "\xC2\x85", R"("\u{85}")"},
        {"MultiByteKept", "K\xC3\xBC" "che \xE2\x80\x83 \xF0\x9F\x8E\xB5",
         "\"K\xC3\xBC" "che \xE2\x80\x83 \xF0\x9F\x8E\xB5\""},
        {"InvalidBytes", "a\xFF\xE2\x82" "b", R"("a\x{ff}\x{e2}\x{82}b")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bemlo_lib::text::quoted(c.in), c.want);
    }
}

}  // namespace

TEST(WithoutCredentials, HidesUserInfoOnly) {
    const struct {
        std::string in;
        std::string want;
    } cases[] = {
        {"http://host:8080/das", "http://host:8080/das"},
        {"http://user:pa%40ss@host/x?y=a@b", "http://***@host/x?y=a@b"},
        {"http://user:p@ss@host", "http://***@host"},
        {"user:pass@host:8080", "***@host:8080"},
        {"host/path@x", "host/path@x"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(bemlo_lib::text::without_credentials(c.in), c.want);
    }
}
