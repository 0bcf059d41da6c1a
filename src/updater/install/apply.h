#pragma once
// Puts a fully staged update in place. The caller holds the install lock and
// has filled staged slot i (`.ostmere-update/files/<i>`) for every position i
// of the fetch list, and created the `files` folder even when the list is empty.

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "updater/install/client_folder.h"
#include "updater/install/journal.h"
#include "updater/manifest/manifest.h"
#include "updater/warning_sink.h"

namespace ostmere {

// The client-file operations of an apply, in journal order: one add or
// replace per fetch-list entry (position i is operation i), then one removal
// per installed-record entry that `manifest` no longer lists and that still
// exists, unless it is the same file as a new entry whose path has the same
// to_lower_key (a volume that ignores letter case and normalisation). Reads the client folder,
// changes nothing. Errors: resolve_client_path's; "Un directorio ocupa la ruta
// de un archivo" when a folder or another non-file stands at a fetched entry's
// path; "Un directorio reemplazó un archivo administrado" when a folder stands
// at a dropped entry's path; the system's for a failed status query.
[[nodiscard]] Result<std::vector<Operation>> plan_operations(const std::filesystem::path& client_folder,
                                                            std::span<const FileEntry> fetch_list,
                                                            const std::optional<Manifest>& installed_record,
                                                            const Manifest& manifest);

// Plans one operation per fetch-list entry, one removal per installed-record
// entry that the new manifest drops (and that still exists), and the installed
// record as the last operation (staged here, written with write_manifest and
// synchronised). Writes and synchronises the journal, then renames: old
// content to backup slot i, staged slot i into place. Synchronises the file
// system, removes the journal (the update is complete from then on) and
// synchronises its removal, then removes the staging folder; a failure of
// that last removal is only a warning, "update cleanup deferred: " + the
// error, given to `warnings` (null: dropped).
//
// Errors while planning (e.g. "Un directorio ocupa la ruta de un archivo",
// "Un directorio reemplazó un archivo administrado") leave every client file
// untouched. An error while renaming is followed by recover_staging; the
// result is that error, or that error + "; recuperación pendiente: " + the
// recovery's error when the recovery fails too.
//
// `fetch_list` position i is staged slot i; `installed_record` is the record
// the run read at its start (absent: none).
//
// Every change (the staged record, the journal, the backups, the renames,
// the folders made on the way, the removals) is made beneath the held
// `client` folder: a folder swapped for a link after the planning fails the
// step with "Una carpeta del cliente es un enlace o no es un directorio"
// (and the recovery), never reaching outside.
[[nodiscard]] Result<void> apply_staged_update(const ClientFolder& client, std::span<const FileEntry> fetch_list,
                                               const std::optional<Manifest>& installed_record,
                                               const Manifest& manifest, WarningSink* warnings = nullptr);
// The same on the folder at `client_folder`, held for the apply's length.
[[nodiscard]] Result<void> apply_staged_update(const std::filesystem::path& client_folder,
                                               std::span<const FileEntry> fetch_list,
                                               const std::optional<Manifest>& installed_record,
                                               const Manifest& manifest, WarningSink* warnings = nullptr);

}  // namespace ostmere
