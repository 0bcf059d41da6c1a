#include "base/blake2b.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace ostmere {

Blake2b512Digest blake2b_512(std::string_view bytes) {
    Blake2b512Digest digest{};
    unsigned int length = 0;
    // A failure here means the crypto library is broken: no input causes it.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_blake2b512(), nullptr) != 1 ||
        length != digest.size()) {
        std::abort();
    }
    return digest;
}

}  // namespace ostmere
