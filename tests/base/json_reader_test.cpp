/*
 * Exercises the JSON reader through tables that map keys to struct members, and pins the exact
 * messages, lines and columns it reports. Many tests pass a text through read_sample and compare
 * the filled Sample or, by way of error_of and expect_errors, the error text. Later ones give
 * read_document a callback for lists and maps, or compare a read in place with a read of a copy.
 * The order of fields in a table matters, since the array form and the choice of the first missing
 * field depend on it.
 */
#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace ostmere::json {
namespace {

struct Inner {
    std::uint64_t id = 0;
    std::string tag;
    bool extra = false;
    friend bool operator==(const Inner&, const Inner&) = default;
};

// Field order is the element order of the array form: [2,"y"] is id 2 and tag "y". Two required
// fields and an optional one make the "2 to 3 elements" of the length errors, which also print the
// name given here.
constexpr auto kInner = record<Inner>("Inner",                               //
                                      field<&Inner::id>("id"),               //
                                      field<&Inner::tag>("tag"),             //
                                      field<&Inner::extra>("extra", Presence::optional));

// `flag` starts at true so that a reader which reset an absent field to false would be noticed.
struct Sample {
    std::string name;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    u128 big = 0;
    std::int64_t i64 = 0;
    bool flag = true;  // a declared default other than false
    std::optional<std::string> note;
    std::optional<Inner> inner;
    std::vector<Inner> items;
};

// `name` alone is required, which gives the "1 to 9 elements" of an array-form Sample. Key and
// member names may differ: "u128" fills `big`. The last two fields read nested records, so they
// pass a function; the one for `inner` first puts an Inner into the optional, then fills it.
constexpr auto kSample = record<Sample>(
    "Sample",                                             //
    field<&Sample::name>("name"),                         //
    field<&Sample::u32>("u32", Presence::optional),       //
    field<&Sample::u64>("u64", Presence::optional),       //
    field<&Sample::big>("u128", Presence::optional),      //
    field<&Sample::i64>("i64", Presence::optional),       //
    field<&Sample::flag>("flag", Presence::optional),     //
    field<&Sample::note>("note", Presence::nullable),     //
    field<Sample>("inner", Presence::nullable,
                  [](Value& value, Sample& out) { return value.read_record(out.inner.emplace(), kInner); }),
    field<Sample>("items", Presence::optional,
                  [](Value& value, Sample& out) { return value.read_records(out.items, kInner); }));

Result<Sample> read_sample(std::string_view text) { return read_document(text, kSample); }

// Success becomes the marker "(read)", so that accepted and refused texts can stand in one table.
std::string error_of(std::string_view text) {
    auto read = read_sample(text);
    return read ? std::string("(read)") : read.error().message;
}

struct ErrorCase {
    std::string input;
    std::string message;
};

void expect_errors(const std::vector<ErrorCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(c.input), c.message) << "input: " << c.input;
    }
}

TEST(JsonReader, ReadsEveryFieldKindFromAnObject) {
    // The integers are the largest of each unsigned width and the smallest i64, so a detour
    // through a narrower type would show. `inner` gives its keys out of table order, and `items`
    // mixes the object and array forms.
    auto read = read_sample(
        R"({"name":"a\"b\u00e9\n","u32":4294967295,"u64":18446744073709551615,)"
        R"("u128":340282366920938463463374607431768211455,"i64":-9223372036854775808,"flag":false,)"
        R"("note":"n","inner":{"tag":"t","id":7},"items":[{"id":1,"tag":"x","extra":true},[2,"y"]]})");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->name, "a\"b\xC3\xA9\n");
    EXPECT_EQ(read->u32, 4294967295u);
    EXPECT_EQ(read->u64, 18446744073709551615u);
    EXPECT_TRUE(read->big == ~u128{0});
    EXPECT_EQ(read->i64, INT64_MIN);
    EXPECT_FALSE(read->flag);
    EXPECT_EQ(read->note, "n");
    EXPECT_EQ(read->inner, (Inner{7, "t", false}));
    EXPECT_EQ(read->items, (std::vector<Inner>{{1, "x", true}, {2, "y", false}}));
}

