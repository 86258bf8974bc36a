/*
 * Tests a streaming JSON reader that fills plain structs through hand-written record readers. Each
 * record reader points its slot readers at the fields of one target object, calls start(), and
 * lists its members with a presence rule. read_rig ties a fresh Rig to a RigReader and returns
 * either the filled Rig or the reader's Error. The cases cover the object form and the positional
 * array form, a table of refusals checked by kind and by exact message with position, which error
 * wins when several are present, and truncated, mutated and deeply nested input.
 */
#include "bemlo_lib/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace json = bemlo_lib::json;
using json::ErrorKind;

// A small record family that uses every kind of slot the core offers.
struct Channel {
    std::uint16_t number = 0;
    std::string name;
};

// Target of RigReader; the array form takes these fields in the order of RigReader::members_, so
// ["T", "n", [], {}, true] gives title T, note n, no channels, no tags and armed true.
struct Rig {
    std::string title;
    std::optional<std::string> note;
    std::vector<Channel> channels;
    std::map<std::string, std::string> tags;
    bool armed = false;
    std::int16_t trim_db = -6;  // defaulted: keeps -6 when left out
};

// Reads a Channel from either an object or a two-element array; bind must run before the reader is
// passed to json::read, and it calls start() only after every slot reader has been bound.
class ChannelReader final : public json::RecordReader {
public:
    ChannelReader() : RecordReader("Channel") {}
    void bind(Channel& c) {
        number_.bind(c.number);
        name_.bind(c.name);
        start();
    }

private:
    [[nodiscard]] std::span<const json::Member> members() const override { return members_; }
    json::IntegerReader<std::uint16_t> number_;
    json::StringReader name_;
    // The order here is the array-form order, so [2, "Right"] gives number 2 and name Right; the
    // name "Channel" passed to RecordReader shows up in messages such as "expected struct Channel
    // with 2 elements".
    const json::Member members_[2] = {{"number", json::Presence::required, &number_},
                                      {"name", json::Presence::required, &name_}};
};

class RigReader final : public json::RecordReader {
public:
    RigReader() : RecordReader("Rig") {}
    void bind(Rig& r) {
        title_.bind(r.title);
        note_.bind(r.note);
        channels_.bind(r.channels);
        tags_.bind(r.tags);
        armed_.bind(r.armed);
        trim_.bind(r.trim_db);
        start();
    }

private:
    [[nodiscard]] std::span<const json::Member> members() const override { return members_; }
    json::StringReader title_;
    json::OptionalStringReader note_;
    // Each element is read through a ChannelReader, so one list can mix the object and array
    // forms, as the first test does.
    json::ListReader<Channel, ChannelReader> channels_;
    // Values must be strings; unlike record members, a repeated key is accepted and the later
    // value replaces the earlier one.
    json::StringMapReader<std::map<std::string, std::string>> tags_;
    json::BoolReader armed_;
    json::IntegerReader<std::int16_t> trim_;
    // Required members must appear; the optional note may be left out or be null and then stays
    // nullopt; the defaulted trim_db keeps the field's initial -6 when absent. In the array form
    // only trailing defaulted members may be left off, so five elements pass but three give
    // invalid_length.
    const json::Member members_[6] = {
        {"title", json::Presence::required, &title_},     {"note", json::Presence::optional, &note_},
        {"channels", json::Presence::required, &channels_}, {"tags", json::Presence::required, &tags_},
        {"armed", json::Presence::required, &armed_},     {"trim_db", json::Presence::defaulted, &trim_},
    };
};

// The Rig is filled in place through the bound reader, so the reader must stay alive until read
// returns, and a partly filled Rig is dropped whenever read reports an error.
std::expected<Rig, json::Error> read_rig(std::string_view text) {
    Rig rig;
    RigReader reader;
    reader.bind(rig);
    if (auto r = json::read(text, reader); !r) return std::unexpected(r.error());
    return rig;
}

TEST(JsonRead, ObjectFormFillsEveryKindOfSlot) {
    const auto rig = read_rig(R"( {"tags": {"b": "2", "a": "1", "a": "3"}, "armed": true,
        "extra": [{"deep": [1, {"x": null}]}, "s", 2.5, false], "note": null,
        "channels": [{"name": "L\u00e9ft \"1\"", "number": 1, "rate": 48000}, [2, "Right"]],
        "title": "Desk", "trim_db": -120} )");
    ASSERT_TRUE(rig.has_value()) << rig.error().to_string();
    EXPECT_EQ(rig->title, "Desk");
    EXPECT_EQ(rig->note, std::nullopt);
    ASSERT_EQ(rig->channels.size(), 2u);
    EXPECT_EQ(rig->channels[0].number, 1);
    // The literal is split after \xA9 so that the following "f" is not read as part of the hex
    // escape.
    EXPECT_EQ(rig->channels[0].name, "L\xC3\xA9" "ft \"1\"");
    EXPECT_EQ(rig->channels[1].number, 2);
    EXPECT_EQ(rig->channels[1].name, "Right");
    // A map is not a record: the later of two equal names wins.
    EXPECT_EQ(rig->tags, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
    EXPECT_TRUE(rig->armed);
    EXPECT_EQ(rig->trim_db, -120);
}

