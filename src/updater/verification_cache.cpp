/*
 * Remembers which client files matched the manifest's hash and what their stamps were at that
 * moment, so that a later scan can accept an unchanged file without reading it. A run loads the
 * cache, asks it about each regular file that passes the size and mode checks, records newly
 * hashed files in it, and saves it with the manifest's entries. The changed flag follows the cache
 * through these steps and lets a save with nothing new skip the write. The audited time belongs to
 * the cache as a whole, so all its records expire together.
 */
#include "updater/verification_cache.h"

#include <algorithm>
#include <chrono>
#include <vector>
#include <unordered_set>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "platform/atomic_file.h"
#include "platform/file.h"
#include "updater/client_folder.h"

namespace ostmere {

// A clock set before 1970 gives 0, the value that save_verification_cache also reads as "no date
// yet".
std::uint64_t unix_seconds_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// Without a stamp a file is neither trusted nor recorded, so the scan hashes it again each time.
std::optional<Stamp> stamp_of(const FileStatus& status) {
    if (!status.is_regular()) return std::nullopt;
    auto modified = status.modified_ns();
    if (!modified) return std::nullopt;
    return Stamp{
        .size = status.size,
        .modified = *modified,
        .created = status.born_ns(),
        .changed = {status.changed.seconds, status.changed.nanoseconds},
    };
}

// Every failure gives an empty cache instead of an error: the cost is only that the files are
// hashed again.
VerificationCache load_verification_cache(const std::filesystem::path& client_folder, bool repair,
                                          std::uint64_t now) {
    if (repair) return {};
    const auto path = client_folder / verification_cache_name;
    auto status = status_no_follow(path);
    if (!status || !*status || !(*status)->is_regular() || (*status)->size > verification_cache_max_bytes) {
        return {};
    }
    // The file can be swapped after the status query, so the read applies the size limit and the
    // refusal of links once more.
    auto bytes = read_small_file(path, ReadFileOptions{.max_bytes = verification_cache_max_bytes,
                                                       .follow_links = false});
    if (!bytes || !*bytes) return {};
    auto cache = read_verification_cache(**bytes);
    if (!cache) return {};
    // A date ahead of the clock is refused first, which keeps the unsigned subtraction from
    // wrapping. A cache audited at 1000 with a lifetime of 500 is still used at 1499 and dropped
    // at 1500.
    if (cache->audited > now || now - cache->audited >= verification_cache_lifetime_seconds) return {};
    cache->changed = false;
    return std::move(*cache);
}

VerificationCache load_verification_cache(const std::filesystem::path& client_folder, bool repair) {
    return load_verification_cache(client_folder, repair, unix_seconds_now());
}

// The recorded hash is compared with the manifest's, so when a new build changes an entry, its old
// record no longer counts even though the file on disk has the same stamp.
bool cache_trusts(const VerificationCache& cache, const FileEntry& entry, const FileStatus& status) {
    if (cache.files.empty()) return false;
    auto found = cache.files.find(entry.path);
    if (found == cache.files.end() || found->second.sha256 != entry.sha256) return false;
    auto stamp = stamp_of(status);
    return stamp && *stamp == found->second.stamp;
}

// The caller must already have found that the content has the entry's hash; nothing here reads the
// file.
void cache_record(VerificationCache& cache, const FileEntry& entry, const FileStatus& status) {
    auto stamp = stamp_of(status);
    if (!stamp) return;
    // An identical record leaves the changed flag alone, so a scan that learns nothing causes no
    // write.
    if (cache_trusts(cache, entry, status)) return;
    cache.files.insert_or_assign(entry.path, Verified{entry.sha256, *stamp});
    cache.changed = true;
}

namespace {

std::string write_in_manifest_order(const VerificationCache& cache, std::span<const FileEntry> entries);

// Only a regular file (or nothing) may stand where the cache is written.
Result<void> check_writable_place(const std::filesystem::path& path) {
    auto status = status_no_follow(path);
    if (status && *status && !(*status)->is_regular()) return fail("Caché de verificación inválida");
    return {};
}

}  // namespace

// Pass the whole manifest: records for paths outside entries are erased from the caller's cache
// too. On failure the changed flag stays set, so a later save tries again.
Result<void> save_verification_cache(VerificationCache& cache, const std::filesystem::path& client_folder,
                                     std::span<const FileEntry> entries, std::uint64_t now) {
    // The date is set once and kept by later saves, so adding records does not prolong the cache's
    // life.
    if (cache.audited == 0) {
        cache.audited = now;
        cache.changed = true;
    }
    if (!cache.changed) return {};

    // The set holds views into entries, which must stay unmodified until the erase is done.
    std::unordered_set<std::string_view> listed;
    listed.reserve(entries.size());
    for (const FileEntry& entry : entries) listed.insert(entry.path);
    std::erase_if(cache.files, [&](const auto& item) { return !listed.contains(item.first); });

    const auto final_path = client_folder / verification_cache_name;
    const auto temporary_path = client_folder / verification_cache_temporary_name;
    // Both places are checked before anything is written.
    if (auto checked = check_writable_place(final_path); !checked) return checked;
    if (auto checked = check_writable_place(temporary_path); !checked) return checked;

    const std::string text = write_in_manifest_order(cache, entries);
    if (auto replaced = replace_file_atomically(final_path, temporary_path,
                                                [&](File& file) { return file.write_all(text); });
        !replaced) {
        return replaced;
    }
    cache.changed = false;
    return {};
}

Result<void> save_verification_cache(VerificationCache& cache, const std::filesystem::path& client_folder,
                                     std::span<const FileEntry> entries) {
    return save_verification_cache(cache, client_folder, entries, unix_seconds_now());
}


namespace {

// These keys and those in write_items form one format and must change together; text that no
// longer parses loads as an empty cache.
constexpr auto stamp_record = json::record<Stamp>(
    "Stamp", json::field<&Stamp::size>("size"), json::field<&Stamp::modified>("modified"),
    json::field<&Stamp::created>("created"), json::field<&Stamp::changed>("changed"));

constexpr auto verified_record = json::record<Verified>(
    "Verified", json::field<&Verified::sha256>("sha256"),
    json::field<Verified>("stamp", json::Presence::required,
                          [](json::Value& value, Verified& out) { return value.read_record(out.stamp, stamp_record); }));

// A path that occurs twice fails the whole read, so neither of two conflicting records is picked.
Result<void> read_files(json::Value& value, VerificationCache& cache) {
    return value.read_members([&](const json::Key& key, json::Value& member) -> Result<void> {
        auto [slot, inserted] = cache.files.try_emplace(std::string(key.text));
        if (!inserted) return fail(member.error_at(key.offset, "duplicate field `" + std::string(key.text) + "`"));
        return member.read_record(slot->second, verified_record);
    });
}

constexpr auto cache_record_format = json::record<VerificationCache>(
    "Cache", json::field<&VerificationCache::audited>("audited"),
    json::field<VerificationCache>("files", json::Presence::required, &read_files));

}  // namespace

namespace {

using CacheItem = std::pair<const std::string, Verified>;

// Keeps the order of items, which the two callers choose differently.
std::string write_items(std::uint64_t audited, std::span<const CacheItem* const> items) {
    json::Writer out;
    // A size estimate to limit regrowth, not a limit: 1000 items reserve 256,064 bytes.
    out.reserve(64 + items.size() * 256);
    out.begin_object().key("audited").number(audited).key("files").begin_object();
    for (const CacheItem* item : items) {
        const Stamp& stamp = item->second.stamp;
        out.key(item->first).begin_object();
        out.key("sha256").string(item->second.sha256);
        out.key("stamp").begin_object();
        out.key("size").number(stamp.size);
        out.key("modified").number(stamp.modified);
        out.key("created").number(stamp.created);
        out.key("changed").begin_array().number(stamp.changed[0]).number(stamp.changed[1]).end_array();
        out.end_object().end_object();
    }
    out.end_object().end_object();
    return out.take();
}

// In manifest order: the next load then allocates the entries in the order in
// which the scan looks them up, which keeps its lookups close in memory.
std::string write_in_manifest_order(const VerificationCache& cache, std::span<const FileEntry> entries) {
    // Points at the map's own elements, so the cache must not be modified until the text is
    // written.
    std::vector<const CacheItem*> items;
    items.reserve(cache.files.size());
    // A path must occur only once in entries, since a repeated key would make read_files refuse
    // the text.
    for (const FileEntry& entry : entries) {
        if (auto found = cache.files.find(entry.path); found != cache.files.end()) items.push_back(&*found);
    }
    return write_items(cache.audited, items);
}

}  // namespace

std::string write_verification_cache(const VerificationCache& cache) {
    // Sorted by path, so that equal caches give equal files.
    std::vector<const CacheItem*> items;
    items.reserve(cache.files.size());
    for (const auto& item : cache.files) items.push_back(&item);
    std::ranges::sort(items, {}, [](const CacheItem* item) -> const std::string& { return item->first; });
    return write_items(cache.audited, items);
}

// Checks the format but not the age, which is left to load_verification_cache; here a parse error
// does reach the caller.
Result<VerificationCache> read_verification_cache(std::string_view json_text) {
    auto cache = json::read_document(json_text, cache_record_format);
    if (!cache) return fail(cache.error());
    cache->changed = false;
    return std::move(*cache);
}

}  // namespace ostmere
