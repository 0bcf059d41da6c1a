#include "updater/zip_error.h"

namespace ostmere {

Error zip_error_text(zip_error_t* error) { return Error(zip_error_strerror(error)); }

Error zip_error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // The text lives in `error` until it is finished: copy it first.
    Error result = zip_error_text(&error);
    zip_error_fini(&error);
    return result;
}

}  // namespace ostmere