TEST(JsonReader, AbsentAndNullOptionalFieldsKeepTheirDefaults) {
    // A null counts as absent for the nullable `note` and `inner`. A field that is merely optional
    // refuses it, as the null for `flag` in RefusesValuesOfTheWrongType shows.
    for (std::string_view text : {R"({"name":"x"})", R"({"name":"x","note":null,"inner":null})"}) {
        auto read = read_sample(text);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_TRUE(read->flag);
        EXPECT_FALSE(read->note);
        EXPECT_FALSE(read->inner);
        EXPECT_TRUE(read->items.empty());
    }
}

TEST(JsonReader, SkipsUnknownKeysWithAnyValueAtEveryLevel) {
    // Keys match by exact case: "Id" holds a string that the integer `id` would refuse, yet it is
    // skipped as unknown. The skipped values nest lists and objects, whose commas and brackets
    // must not end the skip early.
    auto read = read_sample(
        R"({"zz":{"a":[1,-2.5e3,{"b":null}],"c":"\u00e9\\","d":true},"name":"x",)"
        R"("inner":{"q":[[],{}],"id":1,"tag":"t","Id":"not id"},)"
        R"("items":[{"id":2,"tag":"u","w":{"deep":[false]}}],"z\u0041":0})");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->name, "x");
    EXPECT_EQ(read->inner, (Inner{1, "t", false}));
    EXPECT_EQ(read->items, (std::vector<Inner>{{2, "u", false}}));
}

TEST(JsonReader, MatchesKeysAfterResolvingEscapes) {
    auto read = read_sample(R"({"n\u0061me":"x"})");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->name, "x");
    EXPECT_EQ(error_of(R"({"name":"x","n\u0061me":"y"})"), "duplicate field `name` at line 1 column 13");
}

TEST(JsonReader, RefusesRepeatedMissingAndTrailing) {
    // A repeated field is reported at the opening quote of its second key, a missing one at the
    // closing brace, where it is first known to be missing. White space and line ends after the
    // document are accepted, as the last case shows.
    expect_errors({
        {R"({"name":"x","name":"y"})", "duplicate field `name` at line 1 column 13"},
        {R"({"name":"x","inner":{"id":1,"id":2,"tag":"t"}})", "duplicate field `id` at line 1 column 29"},
        {R"({})", "missing field `name` at line 1 column 2"},
        {"{\n  \"u32\": 1\n}", "missing field `name` at line 3 column 1"},
        // The first missing field in key order is named, not the first in the text.
        {R"({"name":"x","inner":{"extra":true}})", "missing field `id` at line 1 column 34"},
        {R"({"name":"x"} x)", "trailing characters at line 1 column 14"},
        {R"({"name":"x"}})", "trailing characters at line 1 column 13"},
        {R"({"name":"x"}{})", "trailing characters at line 1 column 13"},
        {"{\"name\":\"x\"}\n \n", "(read)"},
    });
}

