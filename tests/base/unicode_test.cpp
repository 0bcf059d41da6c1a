#include "base/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostmere {
namespace {

TEST(Unicode, LowerCasesWithTheFullRootMapping) {
    struct Case {
        std::string text;
        std::string lower;
    };
    const std::vector<Case> cases = {
        {"Tessil.APP", "tessil.app"},
        {"", ""},
        {"\xCE\x9F\xCE\xA3\xCE\xA4\xCE\x9C\xCE\x95\xCE\xA1\xCE\x95\xCE\xA3",  // ΟΣΤΜΕΡΕΣ: final sigma
         "\xCE\xBF\xCF\x83\xcf\x84\xce\xbc\xce\xb5\xcf\x81\xce\xb5\xcf\x82"},
        {"\xC4\xB0", "i\xCC\x87"},                 // İ becomes two code points
        {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"}, // Été
        {"I", "i"},                                 // root locale: no Turkish dotless i
        {"a\xFF" "B", "a\xEF\xBF\xBD" "b"},         // ill-formed byte becomes U+FFFD
    };
    for (const Case& c : cases) EXPECT_EQ(to_lower_full(c.text), c.lower) << c.text;
}

TEST(Unicode, FindsAndTrimsWhiteSpaceByItsProperty) {
    const std::string ideographic_space = "\xE3\x80\x80";
    const std::string no_break_space = "\xC2\xA0";
    EXPECT_FALSE(has_non_white_space(""));
    EXPECT_FALSE(has_non_white_space(" \t\r\n\v\f" + ideographic_space + no_break_space));
    EXPECT_TRUE(has_non_white_space(" x "));
    EXPECT_TRUE(has_non_white_space("\xFF"));  // U+FFFD is not white space
    EXPECT_EQ(trim_white_space(ideographic_space + " a b\t" + no_break_space), "a b");
    EXPECT_EQ(trim_white_space("  "), "");
    EXPECT_EQ(trim_white_space("x"), "x");
    EXPECT_EQ(trim_white_space("\xFF "), "\xFF");
}

}  // namespace
}  // namespace ostmere
