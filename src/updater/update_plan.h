#pragma once
// The pure decisions of an update run: whether the client is already up to
// date, how many bytes the fetch list stages, which route fetches them and
// how much is still to download. No disk, no network; safe from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "updater/manifest/manifest.h"

namespace ostmere {

// True when nothing is to fetch and the installed record describes exactly
// the manifest's files: the same version (byte for byte) and, position by
// position, equal path, size, sha256, executable flag and link (absent in
// both, or present in both with the same text). schema_version, platform and
// bootstrap are not compared.
[[nodiscard]] bool client_up_to_date(std::span<const FileEntry> fetch_list,
                                     const std::optional<Manifest>& installed_record, const Manifest& manifest);

// The bytes the fetch list stages: the sum of `size` over the entries that are
// not links. Fails with "Tamaño inválido" when the sum does not fit in 64 bits.
[[nodiscard]] Result<std::uint64_t> fetch_bytes(std::span<const FileEntry> fetch_list);

enum class UpdateRoute {
    package,   // first installation from the manifest's initial package
    per_file,  // one content object per fetch-list entry
};

// The package route when no installed record exists, no file of the build is
// in place (every manifest entry is to fetch) and the manifest names a
// package; otherwise the per-file route.
[[nodiscard]] UpdateRoute choose_route(bool installed_record_found, std::size_t fetch_list_length,
                                       const Manifest& manifest);

// One file the chosen route downloads into the downloads folder.
struct PendingDownload {
    std::string name;        // the file's name in the downloads folder
    std::uint64_t size = 0;  // its declared size
};

// What the route downloads: the package file (its sha256 + ".zip") for the
// package route; for the per-file route one object per distinct sha256 among
// the fetch-list entries that are not links, sized by the first entry that
// names it. The package route needs `manifest.bootstrap`.
[[nodiscard]] std::vector<PendingDownload> pending_downloads(UpdateRoute route,
                                                             std::span<const FileEntry> fetch_list,
                                                             const Manifest& manifest);

// What is left to download of a file of `size` bytes when `present` bytes of
// it already lie in the downloads folder: never below zero.
[[nodiscard]] std::uint64_t remaining_bytes(std::uint64_t size, std::uint64_t present);

// a + b, held at the largest 64-bit value instead of wrapping.
[[nodiscard]] std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

}  // namespace ostmere
