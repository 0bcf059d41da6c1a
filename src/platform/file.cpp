/*
 * Wraps a POSIX descriptor, and the path it was opened with, in an owner that can be moved.
 * Opening by options, writing, resizing, changing permissions and syncing go from File to
 * current_file_system(), and the SystemFileSystem methods here make the system calls; reads, size
 * and status queries, close and open_folder use the system directly. Failures come back as errors
 * that carry the path. The two whole-file readers at the end open the file themselves and share
 * one bounded reading loop, differing only in the memory they fill.
 */
#include "platform/file.h"

#include "platform/open_flags_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/file_status_internal.h"
#include "platform/file_system.h"
#include "platform/os_error.h"

namespace ostmere {

// An error from this close is lost. A writer that needs to know of one calls close() first, which
// leaves nothing to do here.
File::~File() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

// The source is left with -1, so exactly one object closes the descriptor.
File::File(File&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
    // Without this check a self-move would close the descriptor the object still holds.
    if (this != &other) {
        if (descriptor_ >= 0) ::close(descriptor_);
        descriptor_ = std::exchange(other.descriptor_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

int open_flags(const OpenOptions& options) {
    // Close-on-exec keeps the descriptor from being inherited by a program this process starts.
    int flags = O_CLOEXEC;
    switch (options.access) {
        case OpenOptions::Access::read: flags |= O_RDONLY; break;
        case OpenOptions::Access::write: flags |= O_WRONLY; break;
        case OpenOptions::Access::read_write: flags |= O_RDWR; break;
    }
    if (options.create) flags |= O_CREAT;
    // O_EXCL has no defined meaning for ordinary files without O_CREAT, so `exclusive` alone is
    // ignored.
    if (options.create && options.exclusive) flags |= O_EXCL;
    if (options.truncate) flags |= O_TRUNC;
    // O_NOFOLLOW refuses a link only as the last component; links in the folders before it are
    // still followed.
    if (!options.follow_links) flags |= O_NOFOLLOW;
    return flags;
}

namespace {

// The descriptor, or -errno.
int open_descriptor(const std::filesystem::path& path, const OpenOptions& options, int extra_flags = 0) {
    const int flags = open_flags(options) | extra_flags;
    int descriptor;
    do {
        // The mode matters only when the call creates the file, and the umask then takes bits away
        // from it.
        descriptor = ::open(path.c_str(), flags, static_cast<mode_t>(options.mode));
    } while (descriptor < 0 && errno == EINTR);
    // Returning the error as a negative number saves errno before another call can overwrite it.
    return descriptor >= 0 ? descriptor : -errno;
}

}  // namespace

// Goes through the current file system, so a replacement for it sees the opens made by this and
// the helpers below.
Result<File> File::open(const std::filesystem::path& path, const OpenOptions& options) {
    return current_file_system().open(path, options);
}

Result<File> SystemFileSystem::open(const std::filesystem::path& path, const OpenOptions& options) {
    const int descriptor = open_descriptor(path, options);
    if (descriptor < 0) return std::unexpected(os_error(-descriptor, path));
    return File(descriptor, path);
}

Result<File> File::open_read(const std::filesystem::path& path) {
    return open(path, OpenOptions{});
}

// An existing file loses its content at the open, before anything is written;
// replace_file_atomically is the way to keep the old content on a failure.
Result<File> File::create_truncate(const std::filesystem::path& path, std::uint32_t mode) {
    return open(path, OpenOptions{.access = OpenOptions::Access::write, .create = true, .truncate = true, .mode = mode});
}

// Without truncation an existing file keeps its content, and reads and writes start at offset
// zero.
Result<File> File::open_read_write_create(const std::filesystem::path& path, std::uint32_t mode) {
    return open(path, OpenOptions{.access = OpenOptions::Access::read_write, .create = true, .mode = mode});
}

// O_DIRECTORY makes the open fail when the path is not a folder. The descriptor serves for syncing
// the folder, not for reading it as a file.
Result<File> File::open_folder(const std::filesystem::path& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return std::unexpected(os_error(errno, path));
    return File(descriptor, path);
}

// May return fewer bytes than the buffer holds, so a caller that needs them all must loop. Zero
// means end of file, or an empty buffer.
Result<std::size_t> File::read(std::span<std::byte> buffer) {
    for (;;) {
        const ssize_t count = ::read(descriptor_, buffer.data(), buffer.size());
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno != EINTR) return std::unexpected(os_error(errno, path_));
    }
}

// Leaves the file position alone, so it can be mixed with read() on the same file. It too may
// return less than was asked for.
Result<std::size_t> File::read_at(std::uint64_t offset, std::span<std::byte> buffer) {
    for (;;) {
        const ssize_t count = ::pread(descriptor_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno != EINTR) return std::unexpected(os_error(errno, path_));
    }
}

Result<void> File::write_all(std::span<const std::byte> data) {
    return current_file_system().write_all(*this, data);
}

// The system may accept only part of the data: if 4 of 10 bytes are written, the span shrinks to
// the last 6 and the loop goes on. After an error the earlier parts stay in the file, and the
// caller isn't told how many.
Result<void> SystemFileSystem::write_all(File& file, std::span<const std::byte> data) {
    while (!data.empty()) {
        const ssize_t count = ::write(file.descriptor(), data.data(), data.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno, file.path()));
        }
        data = data.subspan(static_cast<std::size_t>(count));
    }
    return {};
}

Result<void> File::write_all(std::string_view data) {
    return write_all(std::as_bytes(std::span(data.data(), data.size())));
}

Result<void> File::write_at(std::uint64_t offset, std::span<const std::byte> data) {
    return current_file_system().write_at(*this, offset, data);
}

// Like write_all, but the offset moves along with the data: 4 of 10 bytes written at offset 100
// leaves 6 bytes for offset 104. The file position is not changed.
Result<void> SystemFileSystem::write_at(File& file, std::uint64_t offset, std::span<const std::byte> data) {
    while (!data.empty()) {
        const ssize_t count = ::pwrite(file.descriptor(), data.data(), data.size(), static_cast<off_t>(offset));
        if (count < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno, file.path()));
        }
        data = data.subspan(static_cast<std::size_t>(count));
        offset += static_cast<std::uint64_t>(count);
    }
    return {};
}

