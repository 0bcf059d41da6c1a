#pragma once
// Status errors: how an HTTP answer of 400 to 599 becomes the error the user
// sees. Pure text functions; thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostmere {

// The standard reason phrase of `status` ("Not Found" for 404), or absent for
// a code without one.
[[nodiscard]] std::optional<std::string_view> reason_phrase(int status);

// The error of a 400 to 599 answer to `url`:
// "HTTP status client error (404 Not Found) for url (<url>)", with "server"
// for 5xx and the code alone in the parentheses when it has no reason phrase.
// The code is kept in `Error::http_status`.
[[nodiscard]] Error status_error(int status, std::string_view url);

// Success for statuses outside 400 to 599, else `status_error`.
[[nodiscard]] Result<void> check_status(int status, std::string_view url);

}  // namespace ostmere
