#include "updater/install/apply.h"

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/unicode.h"
#include "platform/atomic_file.h"
#include "platform/canonical_path.h"
#include "platform/file.h"
#include "platform/file_status.h"
#include "platform/folder_handle.h"
#include "platform/folders.h"
#include "platform/os_error.h"
#include "updater/install/client_folder.h"
#include "updater/install/journal.h"
#include "updater/install/recovery.h"
#include "updater/install/staging_folder.h"

namespace ostmere {
namespace {

// Every target goes through its own resolution: the planning, the renames and
// the rollback must each see the folders as they are at that moment.
Result<std::filesystem::path> resolve_target(const std::filesystem::path& client_folder, std::string_view path) {
    VisitedFolders visited;
    return resolve_client_path(client_folder, path, visited);
}

Result<void> plan_fetched(const std::filesystem::path& client_folder, std::span<const FileEntry> fetch_list,
                          std::vector<Operation>& operations) {
    for (const FileEntry& entry : fetch_list) {
        auto target = resolve_target(client_folder, entry.path);
        if (!target) return fail(target.error());
        auto status = status_no_follow(*target);
        // A status failure counts as nothing there: the rename into place will
        // then report the real problem and roll back.
        const bool present = status && *status;
        if (present && !(*status)->is_regular() && !(*status)->is_symlink()) {
            return fail("Un directorio ocupa la ruta de un archivo");
        }
        operations.push_back(Operation{entry.path, present, true});
    }
    return {};
}

// True when `target` and the new manifest's entry `other_path` are one file on
// a volume that ignores letter case and normalisation: the new entry's replace
// handles it.
bool same_file_by_case(const std::filesystem::path& client_folder, const std::filesystem::path& target,
                       std::string_view other_path) {
    auto canonical_target = canonical_path(target);
    auto canonical_other = canonical_path(client_folder / other_path);
    return canonical_target && canonical_other && *canonical_target == *canonical_other;
}

Result<void> plan_removals(const std::filesystem::path& client_folder, const Manifest& installed_record,
                           const Manifest& manifest, std::vector<Operation>& operations) {
    std::unordered_set<std::string_view> managed;
    managed.reserve(manifest.files.size());
    // The first entry for each key: the key of manifest validation, so that
    // every name the client's volume takes for one file meets here.
    std::unordered_map<std::string, std::size_t> by_key;
    by_key.reserve(manifest.files.size());
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
        managed.insert(manifest.files[i].path);
        by_key.try_emplace(to_lower_key(manifest.files[i].path), i);
    }

    for (const FileEntry& entry : installed_record.files) {
        if (managed.contains(entry.path)) continue;
        auto target = resolve_target(client_folder, entry.path);
        if (!target) return fail(target.error());

        if (auto match = by_key.find(to_lower_key(entry.path)); match != by_key.end()) {
            if (same_file_by_case(client_folder, *target, manifest.files[match->second].path)) continue;
        }

        auto first = status_no_follow(*target);
        if (!first || !*first) continue;  // already gone: nothing to remove
        auto second = status_no_follow(*target);
        if (!second) return fail(second.error());
        if (!*second) return fail(os_error(ENOENT, *target));
        if ((*second)->is_directory()) return fail("Un directorio reemplazó un archivo administrado");
        operations.push_back(Operation{entry.path, true, false});
    }
    return {};
}

// Writes the new installed record into staged slot `index` and forces it to
// stable storage. The returned handle stays open until the apply ends.
Result<File> stage_installed_record(const ClientFolder& client, std::size_t index, const Manifest& manifest) {
    const std::string bytes = write_manifest(manifest);
    auto file = open_beneath(client.handle(), StagingFolder::relative().staged_slot(index),
                             OpenOptions{.access = OpenOptions::Access::write, .create = true, .truncate = true});
    if (!file) return fail(file.error());
    if (auto written = file->write_all(bytes); !written) return fail(written.error());
    if (auto synced = file->sync(); !synced) return fail(synced.error());
    return file;
}

Result<void> write_journal_file(const ClientFolder& client, std::span<const Operation> operations) {
    // Written under a temporary name and renamed, so that `journal.json` is
    // either absent or complete: a power loss in the middle of the write must
    // not leave a half journal that blocks every later run. The replacement
    // also syncs the staging folder, and the journal's name must be on stable
    // storage before the first rename it describes: otherwise a crash could
    // keep a rename and lose the journal.
    const std::string journal = write_journal(operations);
    const StagingFolder staging = StagingFolder::relative();
    return replace_file_atomically_beneath(client.handle(), staging.journal(), staging.journal_draft(),
                                           [&](File& file) { return file.write_all(journal); });
}

// The staging folder as held below the client folder, synced.
Result<void> sync_staging_folder(const ClientFolder& client) {
    auto staging = client.handle().open_folder(StagingFolder::relative().folder());
    if (!staging) return fail(staging.error());
    auto readable = staging->open_readable();
    if (!readable) return fail(readable.error());
    return readable->sync();
}

// Every rename is made beneath the held client folder: the textual check of
// resolve_target comes first and gives its messages, then the kernel refuses
// a link that took a folder's name since.
Result<void> perform(const ClientFolder& client, std::span<const Operation> operations) {
    const StagingFolder staging = StagingFolder::relative();
    const FolderHandle& folder = client.handle();
    // Opened before the first rename, so that its sync below reports a
    // write-back error of any of them.
    auto synced_folder = folder.open_readable();
    if (!synced_folder) return fail(synced_folder.error());
    for (std::size_t index = 0; index < operations.size(); ++index) {
        const Operation& operation = operations[index];
        if (auto target = resolve_target(client.path(), operation.path); !target) return fail(target.error());
        const std::filesystem::path target(operation.path);
        if (operation.had_original) {
            if (auto moved = rename_beneath(folder, target, staging.backup_slot(index)); !moved) return moved;
        }
        if (operation.staged) {
            if (auto made = create_folders_beneath(folder, target.parent_path()); !made) return made;
            if (auto moved = rename_beneath(folder, staging.staged_slot(index), target); !moved) return moved;
        }
    }
    // Every rename must be on stable storage before the journal goes: a power
    // loss could otherwise keep the journal's removal and lose some renames,
    // leaving a half-applied client and nothing to roll it back. One request
    // for the whole file system covers every folder the renames touched.
    if (auto synced = synced_folder->sync_file_system(); !synced) return synced;
    if (auto closed = synced_folder->close(); !closed) return closed;
    // From here on the update is complete: a recovery only removes the folder.
    if (auto removed = remove_file_beneath(folder, staging.journal()); !removed) return removed;
    // The completion itself is made durable before anything is cleaned up:
    // otherwise a power loss could bring the journal back, and roll the
    // update back, after the downloads that the next run needs are gone.
    return sync_staging_folder(client);
}

}  // namespace

