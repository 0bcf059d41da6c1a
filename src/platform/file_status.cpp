/*
 * Turns statx results into FileStatus values and file times into nanosecond counts. Both path
 * queries go through one helper and differ only in whether a final link is followed; the
 * conversion from the raw record is a separate function in `detail`. No state is kept between
 * calls.
 */
#include "platform/file_status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "platform/file_status_internal.h"
#include "platform/os_error.h"

namespace ostmere {

namespace detail {

FileStatus status_from_statx(const struct statx& record) {
    FileStatus status;
    switch (record.stx_mode & S_IFMT) {
        case S_IFREG: status.kind = FileKind::regular; break;
        case S_IFDIR: status.kind = FileKind::directory; break;
        case S_IFLNK: status.kind = FileKind::symlink; break;
        default: status.kind = FileKind::other; break;
    }
    status.size = record.stx_size;
    status.mode = record.stx_mode & 07777;
    status.links = record.stx_nlink;
    status.identity = FileIdentity{.device = makedev(record.stx_dev_major, record.stx_dev_minor),
                                   .inode = record.stx_ino};
    status.modified = {record.stx_mtime.tv_sec, record.stx_mtime.tv_nsec};
    status.changed = {record.stx_ctime.tv_sec, record.stx_ctime.tv_nsec};
    // The mask says which fields were filled in; without this bit `born` stays empty and born_ns
    // gives 0.
    if ((record.stx_mask & STATX_BTIME) != 0) {
        status.born = FileTime{record.stx_btime.tv_sec, record.stx_btime.tv_nsec};
    }
    return status;
}

}  // namespace detail

std::optional<Nanoseconds128> nanoseconds_since_1970(FileTime time) {
    if (time.seconds < 0 || time.nanoseconds < 0 || time.nanoseconds > 999'999'999) {
        return std::nullopt;
    }
    // Widened before multiplying, since large second counts would overflow 64 bits. 1 second and
    // 500 ns give 1'000'000'500.
    return static_cast<Nanoseconds128>(time.seconds) * 1'000'000'000u +
           static_cast<Nanoseconds128>(time.nanoseconds);
}

std::optional<Nanoseconds128> FileStatus::modified_ns() const {
    return nanoseconds_since_1970(modified);
}

Nanoseconds128 FileStatus::born_ns() const {
    if (!born) return 0;
    // A birth time that cannot be converted becomes 0, the same value as an absent one.
    return nanoseconds_since_1970(*born).value_or(0);
}

namespace {

Result<std::optional<FileStatus>> query(const std::filesystem::path& path, int flags) {
    struct statx record{};
    if (::statx(AT_FDCWD, path.c_str(), flags, detail::status_mask, &record) != 0) {
        const int error = errno;
        // The outer Result succeeds with an empty optional, so callers must check both layers
        // before reading a status.
        if (error == ENOENT) return std::optional<FileStatus>();
        return std::unexpected(os_error(error, path));
    }
    return std::optional<FileStatus>(detail::status_from_statx(record));
}

}  // namespace

Result<std::optional<FileStatus>> status_no_follow(const std::filesystem::path& path) {
    return query(path, AT_SYMLINK_NOFOLLOW);
}

Result<std::optional<FileStatus>> status_follow(const std::filesystem::path& path) {
    return query(path, 0);
}

}  // namespace ostmere
