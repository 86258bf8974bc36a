#pragma once
// The strict JSON reader core that every record family reads through (discovery records, DAS
// responses, the network preset). One streaming pass: the SAX parser hands each token to the visitor
// of the value being read, so the first refused value stops the read at its own line and column.
// Refused besides what RFC 8259 refuses: a byte-order mark, text after the value, the same record
// member twice.
//
// Messages follow one pattern, so callers and users can rely on them:
//   "invalid type: string \"x\", expected struct Device"    "missing field `props`"
//   "invalid value: integer `70000`, expected u16"          "duplicate field `key`"
//   "invalid length 2, expected struct DanteDevice with 3 elements"
//   "unknown variant `routing`, expected one of `Routing`, `Monitoring`"
// and Error::to_string appends " at line {} column {}".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace bemlo_lib::json {

enum class ErrorKind {
    syntax,           // not JSON: bad token, byte-order mark, text after the value, input ends early
    invalid_type,     // a JSON type the slot does not take (a string where a record stands)
    invalid_length,   // a record's array form with too few or too many values
    invalid_value,    // the right type, but out of range or not of the form required (a port of 70000)
    unknown_variant,  // an enum name that is not one of the accepted ones
    missing_field,    // a required record member absent
    duplicate_field,  // a record member given twice
};

[[nodiscard]] std::string_view to_string(ErrorKind kind);

// Why a read stopped. Line and column are 1-based and count bytes; the column is that of the last
// byte the reader consumed (0 when it stopped right after a line feed).
struct Error {
    ErrorKind kind = ErrorKind::syntax;
    std::string message;
    std::size_t line = 1;
    std::size_t column = 0;

    // "{message} at line {line} column {column}"
    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const Error&, const Error&) = default;
};

// A refusal raised while reading a value; the reader adds the position.
struct Fault {
    ErrorKind kind = ErrorKind::syntax;
    std::string message;
};

using Step = std::expected<void, Fault>;

// One JSON scalar. Integers without a minus sign arrive as uint64, with one (even "-0") as int64;
// numbers with a fraction or an exponent, and integers beyond 64 bits, as double.
using Scalar = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string>;

// How a message names a value: "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"" (escaped as JSON), "map", "sequence".
[[nodiscard]] std::string describe(const Scalar& value);

[[nodiscard]] Fault invalid_type(std::string_view found, std::string_view expected);
[[nodiscard]] Fault invalid_value(std::string_view found, std::string_view expected);
[[nodiscard]] Fault invalid_length(std::size_t length, std::string_view expected);
[[nodiscard]] Fault missing_field(std::string_view name);
[[nodiscard]] Fault duplicate_field(std::string_view name);
[[nodiscard]] Fault unknown_variant(std::string_view name, std::span<const std::string_view> accepted);

// Reads one JSON value, token by token. The reader calls exactly one of `scalar`, `begin_object`
// or `begin_array` per value; after a successful begin it sends the members or elements, then the
// matching end. A visitor that is not an object or array reader keeps the defaults, which refuse.
// Visitors are reused (re-bound) for every value of their slot, and are neither copied nor moved,
// because record readers point at their member readers.
class Visitor {
public:
    Visitor() = default;
    Visitor(const Visitor&) = delete;
    Visitor& operator=(const Visitor&) = delete;
    virtual ~Visitor() = default;

    // What this slot takes, for messages: "a string", "u16", "struct Device".
    [[nodiscard]] virtual std::string expecting() const = 0;

    [[nodiscard]] virtual Step scalar(Scalar&& value);
    [[nodiscard]] virtual Step begin_object();
    // The visitor of the value of member `name` (only after a successful begin_object).
    [[nodiscard]] virtual std::expected<Visitor*, Fault> member(std::string&& name);
    [[nodiscard]] virtual Step end_object();
    [[nodiscard]] virtual Step begin_array();
    // The visitor of the next element (only after a successful begin_array).
    [[nodiscard]] virtual std::expected<Visitor*, Fault> element();
    [[nodiscard]] virtual Step end_array();
};

// Takes any value, of any depth, and keeps nothing: members a record does not know.
[[nodiscard]] Visitor& ignore();

// Reads `text` as exactly one JSON value (white space around it allowed) into `root`. Stops at the
// first refusal; what `root` wrote into its target by then is partial and must be dropped.
[[nodiscard]] std::expected<void, Error> read(std::string_view text, Visitor& root);

// ---- Readers of plain values. Each writes into the target given to `bind` before the value. ----

class StringReader final : public Visitor {
public:
    void bind(std::string& target) { target_ = &target; }
    [[nodiscard]] std::string expecting() const override { return "a string"; }
    [[nodiscard]] Step scalar(Scalar&& value) override;

private:
    std::string* target_ = nullptr;
};

