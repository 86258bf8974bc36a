#include "bemlo_lib/number.hpp"

#include <charconv>
#include <system_error>

namespace bemlo_lib::number {

namespace {

std::size_t skip_digits(std::string_view text, std::size_t pos) {
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    return pos;
}

// The grammar of `parse_float`, checked before from_chars sees the text: from_chars alone would also
// take "inf", "nan" and a prefix of the text.
bool is_decimal_number(std::string_view text) {
    std::size_t pos = 0;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    const auto integer_end = skip_digits(text, pos);
    bool has_digits = integer_end > pos;
    pos = integer_end;
    if (pos < text.size() && text[pos] == '.') {
        const auto fraction_end = skip_digits(text, pos + 1);
        has_digits = has_digits || fraction_end > pos + 1;
        pos = fraction_end;
    }
    if (!has_digits) return false;
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
        const auto exponent_end = skip_digits(text, pos);
        if (exponent_end == pos) return false;
        pos = exponent_end;
    }
    return pos == text.size();
}

// Whether an unsigned decimal number (as is_decimal_number admits, sign removed) is at least 1, so
// that a value out of float's range overflowed rather than underflowed. Asked of the text, not of a
// wider parse: a double is out of range too from 1e309 on. The exponent saturates: a text long enough
// to need more is far out of range either way.
bool at_least_one(std::string_view text) {
    const auto mantissa_end = std::min(text.find_first_of("eE"), text.size());
    const auto mantissa = text.substr(0, mantissa_end);
    const auto point = std::min(mantissa.find('.'), mantissa.size());
    const auto integer = mantissa.substr(0, point);
    const auto first_digit = integer.find_first_not_of('0');
    long order = 0;  // decimal digits before the point of the mantissa's leading significant digit
    if (first_digit != std::string_view::npos) {
        order = static_cast<long>(integer.size() - first_digit);
    } else {
        const auto fraction = mantissa.substr(std::min(point + 1, mantissa.size()));
        order = -static_cast<long>(std::min(fraction.find_first_not_of('0'), fraction.size()));
    }
    long exponent = 0;
    if (mantissa_end < text.size()) {
        auto digits = text.substr(mantissa_end + 1);
        const bool negative = !digits.empty() && digits.front() == '-';
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
        for (const char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000L);
        if (negative) exponent = -exponent;
    }
    return order + exponent > 0;
}

}  // namespace

const char* to_string(ParseError error) noexcept {
    switch (error) {
        case ParseError::invalid_digit: return "invalid digit found in string";
        case ParseError::too_large: return "number too large to fit in target type";
    }
    return "invalid number";
}

std::expected<std::uint64_t, ParseError> parse_unsigned(std::string_view text, std::uint64_t max) noexcept {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::unexpected(ParseError::invalid_digit);
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::unexpected(ParseError::invalid_digit);
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // value x 10 + digit > max, asked without computing it: at a 64-bit maximum it would wrap.
        if (digit > max || value > (max - digit) / 10) return std::unexpected(ParseError::too_large);
        value = value * 10 + digit;
    }
    return value;
}

std::optional<float> parse_float(std::string_view text) noexcept {
    if (!is_decimal_number(text)) return std::nullopt;
    const bool negative = text.front() == '-';
    // The digits alone: from_chars takes no "+", and an out-of-range value is judged on its magnitude.
    if (text.front() == '+' || negative) text.remove_prefix(1);
    float value = 0.0f;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range) {
        value = at_least_one(text) ? std::numeric_limits<float>::infinity() : 0.0f;
    } else if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

}  // namespace bemlo_lib::number
