#pragma once
// Copying one file's whole content into a new file, as cheaply as the file
// system allows: a copy-on-write clone (FICLONE here, clonefile on macOS),
// else an in-kernel copy (copy_file_range), else a 128 KiB read/write loop.
// Thread-safe; no state.

#include <filesystem>

#include "base/error.h"
#include "platform/file.h"

namespace ostmere {

// Creates `to` (or truncates it; permission bits 0666 before the umask) with
// the content of `from` (links followed) and returns it open for writing, so
// the caller can set its permissions or sync it. Errors are `os_error`s
// carrying the path involved; a failed copy leaves `to` behind, partly written.
[[nodiscard]] Result<File> copy_file_contents(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace ostmere
