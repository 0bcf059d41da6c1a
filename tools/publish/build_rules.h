#pragma once
// The manifest rules about a build's paths, checked with messages for the
// maker. validate_manifest (updater/manifest.h) speaks to players, so its
// texts name no path ("Hash inválido o ruta duplicada en el manifiesto",
// "Enlace inválido") and they stay as the launcher shows them; the publisher
// runs this first, so that a refused build names the paths at fault, and
// validate_manifest after it, which stays the last word.
//
// Pure: no file system access. Runs on the calling thread.

#include <filesystem>

#include "base/error.h"
#include "updater/manifest/manifest.h"

namespace ostmere {

// Checks `manifest` (made from `build_folder`, not yet published) for what
// validate_manifest would refuse in it without naming a path, using the
// launcher's own rules (updater/path_key_tree.h, updater/link_chains.h).
// Errors, the first problem in entry order:
//   "the build folder holds no file: <build folder>"
//   "the version must hold a visible character"
//   "two paths differ only in letter case: <A> and <B>"
//   "a path is both a file and a folder, letter case aside: <file> and <path below it>"
//   "links cannot be published for a Windows platform: <link>"
//   "link <L> points out of the build: <text>"
//   "link <L> points at the build folder itself: <text>"
//   "link <L> has a text the launcher refuses (empty, absolute, or holding \, : or a control character): <text>"
//   "link <L> leads through a cycle of links or more than 40 links: <text>"
//   "link <L> leads to a path the launcher refuses: <text> (<the launcher's message>)"
[[nodiscard]] Result<void> check_build_rules(const Manifest& manifest, const std::filesystem::path& build_folder);

}  // namespace ostmere
