#include "platform/os_error.h"

#include <string>
#include <system_error>

namespace ostmere {

Error os_error(int error_number) {
    return Error(std::system_category().message(error_number) + " (os error " +
                 std::to_string(error_number) + ")");
}

Error os_error(int error_number, const std::filesystem::path& path) {
    Error error = os_error(error_number);
    error.message += ": ";
    error.message += path.native();
    return error;
}

}  // namespace ostmere
