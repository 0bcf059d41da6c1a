#pragma once
// Unpredictable bytes from OpenSSL's generator (seeded by the operating
// system). Thread-safe.

#include <cstdint>
#include <span>

#include "base/error.h"

namespace ostmere {

// Fills `bytes`; fails with OpenSSL's reason when the generator cannot.
[[nodiscard]] Result<void> random_bytes(std::span<std::uint8_t> bytes);

}  // namespace ostmere