// A string or null (none).
class OptionalStringReader final : public Visitor {
public:
    void bind(std::optional<std::string>& target) { target_ = &target; }
    [[nodiscard]] std::string expecting() const override { return "a string or null"; }
    [[nodiscard]] Step scalar(Scalar&& value) override;

private:
    std::optional<std::string>* target_ = nullptr;
};

class BoolReader final : public Visitor {
public:
    void bind(bool& target) { target_ = &target; }
    [[nodiscard]] std::string expecting() const override { return "a boolean"; }
    [[nodiscard]] Step scalar(Scalar&& value) override;

private:
    bool* target_ = nullptr;
};

// The integer of a scalar if it fits in [min, max]; the fault names `expected` ("u16").
[[nodiscard]] std::expected<std::int64_t, Fault> integer_in(const Scalar& value, std::int64_t min,
                                                            std::int64_t max, std::string_view expected);
[[nodiscard]] std::expected<std::uint64_t, Fault> unsigned_in(const Scalar& value, std::uint64_t max,
                                                              std::string_view expected);

// A JSON integer within the range of T (std::uint8_t to std::int64_t); no fraction, no exponent.
template <class T>
class IntegerReader final : public Visitor {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);

public:
    void bind(T& target) { target_ = &target; }
    [[nodiscard]] std::string expecting() const override {
        return std::string(std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
    }
    [[nodiscard]] Step scalar(Scalar&& value) override {
        if constexpr (std::is_signed_v<T>) {
            const auto v = integer_in(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                      expecting());
            if (!v) return std::unexpected(v.error());
            *target_ = static_cast<T>(*v);
        } else {
            const auto v = unsigned_in(value, std::numeric_limits<T>::max(), expecting());
            if (!v) return std::unexpected(v.error());
            *target_ = static_cast<T>(*v);
        }
        return {};
    }

private:
    T* target_ = nullptr;
};

// A JSON array of values read by ElementReader (which must have `bind(Element&)`), in array order.
template <class Element, class ElementReader>
class ListReader final : public Visitor {
public:
    void bind(std::vector<Element>& target) { target_ = &target; }
    [[nodiscard]] std::string expecting() const override { return "a sequence"; }
    [[nodiscard]] Step begin_array() override {
        target_->clear();
        return {};
    }
    [[nodiscard]] std::expected<Visitor*, Fault> element() override {
        element_.bind(target_->emplace_back());
        return &element_;
    }
    [[nodiscard]] Step end_array() override { return {}; }

private:
    std::vector<Element>* target_ = nullptr;
    ElementReader element_;
};

// A JSON object whose member values are strings, into a map from member name to value. A name
// given twice keeps its later value: a map is not a record.
template <class Map>
class StringMapReader final : public Visitor {
public:
    void bind(Map& target) { target_ = &target; }
    [[nodiscard]] std::string expecting() const override { return "a map"; }
    [[nodiscard]] Step begin_object() override {
        target_->clear();
        return {};
    }
    [[nodiscard]] std::expected<Visitor*, Fault> member(std::string&& name) override {
        value_.bind((*target_)[std::move(name)]);
        return &value_;
    }
    [[nodiscard]] Step end_object() override { return {}; }

private:
    Map* target_ = nullptr;
    StringReader value_;
};

// ---- Records ----

enum class Presence {
    required,   // must be given, in both forms
    optional,   // may be left out of the object form (keeps the target's default); the array form needs it
    defaulted,  // may be left out of either form, where it keeps the target's default
};

struct Member {
    std::string_view name;
    Presence presence = Presence::required;
    Visitor* reader = nullptr;
};

// A record read from an object (members by name, in any order; unknown names skipped whatever they
// hold) or from an array of its member values in declaration order. A derived reader binds its
// member readers to the fields of a default-constructed target, then calls `start`.
class RecordReader : public Visitor {
public:
    [[nodiscard]] std::string expecting() const override;
    [[nodiscard]] Step begin_object() override;
    [[nodiscard]] std::expected<Visitor*, Fault> member(std::string&& name) override;
    [[nodiscard]] Step end_object() override;
    [[nodiscard]] Step begin_array() override;
    [[nodiscard]] std::expected<Visitor*, Fault> element() override;
    [[nodiscard]] Step end_array() override;

protected:
    // `record` names the record in messages ("Device" gives "struct Device").
    explicit RecordReader(std::string_view record) : record_(record) {}
    // The members in declaration order (at most 64); the span must outlive the reader.
    [[nodiscard]] virtual std::span<const Member> members() const = 0;
    // Forgets the members seen so far: call from `bind`.
    void start() {
        seen_ = 0;
        elements_ = 0;
    }

private:
    [[nodiscard]] std::string length_text() const;

    std::string_view record_;
    std::uint64_t seen_ = 0;     // bit i: member i was given
    std::size_t elements_ = 0;   // values read so far in the array form
};

}  // namespace bemlo_lib::json
