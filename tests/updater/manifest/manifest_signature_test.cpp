/*
 * Follows a manifest's signature from text to verdict: four lines are parsed, the result is
 * matched against a list of public keys, and the trusted comment is read for a serial and an
 * expiry. Parsing says nothing about who signed; the match does that, and tells an unknown key,
 * changed manifest bytes and a changed comment apart. Test signers with the same number hold the
 * same key, so a test can make one anew wherever it needs it. The last test has the minisign tool
 * sign in place of them.
 */
#include "updater/manifest/manifest_signature.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "support/manifest_signing.h"
#include "support/temp_folder.h"
#include "support/transfer_fixture.h"
#include "updater/manifest/trusted_keys.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;

// Signed as bytes, not as JSON: one space more at the end changes nothing for a JSON reader but
// breaks the signature.
const std::string manifest_bytes = R"({"schema_version":1,"platform":"macos-x86_64","version":"1.0","files":[]})";

std::string decoded(std::string_view text) { return base64_decode(text).value(); }

// Drops the line feeds, which joined puts back: for text whose lines all end in one,
// joined(lines_of(text)) is text again. A CR stays part of its line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

TEST(ManifestSignature, MatchesOnlyTheSignedBytesAndCommentUnderATrustedKey) {
    const test::TestSigner maker(1);
    const test::TestSigner stranger(2);
    auto signature = read_manifest_signature(maker.sign(manifest_bytes, {.serial = 5, .expires = 99}));
    ASSERT_TRUE(signature) << signature.error().message;
    EXPECT_EQ(signature->algorithm, SignatureAlgorithm::prehashed);
    EXPECT_EQ(signature->key_id, maker.public_key().id);
    EXPECT_EQ(read_signed_terms(signature->trusted_comment), (Result<SignedTerms>(SignedTerms{5, 99})));

    // The maker's key stands second, so a match shows that the list is searched beyond its first
    // key.
    const std::vector<PublicKey> trusted = {stranger.public_key(), maker.public_key()};
    EXPECT_EQ(match_signature(*signature, manifest_bytes, trusted), SignatureMatch::matches);
    EXPECT_EQ(match_signature(*signature, manifest_bytes + " ", trusted), SignatureMatch::manifest_differs);
    EXPECT_EQ(match_signature(*signature, manifest_bytes, std::vector{stranger.public_key()}),
              SignatureMatch::unknown_key);
    // Another key that claims the maker's id.
    PublicKey impostor = stranger.public_key();
    // A key id is a claim, not a proof. With the id taken over, the stranger's key is tried and
    // fails on the manifest, no longer as an unknown key; and with the true key behind it, the
    // search must go on after that failure.
    impostor.id = maker.public_key().id;
    EXPECT_EQ(match_signature(*signature, manifest_bytes, std::vector{impostor}), SignatureMatch::manifest_differs);
    EXPECT_EQ(match_signature(*signature, manifest_bytes, std::vector{impostor, maker.public_key()}),
              SignatureMatch::matches);

    ManifestSignature changed = *signature;
    // The manifest's bytes still match here; a second signature, on the last line, covers the
    // trusted comment, so raising the serial from 5 to 6 is noticed. Nothing covers the untrusted
    // comment, which may change freely.
    changed.trusted_comment = "serial:6 expires:99";
    EXPECT_EQ(match_signature(changed, manifest_bytes, trusted), SignatureMatch::comment_differs);
    changed = *signature;
    changed.untrusted_comment = "anything at all";
    EXPECT_EQ(match_signature(changed, manifest_bytes, trusted), SignatureMatch::matches);
}

