/*
 * Checks the path-based helpers for folders, links, names, canonical paths and free space against
 * the real file system. Each test works in its own temporary folder, sets up its state with the
 * standard library, calls a helper, and reads the outcome back independently. Failures are matched
 * by the start of their message, which carries the system's error text and number.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "platform/canonical_path.h"
#include "platform/free_space.h"
#include "support/temp_folder.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;

TEST(Folders, CreatesEveryMissingParentWithTheUmaskApplied) {
    test::TempFolder temp;
    // The umask belongs to the whole process, so it is put back right after the call, before an
    // ASSERT can leave the test early.
    const mode_t old_mask = ::umask(027);
    auto created = create_folders(temp / "a/b/c/");
    ::umask(old_mask);
    ASSERT_TRUE(created.has_value()) << created.error().message;
    EXPECT_TRUE(fs::is_directory(temp / "a/b/c"));
    struct stat record{};
    ASSERT_EQ(::stat((temp / "a/b").c_str(), &record), 0);
    // The mask 07777 drops the file type bits from st_mode. A folder asked for with 0777 under
    // umask 027 gets 0777 & ~027 = 0750, and a/b shows that parents get it too.
    EXPECT_EQ(record.st_mode & 07777, 0750u);
    EXPECT_TRUE(create_folders(temp / "a/b/c").has_value());

    std::ofstream(temp / "file") << "x";
    // A file in the middle of the path gives error 20, while a file in the place of the last
    // folder, as tried next, gives error 17.
    auto below_file = create_folders(temp / "file/sub");
    ASSERT_FALSE(below_file.has_value());
    EXPECT_TRUE(below_file.error().message.starts_with("Not a directory (os error 20)")) << below_file.error().message;
    auto over_file = create_folders(temp / "file");
    ASSERT_FALSE(over_file.has_value());
    EXPECT_TRUE(over_file.error().message.starts_with("File exists (os error 17)")) << over_file.error().message;
}

TEST(Folders, RemovesATreeWithoutFollowingLinks) {
    test::TempFolder temp;
    fs::create_directories(temp / "outside/kept");
    std::ofstream(temp / "outside/kept/file") << "x";
    fs::create_directories(temp / "tree/a/b");
    std::ofstream(temp / "tree/a/b/file") << "x";
    fs::create_directory_symlink(temp / "outside", temp / "tree/a/link");
    fs::create_symlink(temp / "outside/kept/file", temp / "tree/file-link");
    ::chmod((temp / "tree/a/b/file").c_str(), 0);

    // The file with mode 0 is no obstacle, because unlinking needs write permission on the folder
    // and not on the file.
    ASSERT_TRUE(remove_tree(temp / "tree").has_value());
    // symlink_status looks at the name itself, so a link left behind would be noticed even if its
    // target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp / "tree")));
    EXPECT_TRUE(fs::exists(temp / "outside/kept/file"));
    EXPECT_TRUE(remove_tree(temp / "tree").has_value());  // missing is success

    fs::create_directory_symlink(temp / "outside", temp / "top-link");
    ASSERT_TRUE(remove_tree(temp / "top-link").has_value());
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp / "top-link")));
    EXPECT_TRUE(fs::exists(temp / "outside/kept/file"));
}

TEST(Folders, CreatesReadsAndReplacesLinksAndNames) {
    test::TempFolder temp;
    // Long enough that a reader with a small fixed buffer would cut the text short.
    const std::string long_target(1000, 'x');
    ASSERT_TRUE(make_symlink(long_target, temp / "long").has_value());
    EXPECT_EQ(read_link_text(temp / "long"), Result<std::string>(long_target));
    ASSERT_TRUE(make_symlink("a/b", temp / "short").has_value());
    EXPECT_EQ(read_link_text(temp / "short"), Result<std::string>("a/b"));
    EXPECT_FALSE(make_symlink("a/b", temp / "short").has_value());
    EXPECT_FALSE(read_link_text(temp / "missing").has_value());

    std::ofstream(temp / "one") << "1";
    std::ofstream(temp / "two") << "2";
    // "two" already exists, and the rename replaces it.
    ASSERT_TRUE(rename_path(temp / "one", temp / "two").has_value());
    EXPECT_FALSE(fs::exists(temp / "one"));
    ASSERT_TRUE(set_permissions(temp / "two", 0700).has_value());
    EXPECT_EQ(fs::status(temp / "two").permissions(), fs::perms::owner_all);
    ASSERT_TRUE(remove_file(temp / "two").has_value());
    // A second removal fails, unlike remove_tree, for which a missing path is success.
    EXPECT_FALSE(remove_file(temp / "two").has_value());

    fs::create_directory(temp / "empty");
    fs::create_directories(temp / "full");
    std::ofstream(temp / "full/x") << "x";
    EXPECT_TRUE(remove_folder(temp / "empty").has_value());
    EXPECT_FALSE(remove_folder(temp / "full").has_value());
}

TEST(Folders, CanonicalisesExistingPathsOnly) {
    test::TempFolder temp;
    fs::create_directories(temp / "real/sub");
    fs::create_directory_symlink(temp / "real", temp / "link");
    // The link becomes "real", and "./sub/../sub" folds to "sub". The expected value goes through
    // fs::canonical as well, since the temporary folder may itself lie behind a link.
    auto canonical = canonical_path(temp / "link/./sub/../sub");
    ASSERT_TRUE(canonical.has_value());
    EXPECT_EQ(*canonical, fs::canonical(temp / "real/sub"));
    auto missing = canonical_path(temp / "link/missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().message.starts_with("No such file or directory (os error 2)"));
}

TEST(Folders, MeasuresFreeSpace) {
    test::TempFolder temp;
    auto space = free_space(temp.path());
    ASSERT_TRUE(space.has_value());
    // Compared with "available", the space an unprivileged process can use, and not with "free",
    // which may include blocks reserved for root.
    EXPECT_EQ(*space, fs::space(temp.path()).available);
    EXPECT_FALSE(free_space(temp / "missing").has_value());
}

}  // namespace
}  // namespace ostmere
