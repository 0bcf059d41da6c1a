#pragma once
// Copying one file's whole content into a new file, or a range of one file
// into another, as cheaply as the file system allows: a copy-on-write clone
// (FICLONE or FICLONERANGE here, clonefile on macOS), else an in-kernel copy
// (copy_file_range), else a 128 KiB read/write loop. A copy is one operation
// of the current FileSystem (platform/file_system.h).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/error.h"
#include "platform/file.h"
#include "platform/folder_handle.h"

namespace ostmere {

// Copies between the same two folders, many times. Once a clone has been
// refused it stops asking for clones, since the answer depends only on the
// file systems involved. Thread-safe: any number of threads may copy at once.
class FileCopier {
public:
    // Creates `to` (or truncates it; permission bits 0666 before the umask)
    // with the content of `from` (links followed) and returns it open for
    // writing, so the caller can set its permissions or sync it. With
    // `known_length`, the caller vouches that `from` holds exactly that many
    // bytes, which spares a system call. Errors are `os_error`s carrying the
    // path involved; a failed copy leaves `to` behind, partly written.
    [[nodiscard]] Result<File> copy(const std::filesystem::path& from, const std::filesystem::path& to,
                                    std::optional<std::uint64_t> known_length = std::nullopt);

    // The same from `from`, open for reading at its start, to `relative`
    // beneath `folder` (folder_handle.h): a link on the way, or at the name,
    // is the folder's refusal.
    [[nodiscard]] Result<File> copy_beneath(File& from, const FolderHandle& folder,
                                            const std::filesystem::path& relative,
                                            std::optional<std::uint64_t> known_length = std::nullopt);
    // Copies `length` bytes at `from_offset` of `from` (open for reading) to
    // `to_offset` of `to` (open for writing), leaving both files' positions
    // alone. The whole blocks of the range are cloned where the file system
    // can and both offsets lie at the same place within a block; the rest is
    // copied. Returns the bytes copied: fewer than `length` only when `from`
    // ends first. Errors are `os_error`s carrying `to`'s path; a failure may
    // leave part of the range written.
    [[nodiscard]] Result<std::uint64_t> copy_range(File& from, std::uint64_t from_offset, File& to,
                                                   std::uint64_t to_offset, std::uint64_t length);

private:
    std::atomic<bool> clones_refused_{false};
};

// One copy with a fresh `FileCopier`.
[[nodiscard]] Result<File> copy_file_contents(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace ostmere
