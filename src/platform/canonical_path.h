#pragma once
// Canonical (absolute, link-free, no "." or "..") form of an existing path.
// Thread-safe.

#include <filesystem>

#include "base/error.h"

namespace ostmere {

// realpath(3): every component must exist; errors are `os_error`s with the path.
[[nodiscard]] Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

}  // namespace ostmere
