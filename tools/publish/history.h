#pragma once
// The publisher's record of every manifest it has published, one file per
// publish in v1/<platform>/history/, holding the manifest's exact bytes:
//
//   <sequence>-<UTC time>-<sha256 prefix>.json
//   00000042-20261216T202233Z-3fa2b1c4d5e6f708.json
//
// The sequence (at least eight digits) is one more than the highest already
// there, so the names sort in publish order whatever the clock says; the time
// is for people; the prefix is the first 16 hex digits of the SHA-256 of the
// manifest's bytes, which keeps two publishes racing for one sequence apart.
// `ostmere-publish gc` keeps the files that the newest entries name.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostmere {

struct HistoryEntry {
    std::string name;  // the file name inside the history folder
    std::uint64_t sequence = 0;
    friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

struct HistoryListing {
    std::vector<HistoryEntry> entries;  // oldest first
    std::vector<std::string> unknown;   // every other name in the folder
};

// server/v1/<platform>/history
[[nodiscard]] std::filesystem::path history_folder(const std::filesystem::path& server_folder,
                                                   std::string_view platform);

// The entry a history file name describes; absent unless the name has exactly
// the form above.
[[nodiscard]] std::optional<HistoryEntry> parse_history_name(std::string_view name);

// The name of an entry; `manifest_sha256` is the manifest's full hex digest.
[[nodiscard]] std::string history_name(std::uint64_t sequence, std::uint64_t unix_seconds,
                                       std::string_view manifest_sha256);

// The history folder's entries in publish order (sequence, then name) and its
// other names. A missing folder has none. Errors are `os_error`s.
[[nodiscard]] Result<HistoryListing> list_history(const std::filesystem::path& folder);

// Adds `manifest_text` as the newest entry of `folder` (created when missing),
// whole or not at all (platform/atomic_file.h, the folder synced), and
// returns its name. One writer at a time: the caller holds the server
// folder's lock (server_lock.h).
[[nodiscard]] Result<std::string> record_in_history(const std::filesystem::path& folder,
                                                    std::string_view manifest_text, std::uint64_t unix_seconds);

}  // namespace ostmere
