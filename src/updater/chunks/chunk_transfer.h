#pragma once
// The chunk route on the transfer threads: downloading the chunks a run
// needs, and building a file in its staging slot from seed ranges and
// downloaded chunks. Any transfer thread may call these at once for
// different positions; positions that share a chunk take turns on it.

#include <cstddef>

#include "base/error.h"
#include "updater/transfer/progress_channel.h"
#include "updater/transfer/transfer_job.h"

namespace ostmere {

// Makes download `download` of the job's chunk route ready: its zstd frame
// in the chunks folder of the downloads folder, resumed with a range request
// where an earlier attempt left part of it, from the job's sources, verified
// by decompressing it (exactly the chunk's size, with its SHA-256). At most
// once per job: a later call finds it ready or refused. Reports its bytes as
// an object's, naming the first entry that uses the chunk. True: ready;
// false: the servers' bytes failed their check (the chunk is refused, its
// file gone), or the last server asked answered 404 or 410 (refused too).
// Errors: those of `download_from_sources`, but a hash or size mismatch and
// a missing chunk.
[[nodiscard]] Result<bool> fetch_chunk(TransferJob& job, std::size_t download, ProgressChannel::Sender& sender);

// Builds fetch-list position `index` (which has pieces in the job's chunk
// route) in its staging slot: seed ranges cloned or copied, downloaded
// chunks decompressed, then the whole file's size and SHA-256 checked, and
// its permission bits set to 0755 or 0644. Never holds more than one block
// of the file in memory. True: the slot holds the file (not synced; see
// `run_transfers`). False: a chunk or the joined file failed its check, or a
// seed changed or went away; the slot is gone and the caller fetches the
// whole object. Errors: "Actualización cancelada", `fetch_chunk`'s, the
// system's for the staging slot.
[[nodiscard]] Result<bool> build_from_chunks(TransferJob& job, std::size_t index, ProgressChannel::Sender& sender);

}  // namespace ostmere