TEST(JsonReader, ChecksIntegersAgainstTheFieldWidth) {
    // Three failures are kept apart: an integer out of range is an "invalid value", a number with
    // a fraction or exponent is an "invalid type" even when it is whole, as 1.0 and 1e3 are, and a
    // malformed one such as 01 is an "invalid number". The value starts at column 19, or 20 after
    // the longer key "u128".
    expect_errors({
        {R"({"name":"x","u32":4294967295})", "(read)"},
        {R"({"name":"x","u32":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
        {R"({"name":"x","u32":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 19"},
        {R"({"name":"x","u64":18446744073709551616})",
         "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 19"},
        {R"({"name":"x","u64":-0})", "invalid value: integer `-0`, expected u64 at line 1 column 19"},
        {R"({"name":"x","u64":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 19"},
        {R"({"name":"x","u64":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 19"},
        {R"({"name":"x","u64":1e3})", "invalid type: floating point `1e3`, expected u64 at line 1 column 19"},
        {R"({"name":"x","u64":01})", "invalid number `01` at line 1 column 19"},
        {R"({"name":"x","u64":1.})", "invalid number `1.` at line 1 column 19"},
        {R"({"name":"x","u64":"1"})", "invalid type: string, expected u64 at line 1 column 19"},
        {R"({"name":"x","u64":null})", "invalid type: null, expected u64 at line 1 column 19"},
        {R"({"name":"x","u128":340282366920938463463374607431768211456})",
         "invalid value: integer `340282366920938463463374607431768211456`, expected u128 at line 1 column 20"},
        {R"({"name":"x","u128":-5})", "invalid value: integer `-5`, expected u128 at line 1 column 20"},
        {R"({"name":"x","u128":1E40})", "invalid type: floating point `1E40`, expected u128 at line 1 column 20"},
        {R"({"name":"x","i64":9223372036854775807})", "(read)"},
        {R"({"name":"x","i64":-9223372036854775809})",
         "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 19"},
        {R"({"name":"x","i64":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
    });
}

TEST(JsonReader, ReadsU128BeyondSixtyFourBits) {
    auto read = read_sample(R"({"name":"x","u128":18446744073709551616})");
    ASSERT_TRUE(read) << read.error().message;
    // 2^64 is one more than a u64 holds; cut to its low 64 bits it would read as 0.
    EXPECT_TRUE(read->big == (u128{1} << 64));
}

TEST(JsonReader, RefusesValuesOfTheWrongType) {
    // Messages quote numbers and booleans as written but give just the kind of a string, list or
    // object. An error inside a list points at the element: the 1 in "items":[1] is at column 22,
    // the list itself at 21.
    expect_errors({
        {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"name":null})", "invalid type: null, expected a string at line 1 column 9"},
        {R"({"name":["x"]})", "invalid type: sequence, expected a string at line 1 column 9"},
        {R"({"name":"x","flag":null})", "invalid type: null, expected a boolean at line 1 column 20"},
        {R"({"name":"x","flag":"true"})", "invalid type: string, expected a boolean at line 1 column 20"},
        {R"({"name":"x","flag":1})", "invalid type: integer `1`, expected a boolean at line 1 column 20"},
        {R"({"name":"x","note":false})", "invalid type: boolean `false`, expected a string at line 1 column 20"},
        {R"({"name":"x","inner":"t"})", "invalid type: string, expected struct Inner at line 1 column 21"},
        {R"({"name":"x","items":{}})", "invalid type: map, expected a sequence at line 1 column 21"},
        {R"({"name":"x","items":[1]})", "invalid type: integer `1`, expected struct Inner at line 1 column 22"},
        {R"("x")", "invalid type: string, expected struct Sample at line 1 column 1"},
        {R"( 12 )", "invalid type: integer `12`, expected struct Sample at line 1 column 2"},
        {R"(null)", "invalid type: null, expected struct Sample at line 1 column 1"},
        // A string of the wrong type is not unescaped, at the root as anywhere else.
        {R"("\q")", "invalid type: string, expected struct Sample at line 1 column 1"},
        {R"({"name":"x","u64":"\q"})", "invalid type: string, expected u64 at line 1 column 19"},
    });
}

TEST(JsonReader, ReadsTheArrayFormOfARecord) {
    // The elements fill the fields in kSample's order: "x" is `name`, 1 is `u32`, 2 is `u64`, 3 is
    // `big`, and so on to the list for `items`. Nested records take the same form, and [5,"t"]
    // leaves `extra` at false.
    auto read = read_sample(R"(["x",1,2,3,-4,false,null,[5,"t"],[[6,"u",true]]])");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->name, "x");
    EXPECT_EQ(read->u32, 1u);
    EXPECT_EQ(read->u64, 2u);
    EXPECT_TRUE(read->big == 3);
    EXPECT_EQ(read->i64, -4);
    EXPECT_FALSE(read->flag);
    EXPECT_FALSE(read->note);
    EXPECT_EQ(read->inner, (Inner{5, "t", false}));
    EXPECT_EQ(read->items, (std::vector<Inner>{{6, "u", true}}));

    // Trailing optional fields may be left out.
    auto short_form = read_sample(R"(["x"])");
    ASSERT_TRUE(short_form) << short_form.error().message;
    EXPECT_EQ(short_form->name, "x");

    // Too few elements are reported at the closing bracket, too many at the first extra one. In
    // [7,"t",true,5,6] that is the 5 at column 33, yet the reported length counts the 6 after it
    // too.
    expect_errors({
        {R"([])", "invalid length 0, expected struct Sample with 1 to 9 elements at line 1 column 2"},
        {R"({"name":"x","inner":[7]})",
         "invalid length 1, expected struct Inner with 2 to 3 elements at line 1 column 23"},
        {R"({"name":"x","inner":[7,"t",true,5,6]})",
         "invalid length 5, expected struct Inner with 2 to 3 elements at line 1 column 33"},
        {R"({"name":"x","inner":["t",7]})", "invalid type: string, expected u64 at line 1 column 22"},
    });
}

