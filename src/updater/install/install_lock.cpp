#include "updater/install/install_lock.h"

#include "platform/file_lock.h"
#include "platform/file_status.h"
#include "updater/install/client_folder.h"

namespace ostmere {

void InstallLock::release() {
    // Closing the descriptor is what releases the lock; close errors change nothing.
    (void)file_.close();
}

namespace {

bool is_link_at(const std::filesystem::path& path) {
    auto status = status_no_follow(path);
    return status && *status && (*status)->is_symlink();
}

}  // namespace

Result<InstallLock> take_install_lock(const std::filesystem::path& client_folder) {
    if (auto prepared = prepare_client_folder(client_folder); !prepared) {
        return std::unexpected(std::move(prepared.error()));
    }
    const std::filesystem::path lock_path = client_folder / lock_file_name;
    if (is_link_at(lock_path)) return fail("Lock inválido");

    // O_NOFOLLOW: a link put in place after the status query is refused too.
    auto file = File::open(lock_path, OpenOptions{.access = OpenOptions::Access::read_write,
                                                  .create = true,
                                                  .follow_links = false,
                                                  .mode = 0666});
    if (!file) {
        if (is_link_at(lock_path)) return fail("Lock inválido");
        return std::unexpected(std::move(file.error()));
    }
    auto locked = try_lock_exclusive(*file);
    if (!locked) return std::unexpected(std::move(locked.error()));
    if (!*locked) return fail("El juego o una actualización ya están en ejecución");

    // The lock guards the folder only while `.ostmere.lock` still names the
    // locked file: had the name been removed or replaced since the open, the
    // next run would lock another file and both would go on. The launcher
    // never replaces the file, so a change means someone else is at work in
    // the folder; refusing (rather than trying the new file) keeps this run
    // out of it, and the next run starts afresh.
    auto held = file->status();
    if (!held) return std::unexpected(std::move(held.error()));
    auto named = status_no_follow(lock_path);
    if (!named) return std::unexpected(std::move(named.error()));
    if (!*named || (*named)->identity != held->identity) return fail("Lock inválido");
    return InstallLock(std::move(*file));
}

Result<InstallLockState> probe_install_lock(const std::filesystem::path& client_folder) {
    const std::filesystem::path lock_path = client_folder / lock_file_name;
    auto status = status_no_follow(lock_path);
    if (!status) return std::unexpected(std::move(status.error()));
    if (!*status) return InstallLockState::no_lock_file;
    if ((*status)->is_symlink()) return fail("Lock inválido");
    // Opening a FIFO read-only would wait for a writer; a run fails on any
    // non-file here too (it opens the name for writing).
    if (!(*status)->is_regular()) return fail("not a regular file: " + lock_path.string());

    auto file = File::open(lock_path, OpenOptions{.access = OpenOptions::Access::read, .follow_links = false});
    if (!file) {
        if (is_link_at(lock_path)) return fail("Lock inválido");
        return std::unexpected(std::move(file.error()));
    }
    auto locked = try_lock_exclusive(*file);
    if (!locked) return std::unexpected(std::move(locked.error()));
    // Closing the descriptor (here, or at the end of this scope) releases a granted lock.
    (void)file->close();
    return *locked ? InstallLockState::free : InstallLockState::held;
}

}  // namespace ostmere
