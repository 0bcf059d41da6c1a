#include "updater/install/recovery.h"

#include <cerrno>
#include <cstddef>
#include <string>

#include "platform/file.h"
#include "platform/file_status.h"
#include "platform/folder_handle.h"
#include "platform/folders.h"
#include "platform/os_error.h"
#include "updater/install/client_folder.h"
#include "updater/install/journal.h"
#include "updater/install/staging_folder.h"

namespace ostmere {
namespace {

// A journal names at most every path of two manifests of 32 MiB each, in less
// room than the manifests themselves.
constexpr std::size_t journal_max_bytes = 64u * 1024 * 1024;

// Removes a file or link beneath the client folder; one already gone is fine.
Result<void> remove_if_present(const FolderHandle& folder, const std::filesystem::path& relative) {
    auto status = folder.status_no_follow(relative);
    if (!status) return fail(status.error());
    if (!*status) return {};
    return remove_file_beneath(folder, relative);
}

// Textually checked first (resolve_client_path's messages), then moved
// beneath the held folder, as the apply moved it.
Result<void> roll_back(const ClientFolder& client, std::size_t index, const Operation& operation) {
    VisitedFolders visited;
    if (auto target = resolve_client_path(client.path(), operation.path, visited); !target) {
        return fail(target.error());
    }
    const FolderHandle& folder = client.handle();
    const std::filesystem::path target(operation.path);

    const auto backup = StagingFolder::relative().backup_slot(index);
    // Only a missing slot means "no backup": taking an unreadable one for a
    // missing one would leave, or delete, the new content in place of the old.
    auto backup_status = folder.status_no_follow(backup);
    if (!backup_status) return fail(backup_status.error());
    if (*backup_status) {
        if (auto removed = remove_if_present(folder, target); !removed) return removed;
        if (auto made = create_folders_beneath(folder, target.parent_path()); !made) return made;
        return rename_beneath(folder, backup, target);
    }
    // Without a backup, an operation that replaced or removed something never
    // reached its first rename: its target still holds the old content.
    if (!operation.had_original) return remove_if_present(folder, target);
    return {};
}

}  // namespace

Result<std::optional<std::vector<Operation>>> read_pending_journal(const std::filesystem::path& client_folder) {
    const StagingFolder staging(client_folder);

    auto folder_status = status_no_follow(staging.folder());
    if (folder_status && *folder_status && !(*folder_status)->is_directory()) {
        return fail("Carpeta temporal inválida");
    }

    // A journal that cannot even be looked at is not taken for an absent one:
    // removing the folder would throw away the only way back.
    auto journal_status = status_follow(staging.journal());
    if (!journal_status) return fail(journal_status.error());
    if (!*journal_status) return std::optional<std::vector<Operation>>();

    auto bytes = read_small_file(staging.journal(), ReadFileOptions{.max_bytes = journal_max_bytes});
    if (!bytes) return fail(bytes.error());
    if (!*bytes) return fail(os_error(ENOENT, staging.journal()));  // removed since its status
    auto operations = read_journal(**bytes);
    if (!operations) return fail(operations.error());
    return std::optional<std::vector<Operation>>(std::move(*operations));
}

Result<void> recover_staging(const ClientFolder& client) {
    const StagingFolder staging = StagingFolder::relative();

    auto operations = read_pending_journal(client.path());
    if (!operations) return fail(operations.error());

    if (*operations) {
        // Opened before the first rename back, so that its sync below reports
        // a write-back error of any of them.
        auto synced_folder = client.handle().open_readable();
        if (!synced_folder) return fail(synced_folder.error());
        for (std::size_t index = (*operations)->size(); index-- > 0;) {
            if (auto undone = roll_back(client, index, (**operations)[index]); !undone) return undone;
        }
        // The journal goes with the staging folder: every rename back must be
        // on stable storage first, or a power loss could keep the removal
        // and lose a restored file.
        if (auto synced = synced_folder->sync_file_system(); !synced) return synced;
        if (auto closed = synced_folder->close(); !closed) return closed;
    }
    // remove_tree treats a missing folder as success.
    return remove_tree_beneath(client.handle(), staging.folder());
}

Result<void> recover_staging(const std::filesystem::path& client_folder) {
    // Without a client folder there is nothing to recover, and nothing to make.
    auto status = status_no_follow(client_folder);
    if (status && !*status) return {};
    auto client = ClientFolder::hold(client_folder);
    if (!client) return fail(client.error());
    return recover_staging(*client);
}

}  // namespace ostmere
