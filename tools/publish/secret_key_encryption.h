#pragma once
// minisign's password protection of a secret key (kdf "Sc", checksum "B2"):
// the key's bytes after its kdf fields, key id + Ed25519 secret key +
// checksum (104 bytes), are XOR-ed with as many bytes of scrypt (salsa20/8,
// SHA-256) of the password, whose cost comes from the file's opslimit and
// memlimit as libsodium's crypto_pwhash_scryptsalsa208sha256 derives it; the
// checksum is BLAKE2b-256 of the signature algorithm, the key id and the
// secret key. scrypt is OpenSSL's; BLAKE2b-256 is libsodium's (OpenSSL 3.0
// has BLAKE2b with a 64-byte digest only, and a shorter digest is another
// function, not a prefix of it).
//
// Thread-safe; no state. Errors are plain texts for the maker.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"

namespace ostmere {

inline constexpr std::size_t key_salt_bytes = 32;
inline constexpr std::size_t protected_key_bytes = 8 + 64 + 32;  // key id, secret key, checksum

struct KeyDerivation {
    std::array<std::uint8_t, key_salt_bytes> salt{};
    std::uint64_t opslimit = 0;
    std::uint64_t memlimit = 0;
};

// The memory scrypt may take for one key; minisign's keys need 1 GiB.
inline constexpr std::uint64_t max_key_derivation_memory = 2ull << 30;

// scrypt's cost parameters for `derivation`, as libsodium picks them.
struct ScryptCost {
    std::uint64_t n = 0;  // a power of two
    std::uint32_t r = 0;
    std::uint32_t p = 0;
    friend bool operator==(const ScryptCost&, const ScryptCost&) = default;
};
[[nodiscard]] ScryptCost scrypt_cost(std::uint64_t opslimit, std::uint64_t memlimit);

// XORs `bytes` (the 104 protected bytes) with scrypt of `password`; the same
// call undoes it. Errors: "the secret key's password derivation needs more
// than 2048 MiB of memory" (a key not made by minisign), or OpenSSL's reason.
[[nodiscard]] Result<void> apply_key_derivation(std::span<std::uint8_t, protected_key_bytes> bytes,
                                                const KeyDerivation& derivation, std::string_view password);

// BLAKE2b-256 of `algorithm_key_id_and_secret_key` (2 + 8 + 64 bytes).
[[nodiscard]] std::array<std::uint8_t, 32> secret_key_checksum(std::string_view algorithm_key_id_and_secret_key);

}  // namespace ostmere
