/*
 * Takes a non-blocking exclusive flock, repeating the call when a signal interrupts it and telling
 * a lock held elsewhere from a real failure.
 */
#include "platform/file_lock.h"

#include <sys/file.h>

#include <cerrno>

#include "platform/os_error.h"

namespace ostmere {

Result<bool> try_lock_exclusive(const File& file) {
    for (;;) {
        if (::flock(file.descriptor(), LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) return std::unexpected(os_error(errno, file.path()));
    }
}

}  // namespace ostmere
