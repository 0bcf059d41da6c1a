#pragma once
// Status of an entry of an open folder, looked up by its name alone: one
// name lookup instead of a walk of every component of a long path, for
// passes that query many entries of the same folder. Thread-safe; no state.

#include <optional>
#include <string_view>

#include "base/error.h"
#include "platform/file.h"
#include "platform/file_status.h"

namespace ostmere {

// Status of `name` (one path component, no '/') inside `folder` (a File from
// File::open_folder), without following a link at `name`. Missing (ENOENT)
// is the empty optional; any other failure is an `os_error` carrying
// folder.path() / name.
[[nodiscard]] Result<std::optional<FileStatus>> status_no_follow_in(const File& folder, std::string_view name);

}  // namespace ostmere
