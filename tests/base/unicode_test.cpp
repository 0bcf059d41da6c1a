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

TEST(Unicode, GivesOneKeyToNamesThatDifferOnlyInCaseOrNormalisation) {
    struct Case {
        std::string text;
        std::string key;
    };
    const std::string e_acute = "e\xCC\x81";  // e, U+0301
    const std::vector<Case> cases = {
        {"Tessil.APP", "tessil.app"},
        {"", ""},
        {"caf\xC3\xA9", "caf" + e_acute},     // é composed
        {"CAF" + std::string("E\xCC\x81"), "caf" + e_acute},
        {"\xC3\x89t\xC3\xA9/\xC3\x89T\xC3\x89", e_acute + "t" + e_acute + "/" + e_acute + "t" + e_acute},
        {"\xE2\x84\xAB", "a\xCC\x8A"},          // ANGSTROM SIGN: Å, then å decomposed
        {"\xC4\xB0", "i\xCC\x87"},               // İ
        {"\xCE\x9F\xCE\xA3/\xCE\xA3\xCE\x9F", "\xCE\xBF\xCF\x82/\xCF\x83\xCE\xBF"},  // ΟΣ/ΣΟ: the sigma before / is final
        {"a\xFF" "\xC3\x89", "a\xEF\xBF\xBD" + e_acute},  // ill-formed byte becomes U+FFFD
    };
    for (const Case& c : cases) EXPECT_EQ(to_lower_key(c.text), c.key) << c.text;

    EXPECT_EQ(to_nfd("Caf\xC3\xA9 \xC3\x89"), "Cafe\xCC\x81 E\xCC\x81");
    EXPECT_EQ(to_nfd("plain"), "plain");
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
