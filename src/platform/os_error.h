#pragma once
// How operating-system failures become `Error`s. Every platform function that
// fails because of a system call reports the system's own text in one form:
//
//   "<strerror text> (os error <errno>)"              for descriptor operations
//   "<strerror text> (os error <errno>): <path>"      when a path is involved
//
// e.g. "No such file or directory (os error 2): /tmp/x/Tessil.app". The text is
// the C library's, in its default (English) wording; callers pass it on
// unchanged. The error's cause is "errno <errno>: <strerror text>", which
// stays with it when a caller puts its own sentence in front of the message.

#include <filesystem>

#include "base/error.h"

namespace ostmere {

// Thread-safe (does not use the static buffer of strerror).
[[nodiscard]] Error os_error(int error_number);
[[nodiscard]] Error os_error(int error_number, const std::filesystem::path& path);

}  // namespace ostmere
