/*
 * Checks that looking up an entry by name in an open folder gives the same answer as looking it up
 * by its full path. The path version, status_no_follow, serves as the reference, so both must
 * change together. A file, a folder, a link and a missing name are compared, then the text of an
 * error.
 */
#include "platform/folder_entry_status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/file_status.h"
#include "support/temp_folder.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;

TEST(FolderEntryStatus, GivesWhatTheFullPathGivesWithoutFollowingLinks) {
    const test::TempFolder folder("ostmere-entry-status");
    std::ofstream(folder / "file") << "12345";
    fs::create_directory(folder / "sub");
    fs::create_symlink("file", folder / "link");
    auto opened = File::open_folder(folder.path());
    ASSERT_TRUE(opened);

    for (const char* name : {"file", "sub", "link", "missing"}) {
        SCOPED_TRACE(name);
        auto by_name = status_no_follow_in(*opened, name);
        auto by_path = status_no_follow(folder / name);
        ASSERT_TRUE(by_name && by_path);
        ASSERT_EQ(by_name->has_value(), by_path->has_value());
        // Both lookups agree that "missing" is absent, so there are no fields to compare.
        if (!*by_name) continue;
        EXPECT_EQ((*by_name)->kind, (*by_path)->kind);
        EXPECT_EQ((*by_name)->size, (*by_path)->size);
        EXPECT_EQ((*by_name)->modified, (*by_path)->modified);
        EXPECT_EQ((*by_name)->changed, (*by_path)->changed);
    }
    EXPECT_EQ((*status_no_follow_in(*opened, "link"))->kind, FileKind::symlink);
}

TEST(FolderEntryStatus, NamesTheFullPathInItsErrors) {
    const test::TempFolder folder("ostmere-entry-status");
    // Linux file systems commonly limit a name to 255 bytes, so 300 brings a real error and not
    // just a missing entry.
    const std::string too_long(300, 'a');
    auto opened = File::open_folder(folder.path());
    ASSERT_TRUE(opened);
    auto status = status_no_follow_in(*opened, too_long);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, status_no_follow(folder / too_long).error().message);
}

}  // namespace
}  // namespace ostmere
