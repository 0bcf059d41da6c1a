#include "secret_key_encryption.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "base/openssl_error.h"

namespace ostmere {

ScryptCost scrypt_cost(std::uint64_t opslimit, std::uint64_t memlimit) {
    // libsodium's pickparams: at least 2^15 operations; r is 8; N is the
    // largest power of two, at least 2, within half the budget's bound
    // (operations when they are the tighter limit, memory otherwise), and p
    // spends the operations left.
    opslimit = std::max<std::uint64_t>(opslimit, 32768);
    ScryptCost cost{.r = 8};
    auto largest_power = [](std::uint64_t bound) {
        std::uint32_t log2 = 1;
        while (log2 < 63 && (std::uint64_t{1} << log2) <= bound / 2) ++log2;
        return log2;
    };
    if (opslimit < memlimit / 32) {
        cost.p = 1;
        cost.n = std::uint64_t{1} << largest_power(opslimit / (cost.r * 4));
    } else {
        const std::uint32_t log2 = largest_power(memlimit / (cost.r * 128));
        cost.n = std::uint64_t{1} << log2;
        const std::uint64_t most_rp = std::min<std::uint64_t>((opslimit / 4) >> log2, 0x3fffffff);
        cost.p = static_cast<std::uint32_t>(most_rp) / cost.r;
    }
    return cost;
}

Result<void> apply_key_derivation(std::span<std::uint8_t, protected_key_bytes> bytes,
                                  const KeyDerivation& derivation, std::string_view password) {
    const ScryptCost cost = scrypt_cost(derivation.opslimit, derivation.memlimit);
    // What OpenSSL's scrypt allocates: the blocks of p lanes and N + 2 of
    // 128·r bytes (every factor below 2^63; a product that would overflow is
    // over the limit anyway).
    const std::uint64_t block = 128ull * cost.r;
    const bool within = cost.p != 0 && cost.n <= max_key_derivation_memory / block &&
                        block * (cost.n + 2 + cost.p) <= max_key_derivation_memory;
    if (!within) {
        return fail("the secret key's password derivation needs more than " +
                    std::to_string(max_key_derivation_memory >> 20) + " MiB of memory");
    }
    std::array<std::uint8_t, protected_key_bytes> stream{};
    const int derived = EVP_PBE_scrypt(password.data(), password.size(), derivation.salt.data(),
                                       derivation.salt.size(), cost.n, cost.r, cost.p, max_key_derivation_memory,
                                       stream.data(), stream.size());
    if (derived != 1) {
        OPENSSL_cleanse(stream.data(), stream.size());
        return fail(openssl_error_text("the password derivation of the secret key failed"));
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= stream[i];
    OPENSSL_cleanse(stream.data(), stream.size());
    return {};
}

std::array<std::uint8_t, 32> secret_key_checksum(std::string_view algorithm_key_id_and_secret_key) {
    // Picks libsodium's implementation for this CPU; safe to call again.
    if (sodium_init() < 0) std::abort();
    std::array<std::uint8_t, 32> digest{};
    crypto_generichash(digest.data(), digest.size(),
                       reinterpret_cast<const unsigned char*>(algorithm_key_id_and_secret_key.data()),
                       algorithm_key_id_and_secret_key.size(), nullptr, 0);
    return digest;
}

}  // namespace ostmere
