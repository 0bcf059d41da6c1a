/*
 * Digests a file as a stream, so memory use stays at one block whatever the file's size; the path
 * overload only opens the file and passes it to the other.
 */
#include "updater/scan/hash_file.h"

#include <memory>

#include "base/sha256.h"
#include "platform/file.h"

namespace ostmere {

namespace {
constexpr std::size_t block_bytes = 128 * 1024;
}

Result<std::string> hash_file(const std::filesystem::path& path) {
    auto file = File::open_read(path);
    if (!file) return std::unexpected(std::move(file.error()));
    return hash_file(*file);
}

Result<std::string> hash_file(File& file) {
    // On the heap: transfer threads run this and their stacks stay small.
    auto buffer = std::make_unique<std::byte[]>(block_bytes);  // value-initialised: zero-filled
    Sha256 digest;
    for (;;) {
        auto read = file.read(std::span(buffer.get(), block_bytes));
        if (!read) return std::unexpected(std::move(read.error()));
        // Zero bytes read means the end; a short read merely shrinks the span digested below.
        if (*read == 0) break;
        digest.update(std::span<const std::byte>(buffer.get(), *read));
    }
    return digest.finish_hex();
}

}  // namespace ostmere