Result<std::vector<Operation>> plan_operations(const std::filesystem::path& client_folder,
                                               std::span<const FileEntry> fetch_list,
                                               const std::optional<Manifest>& installed_record,
                                               const Manifest& manifest) {
    std::vector<Operation> operations;
    operations.reserve(fetch_list.size() + 1);
    if (auto planned = plan_fetched(client_folder, fetch_list, operations); !planned) return fail(planned.error());
    if (installed_record) {
        if (auto planned = plan_removals(client_folder, *installed_record, manifest, operations); !planned) {
            return fail(planned.error());
        }
    }
    return operations;
}

Result<void> apply_staged_update(const ClientFolder& client, std::span<const FileEntry> fetch_list,
                                 const std::optional<Manifest>& installed_record, const Manifest& manifest,
                                 WarningSink* warnings) {
    const std::filesystem::path& client_folder = client.path();
    const StagingFolder staging = StagingFolder::relative();

    auto planned = plan_operations(client_folder, fetch_list, installed_record, manifest);
    if (!planned) return fail(planned.error());
    std::vector<Operation>& operations = *planned;

    auto record_file = stage_installed_record(client, operations.size(), manifest);
    if (!record_file) return fail(record_file.error());
    auto record_status = status_follow(client_folder / installed_record_name);
    const bool record_present = record_status && *record_status;
    operations.push_back(Operation{std::string(installed_record_name), record_present, true});

    if (auto made = create_folders_beneath(client.handle(), staging.backup()); !made) return made;
    if (auto written = write_journal_file(client, operations); !written) return written;

    if (auto applied = perform(client, operations); !applied) {
        auto recovered = recover_staging(client);
        if (recovered) return applied;
        Error both = std::move(applied.error());
        both.message += "; recuperación pendiente: " + recovered.error().message;
        if (!both.cause.empty() && !recovered.error().cause.empty()) both.cause += "; ";
        both.cause += recovered.error().cause;
        return fail(std::move(both));
    }

    if (auto removed = remove_tree_beneath(client.handle(), staging.folder()); !removed && warnings != nullptr) {
        Error warning = std::move(removed.error());
        warning.message.insert(0, "update cleanup deferred: ");
        warnings->warn(warning);
    }
    return {};
}

Result<void> apply_staged_update(const std::filesystem::path& client_folder, std::span<const FileEntry> fetch_list,
                                 const std::optional<Manifest>& installed_record, const Manifest& manifest,
                                 WarningSink* warnings) {
    auto client = ClientFolder::hold(client_folder);
    if (!client) return fail(client.error());
    return apply_staged_update(*client, fetch_list, installed_record, manifest, warnings);
}

}  // namespace ostmere