TEST(JsonReader, ReportsSyntaxErrorsWithTheirPosition) {
    expect_errors({
        {"", "EOF while parsing a value at line 1 column 1"},
        {"  \n ", "EOF while parsing a value at line 2 column 2"},
        {R"({"name":"x")", "EOF while parsing an object at line 1 column 12"},
        {R"({"name":)", "EOF while parsing a value at line 1 column 9"},
        {R"({"name":"x","items":[)", "EOF while parsing a value at line 1 column 22"},
        {R"({"name":"x","items":[{"id":1,"tag":"t"})", "EOF while parsing a list at line 1 column 40"},
        {R"({"name" "x"})", "expected `:` at line 1 column 9"},
        {R"({"name":"x",})", "trailing comma at line 1 column 13"},
        {R"({"name":"x","items":[{"id":1,"tag":"t"},]})", "trailing comma at line 1 column 41"},
        {R"({"name":"x" "u32":1})", "expected `,` or `}` at line 1 column 13"},
        {R"({"name":"x","items":[{"id":1,"tag":"t"} 5]})", "expected `,` or `]` at line 1 column 41"},
        {R"({"name":"x","items":[{"id":1,"tag":"t"}}})", "expected `,` or `]` at line 1 column 40"},
        {R"({1:2})", "key must be a string at line 1 column 2"},
        {R"({"name":"x)", "EOF while parsing a string at line 1 column 9"},
        {"{\"name\":\"\xff\"}", "invalid UTF-8 at line 1 column 10"},
        {"{\"name\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        {R"({"name":"\q"})", "invalid escape at line 1 column 9"},
        {R"({"name":"\ud800"})", "invalid escape at line 1 column 9"},
        {R"({"name":"\udc00"})", "invalid escape at line 1 column 9"},  // read strings are valid UTF-8
        {R"({"name":tru})", "invalid literal `tru` at line 1 column 9"},
        {R"({"name":"x","zz":[1,tru]})", "invalid literal `tru` at line 1 column 21"},
        {R"({"name":"x","zz":nulll})", "invalid literal `nulll` at line 1 column 18"},
        {R"({"name":"x","zz":-})", "invalid number `-` at line 1 column 18"},
        // Brackets of an unknown value must match even though it is skipped.
        {R"({"zz":[1,2},"name":"x"})", "expected `,` or `]` at line 1 column 11"},
        {R"({"z\q":1,"name":"x"})", "invalid escape in key at line 1 column 2"},
    });
}

TEST(JsonReader, GivesSimdjsonsOwnCodeAsTheCauseOfWhatItFoundItself) {
    struct Case {
        std::string input;
        std::string message;
        std::string cause;  // empty: the reader's own finding
    };
    // The causes in the first two rows are simdjson's own numbers and words, so another release of
    // the library may change them here without any change in the reader.
    const std::vector<Case> cases{
        {"{\"name\":\"\xff\"}", "invalid UTF-8 at line 1 column 10", "simdjson 10: The input is not valid UTF-8"},
        {"", "EOF while parsing a value at line 1 column 1", "simdjson 12: Empty: no JSON found"},
        {R"({"name":tru})", "invalid literal `tru` at line 1 column 9", ""},
        {R"([])", "invalid length 0, expected struct Sample with 1 to 9 elements at line 1 column 2", ""},
    };
    for (const Case& c : cases) {
        auto read = read_sample(c.input);
        ASSERT_FALSE(read) << c.input;
        EXPECT_EQ(read.error().message, c.message) << c.input;
        EXPECT_EQ(read.error().cause, c.cause) << c.input;
    }
}

TEST(JsonReader, CutsLongQuotedTokensAtACharacterBoundary) {
    // A token is quoted up to 48 bytes; a cut inside a character would make
    // the message invalid UTF-8.
    auto repeat = [](std::string_view text, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += text;
        return out;
    };
    struct Case {
        std::string token, quoted;
    };
    // In the first row "t" and 23 two-byte characters make 47 bytes; a 24th would end at 49, so it
    // is dropped whole. The next two rows stop at 46 and 45 for the same reason, and the last
    // fills 48 exactly, which shows that the limit itself is allowed.
    const std::vector<Case> cases{
        {"t" + repeat("\xC3\xA9", 30), "t" + repeat("\xC3\xA9", 23)},               // 2-byte é at byte 47
        {"t" + repeat("\xE2\x82\xAC", 20), "t" + repeat("\xE2\x82\xAC", 15)},     // 3-byte € at byte 46
        {"t" + repeat("\xF0\x9F\x98\x80", 15), "t" + repeat("\xF0\x9F\x98\x80", 11)},  // 4-byte at byte 45
        {"tttt" + repeat("\xF0\x9F\x98\x80", 15), "tttt" + repeat("\xF0\x9F\x98\x80", 11)},  // ends at 48
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(R"({"name":)" + c.token + "}"),
                  "invalid literal `" + c.quoted + "...` at line 1 column 9");
    }
}

