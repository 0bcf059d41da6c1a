/*
 * Turns a queued OpenSSL error into message text.
 */
#include "base/openssl_error.h"

#include <openssl/err.h>

namespace ostmere {

std::string openssl_error_text(std::string_view what) {
    std::string text(what);
    const unsigned long code = ERR_get_error();
    if (code != 0) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        text += ": ";
        text += reason;
    }
    // Entries left queued would otherwise show up in a later, unrelated failure's text.
    ERR_clear_error();
    return text;
}

}  // namespace ostmere
