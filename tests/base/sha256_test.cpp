/*
 * Checks sha256_hex against known digests, shows that Sha256 gives the same digest for a text fed
 * in pieces and can be used again after finish_hex(), and pins the form that is_sha256_hex
 * accepts.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace ostmere {
namespace {

TEST(Sha256, GivesTheKnownDigestsOfShortTexts) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, GivesTheSameDigestWhenFedInPieces) {
    std::string text(1000003, 'x');
    Sha256 digest;
    for (std::size_t at = 0; at < text.size(); at += 4096) {
        // substr clamps at the end of the text: 1000003 is 244 × 4096 + 579, so the loop makes 245
        // updates and the last one has 579 bytes.
        digest.update(std::string_view(text).substr(at, 4096));
    }
    EXPECT_EQ(digest.finish_hex(), sha256_hex(text));
    // After finishing, the same object starts a fresh digest.
    EXPECT_EQ(digest.finish_hex(), sha256_hex(""));
}

TEST(Sha256, AcceptsOnlyLowerCaseHexOfSixtyFourCharacters) {
    const std::string good(64, 'a');
    EXPECT_TRUE(is_sha256_hex(good));
    EXPECT_FALSE(is_sha256_hex(std::string(64, 'A')));
    EXPECT_FALSE(is_sha256_hex(std::string(63, 'a')));
    EXPECT_FALSE(is_sha256_hex(std::string(65, 'a')));
    EXPECT_FALSE(is_sha256_hex(std::string(63, 'a') + "g"));
}

}  // namespace
}  // namespace ostmere