TEST(JsonReader, LimitsNesting) {
    std::string deep = R"({"name":"x","zz":)" + std::string(200, '[') + std::string(200, ']') + "}";
    // The text before the brackets is 17 characters long, so column 145 is the 128th "[", which
    // with the object around it would open level 129. The brackets sit under an unknown key, so
    // the limit holds for skipped values as well.
    EXPECT_EQ(error_of(deep), "recursion limit exceeded at line 1 column 145");
    std::string fine = R"({"name":"x","zz":)" + std::string(100, '[') + std::string(100, ']') + "}";
    EXPECT_EQ(error_of(fine), "(read)");
}

TEST(JsonReader, ReadsATopLevelListOfRecordsInBothForms) {
    std::vector<Inner> items;
    // A callback takes the root value in place of a record table, so the document need not be a
    // record. White space around the list is accepted.
    auto read = read_document(R"( [{"tag":"a","id":1},[2,"b",true]] )",
                              [&](Value& root) { return root.read_records(items, kInner); });
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(items, (std::vector<Inner>{{1, "a", false}, {2, "b", true}}));

    auto object_root = read_document(R"({"id":1})", [&](Value& root) { return root.read_records(items, kInner); });
    ASSERT_FALSE(object_root);
    EXPECT_EQ(object_root.error().message, "invalid type: map, expected a sequence at line 1 column 1");
}