Result<void> File::set_length(std::uint64_t length) {
    return current_file_system().set_length(*this, length);
}

// Shortening drops the bytes past the new end and lengthening adds bytes that read as zero. The
// file position stays where it was, even if that is now past the end.
Result<void> SystemFileSystem::set_length(File& file, std::uint64_t length) {
    int result;
    do {
        result = ::ftruncate(file.descriptor(), static_cast<off_t>(length));
    } while (result != 0 && errno == EINTR);
    if (result != 0) return std::unexpected(os_error(errno, file.path()));
    return {};
}

// Asks the descriptor and not the path, so the answer is about the open file even if its name has
// since been moved or replaced.
Result<std::uint64_t> File::size() const {
    struct stat record{};
    if (::fstat(descriptor_, &record) != 0) return std::unexpected(os_error(errno, path_));
    return static_cast<std::uint64_t>(record.st_size);
}

Result<FileStatus> File::status() const {
    struct statx record{};
    // The empty path with AT_EMPTY_PATH makes statx describe the descriptor itself.
    if (::statx(descriptor_, "", AT_EMPTY_PATH, detail::status_mask, &record) != 0) {
        return std::unexpected(os_error(errno, path_));
    }
    return detail::status_from_statx(record);
}

Result<void> File::set_permissions(std::uint32_t mode) {
    return current_file_system().set_permissions(*this, mode);
}

// Unlike the mode given at creation, these bits are not reduced by the umask.
Result<void> SystemFileSystem::set_permissions(File& file, std::uint32_t mode) {
    if (::fchmod(file.descriptor(), static_cast<mode_t>(mode)) != 0) return std::unexpected(os_error(errno, file.path()));
    return {};
}

Result<void> File::sync() {
    return current_file_system().sync(*this);
}

// Returns once the system reports the file's data and metadata as stored. replace_file_atomically
// relies on this before its rename.
Result<void> SystemFileSystem::sync(File& file) {
    // macOS: fcntl(descriptor, F_FULLFSYNC) also flushes the drive's cache.
    int result;
    do {
        result = ::fsync(file.descriptor());
    } while (result != 0 && errno == EINTR);
    if (result != 0) return std::unexpected(os_error(errno, file.path()));
    return {};
}

Result<void> File::sync_file_system() {
    return current_file_system().sync_file_system(*this);
}

// Flushes the whole file system that holds this file, so one call can cover many written files.
Result<void> SystemFileSystem::sync_file_system(File& file) {
    if (::syncfs(file.descriptor()) != 0) return std::unexpected(os_error(errno, file.path()));
    return {};
}

// Calling it again is harmless: the descriptor is then -1 and the result is success. A write error
// the system reports late can surface here.
Result<void> File::close() {
    if (descriptor_ < 0) return {};
    // The descriptor is gone whatever close reports (Linux never reopens it on
    // EINTR), so it is never closed twice.
    const int descriptor = std::exchange(descriptor_, -1);
    if (::close(descriptor) != 0 && errno != EINTR) return std::unexpected(os_error(errno, path_));
    return {};
}

// Makes changes to the folder's entries durable, such as a rename inside it; syncing a file does
// not by itself do that for its name.
Result<void> sync_folder(const std::filesystem::path& folder) {
    auto file = File::open_folder(folder);
    if (!file) return std::unexpected(std::move(file.error()));
    if (auto synced = file->sync(); !synced) return synced;
    return file->close();
}

