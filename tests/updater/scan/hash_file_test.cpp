/*
 * Checks hash_file against published digests and against sha256_hex, for a short file, an empty
 * one and one that takes several reads. A path that can't be read must give an error with the
 * system's own text, not a digest.
 */
#include "updater/scan/hash_file.h"

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "support/temp_folder.h"
#include "support/transfer_fixture.h"

namespace ostmere {
namespace {

TEST(HashFile, GivesTheLowerCaseDigestOfTheWholeFile) {
    test::TempFolder folder;
    test::write_file(folder / "abc", "abc");
    EXPECT_EQ(hash_file(folder / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    test::write_file(folder / "empty", "");
    EXPECT_EQ(hash_file(folder / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // Several 128 KiB reads, the last one short.
    const std::string large = test::pattern_bytes(3 * 131'072 + 17);
    test::write_file(folder / "large", large);
    EXPECT_EQ(hash_file(folder / "large"), sha256_hex(large));
}

TEST(HashFile, ReturnsTheSystemsErrorUnchanged) {
    test::TempFolder folder;
    auto missing = hash_file(folder / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2): " + (folder / "missing").string());

    auto directory = hash_file(folder.path());
    ASSERT_FALSE(directory);
    // rfind with position 0 matches only at the very start, so whatever follows the system's text
    // is left open.
    EXPECT_EQ(directory.error().message.rfind("Is a directory (os error 21)", 0), 0u) << directory.error().message;
}

}  // namespace
}  // namespace ostmere