TEST(JsonReader, ReadsMapsWithTheirKeysAndFixedLengthArrays) {
    std::map<std::string, std::array<std::int64_t, 2>> map;
    auto read_map = [&](std::string_view text) {
        // Without this, the "a" left by one failing case would make the "a" of the next a
        // duplicate.
        map.clear();
        return read_document(text, [&](Value& root) {
            return root.read_members([&](const Key& key, Value& value) -> Result<void> {
                auto [slot, added] = map.try_emplace(std::string(key.text));
                // Repeated keys are the callback's to refuse here: try_emplace adds nothing for a
                // key already present. The error is placed at the key, so {"a":[1,2],"a":[3,4]}
                // gives column 12 and not the value's 16.
                if (!added) return std::unexpected(value.error_at(key.offset, "duplicate key"));
                return value.read(slot->second);
            });
        });
    };
    auto read = read_map(R"({"a/b":[1,-2],"c\"d":[3,4]})");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(map.at("a/b"), (std::array<std::int64_t, 2>{1, -2}));
    EXPECT_EQ(map.at("c\"d"), (std::array<std::int64_t, 2>{3, 4}));

    struct Case {
        std::string input, message;
    };
    // An array must have exactly two elements. A short one is reported at its closing bracket, a
    // long one at the first extra element: the 3 in [1,2,3] is at column 11.
    for (const Case& c : std::vector<Case>{
             {R"({"a":[1],"b":[1,2]})", "invalid length 1, expected a sequence of 2 elements at line 1 column 8"},
             {R"({"a":[1,2,3]})", "invalid length 3, expected a sequence of 2 elements at line 1 column 11"},
             {R"({"a":[1,2],"a":[3,4]})", "duplicate key at line 1 column 12"},
             {R"({"a":[1,2.5]})", "invalid type: floating point `2.5`, expected i64 at line 1 column 9"},
         }) {
        auto result = read_map(c.input);
        ASSERT_FALSE(result) << c.input;
        EXPECT_EQ(result.error().message, c.message) << c.input;
    }
}

// The page sends an object with exactly one "cmd" string, or a one-element array.
struct Command {
    std::string cmd;
};
constexpr auto kCommand = record<Command>("Msg", field<&Command::cmd>("cmd"));

TEST(JsonReader, ReadsOneFieldRecordsInEitherForm) {
    struct Case {
        std::string input;
        std::optional<std::string> cmd;
    };
    // "Cmd" differs in case and is skipped as unknown, which leaves `cmd` missing;
    // ["minimize","close"] has one element too many for a record of one field.
    for (const Case& c : std::vector<Case>{
             {R"({"cmd":"minimize","x":[{"y":[]}]})", "minimize"},
             {R"(["minimize"])", "minimize"},
             {R"(["minimize"] x)", std::nullopt},
             {R"(["minimize","close"])", std::nullopt},
             {R"({"cmd":"a","cmd":"b"})", std::nullopt},
             {R"({"cmd":1})", std::nullopt},
             {R"({"Cmd":"minimize"})", std::nullopt},
         }) {
        auto read = read_document(c.input, kCommand);
        EXPECT_EQ(read ? std::optional(read->cmd) : std::nullopt, c.cmd) << c.input;
    }
}

TEST(JsonReader, ReadsATextWithRoomBehindItWhereItLiesAsItReadsACopy) {
    // Whatever the bytes behind the text hold, they are not part of the document.
    for (const std::string input : {
             R"({"name":"x","u128":340282366920938463463374607431768211455,"items":[{"id":1,"tag":"t"}]})",
             R"({"name":"x","items":[{"id":1,"tag":"t"})",
             R"({"name":"x")",
             R"({"name":"x)",
             R"({"name":"x","zz":tru)",
             R"({"name":"x","u64":12)",
             R"({"name":"x"} 1)",
             "",
         }) {
        // Each filler could pass for more of the document, such as a quote that closes a string or
        // a bracket that closes a list. Several inputs are cut short, so reading on into the
        // filler could change their result.
        for (const char filler : {'"', '1', ']', ' '}) {
            std::string text = input + std::string(document_padding, filler);
            // Shrinking keeps the capacity, so the filler stays in the room behind the new end,
            // after the null the string puts there. The reader is told how much room there is and
            // must not take it for text.
            text.resize(input.size());
            ASSERT_GE(text.capacity() - text.size(), document_padding);
            auto in_place = read_document_in_place(text, text.capacity() - text.size(), kSample);
            auto copied = read_sample(input);
            ASSERT_EQ(in_place.has_value(), copied.has_value()) << input;
            // The check above made both outcomes equal, so `copied` decides for both: values must
            // match after a success, messages after a failure.
            if (copied) {
                EXPECT_EQ(in_place->big, copied->big) << input;
                EXPECT_EQ(in_place->items, copied->items) << input;
            } else {
                EXPECT_EQ(in_place.error().message, copied.error().message) << input;
            }
        }
    }
}

}  // namespace
}  // namespace ostmere::json