TEST(JsonRead, LeftOutMembersKeepTheirDefaults) {
    const auto object = read_rig(R"({"title": "", "channels": [], "tags": {}, "armed": false})");
    ASSERT_TRUE(object.has_value()) << object.error().to_string();
    EXPECT_EQ(object->note, std::nullopt);
    EXPECT_EQ(object->trim_db, -6);

    // The array form may stop before a defaulted member, not before an optional one.
    const auto array = read_rig(R"(["T", "n", [], {}, true])");
    ASSERT_TRUE(array.has_value()) << array.error().to_string();
    EXPECT_EQ(array->note, "n");
    EXPECT_EQ(array->trim_db, -6);
}

// One refusal case: name becomes the test-name suffix through the generator lambda, and kind and
// message are both checked.
struct Refusal {
    const char* name;
    std::string text;
    ErrorKind kind;
    std::string message;  // with its position
};

class JsonRefusal : public testing::TestWithParam<Refusal> {};

// to_string appends where reading stopped as "at line L column C"; for empty text that position is
// column 0.
TEST_P(JsonRefusal, NamesTheProblemAndWhereReadingStopped) {
    const auto& c = GetParam();
    const auto rig = read_rig(c.text);
    ASSERT_FALSE(rig.has_value());
    EXPECT_EQ(rig.error().kind, c.kind) << json::to_string(rig.error().kind);
    EXPECT_EQ(rig.error().to_string(), c.message);
}

