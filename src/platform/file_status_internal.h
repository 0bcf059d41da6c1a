#pragma once
// Conversion of the kernel's extended status record, shared by the path and
// descriptor status queries.

#include <sys/stat.h>

#include "platform/file_status.h"

namespace ostmere::detail {

// The mask statx is asked for.
inline constexpr unsigned status_mask = STATX_BASIC_STATS | STATX_BTIME;

FileStatus status_from_statx(const struct statx& record);

}  // namespace ostmere::detail
