/*
 * Opens or creates the lock file, without following a link, and tries the exclusive lock once.
 */
#include "server_lock.h"

#include "platform/file_lock.h"

namespace ostmere {

Result<ServerFolderLock> ServerFolderLock::take(const std::filesystem::path& server_folder) {
    auto file = File::open(server_folder / server_lock_name,
                           OpenOptions{.access = OpenOptions::Access::read_write, .create = true, .follow_links = false});
    if (!file) return fail(file.error());
    auto taken = try_lock_exclusive(*file);
    if (!taken) return fail(taken.error());
    // The attempt itself worked, but the lock is held elsewhere.
    if (!*taken) return fail("another ostmere-publish is working on " + server_folder.string());
    // Moving the open file into the result keeps the lock held.
    return ServerFolderLock(std::move(*file));
}

}  // namespace ostmere
