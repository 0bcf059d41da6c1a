#include "platform/file_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
    EXPECT_FALSE(std::filesystem::exists(folder / "to"));
}

}  // namespace
}  // namespace ostmere
