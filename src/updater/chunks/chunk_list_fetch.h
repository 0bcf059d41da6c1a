#pragma once
// Chunk lists stored out of line, fetched for the files a run must fetch:
// a list is asked for only when it costs fewer bytes than what is left of
// its file's object, and a list no source gives sound bytes for only sends
// its file to the object, as a damaged chunk does.

#include <atomic>
#include <filesystem>
#include <span>

#include "base/error.h"
#include "base/function_ref.h"
#include "updater/manifest/manifest.h"
#include "updater/transfer/http_client.h"
#include "updater/transfer/source_list.h"

namespace ostmere {

struct ChunkListFetch {
    // True when a local file may hold chunks of the entry (its old copy, or a
    // file the update removes): without one, a list could save only the
    // chunks' compression, and a first install would hold every list of the
    // build in memory at once.
    FunctionRef<bool(const FileEntry&)> may_reuse;
    const HttpClient& client;
    SourceList& sources;
    const Chunking& chunking;
    const std::filesystem::path& downloads_folder;  // what is left of an object counts what lies here
    const std::atomic<bool>& cancel_requested;
};

// The list's bytes as a server stored them: at most `list.stored` bytes, one
// zstd frame of exactly 40 × `list.count` bytes with the SHA-256
// `list.sha256`, read into chunk records. Errors ("Lista de fragmentos
// inválida", the broken rule as the cause) mean these bytes are not the
// list, not that the manifest is wrong. Pure.
[[nodiscard]] Result<std::vector<ChunkRef>> unpack_chunk_list(std::string_view stored, const ChunkListRef& list);

// For each entry of `fetch_list` with a `chunk_list`: fetches the list from
// the sources (the next after any failure) on up to eight threads, and on
// success puts its records in `chunks`, clearing `chunk_list`; a list that
// is not asked for or that no source gave is cleared too, so the entry goes
// to its whole object. Entries with the same list share one request.
// Errors: "Lista de fragmentos inválida" when a list with the right hash
// breaks the chunk rules (validate_entry_chunks); "Actualización cancelada".
[[nodiscard]] Result<void> fetch_chunk_lists(const ChunkListFetch& fetch, std::span<FileEntry> fetch_list);

}  // namespace ostmere
