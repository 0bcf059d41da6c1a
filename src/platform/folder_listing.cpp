/*
 * Opens one folder as a descriptor, turns it into a stream and copies out the entry names. A read
 * that fails partway gives only the error, not the names gathered so far.
 */
#include "platform/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/os_error.h"

namespace ostmere {

Result<std::vector<std::string>> folder_entry_names(const std::filesystem::path& folder) {
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) return std::unexpected(os_error(errno, folder));
    DIR* stream = ::fdopendir(descriptor);
    if (stream == nullptr) {
        // Kept because close may overwrite errno.
        const int error = errno;
        ::close(descriptor);
        return std::unexpected(os_error(error, folder));
    }
    struct Closer {
        DIR* stream;
        ~Closer() { ::closedir(stream); }  // closes the descriptor too
    } closer{stream};

    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on failure; errno tells them apart only when
        // zeroed before each call.
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            if (errno != 0) return std::unexpected(os_error(errno, folder));
            return names;
        }
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
}

}  // namespace ostmere
