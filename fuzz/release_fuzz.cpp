// Reads arbitrary bytes as what a release route takes from outside: the
// release itself, a packed manifest and a packed chunk list, each against a
// reference read from the input. Whatever reads must come back unchanged
// through its writer; whatever does not must fail with the one message of
// its kind, and an unpacked result must hold exactly the named bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/sha256.h"
#include "updater/chunks/chunk_list.h"
#include "updater/chunks/chunk_list_fetch.h"
#include "updater/manifest/release.h"
#include "updater/manifest/signed_release.h"

namespace {

void check_release(std::string_view text) {
    auto release = ostmere::read_release(text);
    if (!release) {
        if (release.error().message != ostmere::invalid_release_message) std::abort();
        return;
    }
    auto again = ostmere::read_release(ostmere::write_release(*release));
    if (!again || *again != *release) std::abort();
}

// The first bytes pick the sizes the stored bytes are held to.
void check_packed(std::string_view input) {
    if (input.size() < 4) return;
    const std::uint64_t size = static_cast<std::uint8_t>(input[0]) | static_cast<std::uint8_t>(input[1]) << 8;
    const std::uint64_t count = static_cast<std::uint8_t>(input[2]) % 64;
    const std::string_view stored = input.substr(4);

    const ostmere::PackedManifestRef manifest{.sha256 = ostmere::sha256_hex(stored), .size = size,
                                              .stored = stored.size()};
    if (auto text = ostmere::unpack_manifest(stored, manifest)) {
        if (text->size() != size || ostmere::sha256_hex(*text) != manifest.sha256) std::abort();
    } else if (text.error().message != ostmere::invalid_manifest_message) {
        std::abort();
    }

    const ostmere::ChunkListRef list{.sha256 = ostmere::sha256_hex(stored), .count = count, .stored = stored.size()};
    if (auto chunks = ostmere::unpack_chunk_list(stored, list)) {
        if (chunks->size() != count) std::abort();
        auto records = ostmere::encode_chunk_list(*chunks);
        if (!records || ostmere::sha256_hex(*records) != list.sha256) std::abort();
    } else if (chunks.error().message != "Lista de fragmentos inválida") {
        std::abort();
    }

    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size());
    if (auto chunks = ostmere::decode_chunk_list(bytes)) {
        auto records = ostmere::encode_chunk_list(*chunks);
        if (!records || *records != stored) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_release(text);
    check_packed(text);
    return 0;
}
