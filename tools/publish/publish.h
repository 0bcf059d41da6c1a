#pragma once
// The maker's side of updates: turns a build folder into the update server
// layout that the launcher reads.
//
//   objects/<sha256>              every regular file's content, by its hash
//   packages/<sha256>.zip         the initial package (with `package`)
//   v1/<platform>/manifest.json   the build description, written last
//
// Every file is written under a temporary name, forced to stable storage and
// renamed into place, and the manifest goes last, so a client reading the
// server at any moment sees either the old manifest or a new one whose
// objects and package are all present. Objects already on the server stay.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "updater/manifest.h"
#include "updater/settings.h"

namespace ostmere {

struct PublishOptions {
    std::filesystem::path build_folder;
    std::filesystem::path server_folder;  // created when missing
    std::string version;
    std::string platform = std::string(platform_name);
    bool package = false;                 // also write the initial package
};

struct PublishSummary {
    Manifest manifest;                    // as written
    std::uint64_t files = 0;              // regular-file entries
    std::uint64_t links = 0;              // link entries
    std::uint64_t bytes = 0;              // total size of the regular files
    std::uint64_t new_objects = 0;
    std::uint64_t new_object_bytes = 0;
    std::uint64_t reused_objects = 0;
    // For the launcher's own platform: the launcher would install this build
    // and then not find the client (no executable, or no Data folder holding
    // something), so every update ends with "El build publicado está
    // incompleto". Published all the same.
    bool client_incomplete = false;
};

// Walks the build folder without following links: regular files, symbolic
// links and folders are taken (empty folders leave no trace); anything else, a
// name that is not UTF-8, or a path that breaks the client path rules is
// refused. The manifest is validated for `platform` before anything is
// written. Runs on the calling thread; the build folder must not change
// meanwhile (a file whose content changes between hashing and copying is
// refused). Errors carry the system's, libzip's or the manifest rules' text.
[[nodiscard]] Result<PublishSummary> publish_build(const PublishOptions& options);

// What a publish wrote, in a few lines for the terminal.
[[nodiscard]] std::string describe_summary(const PublishSummary& summary);

}  // namespace ostmere