namespace {

// Reads `file` whole into the area that `grow(bytes, filled)` gives: at least
// `bytes` long, holding the first `filled` bytes already read. Returns how
// many bytes the file held; the bound and its error are read_small_file's.
template <class Grow>
Result<std::size_t> read_whole(File& file, const std::filesystem::path& path, const ReadFileOptions& options,
                               Grow&& grow) {
    auto size = file.size();
    if (!size) return std::unexpected(std::move(size.error()));
    // Checked before any memory is asked for, so an oversized file costs no allocation.
    if (*size > options.max_bytes) return fail("Archivo demasiado grande: " + path.native());
    // One byte more than the size: a file that grew since fstat is still caught.
    Result<std::span<char>> area = grow(static_cast<std::size_t>(*size) + 1, 0);
    if (!area) return std::unexpected(std::move(area.error()));
    std::size_t filled = 0;
    for (;;) {
        // For a file of 10 bytes the area is 11: the first read can fill 10, and the next, into
        // the spare byte, returns zero and ends the loop without growing. Growing before each read
        // into a full area also means the read never gets an empty span, so zero can only mean end
        // of file.
        if (filled == area->size()) {
            // A full area larger than the limit proves one byte too many. With a limit of 100 the
            // area can reach 101: a file of exactly 100 bytes passes, and one that grew to 101 is
            // refused here.
            if (area->size() > options.max_bytes) return fail("Archivo demasiado grande: " + path.native());
            const std::size_t limit =
                options.max_bytes == SIZE_MAX ? SIZE_MAX : options.max_bytes + 1;  // room to see one byte too many
            // Doubling keeps the number of growths small. The area is at most max_bytes here, so
            // the new size is larger than the old one. The old span must not be used after this
            // call, since the memory may have moved.
            area = grow(std::min(limit, area->size() * 2), filled);
            if (!area) return std::unexpected(std::move(area.error()));
        }
        auto count = file.read(std::as_writable_bytes(area->subspan(filled)));
        if (!count) return std::unexpected(std::move(count.error()));
        if (*count == 0) break;
        filled += *count;
    }
    return filled;
}

}  // namespace

Result<std::optional<std::string>> read_small_file(const std::filesystem::path& path,
                                                   const ReadFileOptions& options) {
    // O_NONBLOCK: a FIFO at the path reads as empty instead of waiting for a
    // writer; regular files ignore the flag.
    const int descriptor = open_descriptor(path, OpenOptions{.follow_links = options.follow_links}, O_NONBLOCK);
    // A missing file is an ordinary answer, an empty optional, and stays distinct from a file that
    // exists but is empty.
    if (descriptor == -ENOENT) return std::optional<std::string>();
    if (descriptor < 0) return std::unexpected(os_error(-descriptor, path));
    File file(descriptor, path);
    std::string content;
    auto filled = read_whole(file, path, options, [&](std::size_t bytes, std::size_t) -> Result<std::span<char>> {
        // Resizing keeps the bytes already read, so the count of filled bytes is not needed here.
        content.resize(bytes);
        return std::span(content);
    });
    if (!filled) return std::unexpected(std::move(filled.error()));
    // Drops the unused tail, which is at least the one spare byte.
    content.resize(*filled);
    return std::optional<std::string>(std::move(content));
}

// Same opening rules and limit as read_small_file, but into a LargeBuffer that has
// `spare_capacity` extra bytes behind the content.
Result<std::optional<LargeFileContent>> read_large_file(const std::filesystem::path& path,
                                                        const ReadFileOptions& options) {
    const int descriptor = open_descriptor(path, OpenOptions{.follow_links = options.follow_links}, O_NONBLOCK);
    if (descriptor == -ENOENT) return std::optional<LargeFileContent>();
    if (descriptor < 0) return std::unexpected(os_error(-descriptor, path));
    File file(descriptor, path);
    // The content area is the buffer less the spare bytes behind it.
    LargeBuffer buffer;
    auto filled = read_whole(file, path, options, [&](std::size_t bytes, std::size_t kept) -> Result<std::span<char>> {
        auto larger = LargeBuffer::allocate(bytes + options.spare_capacity);
        if (!larger) return std::unexpected(std::move(larger.error()));
        // Each growth takes a new buffer, so the bytes read so far are carried over before the old
        // one is replaced. On the first call `kept` is zero and nothing is copied.
        std::copy_n(buffer.data(), kept, larger->data());
        buffer = std::move(*larger);
        // The span leaves out the spare bytes, so file content is never read into them.
        return std::span(buffer.data(), bytes);
    });
    if (!filled) return std::unexpected(std::move(filled.error()));
    // The buffer is larger than the content, so the count beside it is what tells where the file's
    // bytes end.
    return std::optional<LargeFileContent>(LargeFileContent{std::move(buffer), *filled});
}

}  // namespace ostmere
