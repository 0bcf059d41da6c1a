#pragma once
// File status: kind, size, permission bits and the file times that identify a
// file's content (the verification cache's stamp is built from them).
// Thread-safe; no state.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/error.h"

namespace ostmere {

enum class FileKind { regular, directory, symlink, other };

// A time as the file system gives it: seconds and nanoseconds since
// 1970-01-01 00:00:00 UTC. Seconds may be negative (before 1970); `nanoseconds`
// is in [0, 999'999'999] on any sane file system but is not guaranteed.
struct FileTime {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    friend bool operator==(const FileTime&, const FileTime&) = default;
};

// Nanoseconds since 1970 as an unsigned 128-bit integer (what the stamp needs).
using Nanoseconds128 = unsigned __int128;

// Which file a status describes: two statuses with the same identity describe
// one file, whatever names led to it.
struct FileIdentity {
    std::uint64_t device = 0;  // st_dev
    std::uint64_t inode = 0;   // st_ino
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct FileStatus {
    FileKind kind = FileKind::other;
    std::uint64_t size = 0;            // st_size; for a link, the length of its text
    std::uint32_t mode = 0;            // permission bits only (st_mode & 07777)
    std::uint64_t links = 1;           // st_nlink: the number of names of the file
    FileIdentity identity;             // st_dev and st_ino
    FileTime modified;                 // st_mtim
    FileTime changed;                  // st_ctim, exactly as given
    std::optional<FileTime> born;      // statx btime; absent when the file system has none

    bool is_regular() const { return kind == FileKind::regular; }
    bool is_directory() const { return kind == FileKind::directory; }
    bool is_symlink() const { return kind == FileKind::symlink; }
    // Any of the three execute bits.
    bool is_executable() const { return (mode & 0111) != 0; }

    // Modification time in ns since 1970; absent when it lies before 1970 or
    // its nanosecond count is outside [0, 999'999'999].
    std::optional<Nanoseconds128> modified_ns() const;
    // Birth time in ns since 1970; 0 when absent, before 1970 or invalid.
    Nanoseconds128 born_ns() const;
};

// Converts a file time to ns since 1970; absent when before 1970 or invalid.
[[nodiscard]] std::optional<Nanoseconds128> nanoseconds_since_1970(FileTime time);

// Status of `path` itself (a symbolic link is reported as a link, never
// followed). A missing path (ENOENT) is the empty optional, not an error; any
// other failure (including ENOTDIR) is an `os_error` carrying the path.
[[nodiscard]] Result<std::optional<FileStatus>> status_no_follow(const std::filesystem::path& path);

// As `status_no_follow`, but follows symbolic links; a dangling link is missing.
[[nodiscard]] Result<std::optional<FileStatus>> status_follow(const std::filesystem::path& path);

}  // namespace ostmere
