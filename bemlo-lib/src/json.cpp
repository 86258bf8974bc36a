/*
 * Reads JSON text in one streaming pass and hands each value to a Visitor instead of building a
 * document. read feeds the text through TrackingIterator into nlohmann's SAX parser, and the
 * parser's callbacks land in Router. Router keeps a stack of open objects and arrays and asks the
 * enclosing visitor, through member or element, which visitor takes the next value. The first
 * fault a visitor returns, or the parser's own syntax error, is stored with the line and column
 * the iterator had reached, and the parse stops there. The readers at the end fill strings, flags
 * and records, and the Fault helpers word every message the same way.
 */
#include "bemlo_lib/json.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cassert>
#include <iterator>

namespace bemlo_lib::json {

namespace {

struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};

// Hands the text to the parser byte by byte and counts lines and columns as it goes, so any callback
// knows where the parser stands. Copies share one Position: the parser copies its iterators.
class TrackingIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator() = default;
    TrackingIterator(const char* at, Position* position) : at_(at), position_(position) {}

    reference operator*() const { return *at_; }
    TrackingIterator& operator++() {
        // A newline starts the next line at column 0, so the column counts bytes read on the
        // current line; a multi-byte UTF-8 character adds one per byte.
        if (*at_ == '\n') {
            ++position_->line;
            position_->column = 0;
        } else {
            ++position_->column;
        }
        ++at_;
        return *this;
    }
    TrackingIterator operator++(int) {
        auto before = *this;
        ++*this;
        return before;
    }
    // Only the address is compared, so the end iterator matches however its Position pointer is
    // set.
    friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) { return a.at_ == b.at_; }

private:
    const char* at_ = nullptr;
    Position* position_ = nullptr;
};

// nlohmann's parse messages read "[json.exception.parse_error.101] parse error at line 1, column 2:
// syntax error while parsing value - invalid literal; last read: 'tru'; expected end of input". The
// position is ours to add, and the last-read token is cut out: it can be a whole megabyte string, or
// bytes that are not UTF-8, and the message ends up in a one-line status text.
std::string syntax_message(const std::string& what) {
    const auto column = what.find("column ");
    const auto colon = column == std::string::npos ? std::string::npos : what.find(": ", column);
    std::string message = colon == std::string::npos ? what : what.substr(colon + 2);
    const auto token = message.find("; last read: '");
    if (token == std::string::npos) return message;
    const auto expected = message.rfind("'; expected ");
    // rfind takes the last "'; expected ", so a quote inside the read token cannot end the cut
    // early. If none follows the token, everything from the token on is dropped.
    std::string tail = expected == std::string::npos || expected < token ? "" : message.substr(expected + 1);
    message.resize(token);
    return message + tail;
}

// The SAX handler: routes each token to the visitor of the value it belongs to.
class Router {
public:
    // position is held by reference and read only in fail, so each error carries wherever the
    // iterators stood at that moment.
    Router(Visitor& root, const Position& position) : root_(&root), position_(position) {}

    bool null() { return put(Scalar(nullptr)); }
    bool boolean(bool value) { return put(Scalar(value)); }
    bool number_integer(std::int64_t value) { return put(Scalar(value)); }
    bool number_unsigned(std::uint64_t value) { return put(Scalar(value)); }
    bool number_float(double value, const std::string&) { return put(Scalar(value)); }
    bool string(std::string& value) { return put(Scalar(std::move(value))); }
    bool binary(nlohmann::json::binary_t&) { return fail(invalid_type("binary", "JSON text")); }

