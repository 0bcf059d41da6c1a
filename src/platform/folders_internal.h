#pragma once
// The descriptor walk that empties a folder, shared by the path and the
// beneath-a-folder removals.

#include <filesystem>

#include "base/error.h"

namespace ostmere::detail {

// Empties the folder `name` below the folder descriptor `parent` (AT_FDCWD:
// `name` is a path); `folder` is its full path, for errors. The folder and
// every subfolder are opened with O_NOFOLLOW relative to their parent's
// descriptor, so a link never leads the walk out.
[[nodiscard]] Result<void> remove_folder_contents(int parent, const char* name, const std::filesystem::path& folder);

}  // namespace ostmere::detail
