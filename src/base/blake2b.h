#pragma once
// BLAKE2b with its full 64-byte digest, on OpenSSL. Thread-safe.

#include <array>
#include <cstdint>
#include <string_view>

namespace ostmere {

using Blake2b512Digest = std::array<std::uint8_t, 64>;

[[nodiscard]] Blake2b512Digest blake2b_512(std::string_view bytes);

}  // namespace ostmere