    // The object's frame is pushed only after its visitor accepts begin_object; end_object later
    // reaches that same visitor at the top of the stack.
    bool start_object(std::size_t) {
        auto* visitor = slot();
        if (!visitor) return false;
        if (const auto step = visitor->begin_object(); !step) return fail(step.error());
        frames_.push_back({visitor, nullptr, true});
        return true;
    }
    // The member's visitor waits in pending until the value's own callback claims it through slot.
    // A name the visitor does not know comes back as ignore, so its value is still consumed.
    bool key(std::string& name) {
        auto next = frames_.back().visitor->member(std::move(name));
        if (!next) return fail(next.error());
        frames_.back().pending = *next;
        return true;
    }
    bool end_object() { return close(frames_.back().visitor->end_object()); }
    bool start_array(std::size_t) {
        auto* visitor = slot();
        if (!visitor) return false;
        if (const auto step = visitor->begin_array(); !step) return fail(step.error());
        frames_.push_back({visitor, nullptr, false});
        return true;
    }
    bool end_array() { return close(frames_.back().visitor->end_array()); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        return fail({ErrorKind::syntax, syntax_message(error.what())});
    }

    [[nodiscard]] const std::optional<Error>& error() const { return error_; }

private:
    // One entry for each open container. object tells slot whether key has already chosen the next
    // value's visitor or element must be asked.
    struct Frame {
        Visitor* visitor;
        Visitor* pending;  // the member whose value comes next (objects only)
        bool object;
    };

    // The visitor of the value that starts now, or null after recording the refusal.
    Visitor* slot() {
        // The root visitor is handed out once; exchange leaves null behind so no later value can
        // claim it.
        if (frames_.empty()) return std::exchange(root_, nullptr);
        auto& top = frames_.back();
        // Clearing pending makes each member's visitor serve exactly one value.
        if (top.object) return std::exchange(top.pending, nullptr);
        auto next = top.visitor->element();
        if (!next) {
            fail(next.error());
            return nullptr;
        }
        return *next;
    }
    bool put(Scalar&& value) {
        auto* visitor = slot();
        if (!visitor) return false;
        const auto step = visitor->scalar(std::move(value));
        return step ? true : fail(step.error());
    }
    // The frame is popped before the step is checked, so the stack stays balanced even on a
    // refusal.
    bool close(const Step& step) {
        frames_.pop_back();
        return step ? true : fail(step.error());
    }
    bool fail(Fault fault) {
        // The parser stops at the first false, so the first refusal is the one kept.
        if (!error_) error_ = Error{fault.kind, std::move(fault.message), position_.line, position_.column};
        return false;
    }

    Visitor* root_;
    const Position& position_;
    std::vector<Frame> frames_;
    std::optional<Error> error_;
};

std::string json_quoted(const std::string& text) {
    // The replace handler substitutes invalid UTF-8 instead of throwing, so a string that is not
    // UTF-8 can still be quoted in a message.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Reached only for a value outside the listed enumerators.
std::string_view to_string(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::syntax: return "syntax";
    case ErrorKind::invalid_type: return "invalid_type";
    case ErrorKind::invalid_length: return "invalid_length";
    case ErrorKind::invalid_value: return "invalid_value";
    case ErrorKind::unknown_variant: return "unknown_variant";
    case ErrorKind::missing_field: return "missing_field";
    case ErrorKind::duplicate_field: return "duplicate_field";
    }
    return "unknown";
}

std::string Error::to_string() const { return fmt::format("{} at line {} column {}", message, line, column); }

// Produces the "found" part of a message, such as integer `7`, or string "a\"b" with JSON quoting
// and escaping.
std::string describe(const Scalar& value) {
    struct Describe {
        std::string operator()(std::nullptr_t) const { return "null"; }
        std::string operator()(bool v) const { return fmt::format("boolean `{}`", v); }
        std::string operator()(std::uint64_t v) const { return fmt::format("integer `{}`", v); }
        std::string operator()(std::int64_t v) const { return fmt::format("integer `{}`", v); }
        std::string operator()(double v) const { return fmt::format("floating point `{}`", v); }
        std::string operator()(const std::string& v) const { return "string " + json_quoted(v); }
    };
    return std::visit(Describe{}, value);
}

Fault invalid_type(std::string_view found, std::string_view expected) {
    return {ErrorKind::invalid_type, fmt::format("invalid type: {}, expected {}", found, expected)};
}

Fault invalid_value(std::string_view found, std::string_view expected) {
    return {ErrorKind::invalid_value, fmt::format("invalid value: {}, expected {}", found, expected)};
}

