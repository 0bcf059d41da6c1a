/*
 * Turns the scan's fetch list and the manifest into decisions and byte counts, keeping no state
 * between calls. An update run first asks whether anything differs, then sums the staged bytes and
 * picks a route. That route, which the caller may still change, decides which downloads are
 * listed. The last two helpers total what those downloads still lack.
 */
#include "updater/update_plan.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace ostmere {

namespace {

// Chunk lists and patches are left out, so entries differing only in those still match.
bool same_entry(const FileEntry& a, const FileEntry& b) {
    return a.path == b.path && a.size == b.size && a.sha256 == b.sha256 && a.executable == b.executable &&
           a.link == b.link;
}

}  // namespace

bool client_up_to_date(std::span<const FileEntry> fetch_list, const std::optional<Manifest>& installed_record,
                       const Manifest& manifest) {
    if (!fetch_list.empty() || !installed_record) return false;
    if (installed_record->version != manifest.version) return false;
    return std::ranges::equal(installed_record->files, manifest.files, same_entry);
}

Result<std::uint64_t> fetch_bytes(std::span<const FileEntry> fetch_list) {
    std::uint64_t total = 0;
    for (const FileEntry& entry : fetch_list) {
        if (entry.is_link()) continue;
        // Compares with the room left, because adding first could wrap: with 5 left, size 5 passes
        // and 6 fails.
        if (entry.size > std::numeric_limits<std::uint64_t>::max() - total) return fail("Tamaño inválido");
        total += entry.size;
    }
    return total;
}

UpdateRoute choose_route(bool installed_record_found, std::size_t fetch_list_length, const Manifest& manifest) {
    // Testing bootstrap here lets pending_downloads dereference it on the package route.
    if (!installed_record_found && fetch_list_length == manifest.files.size() && manifest.bootstrap) {
        return UpdateRoute::package;
    }
    return UpdateRoute::per_file;
}

std::vector<PendingDownload> pending_downloads(UpdateRoute route, std::span<const FileEntry> fetch_list,
                                               const Manifest& manifest) {
    std::vector<PendingDownload> downloads;
    if (route == UpdateRoute::package) {
        downloads.push_back({.name = manifest.bootstrap->sha256 + ".zip", .size = manifest.bootstrap->size});
        return downloads;
    }
    std::unordered_set<std::string_view> seen;
    for (const FileEntry& entry : fetch_list) {
        // Links are skipped before their sha256 can enter the set and hide a real file's object.
        if (entry.is_link() || !seen.insert(entry.sha256).second) continue;
        downloads.push_back({.name = entry.sha256, .size = entry.size});
    }
    return downloads;
}

std::uint64_t remaining_bytes(std::uint64_t size, std::uint64_t present) {
    // With size 100, 40 present leaves 60, and 130 present leaves 0 instead of wrapping.
    return size - std::min(size, present);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    return b > largest - a ? largest : a + b;
}

}  // namespace ostmere
