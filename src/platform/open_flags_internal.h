#pragma once
// The open(2) flags of an OpenOptions, shared by the opens by path
// (file.cpp) and beneath a held folder (folder_handle.cpp). Internal to
// platform/.

#include "platform/file.h"

namespace ostmere {

// O_CLOEXEC, the access mode, O_CREAT, O_EXCL (with create), O_TRUNC, and
// O_NOFOLLOW when the options do not follow links.
[[nodiscard]] int open_flags(const OpenOptions& options);

}  // namespace ostmere
