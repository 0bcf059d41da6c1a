// Reads arbitrary bytes as a verification cache. Whatever reads must survive
// a write/read round trip unchanged; whatever does not read must say where.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "updater/scan/verification_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto cache = ostmere::read_verification_cache(text);
    if (!cache) {
        if (cache.error().message.find(" at line ") == std::string::npos) std::abort();
        return 0;
    }
    const std::string written = ostmere::write_verification_cache(*cache);
    auto again = ostmere::read_verification_cache(written);
    if (!again || again->audited != cache->audited || again->files != cache->files) std::abort();
    if (ostmere::write_verification_cache(*again) != written) std::abort();
    return 0;
}
