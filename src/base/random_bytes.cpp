/*
 * Fills a caller's span from OpenSSL's generator and reports failure as a result.
 */
#include "base/random_bytes.h"

#include <openssl/rand.h>

#include <limits>

#include "base/openssl_error.h"

namespace ostmere {

Result<void> random_bytes(std::span<std::uint8_t> bytes) {
    // RAND_bytes takes its count as an int, so the cast below needs this bound.
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return fail("random bytes: too many asked for at once");
    }
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        return fail(openssl_error_text("random bytes"));
    }
    return {};
}

}  // namespace ostmere