Fault invalid_length(std::size_t length, std::string_view expected) {
    return {ErrorKind::invalid_length, fmt::format("invalid length {}, expected {}", length, expected)};
}

Fault missing_field(std::string_view name) {
    return {ErrorKind::missing_field, fmt::format("missing field `{}`", name)};
}

Fault duplicate_field(std::string_view name) {
    return {ErrorKind::duplicate_field, fmt::format("duplicate field `{}`", name)};
}

// Example: name "x" with accepted {"a", "b"} gives "unknown variant `x`, expected one of `a`,
// `b`".
Fault unknown_variant(std::string_view name, std::span<const std::string_view> accepted) {
    std::string list;
    for (const auto& a : accepted) list += fmt::format("{}`{}`", list.empty() ? "" : ", ", a);
    return {ErrorKind::unknown_variant, fmt::format("unknown variant `{}`, expected one of {}", name, list)};
}

// By default a visitor refuses every scalar, object and array, naming what expecting() wanted.
// member and element route into ignore, so a subclass that accepts a container but does not
// override these skips its contents.
Step Visitor::scalar(Scalar&& value) { return std::unexpected(invalid_type(describe(value), expecting())); }
Step Visitor::begin_object() { return std::unexpected(invalid_type("map", expecting())); }
std::expected<Visitor*, Fault> Visitor::member(std::string&&) { return &ignore(); }
Step Visitor::end_object() { return {}; }
Step Visitor::begin_array() { return std::unexpected(invalid_type("sequence", expecting())); }
std::expected<Visitor*, Fault> Visitor::element() { return &ignore(); }
Step Visitor::end_array() { return {}; }

Visitor& ignore() {
    // Stateless: the router keeps the nesting, so one instance serves every depth and thread.
    class Ignore final : public Visitor {
    public:
        [[nodiscard]] std::string expecting() const override { return "any value"; }
        [[nodiscard]] Step scalar(Scalar&&) override { return {}; }
        [[nodiscard]] Step begin_object() override { return {}; }
        // Returning itself for every member and element lets one instance swallow a whole subtree
        // of any shape.
        [[nodiscard]] std::expected<Visitor*, Fault> member(std::string&&) override { return this; }
        [[nodiscard]] Step begin_array() override { return {}; }
        [[nodiscard]] std::expected<Visitor*, Fault> element() override { return this; }
    };
    // A function-local static is built once on first use, and C++ makes that initialisation
    // thread-safe.
    static Ignore instance;
    return instance;
}

// Strict mode makes anything after the first value a syntax error, so the text must hold exactly
// one value.
std::expected<void, Error> read(std::string_view text, Visitor& root) {
    // The parser would skip a byte-order mark; JSON text has none (RFC 8259, section 8.1).
    if (text.starts_with("\xEF\xBB\xBF")) {
        return std::unexpected(Error{ErrorKind::syntax, "syntax error: byte-order mark before the value", 1, 1});
    }
    // position sits on this frame and is shared by both iterators and the router for the whole
    // parse.
    Position position;
    Router router(root, position);
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(TrackingIterator(text.data(), &position),
                                       TrackingIterator(text.data() + text.size(), &position), &router,
                                       nlohmann::json::input_format_t::json, /*strict=*/true);
    } catch (const std::exception& e) {
        // The SAX path reports through parse_error; this only guards against a library surprise.
        return std::unexpected(Error{ErrorKind::syntax, e.what(), position.line, position.column});
    }
    // A recorded fault takes precedence: the parser returns false as soon as any callback refuses.
    if (router.error()) return std::unexpected(*router.error());
    assert(ok);
    (void)ok;
    return {};
}

Step StringReader::scalar(Scalar&& value) {
    auto* text = std::get_if<std::string>(&value);
    if (!text) return std::unexpected(invalid_type(describe(value), expecting()));
    *target_ = std::move(*text);
    return {};
}

