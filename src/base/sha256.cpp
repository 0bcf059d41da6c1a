#include "base/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace ostmere {
namespace {

void init_or_die(EVP_MD_CTX* ctx) {
    // Failing to initialise SHA-256 means the crypto library is broken: no input causes it.
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::abort();
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr) std::abort();
    init_or_die(ctx_);
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::span<const std::byte> bytes) {
    if (bytes.empty()) return;
    if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) std::abort();
}

void Sha256::update(std::string_view bytes) {
    update(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

std::string Sha256::finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_, digest, &length) != 1) std::abort();
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex(length * 2, '\0');
    for (unsigned int i = 0; i < length; ++i) {
        hex[2 * i] = kDigits[digest[i] >> 4];
        hex[2 * i + 1] = kDigits[digest[i] & 0xf];
    }
    init_or_die(ctx_);
    return hex;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes);
    return digest.finish_hex();
}

bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    // No branch per character: hash digits are random, so such a branch would
    // mispredict on about every other character of a large manifest.
    unsigned bad = 0;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        bad |= static_cast<unsigned>(!((static_cast<unsigned>(byte - '0') < 10u) |
                                       (static_cast<unsigned>(byte - 'a') < 6u)));
    }
    return bad == 0;
}

}  // namespace ostmere
