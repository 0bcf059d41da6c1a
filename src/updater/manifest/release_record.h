#pragma once
// The release record `.ostmere-release.json`: which published manifest (by
// the SHA-256 a release names) the installed record stands for, so that a
// run whose release names that manifest scans against the installed record
// and asks the server for nothing more. {"manifest":"<64 hex>","record":"<64 hex>"},
// `record` being the SHA-256 of the installed record's bytes it was written
// beside: a record replaced since (an apply, a crash between the two, a hand
// edit) no longer matches, and the manifest is fetched again.
//
// The record only saves a request: one that is missing, unreadable or
// malformed is as if absent, never an error. Read and written by the update
// run's thread under the install lock.

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"

namespace ostmere {

struct ReleaseRecord {
    std::string manifest;  // the SHA-256 of the published manifest's bytes
    std::string record;    // the SHA-256 of the installed record's bytes
    friend bool operator==(const ReleaseRecord&, const ReleaseRecord&) = default;
};

// Absent when there is no usable record (links are not followed).
[[nodiscard]] std::optional<ReleaseRecord> read_release_record(const std::filesystem::path& client_folder);

// Replaces the record through `.ostmere-release.tmp` (replace_file_atomically).
// Errors are the system's; a link or folder in either place is refused.
[[nodiscard]] Result<void> save_release_record(const std::filesystem::path& client_folder,
                                               const ReleaseRecord& record);

}  // namespace ostmere
