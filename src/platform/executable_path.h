#pragma once
// The canonical path of the running executable.

#include <filesystem>
#include <optional>

namespace ostmere {

// Computed on the first call (the executable-path query of the system,
// /proc/self/exe here, then canonicalisation) and kept for the life of the
// process; absent, for good, when either step fails. Thread-safe: concurrent
// first callers wait for one computation.
const std::optional<std::filesystem::path>& running_executable_path();

}  // namespace ostmere
