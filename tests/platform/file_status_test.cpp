/*
 * Checks the status record of a path: kind, size, mode and times, and how times become
 * nanoseconds. A result has two layers: the outer one fails when the system reports an error, the
 * inner one is empty when nothing exists at the path. The tests make real files, links and a FIFO,
 * and compare with values they set themselves or with what lstat says.
 */
#include "platform/file_status.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <vector>

#include "support/temp_folder.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;

// Sets the modification time and leaves the access time alone. A link would be stamped itself, not
// its target. A failed assertion ends just this helper, and the calling test goes on.
void set_modified(const fs::path& path, std::int64_t seconds, long nanoseconds) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(FileStatus, ConvertsFileTimesToNanosecondsSince1970) {
    struct Case {
        FileTime time;
        std::optional<Nanoseconds128> nanoseconds;
    };
    // The cast comes before the multiplication, since 2^62 * 1'000'000'000 does not fit in 64
    // bits.
    const Nanoseconds128 far = static_cast<Nanoseconds128>(std::int64_t{1} << 62) * 1'000'000'000u + 7;
    const std::vector<Case> cases = {
        {{0, 0}, Nanoseconds128{0}},
        {{1, 5}, Nanoseconds128{1'000'000'005}},
        {{1'700'000'000, 999'999'999}, Nanoseconds128{1'700'000'000'999'999'999}},
        {{std::int64_t{1} << 62, 7}, far},  // beyond 64 bits
        {{-1, 999'999'999}, std::nullopt},  // before 1970
        {{1, 1'000'000'000}, std::nullopt}, // invalid nanosecond count
        {{1, -1}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(nanoseconds_since_1970(c.time) == c.nanoseconds) << c.time.seconds << "." << c.time.nanoseconds;
    }
}

TEST(FileStatus, GivesTheStampFieldsOfARegularFile) {
    test::TempFolder temp;
    const fs::path file = temp / "file";
    std::ofstream(file) << "12345";
    ::chmod(file.c_str(), 0751);
    set_modified(file, 1'600'000'000, 123'456'789);

    auto status = status_no_follow(file);
    ASSERT_TRUE(status.has_value()) << status.error().message;
    // Tells a file that was found from one that is missing; both count as success in the outer
    // layer.
    ASSERT_TRUE(status->has_value());
    const FileStatus& s = **status;
    EXPECT_EQ(s.kind, FileKind::regular);
    EXPECT_EQ(s.size, 5u);
    EXPECT_EQ(s.mode, 0751u);
    EXPECT_TRUE(s.is_executable());
    EXPECT_EQ(s.modified, (FileTime{1'600'000'000, 123'456'789}));
    EXPECT_TRUE(s.modified_ns() == Nanoseconds128{1'600'000'000'123'456'789});

    struct stat record{};
    ASSERT_EQ(::lstat(file.c_str(), &record), 0);
    // The change time can't be set by a program, so the expected value comes from lstat.
    EXPECT_EQ(s.changed, (FileTime{record.st_ctim.tv_sec, record.st_ctim.tv_nsec}));
    // The birth time is optional on Linux file systems; when present it is recent.
    if (s.born) {
        // Creation happened now, while the modification time was set back to 1'600'000'000
        // seconds, so a birth time copied from it would not be greater.
        EXPECT_TRUE(s.born_ns() > Nanoseconds128{1'600'000'000} * 1'000'000'000u);
    } else {
        // A missing birth time converts to zero, unlike a modification time before 1970, which
        // gives no value.
        EXPECT_TRUE(s.born_ns() == 0);
    }
}

TEST(FileStatus, HasNoModificationNanosecondsBefore1970) {
    test::TempFolder temp;
    const fs::path file = temp / "old";
    std::ofstream(file) << "x";
    set_modified(file, -10, 0);
    auto status = status_no_follow(file);
    ASSERT_TRUE(status.has_value() && status->has_value());
    // The raw time keeps its sign; it is the conversion that has no answer for -10 seconds.
    EXPECT_EQ((*status)->modified.seconds, -10);
    EXPECT_FALSE((*status)->modified_ns().has_value());
}

TEST(FileStatus, TellsKindsWithAndWithoutFollowingLinks) {
    test::TempFolder temp;
    fs::create_directory(temp / "folder");
    std::ofstream(temp / "file") << "abc";
    fs::create_symlink("file", temp / "link");
    // The link exists but its target does not: without following it is a symlink, with following
    // it counts as missing and not as an error.
    fs::create_symlink("missing", temp / "dangling");
    ::mkfifo((temp / "fifo").c_str(), 0600);

    struct Case {
        const char* name;
        std::optional<FileKind> no_follow;
        std::optional<FileKind> follow;
    };
    const std::vector<Case> cases = {
        {"folder", FileKind::directory, FileKind::directory},
        {"file", FileKind::regular, FileKind::regular},
        {"link", FileKind::symlink, FileKind::regular},
        {"dangling", FileKind::symlink, std::nullopt},
        {"fifo", FileKind::other, FileKind::other},
        {"missing", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        auto plain = status_no_follow(temp / c.name);
        auto followed = status_follow(temp / c.name);
        ASSERT_TRUE(plain.has_value() && followed.has_value()) << c.name;
        // Reduces the status to an optional kind, so that a missing entry compares equal to the
        // nullopt in the table.
        EXPECT_EQ(plain->has_value() ? std::optional((*plain)->kind) : std::nullopt, c.no_follow) << c.name;
        EXPECT_EQ(followed->has_value() ? std::optional((*followed)->kind) : std::nullopt, c.follow) << c.name;
    }
    auto link = status_no_follow(temp / "link");
    EXPECT_EQ((*link)->size, 4u);  // the length of the link text
}

TEST(FileStatus, ReportsOtherFailuresWithTheSystemsTextAndThePath) {
    test::TempFolder temp;
    std::ofstream(temp / "file") << "x";
    // A regular file used as a folder gives ENOTDIR. Unlike a path that is simply missing, this
    // must come out as an error.
    const fs::path below_file = temp / "file/x";
    auto status = status_no_follow(below_file);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message, "Not a directory (os error 20): " + below_file.native());
}

}  // namespace
}  // namespace ostmere
