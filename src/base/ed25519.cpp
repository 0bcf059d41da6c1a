/*
 * Signs, verifies and makes Ed25519 keys by turning plain byte arrays into OpenSSL key objects for
 * the length of one call. Signing and public key derivation both rebuild the key from its seed,
 * and signing and verifying each use a fresh digest context, so no state is kept between calls.
 * Failures go three ways: verification answers false, generation returns an error with OpenSSL's
 * reason, and the rest abort.
 */
#include "base/ed25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

#include "base/openssl_error.h"

namespace ostmere {

namespace {

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyHandle = std::unique_ptr<EVP_PKEY, KeyDeleter>;

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

struct KeyContextDeleter {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};

// Ed25519 takes the whole message at once and wants a pointer even for no bytes.
const unsigned char* message_bytes(std::string_view message) {
    // Static, so the pointer is still valid after the return; an empty view may hold a null one.
    static const unsigned char nothing = 0;
    return message.empty() ? &nothing : reinterpret_cast<const unsigned char*>(message.data());
}

DigestContext new_context() {
    DigestContext context(EVP_MD_CTX_new());
    if (!context) std::abort();  // out of memory
    return context;
}

// A seed of 32 bytes always makes a key: a failure is a broken library.
KeyHandle private_key(const Ed25519Seed& seed) {
    KeyHandle key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!key) std::abort();
    return key;
}

Ed25519PublicKey public_key_of(EVP_PKEY* key) {
    Ed25519PublicKey public_key{};
    // Goes in as the room available and comes back as the bytes written, hence the check against
    // 32 afterwards.
    std::size_t length = public_key.size();
    if (EVP_PKEY_get_raw_public_key(key, public_key.data(), &length) != 1 || length != public_key.size()) {
        std::abort();
    }
    return public_key;
}

}  // namespace

bool ed25519_verify(const Ed25519PublicKey& key, std::string_view message, const Ed25519Signature& signature) {
    KeyHandle handle(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    DigestContext context = new_context();
    // The order matters: a key OpenSSL refused leaves a null handle, which stops the chain before
    // it is used. Comparing with 1 counts both a mismatch (0) and an error (possibly negative) as
    // false. The digest name stays null because Ed25519 does its own hashing.
    const bool verified =
        handle &&
        EVP_DigestVerifyInit_ex(context.get(), nullptr, nullptr, nullptr, nullptr, handle.get(), nullptr) == 1 &&
        EVP_DigestVerify(context.get(), signature.data(), signature.size(), message_bytes(message), message.size()) ==
            1;
    // A refusal leaves its reason in the thread's error queue, where it would
    // be taken for the cause of some later, unrelated failure.
    if (!verified) ERR_clear_error();
    return verified;
}

// Ed25519 draws no random numbers when signing: the same seed and message always give the same 64
// bytes.
Ed25519Signature ed25519_sign(const Ed25519Seed& seed, std::string_view message) {
    const KeyHandle key = private_key(seed);
    DigestContext context = new_context();
    Ed25519Signature signature{};
    std::size_t length = signature.size();
    if (EVP_DigestSignInit_ex(context.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &length, message_bytes(message), message.size()) != 1 ||
        length != signature.size()) {
        std::abort();
    }
    return signature;
}

Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed) {
    const KeyHandle key = private_key(seed);
    return public_key_of(key.get());
}

Result<Ed25519KeyPair> ed25519_generate() {
    std::unique_ptr<EVP_PKEY_CTX, KeyContextDeleter> context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    if (!context) return fail(openssl_error_text("Ed25519 key generation"));
    EVP_PKEY* made = nullptr;
    if (EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &made) != 1) {
        return fail(openssl_error_text("Ed25519 key generation"));
    }
    // Owns the raw pointer from here on, so the early return below frees the key too.
    const KeyHandle key(made);
    Ed25519KeyPair pair;
    // OpenSSL's raw private key is the 32-byte seed itself, so ed25519_public_key(pair.seed) gives
    // the same public key as the one stored below.
    std::size_t length = pair.seed.size();
    if (EVP_PKEY_get_raw_private_key(key.get(), pair.seed.data(), &length) != 1 || length != pair.seed.size()) {
        return fail(openssl_error_text("Ed25519 key generation"));
    }
    pair.public_key = public_key_of(key.get());
    return pair;
}

}  // namespace ostmere
