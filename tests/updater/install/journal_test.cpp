/*
 * Checks the text form of the journal, a JSON array of operations that each hold a path and two
 * flags. The writer is held to exact bytes, then its output goes back through the reader. The
 * remaining tests feed the reader hand-written text: variations it must accept, and malformed
 * input it must refuse with a position.
 */
#include "updater/install/journal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostmere {
namespace {

// The flags alone separate an addition (false, true) from a removal (true, false); a replacement
// and the record share true and true and differ only by path.
const std::vector<Operation> every_kind = {
    {"Tessil.app/Contents/Resources/Data/new.dat", false, true},  // add
    {"Tessil.app/Contents/MacOS/Tessil", true, true},             // replace
    {"Tessil.app/Contents/Resources/Data/gone.dat", true, false}, // remove
    {".ostmere-installed.json", true, true},                      // record
};

TEST(Journal, WritesEveryKindOfOperationAsOneCompactArray) {
    EXPECT_EQ(write_journal(every_kind),
              "[{\"path\":\"Tessil.app/Contents/Resources/Data/new.dat\",\"had_original\":false,\"staged\":true},"
              "{\"path\":\"Tessil.app/Contents/MacOS/Tessil\",\"had_original\":true,\"staged\":true},"
              "{\"path\":\"Tessil.app/Contents/Resources/Data/gone.dat\",\"had_original\":true,\"staged\":false},"
              "{\"path\":\".ostmere-installed.json\",\"had_original\":true,\"staged\":true}]");
    EXPECT_EQ(write_journal({}), "[]");
}

TEST(Journal, ReadsWhatItWritesIncludingEscapedPaths) {
    std::vector<Operation> operations = every_kind;
    // The quote, the backslash and the control character must be escaped in JSON; the ñ checks
    // that UTF-8 survives the round trip.
    operations.push_back({"Data/quote\"back\\slash/ñandú \x01.dat", false, true});
    auto read = read_journal(write_journal(operations));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, operations);
}

TEST(Journal, AcceptsKeysInAnyOrderUnknownKeysArrayElementsAndWhiteSpace) {
    const std::string text =
        " [ {\"staged\":false, \"note\":{\"x\":[1,2]}, \"path\":\"a\", \"had_original\":true},\n"
        "   [\"b\", false, true] ]\n\t";
    auto read = read_journal(text);
    ASSERT_TRUE(read) << read.error().message;
    // An element in array form is read by position as path, had_original, staged, so ["b", false,
    // true] becomes an operation that stages a file with no original.
    EXPECT_EQ(*read, (std::vector<Operation>{{"a", true, false}, {"b", false, true}}));
}

TEST(Journal, RefusesEveryMalformedJournalWithThePosition) {
    struct Case {
        const char* text;
        const char* error;  // the start of the message
    };
    const std::vector<Case> cases = {
        {"{\"path\":\"a\",\"had_original\":true,\"staged\":true}", "invalid type: map"},
        {"[{\"path\":\"a\",\"had_original\":true}]", "missing field `staged`"},
        {"[{\"path\":\"a\",\"path\":\"b\",\"had_original\":true,\"staged\":true}]", "duplicate field `path`"},
        {"[{\"path\":\"a\",\"had_original\":\"yes\",\"staged\":true}]", "invalid type: string"},
        {"[{\"path\":1,\"had_original\":true,\"staged\":true}]", "invalid type: integer"},
        {"[[\"a\",true]]", "invalid length 2"},
        {"[] x", "trailing characters"},
        {"[", "EOF while parsing"},
        {"", "EOF while parsing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = read_journal(c.text);
        ASSERT_FALSE(read);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; the rest of the message may vary.
        EXPECT_EQ(read.error().message.rfind(c.error, 0), 0u) << read.error().message;
        EXPECT_NE(read.error().message.find(" at line "), std::string::npos) << read.error().message;
    }
}

}  // namespace
}  // namespace ostmere
