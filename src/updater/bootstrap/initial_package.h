#pragma once
// First installation from the initial package: unpacks a downloaded zip
// archive of the whole build into the staging folder, checking every entry
// against the manifest (name, size, SHA-256, link or not) on the way.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"
#include "updater/bootstrap/package_archive.h"
#include "updater/manifest/manifest.h"
#include "updater/progress.h"

namespace ostmere {

struct InitialPackageOptions {
    // The package file, already checked as a whole by size and SHA-256.
    const std::filesystem::path& package_file;
    // The staging folder `.ostmere-update`; its `files` folder must exist and be
    // empty (the run clears it before).
    const std::filesystem::path& staging_folder;
    // The validated manifest's entries; entry i is staged under the name "i".
    const std::vector<FileEntry>& files;
    // Read before every archive entry and every block; never written.
    const std::atomic<bool>& cancel_requested;
    // Receives "installing" progress at archive indexes 0, 100, 200, ..., on
    // the calling thread, in the order those entries finish.
    ProgressSink& progress;
    // The threads that unpack entries side by side; 0: hashing_threads().
    std::size_t threads = 0;
    // Opens the package for one reader (the calling thread, and each worker
    // thread its own); called from those threads, one call at a time per
    // thread. Absent: `package_file` as it lies on disk. A package that is
    // still downloading is read through such an opener.
    std::function<Result<std::unique_ptr<PackageArchive>>()> open_package{};
};

// Runs on the calling thread (the update worker), which checks each entry's
// name, kind and declared size in archive order, and on up to `threads`
// threads of its own that unpack, hash and write entries side by side, each
// reading the package through its own descriptor; all have ended when it
// returns. Memory stays bounded: two entries per thread in flight, one block
// buffer each. On success every manifest entry i has its staged copy "i" in
// the staging files folder: a regular file with permission bits exactly 0755
// or 0644, or a symbolic link holding the entry's link text, all forced to
// stable storage (one sync of the file system). Nothing is created outside
// that folder whatever the archive's names say. On failure the first failing
// check's message (or the zip reader's or the system's text) is returned;
// when several entries fail, the first in archive order gives it, as one
// entry after the other would. Whatever was already staged stays for the
// caller to clear. The package file is opened close-on-exec and read through
// the platform layer.
[[nodiscard]] Result<void> install_initial_package(const InitialPackageOptions& options);

}  // namespace ostmere
