#pragma once
// One file's chunk list on its way to "chunk-lists/<sha256>": the 40-byte
// records (updater/chunks/chunk_list.h) are hashed and compressed into one
// zstd frame as they come, straight into a temporary file, so a list of
// millions of chunks never sits whole in memory. The list's name is known
// only at the end, from the hash of its records.
//
// The temporary is written, not synced: the publisher makes every list
// durable with one sync of the file system before it renames them
// (chunk_store.h). One writer belongs to one thread. Errors are the system's
// (carrying the temporary's path) or libzstd's.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sha256.h"
#include "platform/file.h"
#include "updater/manifest/manifest.h"

struct ZSTD_CCtx_s;

namespace ostmere {

class ChunkListWriter {
public:
    // Creates (or truncates) `temporary`; records are compressed at `level`.
    [[nodiscard]] static Result<ChunkListWriter> create(const std::filesystem::path& temporary, int level);

    ChunkListWriter(ChunkListWriter&&) noexcept;
    ChunkListWriter& operator=(ChunkListWriter&&) noexcept;
    ~ChunkListWriter();

    // The next chunk of the file, in file order.
    [[nodiscard]] Result<void> add(const ChunkRef& chunk);

    // Ends the frame, writes the rest and closes the temporary. The reference
    // the manifest names the list by: the records' hash, their count and the
    // frame's length.
    [[nodiscard]] Result<ChunkListRef> finish();

    [[nodiscard]] const std::filesystem::path& temporary() const { return file_.path(); }

private:
    struct ContextDeleter {
        void operator()(ZSTD_CCtx_s* context) const;
    };

    ChunkListWriter(File file, std::unique_ptr<ZSTD_CCtx_s, ContextDeleter> context);
    // Encodes the pending records and hands them to the compressor; with
    // `end`, ends the frame too.
    [[nodiscard]] Result<void> flush(bool end);

    File file_;
    std::unique_ptr<ZSTD_CCtx_s, ContextDeleter> context_;
    std::unique_ptr<Sha256> digest_;
    std::vector<ChunkRef> pending_;
    std::size_t pending_count_ = 0;
    std::uint64_t count_ = 0;
    std::uint64_t stored_ = 0;
    std::string output_;
};

}  // namespace ostmere
