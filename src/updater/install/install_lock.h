#pragma once
// The install lock: one exclusive, non-waiting whole-file lock on
// client folder + ".ostmere.lock" that makes every change of the client folder
// single-writer across runs and processes. Held by an update run for its whole
// length, and by a started client until its watcher has seen it end.

#include <filesystem>

#include "base/error.h"
#include "platform/file.h"

namespace ostmere {

// Holds the lock while it lives; destroying, moving from or `release` closes
// the descriptor and so releases the lock. The descriptor is close-on-exec, so
// a started client never inherits it. Move-only; may be handed to another
// thread (one owner at a time).
class InstallLock {
public:
    InstallLock() = default;
    InstallLock(InstallLock&&) noexcept = default;
    InstallLock& operator=(InstallLock&&) noexcept = default;
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;

    bool held() const { return file_.is_open(); }
    // Releases now. Releasing twice does nothing.
    void release();

private:
    friend Result<InstallLock> take_install_lock(const std::filesystem::path& client_folder);
    explicit InstallLock(File file) : file_(std::move(file)) {}
    File file_;
};

// prepare_client_folder, then the lock file (created 0666 before the umask
// when missing, never truncated, never deleted, its content never touched).
// Errors: prepare_client_folder's; "Lock inválido" when .ostmere.lock is a
// symbolic link (also when one is swapped in after the status check: the file
// is opened with O_NOFOLLOW, and when, once locked, the name no longer leads to
// the locked file); the operating system's when it cannot be opened or the
// lock request fails for another reason than a holder; "El juego o una
// actualización ya están en ejecución" when another holder has the lock. A
// failure leaves nothing open.
[[nodiscard]] Result<InstallLock> take_install_lock(const std::filesystem::path& client_folder);

enum class InstallLockState {
    no_lock_file,  // no `.ostmere.lock` (the folder included): nothing holds the lock
    free,
    held,          // another descriptor holds it: an update run or a running client
};

// Looks at the install lock without creating anything and without keeping
// it: when `.ostmere.lock` exists it is opened read-only (a link at its name
// is never followed), the exclusive lock is asked for without waiting and, if
// granted, released at once by closing. A holder is never disturbed; a run
// that starts during that moment is refused as busy. Errors: "Lock inválido"
// for a symbolic link; "not a regular file: " + the path for another kind of
// item there; the operating system's for another failure.
[[nodiscard]] Result<InstallLockState> probe_install_lock(const std::filesystem::path& client_folder);

}  // namespace ostmere
