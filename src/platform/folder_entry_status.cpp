#include "platform/folder_entry_status.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/file_status_internal.h"
#include "platform/os_error.h"

namespace ostmere {

Result<std::optional<FileStatus>> status_no_follow_in(const File& folder, std::string_view name) {
    const std::string terminated(name);
    struct statx record{};
    if (::statx(folder.descriptor(), terminated.c_str(), AT_SYMLINK_NOFOLLOW, detail::status_mask, &record) != 0) {
        const int error = errno;
        if (error == ENOENT) return std::optional<FileStatus>();
        return std::unexpected(os_error(error, folder.path() / terminated));
    }
    return std::optional<FileStatus>(detail::status_from_statx(record));
}

}  // namespace ostmere
