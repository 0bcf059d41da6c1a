#pragma once
// Rolls back an apply that did not complete. The caller holds the install lock.

#include <filesystem>
#include <optional>
#include <vector>

#include "base/error.h"
#include "updater/install/client_folder.h"
#include "updater/install/journal.h"

namespace ostmere {

// With `.ostmere-update/journal.json` present: walks the operations from the
// last to the first, moving every backup slot back to its target and removing
// what an add put in place, synchronises the file system, then removes the
// staging folder. Without a journal:
// removes a left-over staging folder. Idempotent: a recovery interrupted at
// any point and started again ends in the same state.
//
// Errors: "Carpeta temporal inválida" when `.ostmere-update` is a file or a
// symbolic link; the journal reader's text for an unreadable journal (then
// nothing is touched, and every later call fails the same way until the
// folder is removed by hand); otherwise the first failing step's error.
//
// Every rename back and removal is made beneath the held `client` folder
// (apply.h): a link swapped in for a folder is refused, never followed.
[[nodiscard]] Result<void> recover_staging(const ClientFolder& client);
// The same on the folder at `client_folder`, held for the recovery's length;
// a missing folder has nothing to recover.
[[nodiscard]] Result<void> recover_staging(const std::filesystem::path& client_folder);

// The journal of an interrupted apply, read as recover_staging reads it and
// without touching anything: absent when there is no `journal.json`. Errors
// are exactly those with which recover_staging would stop before changing
// anything ("Carpeta temporal inválida", the reader's text, the system's).
[[nodiscard]] Result<std::optional<std::vector<Operation>>> read_pending_journal(
    const std::filesystem::path& client_folder);

}  // namespace ostmere
