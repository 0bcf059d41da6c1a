#pragma once
// Which content the files already on this machine hold, by SHA-256: a file
// the new build needs under one path may lie under another (a rename, a
// move, a duplicate, a change of the executable bit alone), in the client
// folder or in a seed folder (another client folder, read only). What is
// found here only saves a download: whatever is taken from a place is
// copied, and the copy is checked again before it is trusted.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "updater/install/client_folder.h"
#include "updater/manifest/manifest.h"
#include "updater/progress.h"
#include "updater/scan/verification_cache.h"
#include "updater/scan/verify.h"
#include "updater/warning_sink.h"

namespace ostmere {

// Content by SHA-256 and size, each with one local file that held it when it
// was looked at. Owned by one thread; the paths given out stay valid until
// the next `add` or the end of the object.
class LocalContent {
public:
    // Notes that the file at `path` holds `size` bytes with `sha256` (64
    // lower-case hex digits). The first place noted for a content is kept.
    void add(std::string_view sha256, std::uint64_t size, std::filesystem::path path);

    // A file that held this content, or null.
    [[nodiscard]] const std::filesystem::path* find(std::string_view sha256, std::uint64_t size) const;

    [[nodiscard]] std::size_t size() const { return places_.size(); }
    [[nodiscard]] bool empty() const { return places_.empty(); }

private:
    struct Place {
        std::uint64_t size = 0;
        std::filesystem::path path;
    };
    std::unordered_map<std::string, Place> places_;  // by SHA-256
};

// One content by its SHA-256 (64 lower-case hex digits) and size.
struct WantedContent {
    std::string sha256;
    std::uint64_t size = 0;
    friend bool operator==(const WantedContent&, const WantedContent&) = default;
};

// Where a run looks for content, and what it already knows. Everything
// referenced outlives the call.
struct LocalContentSearch {
    const std::filesystem::path& client_folder;
    const Manifest& manifest;                          // the build the run installs
    std::span<const FileEntry> fetch_list;             // what the scan found missing or wrong
    const std::optional<Manifest>& installed_record;   // the build the folder held; absent: none
    std::span<const HashedFile> scan_hashed;           // the scan's differing files (ScanOptions::differing)
    const VerificationCache& cache;                    // as the scan left it
    std::span<const std::filesystem::path> seed_folders{};  // other client folders, never written
    // Contents worth noting besides the fetch list's own (a patch's base),
    // with their sizes.
    std::span<const WantedContent> also_wanted{};
    const std::atomic<bool>* cancel_requested = nullptr;  // read before each file hashed; null: never set
    ProgressSink* progress = nullptr;  // "checking" before each file hashed here; null: none
    WarningSink* warnings = nullptr;   // a seed file skipped, and why; null: dropped
    std::size_t threads = 0;           // hashing threads; 0: hashing_threads()
};

// Finds the local files that hold the contents the fetch list names (or
// `also_wanted` names), without a request:
// - every file entry of `manifest` the scan found fine holds its hash;
// - a file the scan hashed holds what it read (`scan_hashed`);
// - a file of the installed record still at the fetched or removed path it
//   had, whose stamp the verification cache proved with a hash, holds that
//   hash;
// - a file of the installed record (fetched or removed) that nothing of the
//   above vouches for, and a regular file anywhere below a seed folder, are
//   hashed when their size is that of a content still to find, on up to
//   `threads` threads; a file that changed while read is skipped.
// Links are never followed below the client or a seed folder, and nothing is
// written anywhere. A file that cannot be read is skipped (a seed's with a
// warning): the search only saves bytes.
// Errors: "Carpeta de origen local inválida: " + the folder, when a seed
// folder is missing or not a folder (also through a link); "Actualización
// cancelada".
[[nodiscard]] Result<LocalContent> find_local_content(const LocalContentSearch& search, VisitedFolders& visited);

// A seed folder is refused before a run asks anything when it is missing or
// not a folder: "Carpeta de origen local inválida: " + the folder.
[[nodiscard]] Result<void> check_seed_folder(const std::filesystem::path& folder);

}  // namespace ostmere
