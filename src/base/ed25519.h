#pragma once
// Ed25519 signatures (RFC 8032, the pure form) on OpenSSL's raw-key
// interface. Keys and signatures are plain byte arrays: a private key is its
// 32-byte seed. Thread-safe.

#include <array>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace ostmere {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

struct Ed25519KeyPair {
    Ed25519Seed seed{};
    Ed25519PublicKey public_key{};
};

// True when `signature` is `key`'s signature of `message`. A key that is not
// a point of the curve, or a signature out of its ranges, is simply false.
[[nodiscard]] bool ed25519_verify(const Ed25519PublicKey& key, std::string_view message,
                                  const Ed25519Signature& signature);

// The signature of `message` by the private key `seed`.
[[nodiscard]] Ed25519Signature ed25519_sign(const Ed25519Seed& seed, std::string_view message);

// The public key that belongs to `seed`.
[[nodiscard]] Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed);

// A new key pair from OpenSSL's random generator; fails with OpenSSL's
// reason when the generator cannot give one.
[[nodiscard]] Result<Ed25519KeyPair> ed25519_generate();

}  // namespace ostmere
