#include "updater/zip_error.h"

#include <string>
#include <utility>

namespace ostmere {

Error zip_error_text(zip_error_t* error) {
    std::string text = zip_error_strerror(error);
    // The codes behind the words, for --verbose and the window's log: "libzip 19:
    // Not a zip archive", with the system's code when libzip has one.
    std::string cause = "libzip " + std::to_string(zip_error_code_zip(error));
    if (const int system = zip_error_code_system(error); system != 0 && zip_error_system_type(error) == ZIP_ET_SYS) {
        cause += ", errno " + std::to_string(system);
    }
    cause += ": " + text;
    return Error::with_cause(std::move(text), std::move(cause));
}

Error zip_error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // The text lives in `error` until it is finished: copy it first.
    Error result = zip_error_text(&error);
    zip_error_fini(&error);
    return result;
}

}  // namespace ostmere
