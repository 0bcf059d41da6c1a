#pragma once
// The client folder as the launcher lays out a published build: only what
// the manifest lists, and the folders that hold it. A build folder's empty
// folders are not published, so they are not part of it.

#include <filesystem>
#include <optional>

#include "platform/file_status.h"
#include "updater/manifest/manifest.h"

namespace ostmere {

// The kind of the item at the client path `path` (relative, '/'-separated)
// in a client folder holding exactly `manifest`'s files and links, links
// followed as the file system follows them (at most 40 of them); absent when
// nothing is there. The empty path is the client folder itself, a directory.
// Pure: reads no disk. `manifest` must have passed validate_manifest.
[[nodiscard]] std::optional<FileKind> installed_kind(const Manifest& manifest, const std::filesystem::path& path);

// Whether the launcher would find the client after installing `manifest`:
// client_present's rule asked of that layout, for a client folder whose own
// name does not end in ".app".
[[nodiscard]] bool launcher_finds_client(const Manifest& manifest);

}  // namespace ostmere
