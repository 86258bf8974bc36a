/*
 * Table tests for the number helpers: strict unsigned and float parsing from text, saturating
 * 64-bit addition, and converting audio frame counts to nanoseconds. Each table runs under
 * `SCOPED_TRACE` so a failure names its row.
 */
#include "bemlo_lib/number.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace {

using namespace bemlo_lib::number;
using std::chrono::nanoseconds;

constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();

// One row of the unsigned table: the input text, the inclusive upper bound, and either the value
// or the error expected.
struct ParseCase {
    std::string_view name;
    std::string_view text;
    std::uint64_t max;
    std::expected<std::uint64_t, ParseError> want;
};

// The rule being pinned: at most one leading '+', then one or more ASCII digits with any number of
// leading zeros, and a value no greater than `max`. A sign of '-', even on "-0", spaces, hex,
// fractions and non-ASCII digits are all `invalid_digit`.
TEST(ParseUnsigned, ReadsDigitsWithOnePlusAndNothingElse) {
    const auto invalid = std::unexpected(ParseError::invalid_digit);
    const auto too_large = std::unexpected(ParseError::too_large);
    const ParseCase cases[] = {
        {"Zero", "0", 65535, 0},
        {"Plus", "+8", 65535, 8},
        {"LeadingZeros", "007", 65535, 7},
        {"PlusThenZeros", "+0032", 65535, 32},
        {"AtMax", "65535", 65535, 65535},
        {"AboveMax", "65536", 65535, too_large},
        {"ManyZerosBeforeMax", "0000000000000000000065535", 65535, 65535},
        {"Empty", "", 65535, invalid},
        {"LonePlus", "+", 65535, invalid},
        {"TwoPlus", "++1", 65535, invalid},
        {"Minus", "-1", 65535, invalid},
        {"LoneMinus", "-", 65535, invalid},
        {"MinusZero", "-0", 65535, invalid},
        {"LeadingSpace", " 1", 65535, invalid},
        {"TrailingSpace", "1 ", 65535, invalid},
        {"PlusSpace", "+ 1", 65535, invalid},
        {"Hex", "0x10", 65535, invalid},
        {"Fraction", "1.0", 65535, invalid},
        {"FullWidthDigit", "\xef\xbc\x91", 65535, invalid},
        // Left to right: whichever fault comes first names the error.
        {"OverflowBeforeBadDigit", "99999x", 65535, too_large},
        {"BadDigitBeforeOverflow", "9x9999", 65535, invalid},
        {"ByteMax", "255", 255, 255},
        {"ByteOverflowBeforeBadDigit", "256x", 255, too_large},
        // At a 64-bit maximum, a check that computed value x 10 + digit would wrap and pass.
        {"U64Max", "18446744073709551615", u64_max, u64_max},
        {"U64MaxPlusOne", "18446744073709551616", u64_max, too_large},
        {"U64TimesTen", "184467440737095516150", u64_max, too_large},
        {"U64FarAbove", "99999999999999999999999", u64_max, too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // `std::expected` compares equal only when both sides hold the same alternative with equal
        // contents, so a value never matches an error.
        EXPECT_EQ(parse_unsigned(c.text, c.max), c.want);
    }
}

// With the template form, the bound is the maximum of the named type: "256" is too large for
// `uint8_t`, while 4294967295 fits `uint32_t`.
TEST(ParseUnsigned, TakesTheRangeOfItsType) {
    EXPECT_EQ(parse_unsigned<std::uint8_t>("+255"), std::uint8_t{255});
    EXPECT_EQ(parse_unsigned<std::uint8_t>("256"), std::unexpected(ParseError::too_large));
    EXPECT_EQ(parse_unsigned<std::uint16_t>("65536"), std::unexpected(ParseError::too_large));
    EXPECT_EQ(parse_unsigned<std::uint32_t>("4294967295"), std::uint32_t{4294967295u});
    EXPECT_EQ(parse_unsigned<std::uint32_t>("4294967296"), std::unexpected(ParseError::too_large));
    EXPECT_EQ(parse_unsigned<std::uint64_t>("18446744073709551615"), u64_max);
}

// Accepted texts are a sign, digits with an optional '.', and an optional exponent with its own
// sign; at least one digit must come before the exponent. Words such as inf and nan, hex, commas,
// spaces and units are rejected as no value. An overflow gives ±infinity and an underflow gives
// zero.
TEST(ParseFloat, ReadsDecimalsAsWrittenAndRoundsRangeLikeFloat) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::string_view text;
        std::optional<float> want;
    };
    const Case cases[] = {
        {"2", 2.0f},    {"+2.5", 2.5f},   {"-2.5", -2.5f}, {".5", 0.5f},     {"5.", 5.0f},    {"2E+1", 20.0f},
        {"1e-1", 0.1f}, {"-0", -0.0f},    {"", {}},        {".", {}},        {"+", {}},       {"e2", {}},
        {"2e", {}},     {"2e+", {}},      {" 2", {}},      {"2 ", {}},       {"--2", {}},     {"+-2", {}},
        {"inf", {}},    {"nan", {}},      {"0x10", {}},    {"1,5", {}},      {"2ch", {}},
        // Beyond float's range: the magnitude decides, also where a double overflows as well.
        {"1e39", inf},  {"-1e39", -inf},  {"1e400", inf},  {"-1e400", -inf}, {"1e-50", 0.0f},
        {"1e-400", 0.0f},
        {"0.0000000000000000000000000000000000000000000000000001", 0.0f},
        {"100000000000000000000000000000000000000000", inf},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_float(c.text), c.want);
    }
}

