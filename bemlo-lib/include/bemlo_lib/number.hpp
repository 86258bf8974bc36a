#pragma once
// Numbers the way the whole tree reads and counts them: unsigned decimals from TXT records, the
// environment and command lines by one rule; counters that stop at the top instead of wrapping; frame
// counts as time. Everything here is pure, allocates nothing and may run on a real-time path.

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string_view>

namespace bemlo_lib::number {

// Why a text is no number of the target type.
enum class ParseError {
    invalid_digit,  // empty, a lone "+", a "-", white space or any other character than a digit
    too_large,      // the digits read so far already exceed the type's maximum
};
// "invalid digit found in string", "number too large to fit in target type": the reasons the
// environment readers put after a variable's name.
[[nodiscard]] const char* to_string(ParseError error) noexcept;

// One or more decimal digits with one optional leading "+", and nothing else: no white space, no "-".
// Leading zeros are digits like any other ("007" is 7). Read left to right, so the first character that
// is no digit, or the first digit that takes the value past `max`, decides the error: "99999x" with a
// 16-bit maximum is too large, "9x9999" an invalid digit.
[[nodiscard]] std::expected<std::uint64_t, ParseError> parse_unsigned(std::string_view text,
                                                                      std::uint64_t max) noexcept;

// The same for the range of `T`: `parse_unsigned<std::uint16_t>("+8")` is 8.
template <std::unsigned_integral T>
[[nodiscard]] std::expected<T, ParseError> parse_unsigned(std::string_view text) noexcept {
    const auto value = parse_unsigned(text, std::numeric_limits<T>::max());
    if (!value) return std::unexpected(value.error());
    return static_cast<T>(*value);
}

// A decimal floating-point text as people write it, whole: an optional sign, digits with an optional
// point and fraction (one digit at least), an optional exponent ("5.", ".5", "-1e3", "+2E-1"). No white
// space, "inf", "nan" or hexadecimal. A value beyond float's range is infinity, one too small for it
// zero, each with the text's sign, as float arithmetic would round them.
[[nodiscard]] std::optional<float> parse_float(std::string_view text) noexcept;

// a + b, or the largest u64 when the sum does not fit. Counters that only grow use it, so a long run
// ends at the top instead of starting again from zero.
[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                              : a + b;
}

// How long `frames` last at `rate_hz` (0 is taken as 1 Hz), rounded down to the nanosecond; the
// largest duration when that does not fit. Exact for every input: whole seconds and the remainder are
// computed apart, so no product wraps.
[[nodiscard]] constexpr std::chrono::nanoseconds frames_to_ns(std::uint64_t frames,
                                                              std::uint32_t rate_hz) noexcept {
    constexpr std::uint64_t ns_per_second = 1'000'000'000;
    constexpr auto longest = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count());
    const std::uint64_t rate = std::max<std::uint32_t>(rate_hz, 1);
    const std::uint64_t seconds = frames / rate;
    const std::uint64_t rest_ns = frames % rate * ns_per_second / rate;  // rest < 2^32: below 2^62
    if (seconds > (longest - rest_ns) / ns_per_second) return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * ns_per_second + rest_ns));
}

}  // namespace bemlo_lib::number
