#pragma once
// libzip's own text for its errors, as the Error the user sees. Shared by
// the initial package's reader and the publisher's writer, so both say
// exactly what libzip says. Thread-safe; no state.

#include <zip.h>

#include "base/error.h"

namespace ostmere {

// The text of an error libzip recorded (an archive's, an entry's, a
// source's): its own words, followed by the system's for a system error;
// its codes are the cause ("libzip 19: Not a zip archive").
[[nodiscard]] Error zip_error_text(zip_error_t* error);

// The same for a bare libzip error code, such as `zip_open` reports.
[[nodiscard]] Error zip_error_text(int code);

}  // namespace ostmere
