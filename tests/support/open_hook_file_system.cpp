/*
 * Asks a test's hook before an open and goes on to the system's file system only when the hook
 * agrees, and lets one thread wait for a flag that another sets.
 */
#include "support/open_hook_file_system.h"

#include <utility>

namespace ostmere::test {

namespace fs = std::filesystem;

OpenHookFileSystem::OpenHookFileSystem(std::function<Result<void>(const fs::path&)> hook) : hook_(std::move(hook)) {}

Result<File> OpenHookFileSystem::open(const fs::path& path, const OpenOptions& options) {
    if (auto allowed = hook_(path); !allowed) return fail(allowed.error());
    return PassThroughFileSystem::open(path, options);
}

Result<File> OpenHookFileSystem::open_beneath(const FolderHandle& folder, const fs::path& relative,
                                              const OpenOptions& options) {
    // The hook gets the joined path, so one hook can judge opens of both kinds.
    if (auto allowed = hook_(folder.path() / relative); !allowed) return fail(allowed.error());
    return PassThroughFileSystem::open_beneath(folder, relative, options);
}

void Event::set() {
    {
        std::lock_guard guard(lock_);
        // Changed under the lock, so a waiter cannot miss it between testing the flag and going to
        // sleep.
        set_ = true;
    }
    changed_.notify_all();
}

bool Event::wait() {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(20), [&] { return set_; });
}

}  // namespace ostmere::test
