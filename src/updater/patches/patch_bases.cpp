/*
 * Finds local files that the fetch list's patches can start from, in two passes. It gathers the
 * wanted contents, then tries each fetched entry's own file, hashing it when the cache has no
 * proof, and last tries other recorded paths on cache proof alone. Both passes fill one map by
 * content, and whatever an earlier step placed there is not looked for again.
 */
#include "updater/patches/patch_bases.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/file_status.h"
#include "updater/cancellation.h"
#include "updater/hash_file.h"

namespace ostmere {

namespace {

// The regular file at a client path, with its status; absent when there is none.
struct LocalFile {
    std::filesystem::path path;
    FileStatus status;
};

// A path that does not resolve, a failed status call and a link or folder all come back as absent,
// so the callers just pass on to the next file.
std::optional<LocalFile> regular_file(const PatchBaseSearch& search, std::string_view client_path) {
    auto path = resolve_client_path(search.client_folder, client_path, search.visited);
    if (!path) return std::nullopt;
    auto status = status_no_follow(*path);
    if (!status || !*status || !(*status)->is_regular()) return std::nullopt;
    return LocalFile{.path = std::move(*path), .status = **status};
}

bool cache_proves(const VerificationCache& cache, std::string_view client_path, std::string_view sha256,
                  const FileStatus& status) {
    // The cache is asked through a file entry, so one is made up here from the path and the hash
    // in question.
    FileEntry claim;
    claim.path = client_path;
    claim.sha256 = sha256;
    return cache_trusts(cache, claim, status);
}

}  // namespace

Result<PatchBases> find_patch_bases(const PatchBaseSearch& search) {
    PatchBases bases;
    // The contents some patch starts from, with their lengths.
    std::unordered_map<std::string_view, std::uint64_t> wanted;
    for (const FileEntry& entry : search.fetch_list) {
        if (entry.is_link()) continue;
        // The keys are views into the fetch list, which outlives this map; for a repeated content
        // the first length stays.
        for (const PatchRef& patch : entry.patches) wanted.emplace(patch.from, patch.from_size);
    }
    if (wanted.empty()) return bases;

    // The fetched entry's own file first: the usual patch starts from the
    // content it replaces.
    for (const FileEntry& entry : search.fetch_list) {
        if (entry.is_link() || entry.patches.empty()) continue;
        auto local = regular_file(search, entry.path);
        if (!local) continue;
        std::optional<std::string> hashed;
        for (const PatchRef& patch : entry.patches) {
            // The length is compared first because it costs nothing: a 500-byte file is never
            // hashed for a patch that starts from 600 bytes.
            if (bases.contains(patch.from) || local->status.size != patch.from_size) continue;
            bool holds = cache_proves(search.cache, entry.path, patch.from, local->status);
            if (!holds) {
                // One digest serves every patch of the entry, so the file is hashed at most once
                // here.
                if (!hashed) {
                    if (search.cancel_requested.load()) return fail(cancelled_error());
                    auto digest = hash_file(local->path);
                    // An unreadable file ends the tries for this entry only; the search goes on
                    // with the next.
                    if (!digest) break;
                    hashed = std::move(*digest);
                }
                holds = *hashed == patch.from;
            }
            if (holds) bases.emplace(patch.from, PatchBase{.path = local->path, .size = local->status.size});
        }
    }

    // Then any path the installed record or the manifest says holds it,
    // taken on the cache's proof alone.
    std::vector<const FileEntry*> candidates;
    const auto consider = [&](const FileEntry& entry) {
        if (entry.is_link()) return;
        const auto found = wanted.find(entry.sha256);
        if (found != wanted.end() && found->second == entry.size && !bases.contains(entry.sha256)) {
            candidates.push_back(&entry);
        }
    };
    if (search.installed_record) {
        for (const FileEntry& entry : search.installed_record->files) consider(entry);
    }
    for (const FileEntry& entry : search.manifest.files) consider(entry);
    for (const FileEntry* entry : candidates) {
        // Several paths may name one content; the first one proven wins.
        if (bases.contains(entry->sha256)) continue;
        auto local = regular_file(search, entry->path);
        if (!local || local->status.size != entry->size) continue;
        if (cache_proves(search.cache, entry->path, entry->sha256, local->status)) {
            bases.emplace(entry->sha256, PatchBase{.path = std::move(local->path), .size = entry->size});
        }
    }
    return bases;
}

}  // namespace ostmere
