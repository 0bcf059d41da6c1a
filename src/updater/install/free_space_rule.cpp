/*
 * Turns an update's byte counts into one requirement and compares it with a free-space figure
 * passed in, so only the query itself touches the disk.
 */
#include "updater/install/free_space_rule.h"

#include <cerrno>

#include "platform/free_space.h"
#include "platform/os_error.h"
#include "updater/update_plan.h"

namespace ostmere {

std::uint64_t space_requirement(std::uint64_t download_bytes, std::uint64_t fetch_bytes) {
    // Both additions saturate, since a wrapped sum would look small and pass the check.
    return saturating_add(saturating_add(download_bytes, fetch_bytes), free_space_margin);
}

Result<void> check_free_space(std::uint64_t requirement, std::uint64_t available) {
    if (requirement > available) return fail("No hay espacio suficiente para descargar la actualización");
    return {};
}

Result<std::uint64_t> system_free_space(const std::filesystem::path& folder) {
    // Checked on the std::string, whose length still covers what follows a zero byte.
    if (folder.native().find('\0') != std::string::npos) return std::unexpected(os_error(EINVAL, folder));
    return free_space(folder);
}

}  // namespace ostmere
