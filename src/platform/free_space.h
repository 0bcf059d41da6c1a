#pragma once
// Free space available to this (unprivileged) process on the file system that
// holds `path`: statvfs f_bavail * f_frsize. Thread-safe.

#include <cstdint>
#include <filesystem>

#include "base/error.h"

namespace ostmere {

[[nodiscard]] Result<std::uint64_t> free_space(const std::filesystem::path& path);

}  // namespace ostmere
