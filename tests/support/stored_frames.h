#pragma once
// Reading back what the publisher stores as zstd frames: packed manifests
// and chunk lists, checked against the hash and length their reference
// gives. For tests of the publisher and of gc.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "updater/manifest/manifest.h"

namespace ostmere::test {

// The content of one zstd frame held in memory, which must decompress to
// exactly `size` bytes.
[[nodiscard]] Result<std::string> decompressed_frame(std::string_view frame, std::uint64_t size);

// The records of a stored chunk list: the frame `frame` decompressed to
// 40 × ref.count bytes with the SHA-256 ref.sha256, decoded.
[[nodiscard]] Result<std::vector<ChunkRef>> decoded_chunk_list(std::string_view frame, const ChunkListRef& ref);

// As decoded_chunk_list, for the file server/chunk-lists/<ref.sha256>, whose
// length must be ref.stored.
[[nodiscard]] Result<std::vector<ChunkRef>> read_stored_chunk_list(const std::filesystem::path& server,
                                                                   const ChunkListRef& ref);

}  // namespace ostmere::test
