#include "platform/canonical_path.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/os_error.h"

namespace ostmere {

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
    // realpath with a null buffer allocates exactly what the result needs.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::unexpected(os_error(errno, path));
    return std::filesystem::path(resolved.get());
}

}  // namespace ostmere
