/*
 * Checks that a read-only mapping shows the bytes of a file, hands them over on a move, and can be
 * opened only on a regular file reached without a link at its last name.
 */
#include "platform/mapped_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/temp_folder.h"
#include "support/transfer_fixture.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;

// Copies the bytes, so the string stays valid after the mapping is gone.
std::string text_of(const MappedFile& mapped) {
    const auto bytes = mapped.bytes();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

TEST(MappedFile, ShowsAFilesBytesAndOutlivesTheMove) {
    test::TempFolder folder;
    test::write_file(folder.path() / "f", "mapped bytes");
    auto mapped = MappedFile::open_read_only(folder.path() / "f");
    ASSERT_TRUE(mapped) << mapped.error().message;
    MappedFile moved = std::move(*mapped);
    EXPECT_EQ(text_of(moved), "mapped bytes");
    // The source of the move must give up its view, or two objects would claim one mapping.
    EXPECT_TRUE(mapped->bytes().empty());
}

TEST(MappedFile, MapsAnEmptyFileAsNothingAndRefusesLinksAndFolders) {
    test::TempFolder folder;
    test::write_file(folder.path() / "empty", "");
    auto empty = MappedFile::open_read_only(folder.path() / "empty");
    ASSERT_TRUE(empty) << empty.error().message;
    // mmap refuses a length of zero, so an empty file has to open successfully with no bytes.
    EXPECT_TRUE(empty->bytes().empty());

    // The target is a file that opens by its own name, so the refusal comes from the link.
    fs::create_symlink("empty", folder.path() / "link");
    fs::create_directory(folder.path() / "folder");
    for (const char* name : {"link", "folder", "missing"}) {
        EXPECT_FALSE(MappedFile::open_read_only(folder.path() / name)) << name;
    }
}

}  // namespace
}  // namespace ostmere
