// Reads arbitrary bytes as a manifest. Whatever reads must validate without
// crashing and survive a published write/read round trip unchanged, and the
// installed record's form must read back as the same manifest without its
// chunk lists; whatever does not read must say where.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "updater/manifest/manifest.h"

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
    const std::string published = ostmere::write_published_manifest(*manifest);
    auto again = ostmere::read_manifest(published);
    if (!again || *again != *manifest) std::abort();
    if (ostmere::write_published_manifest(*again) != published) std::abort();

    ostmere::Manifest record = *manifest;
    record.chunking.reset();
    for (ostmere::FileEntry& entry : record.files) entry.chunks.clear();
    const std::string written = ostmere::write_manifest(*manifest);
    auto read_record = ostmere::read_manifest(written);
    if (!read_record || *read_record != record) std::abort();
    if (ostmere::write_manifest(*read_record) != written) std::abort();
    return 0;
}