TEST(ManifestSignature, ReadsOnlyFourWellFormedLines) {
    const std::string good = test::TestSigner(1).sign(manifest_bytes, {.serial = 5, .expires = 99});
    const std::vector<std::string> lines = lines_of(good);
    ASSERT_EQ(lines.size(), 4u);
    // Works on a copy, so one case does not carry its change into the next, and ends the new line
    // and the others with a line feed.
    auto with_line = [&](std::size_t index, std::string line) {
        std::vector<std::string> changed = lines;
        changed[index] = std::move(line);
        return joined(changed);
    };
    // The signature line with another algorithm name (the first two bytes).
    auto with_algorithm = [&](std::string_view name) {
        std::string bytes = decoded(lines[1]);
        // The name must be two bytes, or the decoded line would change length as well as
        // algorithm.
        bytes.replace(0, 2, name);
        return with_line(1, base64_encode(bytes));
    };
    struct Case {
        const char* what;
        std::string text;
        bool accepted;
    };
    // One CR before the line feed belongs to the line end. The case that adds two leaves one CR
    // inside the trusted comment, which is refused. Leaving out the last line feed is fine, but
    // one more makes a blank fifth line.
    const std::vector<Case> cases = {
        {"as written", good, true},
        {"without the final line end", good.substr(0, good.size() - 1), true},
        {"with CR LF line ends", [&] {
             std::string text;
             for (const std::string& line : lines) text += line + "\r\n";
             return text;
         }(), true},
        {"the older algorithm name", with_algorithm("Ed"), true},
        {"empty", "", false},
        {"cut after three lines", joined({lines[0], lines[1], lines[2]}), false},
        {"cut inside the last line", good.substr(0, good.size() - 10), false},
        {"a blank fifth line", good + "\n", false},
        {"a fifth line", good + "more\n", false},
        {"no untrusted comment prefix", with_line(0, "comment: x"), false},
        {"no trusted comment prefix", with_line(2, "trusted: serial:5 expires:99"), false},
        {"an unknown algorithm", with_algorithm("EE"), false},
        {"a signature line one byte short", with_line(1, base64_encode(decoded(lines[1]).substr(1))), false},
        {"a global signature one byte long", with_line(3, base64_encode(decoded(lines[3]) + "x")), false},
        {"a signature line with a space", with_line(1, lines[1] + " "), false},
        {"a trusted comment ending in CR", with_line(2, lines[2] + "\r\r"), false},
        {"CR alone as the line end", lines[0] + "\r" + lines[1] + "\r" + lines[2] + "\r" + lines[3] + "\r", false},
    };
    for (const Case& c : cases) {
        auto read = read_manifest_signature(c.text);
        EXPECT_EQ(read.has_value(), c.accepted) << c.what;
        if (!read) {
            EXPECT_EQ(read.error().message, "Firma del manifiesto inválida") << c.what;
        }
    }
}

TEST(SignedTerms, NeedsOneSerialAndOneExpiryAndIgnoresOtherTokens) {
    struct Case {
        std::string comment;
        std::optional<SignedTerms> terms;  // absent: refused
    };
    // A number may go up to 2^63 - 1, 9223372036854775807; one more is refused though 64 unsigned
    // bits could hold it, and twenty nines would overflow even those. Tokens are split at runs of
    // spaces and tabs, 0007 is 7, and a second serial is refused even when it repeats the first.
    const std::vector<Case> cases = {
        {"serial:5 expires:99", SignedTerms{5, 99}},
        {"timestamp:1700000000\tfile:manifest.json\thashed expires:99  serial:0007", SignedTerms{7, 99}},
        {"serial:9223372036854775807 expires:9223372036854775807",
         SignedTerms{9223372036854775807u, 9223372036854775807u}},
        {"serial:9223372036854775808 expires:99", std::nullopt},
        {"serial:99999999999999999999 expires:99", std::nullopt},
        {"expires:99", std::nullopt},
        {"serial:5", std::nullopt},
        {"serial:5 expires:99 serial:5", std::nullopt},
        {"serial: expires:99", std::nullopt},
        {"serial:+5 expires:99", std::nullopt},
        {"serial:5x expires:99", std::nullopt},
        {"Serial:5 expires:99", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        auto terms = read_signed_terms(c.comment);
        if (c.terms) {
            EXPECT_EQ(terms, Result<SignedTerms>(*c.terms)) << c.comment;
        } else {
            ASSERT_FALSE(terms) << c.comment;
            EXPECT_EQ(terms.error().message, "Firma del manifiesto inválida") << c.comment;
        }
    }
    EXPECT_EQ(read_signed_terms(write_signed_terms({.serial = 12, .expires = 34})),
              Result<SignedTerms>(SignedTerms{12, 34}));
}

TEST(TrustedKeys, ShowsAKeyIdAsANumberTheWayMinisignDoes) {
    // The id's bytes are read as a little-endian number, so the last byte comes first, in
    // upper-case hex without leading zeros: an id ending in 4f 03 starts with 34F and has 15
    // digits, not 16.
    EXPECT_EQ(key_id_text({0x49, 0x30, 0x95, 0x05, 0xdf, 0x30, 0xa3, 0x6e}), "6EA330DF05953049");
    EXPECT_EQ(key_id_text({0x5e, 0x1b, 0x86, 0x65, 0x1b, 0x78, 0x4f, 0x03}), "34F781B65861B5E");
    EXPECT_EQ(key_id_text({}), "0");
}

TEST(TrustedKeys, TrustsTheUnionOfBothListsAndRefusesAnyTextThatIsNotAKey) {
    const std::string a = test::TestSigner(1).key_text();
    const std::string b = test::TestSigner(2).key_text();
    EXPECT_EQ(read_trusted_keys("", ""), Result<std::vector<PublicKey>>(std::vector<PublicKey>{}));
    // Spaces and line feeds separate keys. Key a stands in both lists but is kept once, at its
    // first place, so the result is a, b.
    EXPECT_EQ(read_trusted_keys(a, " \t\n" + b + "\n" + a + " "),
              Result<std::vector<PublicKey>>(
                  std::vector{test::TestSigner(1).public_key(), test::TestSigner(2).public_key()}));
    // One bad word fails the whole call; the good keys beside it are not returned. A key file's
    // comment line is not skipped either, so a setting holds the bare key text.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"", a + "x"},
        {"", a + "," + b},
        {"", "untrusted comment: minisign public key " + a},
        {"", a.substr(0, a.size() - 4)},
        {"", "RUQ" + a.substr(3)},  // "ED": a signature's algorithm, not a key's
        {a + "=", b},              // a bad built-in key fails as well
    };
    for (const auto& [built_in, setting] : refused) {
        auto keys = read_trusted_keys(built_in, setting);
        ASSERT_FALSE(keys) << built_in << " | " << setting;
        EXPECT_EQ(keys.error().message, "Clave de firma inválida");
    }
}

