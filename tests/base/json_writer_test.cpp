/*
 * Compares, byte for byte, the JSON text that append_json_string and Writer produce with the text
 * expected. String cases go through written(), which appends to an empty string, so an expected
 * value is the whole literal with both quotes. Structure cases chain calls on one Writer and then
 * read text(); the caller passes keys and values, and the commas and colons come from the writer.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostmere::json {
namespace {

std::string written(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

TEST(JsonWriter, EscapesExactlyQuoteBackslashAndControlCharacters) {
    struct Case {
        std::string input, output;
    };
    for (const Case& c : std::vector<Case>{
             {"", R"("")"},
             {"plain", R"("plain")"},
             {"a\"b\\c", R"("a\"b\\c")"},
             {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
             {std::string("\0", 1), R"("\u0000")"},
             {"\x01\x0b\x0e\x1f", R"("\u0001\u000b\u000e\u001f")"},
             // Not escaped: slash, space, DEL, non-ASCII (é, U+2028, 😀).
             {"/ \x7f", "\"/ \x7f\""},
             {"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\""},
         }) {
        EXPECT_EQ(written(c.input), c.output);
    }
}

TEST(JsonWriter, ReplacesEachIllFormedSequenceWithOneReplacementCharacter) {
    // U+FFFD in UTF-8. The number of replacements matters as much as their place: \xF0\x9F\x98 is
    // a valid beginning of a four-byte form and gives one, while \xED\xA0\x80 gives three, because
    // A0 may not follow ED and so no two of these bytes belong together.
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string input, output;
    };
    for (const Case& c : std::vector<Case>{
             {"a\xFF" "b", "\"a" + fffd + "b\""},                     // a byte that never starts a character
             {"\xC3", "\"" + fffd + "\""},                            // a character cut at the end
             {"\xF0\x9F\x98" "x\"", "\"" + fffd + "x\\\"\""},      // one replacement for a cut 4-byte form
             {"\xC0\xAF", "\"" + fffd + fffd + "\""},                 // an over-long form
             {"\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},      // a surrogate
             {"\xC3\xA9\xC3", "\"\xC3\xA9" + fffd + "\""},           // a whole é is kept
         }) {
        EXPECT_EQ(written(c.input), c.output);
    }
}

TEST(JsonWriter, EscapesEveryControlCharacter) {
    for (int c = 0; c < 0x20; ++c) {
        std::string out = written(std::string(1, static_cast<char>(c)));
        EXPECT_EQ(out.size(), c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r' ? 4u : 8u) << c;
        EXPECT_EQ(out[1], '\\');
    }
}

TEST(JsonWriter, WritesCompactStructures) {
    Writer out;
    out.begin_object();
    out.key("a").number(std::uint32_t{4294967295u});
    out.key("b").number(std::uint64_t{18446744073709551615u});
    // ~u128{0} is 2^128 - 1, the largest value of the type, so its 39 digits must come out in
    // full.
    out.key("c").number(~u128{0});
    out.key("d").number(std::int64_t{INT64_MIN});
    out.key("e").begin_array().boolean(true).boolean(false).null().begin_array().end_array().begin_object().end_object()
        .end_array();
    out.key("f").begin_object().key("g\n").string("h").end_object();
    out.key("z").number(u128{0});
    out.end_object();
    EXPECT_EQ(out.text(),
              R"({"a":4294967295,"b":18446744073709551615,"c":340282366920938463463374607431768211455,)"
              R"("d":-9223372036854775808,"e":[true,false,null,[],{}],"f":{"g\n":"h"},"z":0})");
    std::string taken = out.take();
    EXPECT_EQ(taken.front(), '{');
    EXPECT_TRUE(out.text().empty());
}

TEST(JsonWriter, WritesATopLevelListOfObjects) {
    Writer out;
    out.begin_array();
    for (int i = 0; i < 2; ++i) out.begin_object().key("i").number(std::int64_t{i}).end_object();
    out.end_array();
    EXPECT_EQ(out.text(), R"([{"i":0},{"i":1}])");
}

}  // namespace
}  // namespace ostmere::json
