#pragma once
// Early write-back of a file's dirty pages: asks the system to start writing
// a byte range to storage now, without waiting, so that a later full sync has
// little left to do. Only a hint: it never fails and changes no content.
// Thread-safe.

#include <cstdint>

#include "platform/file.h"

namespace ostmere {

// sync_file_range(SYNC_FILE_RANGE_WRITE) here; a no-op where the system has
// no such request.
void start_writeback(const File& file, std::uint64_t offset, std::uint64_t length);

}  // namespace ostmere
