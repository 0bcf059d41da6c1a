/*
 * Checks copying of whole files by path and of ranges between open files. Both work on real files
 * in a temporary folder, with patterned content so that misplaced bytes show. The whole-file copy
 * hands back the target still open, which lets the caller set its mode before closing it.
 */
#include "platform/file_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/file.h"
#include "support/temp_folder.h"
#include "support/transfer_fixture.h"

namespace ostmere {
namespace {

TEST(FileCopy, CopiesEveryByteIntoANewFile) {
    test::TempFolder folder;
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{131'073}, std::size_t{3'000'000}}) {
        SCOPED_TRACE(size);
        const std::string content = test::pattern_bytes(size, static_cast<unsigned>(size));
        test::write_file(folder / "from", content);
        // These 42 bytes are longer than the sources of 0 and 1 bytes, so a target that was not
        // truncated would keep a tail.
        test::write_file(folder / "to", "older and longer content than some sources");

        auto copy = copy_file_contents(folder / "from", folder / "to");

        ASSERT_TRUE(copy) << copy.error().message;
        ASSERT_TRUE(copy->set_permissions(0755));
        ASSERT_TRUE(copy->close());
        EXPECT_EQ(test::read_file(folder / "to"), content);
        EXPECT_EQ(test::read_file(folder / "from"), content);
        struct stat status {};
        ASSERT_EQ(::stat((folder / "to").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0755u);
    }
}

TEST(FileCopy, AMissingSourceFailsWithItsPath) {
    test::TempFolder folder;

    auto copy = copy_file_contents(folder / "missing", folder / "to");

    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error().message, "No such file or directory (os error 2): " + (folder / "missing").string());
    // A failed copy must not leave an empty target behind.
    EXPECT_FALSE(std::filesystem::exists(folder / "to"));
}

TEST(FileCopy, ARangeLandsAtItsOffsetAndStopsWhereTheSourceEnds) {
    test::TempFolder folder;
    const std::string content = test::pattern_bytes(5 * 4096 + 100, 7);
    test::write_file(folder / "from", content);
    auto from = File::open_read(folder / "from");
    ASSERT_TRUE(from);
    auto to = File::create_truncate(folder / "to");
    ASSERT_TRUE(to);
    FileCopier copier;
    struct Case {
        // The targets join up: 0 to 3000, 3000 to 11192, then on from there. In the second case
        // 7096 - 4096 = 3000, so both offsets lie 3000 bytes into a block. In the third the source
        // has 5 * 4096 + 100 = 20580 bytes, which leaves 20580 - 4100 = 16480 of the 20000 asked
        // for.
        std::uint64_t from_offset, to_offset, length, copied;
    };
    // Unaligned; at the same place within a block on both sides (a clone where
    // there are clones); past the source's end.
    for (const Case c : {Case{5, 0, 3000, 3000}, Case{7096, 3000, 8192, 8192}, Case{4100, 11192, 20000, 16480}}) {
        auto copied = copier.copy_range(*from, c.from_offset, *to, c.to_offset, c.length);
        ASSERT_TRUE(copied) << copied.error().message;
        EXPECT_EQ(*copied, c.copied);
    }
    ASSERT_TRUE(to->close());
    EXPECT_EQ(test::read_file(folder / "to"),
              content.substr(5, 3000) + content.substr(7096, 8192) + content.substr(4100));
}

}  // namespace
}  // namespace ostmere
