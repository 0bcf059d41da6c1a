#pragma once
// The decisions of the patch route: which fetched files are built from a
// patch over a local file, and what the run then downloads. A patch is
// usable when a local file holds its `from` content; it is taken when it
// moves fewer bytes than the file's route without it (its chunks or its
// object). Pure: no disk, no network; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "updater/chunks/chunk_plan.h"
#include "updater/scan/local_content.h"
#include "updater/manifest/manifest.h"
#include "updater/update_plan.h"

namespace ostmere {

// The folder below the downloads folder that holds downloaded patches, each
// under its server name's last part, patch_name(from, to).
inline constexpr std::string_view patches_folder_name = "patches";

// "<from>-<to>": the patch's name below "patches/" on the server and in the
// downloads folder.
[[nodiscard]] std::string patch_name(std::string_view from, std::string_view to);

// A local file vouched to hold some content: its path and length.
struct PatchBase {
    std::filesystem::path path;
    std::uint64_t size = 0;
    friend bool operator==(const PatchBase&, const PatchBase&) = default;
};

// Local files by the SHA-256 of their content.
using PatchBases = std::unordered_map<std::string, PatchBase>;

// The contents the fetch list's patches start from, each once: what a run
// asks the local files for (updater/local_content.h) besides the fetched
// contents themselves.
[[nodiscard]] std::vector<WantedContent> wanted_patch_bases(std::span<const FileEntry> fetch_list);

// The patch a fetched file is built from, and the local file it starts from.
struct PatchChoice {
    PatchRef patch;
    std::filesystem::path base;
    friend bool operator==(const PatchChoice&, const PatchChoice&) = default;
};

struct PatchRoute {
    // Per fetch-list position: the patch it is built from, or absent for an
    // entry that goes its other way. Empty: no entry takes a patch.
    std::vector<std::optional<PatchChoice>> entries;

    [[nodiscard]] const PatchChoice* choice(std::size_t index) const {
        return index < entries.size() && entries[index] ? &*entries[index] : nullptr;
    }
};

// The bytes each fetch-list position still downloads without a patch: the
// stored bytes its chunk-route pieces still miss (each chunk counted once
// per entry, less what `at_hand.chunks` holds of it) when `chunk_route` has
// pieces for it, else what is missing of its object (`at_hand.objects`).
// 0 for a link. `chunk_route` may be null or have no entries.
[[nodiscard]] std::vector<std::uint64_t> bytes_without_patches(std::span<const FileEntry> fetch_list,
                                                               const ChunkRoute* chunk_route,
                                                               const DownloadsAtHand& at_hand);

// Plans every entry: among its patches whose `from` is in `bases` with
// length `from_size`, the one with the fewest bytes still missing (its
// `stored` less what `patches_at_hand` holds under its patch_name), taken
// when that is fewer than `without[index]`. Links are never patched.
[[nodiscard]] PatchRoute plan_patch_route(std::span<const FileEntry> fetch_list, const PatchBases& bases,
                                          std::span<const std::uint64_t> without,
                                          const std::unordered_map<std::string, std::uint64_t>& patches_at_hand);

// Puts the chunk downloads that only patched entries use after every other
// one, re-pointing the pieces, and returns how many come before them. The
// transfer fetches those first, as always; the ones after are fetched only
// by a patched entry that falls back to its chunks. Every entry keeps its
// pieces, and every download its `first_entry`.
[[nodiscard]] std::size_t defer_patched_chunks(ChunkRoute& chunk_route, const PatchRoute& patches);

// What the per-file route downloads with patches: `without` (the downloads
// of the route without them) less each object that only patched entries
// name, plus each patch as "patches/<patch_name>" with its stored length.
[[nodiscard]] std::vector<PendingDownload> patch_route_downloads(std::span<const FileEntry> fetch_list,
                                                                 const PatchRoute& patches,
                                                                 std::vector<PendingDownload> without);

// The transfer's progress total with patches: `without` (which counted a
// patched entry without chunk pieces by its size, as an object, and one
// with pieces by chunk downloads no longer counted) with each patched entry
// counted by its patch's stored length instead. `chunk_route` may be null.
// Held at zero and at the largest 64-bit value.
[[nodiscard]] std::uint64_t patch_route_progress_total(std::span<const FileEntry> fetch_list,
                                                       const PatchRoute& patches, const ChunkRoute* chunk_route,
                                                       std::uint64_t without);

}  // namespace ostmere
