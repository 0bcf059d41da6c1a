#pragma once
// Which local files a run's patches may start from. Runs on the update run's
// thread, after the scan.
//
// The narrow lookup: a patch's `from` is looked for at the fetched entry's
// own path (the copy it replaces) and at every path that the installed
// record or the manifest gives that content. A file counts when the
// verification cache proved that content for its path at its current stamp
// (the scan records every match it hashed); the fetched entry's own file,
// which the scan found to differ from the new content, is hashed here when
// the cache has no proof for it. A file found is read through again when the
// patch is decoded, and the result is checked: a file that changed since
// costs the patch's bytes, never a wrong file.

#include <atomic>
#include <filesystem>
#include <optional>
#include <span>

#include "base/error.h"
#include "updater/client_folder.h"
#include "updater/manifest.h"
#include "updater/patches/patch_plan.h"
#include "updater/verification_cache.h"

namespace ostmere {

struct PatchBaseSearch {
    const std::filesystem::path& client_folder;
    std::span<const FileEntry> fetch_list;
    const std::optional<Manifest>& installed_record;
    const Manifest& manifest;
    const VerificationCache& cache;
    VisitedFolders& visited;
    const std::atomic<bool>& cancel_requested;
};

// The local files, by content, that some fetch-list entry's patch starts
// from. Files that are missing, not regular (links are not followed), of
// another length, or unreadable are passed over: a patch only saves bytes.
// Errors: "Actualización cancelada" when `cancel_requested` is set (checked
// before each file hashed).
[[nodiscard]] Result<PatchBases> find_patch_bases(const PatchBaseSearch& search);

}  // namespace ostmere
