/*
 * Checks how a relative path from an update is admitted below the client folder: one function
 * accepts or refuses a path as text, the other resolves a link's target against the entry that
 * holds it. Both give back either the path or an error whose exact message is compared. A resolved
 * target is held to the same path rules, so a link cannot name a place that an entry could not.
 * The cases work on strings alone; no link is created on the disk.
 */
#include "updater/manifest/client_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostmere {
namespace {

// The refused path follows this directly, so an expected message is this text plus the path's
// bytes as given, control characters and NUL included.
const std::string invalid = "Ruta de actualización inválida: ";

TEST(ClientPath, AcceptsValidPathsUnchanged) {
    // Near misses of the refusals below: COM and LPT are reserved with one digit from 1 to 9, so
    // com0 and COM10 pass, and a device name counts before the first full stop, so x.con passes
    // where Con.txt does not.
    const std::vector<std::string> paths = {
        "Tessil.app/Contents/MacOS/Tessil",
        "Data/café/ü.txt",
        ".hidden/config",
        "com0", "COM10", "console.txt", "nula", "x.con", "LPT0", "lpt10.log",
        "a/b/c d/e",
        "\xCE\xA3\xCE\x91\xCE\xA3",  // non-ASCII letters anywhere
        ".ostmer",                    // shorter than the bookkeeping prefix
        "x/my.ostmere/file",          // holds the prefix, but not at the start
        "text\xC2\xA0name",           // U+00A0 is not a control character
    };
    for (const std::string& path : paths) {
        auto checked = check_client_path(path);
        ASSERT_TRUE(checked.has_value()) << path << ": " << checked.error().message;
        EXPECT_EQ(*checked, path);
    }
}

TEST(ClientPath, RefusesEveryRuleWithThePathAsGiven) {
    struct Case {
        std::string path;
        const char* why;
    };
    // A literal is split after \x85 and \x7F because the b that follows would be read as another
    // hex digit; the NUL case gives its length, or the string would end at a.
    const std::vector<Case> cases = {
        {"", "empty"},
        {"/etc/x", "absolute"},
        {"a//b", "empty component"},
        {"a/", "trailing slash"},
        {"./a", "dot component"},
        {"a/../b", "dot-dot component"},
        {"..", "dot-dot alone"},
        {"a\\b", "backslash"},
        {"C:/x", "drive letter"},
        {"a:b", "colon"},
        {"what?.txt", "question mark"},
        {"a*b", "asterisk"},
        {"a|b", "vertical line"},
        {"a<b", "less-than"},
        {"a>b", "greater-than"},
        {"a\"b", "quotation mark"},
        {"name.", "trailing full stop"},
        {"name.txt.", "trailing full stop after an extension"},
        {"folder /x", "trailing space"},
        {".Ostmere-installed.json", "bookkeeping prefix, mixed case"},
        {"sub/.OSTMERE", "bookkeeping prefix, upper case"},
        {"x/.ostmere-notes.txt", "bookkeeping prefix"},
        {".ostmere.lock", "lock file"},
        {"a\tb", "tab"},
        {"a\nb", "line feed"},
        {"a\xC2\x85" "b", "U+0085"},
        {"a\x7F" "b", "U+007F"},
        {"a\xC2\x9F", "U+009F"},
        {std::string("a\0b", 3), "NUL"},
        {"con", "CON"},
        {"Con.txt", "CON with extension"},
        {"aux.tar.gz", "AUX with two extensions"},
        {"sub/nul.dat", "NUL below a folder"},
        {"PRN", "PRN"},
        {"COM1", "COM1"},
        {"lpt9.log", "LPT9"},
    };
    for (const Case& c : cases) {
        auto checked = check_client_path(c.path);
        ASSERT_FALSE(checked.has_value()) << c.why;
        EXPECT_EQ(checked.error().message, invalid + c.path) << c.why;
    }
}

TEST(ClientPath, ReportsAnEmptyPathWithNothingAfterTheColon) {
    EXPECT_EQ(check_client_path("").error().message, "Ruta de actualización inválida: ");
}

TEST(ClientPath, ComparesTheBookkeepingPrefixOnTheFullLowerCase) {
    EXPECT_FALSE(check_client_path(".OsTmErE").has_value());
    EXPECT_FALSE(check_client_path("a/.OSTMERE\xC4\xB0").has_value());  // İ lower-cases after the prefix
    EXPECT_TRUE(check_client_path(".OSTM\xC3\x89RE").has_value());      // É is not E
}

TEST(ClientPath, ResolvesLinkTargets) {
    struct Case {
        std::string entry;
        std::string target;
        std::string resolved;
    };
    // A target starts from the folder of its entry, not from the entry: ../c in a/b starts at a,
    // climbs to the client folder and gives c. Single dots and doubled slashes disappear on the
    // way, and the result may be a folder.
    const std::vector<Case> cases = {
        {"x/y", "b/./c//d", "x/b/c/d"},
        {"a/b", "../c", "c"},
        {"a", "b", "b"},
        {"a/b/c", "../../d/e", "d/e"},
        {"Tessil.app/Contents/Frameworks/Lib.framework/Lib", "Versions/Current/Lib",
         "Tessil.app/Contents/Frameworks/Lib.framework/Versions/Current/Lib"},
        {"a/b", "./", "a"},
        {"a/b", "c/..", "a"},
    };
    for (const Case& c : cases) {
        auto resolved = resolve_link_target(c.entry, c.target);
        ASSERT_TRUE(resolved.has_value()) << c.entry << " -> " << c.target << ": " << resolved.error().message;
        EXPECT_EQ(*resolved, c.resolved);
        EXPECT_TRUE(check_client_path(*resolved).has_value());
    }
}

TEST(ClientPath, RefusesLinkTargetsThatAreInvalidOrLeave) {
    struct Case {
        std::string entry;
        std::string target;
        std::string message;
    };
    // The climb is judged by depth: from a/b, one .. reaches the client folder, whose empty path
    // fails the path check, and a second leaves it. From a, which lies at the top, one is enough
    // to leave. Control characters are refused in the text as given: x\x7F/../y would otherwise
    // shrink to a/y and hide them.
    const std::vector<Case> cases = {
        {"a", "", "Enlace inválido"},
        {"a", "/etc/passwd", "Enlace inválido"},
        {"a", "C:foo", "Enlace inválido"},
        {"a", "b\\c", "Enlace inválido"},
        {"a/b", "../../c", "El enlace sale de la carpeta del cliente"},
        {"a", "..", "El enlace sale de la carpeta del cliente"},
        {"a/b", "../.ostmere.lock", invalid + ".ostmere.lock"},
        {"a/b", "..", invalid},                // the client folder itself
        {"a/b", "c/con.txt", invalid + "a/c/con.txt"},
        {"a/b", "x./y", invalid + "a/x./y"},
        // The disk keeps a link text only up to a NUL, so "..\0" would climb.
        {"a", std::string("..\0/../z", 8), "Enlace inválido"},
        {"a/b", "x\x7F/../y", "Enlace inválido"},
        {"a/b", "x\xC2\x85/../y", "Enlace inválido"},  // U+0085
        {"a/b", "y\t", "Enlace inválido"},
    };
    for (const Case& c : cases) {
        auto resolved = resolve_link_target(c.entry, c.target);
        ASSERT_FALSE(resolved.has_value()) << c.entry << " -> " << c.target;
        EXPECT_EQ(resolved.error().message, c.message) << c.entry << " -> " << c.target;
    }
}

}  // namespace
}  // namespace ostmere
