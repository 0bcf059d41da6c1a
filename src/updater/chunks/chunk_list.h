#pragma once
// A file's chunk list stored out of line ("chunk-lists/<sha256>"): one zstd
// frame whose content is one 40-byte record per chunk, in file order: the
// chunk's SHA-256 (32 raw bytes), its size and its stored length (each an
// unsigned 32-bit little-endian number). The list's name is the SHA-256 of
// the records. Pure; thread-safe.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "updater/manifest/manifest.h"

namespace ostmere {

inline constexpr std::size_t chunk_list_record_bytes = 40;

// The server folder's name for the lists, below the update base URL.
inline constexpr std::string_view chunk_lists_folder_name = "chunk-lists";

// The records of `chunks`. Each size and stored length must fit 32 bits (a
// chunk is at most 64 MiB, and its frame at most a little more): one that
// does not is a caller's fault and fails with a technical text.
[[nodiscard]] Result<std::string> encode_chunk_list(std::span<const ChunkRef> chunks);

// Reads the records back, hashes in lower-case hex. Fails with "Lista de
// fragmentos inválida" when the length is not a whole number of records; the
// rules of the sizes are the manifest's (validate_entry_chunks).
[[nodiscard]] Result<std::vector<ChunkRef>> decode_chunk_list(std::span<const std::uint8_t> records);

}  // namespace ostmere
