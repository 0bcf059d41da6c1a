/*
 * Exercises the File handle, the bounded readers, the folder sync and the file lock against real
 * files, a FIFO and /proc. Handles are opened through the factory functions, and results are
 * checked through the handle or by reading the path again with plain streams. The readers keep
 * three outcomes apart: content, an empty optional for a missing file, and an error, which
 * includes content over the bound. The lock test uses two handles on one path, so it needs no
 * second process.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/file_lock.h"
#include "platform/folders.h"
#include "support/temp_folder.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;

// Reads through the standard library so that File is not checked against itself. A path that can't
// be opened gives an empty string too.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// A view without a copy: the text must outlive the span, which the string literals passed here do.
std::span<const std::byte> bytes_of(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

TEST(File, WritesAtPositionsAndSetsTheLength) {
    test::TempFolder temp;
    const fs::path path = temp / "data";
    auto file = File::open_read_write_create(path);
    ASSERT_TRUE(file.has_value()) << file.error().message;
    ASSERT_TRUE(file->write_all("hello world").has_value());
    // Overwrites "world" in place, which makes "hello there" and leaves the length at 11.
    ASSERT_TRUE(file->write_at(6, bytes_of("there")).has_value());
    ASSERT_TRUE(file->write_at(20, bytes_of("!")).has_value());  // leaves a hole of zeros
    // One byte at offset 20 makes the length 21, with bytes 11 to 19 never written. Setting the
    // length back to 11 cuts off both the hole and the "!".
    EXPECT_EQ(file->size().value(), 21u);
    ASSERT_TRUE(file->set_length(11).has_value());
    ASSERT_TRUE(file->sync().has_value());

    std::string buffer(5, '\0');
    auto count = file->read_at(6, std::as_writable_bytes(std::span(buffer.data(), buffer.size())));
    ASSERT_TRUE(count.has_value());
    // Only the first *count bytes of the buffer come from the file, so the comparison stops there.
    EXPECT_EQ(buffer.substr(0, *count), "there");
    ASSERT_TRUE(file->close().has_value());
    EXPECT_FALSE(file->is_open());
    EXPECT_EQ(read_text(path), "hello there");

    // Reopening without truncation keeps the content; create_truncate empties it.
    ASSERT_TRUE(File::open_read_write_create(path).has_value());
    EXPECT_EQ(read_text(path), "hello there");
    ASSERT_TRUE(File::create_truncate(path).has_value());
    EXPECT_EQ(read_text(path), "");
}

TEST(File, CreatesWithTheModeBeforeTheUmaskAndCloseOnExec) {
    test::TempFolder temp;
    // The mask belongs to the whole process, so it is fixed just for the creation and put back
    // before any assertion can leave the test. With 022, the 0666 asked for becomes 0644.
    const mode_t old_mask = ::umask(022);
    auto file = File::create_truncate(temp / "new", 0666);
    ::umask(old_mask);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->status().value().mode, 0644u);
    EXPECT_NE(::fcntl(file->descriptor(), F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_TRUE(file->set_permissions(0755).has_value());
    EXPECT_EQ(file->status().value().mode, 0755u);
}

TEST(File, RefusesALinkWhenNotFollowing) {
    test::TempFolder temp;
    std::ofstream(temp / "target") << "x";
    fs::create_symlink(temp / "target", temp / "link");
    // Even with create set, the open must fail at the link and not reach the target behind it. The
    // system reports this as ELOOP, error 40.
    auto file = File::open(temp / "link", OpenOptions{.access = OpenOptions::Access::read_write,
                                                      .create = true, .follow_links = false});
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().message, "Too many levels of symbolic links (os error 40): " + (temp / "link").native());
    // The message ends with the path; the cause holds the error number and text without it.
    EXPECT_EQ(file.error().cause, "errno 40: Too many levels of symbolic links");
    auto missing = File::open_read(temp / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2): " + (temp / "missing").native());
    EXPECT_EQ(missing.error().cause, "errno 2: No such file or directory");
}

TEST(File, ReadsSmallFilesWithinTheirBound) {
    test::TempFolder temp;
    std::ofstream(temp / "eight") << "12345678";
    fs::create_symlink(temp / "eight", temp / "link");

    // The bound is inclusive: 8 bytes pass with a limit of 8 and are refused with 7, not cut
    // short.
    auto exact = read_small_file(temp / "eight", {.max_bytes = 8});
    ASSERT_TRUE(exact.has_value() && exact->has_value());
    EXPECT_EQ(**exact, "12345678");

    auto too_large = read_small_file(temp / "eight", {.max_bytes = 7});
    ASSERT_FALSE(too_large.has_value());
    EXPECT_EQ(too_large.error().message, "Archivo demasiado grande: " + (temp / "eight").native());

    auto missing = read_small_file(temp / "missing", {.max_bytes = 8});
    // A missing file is a success with no content, so callers need not pick it out of the errors.
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());

    EXPECT_TRUE(read_small_file(temp / "link", {.max_bytes = 8}).has_value());
    // The same link that was read by default becomes an error here, not a missing file.
    EXPECT_FALSE(read_small_file(temp / "link", {.max_bytes = 8, .follow_links = false}).has_value());

    // A FIFO never makes the reader wait for a writer.
    ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);
    auto fifo = read_small_file(temp / "fifo", {.max_bytes = 8});
    ASSERT_TRUE(fifo.has_value() && fifo->has_value());
    // With no writer at the other end, the FIFO reads as an empty file.
    EXPECT_EQ(**fifo, "");

    // A file that does not know its size (here /proc) is still bounded.
    auto proc = read_small_file("/proc/self/status", {.max_bytes = 1 << 20});
    ASSERT_TRUE(proc.has_value() && proc->has_value());
    EXPECT_NE((*proc)->find("Name:"), std::string::npos);
    // The bound has to hold on the bytes actually read, as there is no size to compare beforehand.
    EXPECT_FALSE(read_small_file("/proc/self/status", {.max_bytes = 10}).has_value());
}

TEST(File, ReadsLargeFilesWithinTheirBoundAndLeavesTheRoomAskedFor) {
    test::TempFolder temp;
    const std::string content(3 << 20, 'x');  // beyond one huge page
    std::ofstream(temp / "large") << content;
    auto large = read_large_file(temp / "large", {.max_bytes = content.size(), .spare_capacity = 64});
    ASSERT_TRUE(large.has_value() && large->has_value());
    EXPECT_EQ((*large)->text(), content);
    // The buffer is larger than the content: size marks where the content ends, and at least the
    // 64 bytes asked for follow it.
    EXPECT_GE((*large)->buffer.size() - (*large)->size, 64u);

    auto too_large = read_large_file(temp / "large", {.max_bytes = content.size() - 1});
    ASSERT_FALSE(too_large.has_value());
    EXPECT_EQ(too_large.error().message, "Archivo demasiado grande: " + (temp / "large").native());
    auto missing = read_large_file(temp / "missing", {.max_bytes = 8});
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());

    // /proc gives no size: the buffer grows while the file is read, and the
    // room behind the content stays.
    auto proc = read_large_file("/proc/self/status", {.max_bytes = 1 << 20, .spare_capacity = 64});
    ASSERT_TRUE(proc.has_value() && proc->has_value());
    EXPECT_NE((*proc)->text().find("Name:"), std::string::npos);
    EXPECT_GE((*proc)->buffer.size() - (*proc)->size, 64u);
    EXPECT_FALSE(read_large_file("/proc/self/status", {.max_bytes = 10}).has_value());
}

TEST(File, SyncsAFolder) {
    test::TempFolder temp;
    EXPECT_TRUE(sync_folder(temp.path()).has_value());
    std::ofstream(temp / "file") << "x";
    // A path that is not a folder is refused, even though the file exists.
    EXPECT_FALSE(sync_folder(temp / "file").has_value());
}

TEST(FileLock, TwoDescriptorsInOneProcessConflict) {
    test::TempFolder temp;
    const fs::path path = temp / "lock";
    auto first = File::open_read_write_create(path);
    auto second = File::open_read_write_create(path);
    ASSERT_TRUE(first.has_value() && second.has_value());

    // False means that another handle holds the lock; it is an ordinary answer and not an error.
    EXPECT_EQ(try_lock_exclusive(*first), Result<bool>(true));
    EXPECT_EQ(try_lock_exclusive(*second), Result<bool>(false));
    File moved = std::move(*first);  // the lock moves with the descriptor
    EXPECT_EQ(try_lock_exclusive(*second), Result<bool>(false));
    // Closing the handle that now owns the descriptor releases the lock, so the second handle gets
    // it on its next try.
    ASSERT_TRUE(moved.close().has_value());
    EXPECT_EQ(try_lock_exclusive(*second), Result<bool>(true));
}

}  // namespace
}  // namespace ostmere
