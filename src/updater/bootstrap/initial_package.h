#pragma once
// First installation from the initial package: unpacks a downloaded zip
// archive of the whole build into the staging folder, checking every entry
// against the manifest (name, size, SHA-256, link or not) on the way.

#include <atomic>
#include <filesystem>
#include <vector>

#include "base/error.h"
#include "updater/manifest.h"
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
    // Receives "installing" progress at archive indexes 0, 100, 200, ...
    ProgressSink& progress;
};

// Runs on the calling thread (the update worker). On success every manifest
// entry i has its staged copy "i" in the staging files folder: a regular file
// with permission bits exactly 0755 or 0644, or a symbolic link holding the
// entry's link text, all forced to stable storage (one sync of the file
// system). Nothing is created outside that folder whatever the
// archive's names say. On failure the first failing check's message (or the
// zip reader's or the system's text) is returned, and whatever was already
// staged stays for the caller to clear. The package file is opened
// close-on-exec and read through the platform layer.
[[nodiscard]] Result<void> install_initial_package(const InitialPackageOptions& options);

}  // namespace ostmere
