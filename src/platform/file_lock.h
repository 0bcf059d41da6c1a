#pragma once
// The whole-file advisory lock of the operating system (BSD flock, not a
// byte-range record lock). It belongs to the open file description: it is held
// until every descriptor of that description is closed, and two descriptors
// opened separately conflict even inside one process.

#include "base/error.h"
#include "platform/file.h"

namespace ostmere {

// Asks for the exclusive lock without waiting. true: taken; false: another
// open description holds a lock on the file (EWOULDBLOCK); an `os_error` with
// the system's text for any other failure.
[[nodiscard]] Result<bool> try_lock_exclusive(const File& file);

}  // namespace ostmere
