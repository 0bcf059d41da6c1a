#pragma once
// The scan of the client folder against a manifest: which entries must be
// fetched. Runs on the update run's thread, which hands the files it must
// hash to a pool of hashing threads (updater/work_pool.h).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "updater/install/client_folder.h"
#include "updater/manifest/manifest.h"
#include "updater/progress.h"
#include "updater/scan/verification_cache.h"

namespace ostmere {

// A file the scan read whose content is not its entry's: what it holds
// instead, as the scan hashed it.
struct HashedFile {
    std::filesystem::path local;  // the file, resolved in the client folder
    std::uint64_t size = 0;
    std::string sha256;           // 64 lower-case hex digits
};

struct ScanOptions {
    std::filesystem::path client_folder;
    const std::atomic<bool>* cancel_requested = nullptr;  // read before each entry and each hash; null: never set
    ProgressSink* progress = nullptr;  // "checking" every 100 completed entries, on the calling thread; null: none
    std::size_t threads = 0;           // hashing threads; 0: hashing_threads()
    // Receives, on the calling thread, each file hashed whose content differs
    // from its entry's and that stood still while it was read (a changed
    // file's hash describes no content). Null: not kept.
    std::vector<HashedFile>* differing = nullptr;
};

// Checks every manifest entry in order and returns copies of the entries that
// are missing or wrong, in manifest order. A file whose size or executable
// state differs is needed without being hashed; a file the cache trusts is
// fine without being read; any other file is hashed, and a match is recorded
// in `cache` unless the file changed while it was read. A link entry is fine
// when a symbolic link with exactly its text stands there.
//
// Files are hashed on up to `options.threads` threads, one file per thread
// at a time; the cache, the progress sink and `visited` are used on the
// calling thread only. The "checking" messages count entries in the order
// they complete: the first before any entry, then one each time another 100
// entries are done, and after a scan that did not fail one with done = total
// ("Verificando archivos · N / N").
//
// `visited` is the pass's visited-folder set for resolve_client_path; the run
// reuses it afterwards for the same client folder.
//
// Errors: "Actualización cancelada" when `cancel_requested` is set before an
// entry; "Se esperaba un archivo normal: " + path when a file entry's path
// holds a folder, a link or another non-regular file; resolve_client_path's
// errors; the system's error for a failed status, link read or hash. When
// several entries fail, the error is the first failing entry's in manifest
// order, as if the entries had been checked one after the other.
[[nodiscard]] Result<std::vector<FileEntry>> verify_client_files(const ScanOptions& options,
                                                                 const Manifest& manifest,
                                                                 VerificationCache& cache,
                                                                 VisitedFolders& visited);

}  // namespace ostmere