// The sum stops at the 64-bit maximum instead of wrapping, whichever operand is large.
TEST(SaturatingAdd, StopsAtTheTop) {
    EXPECT_EQ(saturating_add(2, 3), 5u);
    EXPECT_EQ(saturating_add(u64_max - 1, 1), u64_max);
    EXPECT_EQ(saturating_add(u64_max - 1, 2), u64_max);
    EXPECT_EQ(saturating_add(1, u64_max), u64_max);
    EXPECT_EQ(saturating_add(u64_max, u64_max), u64_max);
}

// The result is frames × 10^9 / rate, rounded down, and a rate of 0 is treated as 1 Hz. For
// example, 96001 frames at 48000 Hz give 2 s plus 10^9/48000 ≈ 20833 ns. At 1 Hz, 9223372036 s
// still fit in signed 64-bit nanoseconds and one more second does not, so the result becomes
// `nanoseconds::max()`. (2^64−1) / (2^32−1) is exactly 4294967297 s.
TEST(FramesToNs, IsExactAndSaturates) {
    struct Case {
        std::string_view name;
        std::uint64_t frames;
        std::uint32_t rate_hz;
        nanoseconds want;
    };
    const Case cases[] = {
        {"OnePacket", 48, 48000, nanoseconds(1'000'000)},
        {"RoundedDown", 1, 44100, nanoseconds(22'675)},
        {"NoFrames", 0, 48000, nanoseconds(0)},
        {"ZeroRateIsOneHertz", 3, 0, nanoseconds(3'000'000'000)},
        {"SecondsAndRest", 96001, 48000, nanoseconds(2'000'020'833)},
        // frames x 10^9 wraps 64 bits here; the result must not.
        {"PastAWrappingProduct", 48000ull << 20, 48000, nanoseconds(1'048'576'000'000'000)},
        {"LargestThatFits", 9'223'372'036, 1, nanoseconds(9'223'372'036'000'000'000)},
        {"TooLongAtOneHertz", 9'223'372'037, 1, nanoseconds::max()},
        {"TooLongAtPacketRate", u64_max, 48000, nanoseconds::max()},
        {"AllFramesAtTheHighestRate", u64_max, 4294967295u, nanoseconds(4'294'967'297'000'000'000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(frames_to_ns(c.frames, c.rate_hz), c.want);
    }
}

}  // namespace