// Closes the object begun by {"title": "x", ; together they run to column 57, so text after one
// space starts at column 59, as the TrailingText and SecondValue messages show.
const std::string good_tail = R"("channels": [], "tags": {}, "armed": true})";

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonRefusal,
    testing::Values(
        Refusal{"ByteOrderMark", "\xEF\xBB\xBF{}", ErrorKind::syntax,
                "syntax error: byte-order mark before the value at line 1 column 1"},
        Refusal{"TrailingText", R"({"title": "x", )" + good_tail + " x", ErrorKind::syntax,
                "syntax error while parsing value - invalid literal; expected end of input at line 1 column 59"},
        Refusal{"SecondValue", R"({"title": "x", )" + good_tail + " {}", ErrorKind::syntax,
                "syntax error while parsing value - unexpected '{'; expected end of input at line 1 "
                "column 59"},
        Refusal{"EmptyText", "", ErrorKind::syntax,
                "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
                "literal at line 1 column 0"},
        Refusal{"CutShort", "{\"title\": \"x\",\n  \"chan", ErrorKind::syntax,
                "syntax error while parsing object key - invalid string: missing closing quote; "
                "expected string literal at line 2 column 7"},
        Refusal{"TrailingComma", R"({"title": "x",})", ErrorKind::syntax,
                "syntax error while parsing object key - unexpected '}'; expected string literal at line "
                "1 column 15"},
        Refusal{"Comment", "{/* c */}", ErrorKind::syntax,
                "syntax error while parsing object key - invalid literal; expected string literal at "
                "line 1 column 2"},
        Refusal{"DuplicateMember", "{\"title\": \"x\",\n\"title\": \"y\"}", ErrorKind::duplicate_field,
                "duplicate field `title` at line 2 column 7"},
        Refusal{"MissingMember", R"({"title": "x", "tags": {}, "armed": true})", ErrorKind::missing_field,
                "missing field `channels` at line 1 column 41"},
        Refusal{"MissingInNestedRecord", R"({"title": "x", "channels": [{"number": 1}], "tags": {}})",
                ErrorKind::missing_field, "missing field `name` at line 1 column 41"},
        Refusal{"RecordAsString", R"("rig")", ErrorKind::invalid_type,
                "invalid type: string \"rig\", expected struct Rig at line 1 column 5"},
        Refusal{"RecordAsNumber", "7", ErrorKind::invalid_type,
                "invalid type: integer `7`, expected struct Rig at line 1 column 1"},
        Refusal{"NullForString", R"({"title": null})", ErrorKind::invalid_type,
                "invalid type: null, expected a string at line 1 column 14"},
        Refusal{"NumberForBool", R"({"armed": 1})", ErrorKind::invalid_type,
                "invalid type: integer `1`, expected a boolean at line 1 column 12"},
        Refusal{"ObjectForList", R"({"channels": {}})", ErrorKind::invalid_type,
                "invalid type: map, expected a sequence at line 1 column 14"},
        Refusal{"NumberInStringMap", R"({"tags": {"a": 1}})", ErrorKind::invalid_type,
                "invalid type: integer `1`, expected a string at line 1 column 17"},
        Refusal{"NumberAsString", R"({"channels": [{"number": "1"}]})", ErrorKind::invalid_type,
                "invalid type: string \"1\", expected u16 at line 1 column 28"},
        Refusal{"Fraction", R"({"channels": [{"number": 1.0}]})", ErrorKind::invalid_type,
                "invalid type: floating point `1`, expected u16 at line 1 column 29"},
        Refusal{"Exponent", R"({"channels": [{"number": 1e2}]})", ErrorKind::invalid_type,
                "invalid type: floating point `100`, expected u16 at line 1 column 29"},
        Refusal{"AboveRange", R"({"channels": [{"number": 65536}]})", ErrorKind::invalid_value,
                "invalid value: integer `65536`, expected u16 at line 1 column 31"},
        Refusal{"Negative", R"({"channels": [{"number": -1}]})", ErrorKind::invalid_value,
                "invalid value: integer `-1`, expected u16 at line 1 column 28"},
        Refusal{"MinusZero", R"({"channels": [{"number": -0}]})", ErrorKind::invalid_value,
                "invalid value: integer `0`, expected u16 at line 1 column 28"},
        Refusal{"BelowSignedRange", R"({"trim_db": -32769})", ErrorKind::invalid_value,
                "invalid value: integer `-32769`, expected i16 at line 1 column 19"},
        Refusal{"ArrayFormShort", R"(["t", null, []])", ErrorKind::invalid_length,
                "invalid length 3, expected struct Rig with 6 elements at line 1 column 15"},
        Refusal{"ArrayFormLong", R"(["t", null, [], {}, true, 0, 1, [2]])", ErrorKind::invalid_length,
                "invalid length 8, expected struct Rig with 6 elements at line 1 column 36"},
        Refusal{"NestedArrayFormShort", R"({"channels": [[1]]})", ErrorKind::invalid_length,
                "invalid length 1, expected struct Channel with 2 elements at line 1 column 17"},
        Refusal{"BadUtf8", "{\"title\": \"\xFF\"}", ErrorKind::syntax,
                "syntax error while parsing value - invalid string: ill-formed UTF-8 byte at line 1 "
                "column 12"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonRead, StopsAtTheFirstRefusalEvenBeforeLaterSyntaxErrors) {
    // Streaming: the duplicate is met before the broken tail is ever read.
    const auto rig = read_rig(R"({"armed": true, "armed": false, "title": nope)");
    ASSERT_FALSE(rig.has_value());
    // Only the first problem is reported, even though the text goes on to be invalid JSON.
    EXPECT_EQ(rig.error().kind, ErrorKind::duplicate_field);
}

TEST(JsonRead, UnknownVariantListsTheAcceptedNames) {
    const std::string_view names[] = {"Unicast", "Multicast"};
    // The accepted names are listed in the order given, each in backticks.
    EXPECT_EQ(json::unknown_variant("unicast", names).message,
              "unknown variant `unicast`, expected one of `Unicast`, `Multicast`");
}

TEST(JsonRead, SurvivesRandomAndTruncatedInput) {
    const std::string valid = R"({"title": "Desk", "note": "n\u0041\n", "channels": [{"number": 1,
        "name": "L"}, [2, "R"]], "tags": {"a": "1"}, "armed": true, "trim_db": -3, "x": [[[{}]]]})";
    ASSERT_TRUE(read_rig(valid).has_value());
    // Every proper prefix of the valid document must be refused, starting with the empty text at
    // cut 0.
    for (std::size_t cut = 0; cut < valid.size(); ++cut) {
        EXPECT_FALSE(read_rig(valid.substr(0, cut)).has_value()) << cut;
    }
    // A fixed seed makes every run try the same mutations.
    std::mt19937 random(7);
    // The alphabet mixes JSON punctuation, letters of the literals, digits and number signs, a
    // control byte, and bytes that are and are not valid UTF-8.
    std::string alphabet = "{}[]:,\"\\ntrufalse0123456789.-+eE \x01\xC3\xA9\xFF";
    for (int round = 0; round < 3000; ++round) {
        std::string text = valid;
        // Each round changes one to four characters of the valid text.
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits; ++e) text[random() % text.size()] = alphabet[random() % alphabet.size()];
        (void)read_rig(text);  // must end in a value or an error, under the sanitizers
        // Pure noise of 0 to 63 characters drawn from the same alphabet.
        std::string noise(random() % 64, ' ');
        for (auto& ch : noise) ch = alphabet[random() % alphabet.size()];
        (void)read_rig(noise);
    }
    // Deep nesting in an ignored member costs no recursion.
    const std::string deep = R"({"x": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
    // The nested arrays are skipped inside "x" and reading only fails at the end for the missing
    // title; message holds the text without the position that to_string adds.
    EXPECT_EQ(read_rig(deep).error().message, "missing field `title`");
}

}  // namespace
