#pragma once
// The check snapshot `.ostmere-snapshot.bin`: what a run that found or left
// the client folder up to date with a release's manifest saw of every entry
// of that build, in a compact binary form, so that the next check of the same
// release settles with one status query per entry, without reading the
// installed record or the verification cache (tens of megabytes of JSON for a
// build of 10^5 files).
//
// A snapshot states facts that were true when it was written: the manifest
// the release named, the stamp of the installed record, and for each file
// entry the stamp the verification cache had proved for its hash (for a link,
// its text). When every one of those still holds, the folder holds that
// build; when any does not, the snapshot says nothing and the run checks as
// it would without it. So an old, partial or damaged snapshot can cost a
// scan, never a wrong verdict. It expires with the cache it was taken from:
// an audit every 24 hours still reads every file.
//
// Read and written by the update run's thread under the install lock.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "updater/manifest/manifest.h"
#include "updater/progress.h"
#include "updater/scan/verification_cache.h"

namespace ostmere {

// Larger snapshot files are not read.
inline constexpr std::uint64_t check_snapshot_max_bytes = 67'108'864;

struct SnapshotSource {
    std::string_view manifest_sha256;  // the release's manifest, which the folder now holds
    const Manifest& manifest;          // the entries the folder holds: the installed record's
    const VerificationCache& cache;    // as this run saved it
    Stamp record_stamp;                // the installed record's stamp now
};

// The snapshot's bytes; nothing when some file entry lacks a stamp the cache
// proved for the entry's hash (a file that changed while it was read): such
// a snapshot could never settle a check.
[[nodiscard]] std::optional<std::string> write_check_snapshot(const SnapshotSource& source);

// Replaces the snapshot through `.ostmere-snapshot.tmp` with the folder's
// state after a run that left it up to date. When no snapshot can be made
// (write_check_snapshot), the old one is removed. Errors are the system's;
// the caller treats them as warnings, since a snapshot only saves time.
[[nodiscard]] Result<void> save_check_snapshot(const std::filesystem::path& client_folder,
                                               std::string_view manifest_sha256, const Manifest& manifest,
                                               const VerificationCache& cache);

struct SnapshotCheck {
    std::uint64_t now = 0;                                // seconds since 1970
    const std::atomic<bool>* cancel_requested = nullptr;  // read before each entry; null: never set
    ProgressSink* progress = nullptr;  // "checking" as the scan sends it; null: none
};

// The version of the build the snapshot describes, when the snapshot names
// `manifest_sha256`, its audit has not expired, the installed record's stamp
// is the one it holds, and every entry stands as it holds: each path passes
// the client-path rules (no link among its folders), each file is a regular
// file with its executable state and stamp, each link a link with its text.
// Nothing otherwise: a missing, unreadable, oversized, malformed or damaged
// snapshot, the first entry that differs, or a cancellation, each of which
// leaves the verdict to the full scan. Never fails.
[[nodiscard]] std::optional<std::string> version_settled_by_snapshot(const std::filesystem::path& client_folder,
                                                                     std::string_view manifest_sha256,
                                                                     const SnapshotCheck& check);

}  // namespace ostmere
