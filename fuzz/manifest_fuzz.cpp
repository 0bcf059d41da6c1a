// Reads arbitrary bytes as a manifest. Whatever reads must validate without
// crashing and survive a write/read round trip unchanged; whatever does not
// read must say where.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "updater/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto manifest = ostmere::read_manifest(text);
    if (!manifest) {
        const std::string& message = manifest.error().message;
        if (message.find(" at line ") == std::string::npos || message.find(" column ") == std::string::npos) {
            std::abort();
        }
        return 0;
    }
    (void)ostmere::validate_manifest(*manifest, "macos-x86_64");
    const std::string written = ostmere::write_manifest(*manifest);
    auto again = ostmere::read_manifest(written);
    if (!again || *again != *manifest) std::abort();
    if (ostmere::write_manifest(*again) != written) std::abort();
    return 0;
}