// The `minisign` tool and the launcher agree: what it signs, in both forms,
// the launcher accepts with the key from its public key file.
TEST(ManifestSignature, AcceptsWhatMinisignSignsInBothForms) {
    if (!test::minisign_installed()) GTEST_SKIP() << "minisign is not installed (./dev/setup installs it)";
    const test::TempFolder folder("ostmere-minisign");
    // Collects what the tool prints, so that a failed run can show it in the test's message.
    const fs::path log = folder / "log";
    const std::string key = test::shell_quoted((folder / "key").string());
    const std::string pub = test::shell_quoted((folder / "key.pub").string());
    const std::string manifest = test::shell_quoted((folder / "manifest.json").string());
    test::write_file(folder / "manifest.json", manifest_bytes);
    // -W makes a secret key without a password; otherwise the tool would stop to ask for one.
    ASSERT_EQ(test::run_shell("minisign -G -W -p " + pub + " -s " + key, log), 0) << test::read_file(log);
    const std::string comment = "serial:42 expires:" + std::to_string(test::tomorrow());
    ASSERT_EQ(test::run_shell("minisign -S -s " + key + " -m " + manifest + " -t '" + comment + "' -x " +
                                  test::shell_quoted((folder / "prehashed.minisig").string()),
                              log),
              0)
        << test::read_file(log);
    // -l asks for the older form, which signs the file itself rather than its hash. The second
    // output name keeps the first signature for the loop below.
    ASSERT_EQ(test::run_shell("minisign -S -l -s " + key + " -m " + manifest + " -t '" + comment + "' -x " +
                                  test::shell_quoted((folder / "legacy.minisig").string()),
                              log),
              0)
        << test::read_file(log);

    const std::vector<std::string> public_lines = lines_of(test::read_file(folder / "key.pub"));
    ASSERT_EQ(public_lines.size(), 2u);
    // The second line of the file is the key; the first is a comment, which read_trusted_keys
    // would refuse.
    auto keys = read_trusted_keys("", public_lines[1]);
    ASSERT_TRUE(keys) << keys.error().message;
    ASSERT_EQ(keys->size(), 1u);
    // The id minisign names the key by is the one the launcher shows.
    EXPECT_TRUE(public_lines[0].ends_with(key_id_text(keys->front().id))) << public_lines[0];
    for (const auto& [name, algorithm] : {std::pair{"prehashed.minisig", SignatureAlgorithm::prehashed},
                                          std::pair{"legacy.minisig", SignatureAlgorithm::legacy}}) {
        auto signature = read_manifest_signature(test::read_file(folder / name));
        ASSERT_TRUE(signature) << name;
        EXPECT_EQ(signature->algorithm, algorithm) << name;
        EXPECT_EQ(match_signature(*signature, manifest_bytes, *keys), SignatureMatch::matches) << name;
        EXPECT_EQ(match_signature(*signature, manifest_bytes + "\n", *keys), SignatureMatch::manifest_differs)
            << name;
        EXPECT_EQ(read_signed_terms(signature->trusted_comment)->serial, 42u) << name;
    }
}

}  // namespace
}  // namespace ostmere
