/*
 * Builds errors from errno values: 2 gives the cause "errno 2: " plus the system's text.
 */
#include "platform/os_error.h"

#include <string>
#include <system_error>

namespace ostmere {

Error os_error(int error_number) {
    const std::string text = std::system_category().message(error_number);
    const std::string number = std::to_string(error_number);
    return Error::with_cause(text + " (os error " + number + ")", "errno " + number + ": " + text);
}

Error os_error(int error_number, const std::filesystem::path& path) {
    // Only the message gains the path; the cause stays the same with or without one.
    Error error = os_error(error_number);
    error.message += ": ";
    error.message += path.native();
    return error;
}

}  // namespace ostmere