// null clears the optional, a string sets it, and anything else is a type error. An absent member
// leaves the optional as it was, because this visitor is never called.
Step OptionalStringReader::scalar(Scalar&& value) {
    if (std::holds_alternative<std::nullptr_t>(value)) {
        target_->reset();
        return {};
    }
    auto* text = std::get_if<std::string>(&value);
    if (!text) return std::unexpected(invalid_type(describe(value), expecting()));
    *target_ = std::move(*text);
    return {};
}

Step BoolReader::scalar(Scalar&& value) {
    const auto* flag = std::get_if<bool>(&value);
    if (!flag) return std::unexpected(invalid_type(describe(value), expecting()));
    *target_ = *flag;
    return {};
}

// Example with min -10 and max 10: unsigned 12 fails the max check, signed -3 is returned, and a
// float or string is an invalid type rather than an invalid value. A negative max refuses every
// unsigned value; otherwise the cast keeps the value, since u is at most max.
std::expected<std::int64_t, Fault> integer_in(const Scalar& value, std::int64_t min, std::int64_t max,
                                              std::string_view expected) {
    if (const auto* u = std::get_if<std::uint64_t>(&value)) {
        if (max < 0 || *u > static_cast<std::uint64_t>(max)) {
            return std::unexpected(invalid_value(describe(value), expected));
        }
        return static_cast<std::int64_t>(*u);
    }
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
        if (*i < min || *i > max) return std::unexpected(invalid_value(describe(value), expected));
        return *i;
    }
    return std::unexpected(invalid_type(describe(value), expected));
}

std::expected<std::uint64_t, Fault> unsigned_in(const Scalar& value, std::uint64_t max,
                                                std::string_view expected) {
    if (const auto* u = std::get_if<std::uint64_t>(&value)) {
        if (*u > max) return std::unexpected(invalid_value(describe(value), expected));
        return *u;
    }
    // Any integer written with a minus sign, "-0" included, is refused by an unsigned slot.
    if (std::holds_alternative<std::int64_t>(value)) {
        return std::unexpected(invalid_value(describe(value), expected));
    }
    return std::unexpected(invalid_type(describe(value), expected));
}

std::string RecordReader::expecting() const { return fmt::format("struct {}", record_); }

std::string RecordReader::length_text() const {
    return fmt::format("struct {} with {} elements", record_, members().size());
}

Step RecordReader::begin_object() { return {}; }

// Names are matched in members() order, and member i is marked in bit i of seen_. A known name
// seen twice is refused, while unknown names go to ignore and may repeat freely.
std::expected<Visitor*, Fault> RecordReader::member(std::string&& name) {
    const auto all = members();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].name != name) continue;
        if (seen_ & (std::uint64_t{1} << i)) return std::unexpected(duplicate_field(all[i].name));
        seen_ |= std::uint64_t{1} << i;
        return all[i].reader;
    }
    return &ignore();
}

// Only required members are checked; members with any other presence may be absent from an object.
Step RecordReader::end_object() {
    const auto all = members();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].presence == Presence::required && !(seen_ & (std::uint64_t{1} << i))) {
            return std::unexpected(missing_field(all[i].name));
        }
    }
    return {};
}

Step RecordReader::begin_array() { return {}; }

// In array form, members are filled by position: element 0 goes to member 0, and so on.
std::expected<Visitor*, Fault> RecordReader::element() {
    const auto all = members();
    const auto index = elements_++;
    // Surplus values are read to the end so the message can give their number.
    return index < all.size() ? all[index].reader : &ignore();
}

// Example with members a and b required and c defaulted: [1,2] passes because only c is missing.
// [1] fails with length 1 because b is required. [1,2,3,4] fails with length 4, the full surplus
// count.
Step RecordReader::end_array() {
    const auto all = members();
    if (elements_ > all.size()) return std::unexpected(invalid_length(elements_, length_text()));
    for (auto i = elements_; i < all.size(); ++i) {
        if (all[i].presence != Presence::defaulted) return std::unexpected(invalid_length(i, length_text()));
    }
    return {};
}

}  // namespace bemlo_lib::json
