#pragma once
// The names in a folder. Thread-safe; no state.

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace ostmere {

// Every name directly in `folder` except "." and "..", in the order the file
// system gives them. A symbolic link at `folder` itself is refused (ELOOP)
// rather than followed. Errors are `os_error`s carrying the folder's path.
[[nodiscard]] Result<std::vector<std::string>> folder_entry_names(const std::filesystem::path& folder);

}  // namespace ostmere
