/*
 * Asks statvfs how many bytes are available.
 */
#include "platform/free_space.h"

#include <sys/statvfs.h>

#include <cerrno>

#include "platform/os_error.h"

namespace ostmere {

Result<std::uint64_t> free_space(const std::filesystem::path& path) {
    struct statvfs record{};
    if (::statvfs(path.c_str(), &record) != 0) return std::unexpected(os_error(errno, path));
    // Widened before multiplying: 2,000,000 blocks of 4096 bytes make 8,192,000,000, too much for
    // 32 bits.
    return static_cast<std::uint64_t>(record.f_bavail) * static_cast<std::uint64_t>(record.f_frsize);
}

}  // namespace ostmere
