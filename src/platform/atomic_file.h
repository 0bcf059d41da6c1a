#pragma once
// Replacing a whole file so that a crash or a power loss finds either its old
// content or its new one under its name, never a mix and never nothing: the
// new content goes into a temporary in the same folder, which is synced,
// closed, renamed over the file, and the folder synced. Every step is an
// operation of the current FileSystem (platform/file_system.h).
//
// Thread use: none shared; two replacements of one file, or with one
// temporary, at the same time are the caller's to prevent. Errors are the
// `write` callback's own or `os_error`s carrying the path involved.

#include <cstdint>
#include <filesystem>

#include "base/error.h"
#include "base/function_ref.h"
#include "platform/file.h"
#include "platform/folder_handle.h"

namespace ostmere {

struct AtomicWriteOptions {
    // Permission bits of the new file, before the umask.
    std::uint32_t mode = 0666;
    // False: the caller syncs the folder once after a batch of replacements.
    // Until then a power loss may bring any of them back to the old file
    // (never to a mix).
    bool sync_folder = true;
    // True: a writer that only works by name (a library) has already filled
    // `temporary_path`. It is opened as it is, never created or truncated,
    // `write` gets it open for reading only, and it is removed on a failure
    // like a temporary made here.
    bool temporary_filled = false;
};

// Writes `final_path` whole or not at all: `write` fills a fresh file at
// `temporary_path` (same folder; a link there is refused, never followed),
// which is synced, closed, renamed over `final_path`, and the folder synced.
// On any failure up to and including the rename the temporary is removed and
// `final_path` is untouched; a temporary that could not even be opened is
// not ours and stays. A failure of the last folder sync comes after the
// rename: `final_path` then holds the new content, but a power loss may still
// bring the old one back.
[[nodiscard]] Result<void> replace_file_atomically(const std::filesystem::path& final_path,
                                                   const std::filesystem::path& temporary_path,
                                                   FunctionRef<Result<void>(File&)> write,
                                                   const AtomicWriteOptions& options = {});

// The same with both paths relative to `folder` and resolved beneath it
// (folder_handle.h): a link on the way is the folder's refusal, and the
// folder synced at the end is the one the rename was made in.
[[nodiscard]] Result<void> replace_file_atomically_beneath(const FolderHandle& folder,
                                                           const std::filesystem::path& final_path,
                                                           const std::filesystem::path& temporary_path,
                                                           FunctionRef<Result<void>(File&)> write,
                                                           const AtomicWriteOptions& options = {});

}  // namespace ostmere
