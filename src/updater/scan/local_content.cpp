/*
 * Finds local files that hold wanted contents, using the cheapest evidence first: hashes the scan
 * or the cache already have are noted before any candidate is read. The constructor counts, per
 * size, the contents still missing; each one noted lowers its count, and the counts decide which
 * files are still worth hashing. Worker threads only read and hash, while the calling thread owns
 * the maps and settles every result.
 */
#include "updater/scan/local_content.h"

#include <utility>

#include "platform/file_status.h"
#include "platform/folder_listing.h"
#include "updater/cancellation.h"
#include "updater/scan/hash_file.h"
#include "updater/work_pool.h"

namespace ostmere {

// try_emplace leaves an existing place alone, so a second file with the same hash is dropped even
// if it comes with another size.
void LocalContent::add(std::string_view sha256, std::uint64_t size, std::filesystem::path path) {
    places_.try_emplace(std::string(sha256), Place{.size = size, .path = std::move(path)});
}

const std::filesystem::path* LocalContent::find(std::string_view sha256, std::uint64_t size) const {
    const auto found = places_.find(std::string(sha256));
    // A hash known under a different size counts as not found, so the caller never gets a file
    // whose length contradicts the request.
    if (found == places_.end() || found->second.size != size) return nullptr;
    return &found->second.path;
}

Result<void> check_seed_folder(const std::filesystem::path& folder) {
    // The folder itself may be reached through a link (a mount point's
    // alias); nothing below it is.
    auto status = status_follow(folder);
    // A failed query, a missing folder and something other than a folder all end in the same
    // message.
    if (!status || !*status || !(*status)->is_directory()) {
        return fail("Carpeta de origen local inválida: " + folder.string());
    }
    return {};
}

namespace {

// A local file worth hashing: its size is that of a content still to find.
struct Candidate {
    std::filesystem::path path;
    FileStatus before;
    std::string label;  // what progress and warnings name
    bool from_seed = false;
};

struct Hashed {
    std::optional<std::string> sha256;  // absent: the file changed while read
};

// Runs on a hashing thread: reads the file and nothing else.
Result<Hashed> hash_candidate(const Candidate& candidate) {
    auto hash = hash_file(candidate.path);
    if (!hash) return fail(hash.error());
    auto after = status_no_follow(candidate.path);
    if (!after) return fail(after.error());
    // The stamp taken when the file was listed must equal the one after the read, or the hash may
    // mix old and new bytes. A file that is gone by now, or that has no stamp, counts as changed
    // too.
    const auto before_stamp = stamp_of(candidate.before);
    const auto after_stamp = *after ? stamp_of(**after) : std::nullopt;
    if (!before_stamp || !after_stamp || *before_stamp != *after_stamp) return Hashed{};
    return Hashed{.sha256 = std::move(*hash)};
}

// Serves one search: run() moves content_ out, so it is called once, and the search and visited
// objects must outlive it.
class Finder {
public:
    Finder(const LocalContentSearch& search, VisitedFolders& visited) : search_(search), visited_(visited) {
        for (const FileEntry& entry : search.fetch_list) {
            if (entry.is_link()) continue;
            // Only a hash seen for the first time raises the count: two paths sharing one content
            // of 500 bytes leave missing_by_size_[500] at 1.
            if (wanted_.try_emplace(entry.sha256, entry.size).second) ++missing_by_size_[entry.size];
        }
        for (const WantedContent& content : search.also_wanted) {
            if (wanted_.try_emplace(content.sha256, content.size).second) ++missing_by_size_[content.size];
        }
    }

    Result<LocalContent> run() {
        // With nothing wanted the search ends here, before the seed folders are even checked.
        if (wanted_.empty()) return std::move(content_);
        for (const FileEntry& entry : search_.fetch_list) fetched_.insert(entry.path);
        note_fine_entries();
        // Recorded before note_installed_files, which skips these paths so that no file is hashed
        // twice.
        for (const HashedFile& file : search_.scan_hashed) {
            hashed_paths_.insert(file.local.native());
            note(file.sha256, file.size, file.local);
        }
        note_installed_files();
        for (const std::filesystem::path& folder : search_.seed_folders) {
            // A bad seed folder fails the whole search, whereas an unreadable folder below it only
            // costs a warning.
            if (auto checked = check_seed_folder(folder); !checked) return fail(checked.error());
            if (auto walked = walk_seed_folder(folder); !walked) return fail(walked.error());
        }
        if (auto hashed = hash_candidates(); !hashed) return fail(hashed.error());
        return std::move(content_);
    }

private:
    bool is_wanted(std::string_view sha256, std::uint64_t size) const {
        const auto found = wanted_.find(std::string(sha256));
        return found != wanted_.end() && (!found->second || *found->second == size);
    }

    // Looks up with find, not operator[], so that asking about a size adds no entry.
    bool size_missing(std::uint64_t size) const {
        const auto found = missing_by_size_.find(size);
        return found != missing_by_size_.end() && found->second > 0;
    }

    // The early return keeps the count from dropping twice for one content. With two wanted
    // contents of 500 bytes, noting one leaves 1 and files of that size are still hashed; noting
    // the other leaves 0 and the rest are passed over. Contents nobody asked for may be stored
    // too, without touching the counts.
    void note(std::string_view sha256, std::uint64_t size, const std::filesystem::path& path) {
        if (content_.find(sha256, size) != nullptr) return;
        const auto found = wanted_.find(std::string(sha256));
        if (found != wanted_.end() && found->second == size) --missing_by_size_[size];
        content_.add(sha256, size, path);
    }

    // The scan proved these (or the cache vouched for them): no byte is read.
    void note_fine_entries() {
        for (const FileEntry& entry : search_.manifest.files) {
            // A fetched path is left out because the scan found it missing or wrong, so the
            // manifest's hash says nothing about what lies there.
            if (entry.is_link() || fetched_.contains(entry.path) || !is_wanted(entry.sha256, entry.size)) continue;
            if (content_.find(entry.sha256, entry.size) != nullptr) continue;
            auto path = resolve_client_path(search_.client_folder, entry.path, visited_);
            if (!path) continue;
            note(entry.sha256, entry.size, *path);
        }
    }

    // The files of the installed record that the update replaces or removes:
    // the cache may vouch for what they hold; otherwise, when their size
    // fits, they are hashed.
    void note_installed_files() {
        if (!search_.installed_record) return;
        std::unordered_set<std::string_view> kept;
        for (const FileEntry& entry : search_.manifest.files) kept.insert(entry.path);
        for (const FileEntry& entry : search_.installed_record->files) {
            // Paths the new build keeps and the scan found fine were handled by note_fine_entries;
            // what remains is being replaced or removed.
            if (entry.is_link() || (kept.contains(entry.path) && !fetched_.contains(entry.path))) continue;
            auto path = resolve_client_path(search_.client_folder, entry.path, visited_);
            if (!path || hashed_paths_.contains(path->native())) continue;
            auto status = status_no_follow(*path);
            if (!status || !*status || !(*status)->is_regular()) continue;
            if (const Verified* proved = search_.cache.files.find(entry.path); proved != nullptr) {
                const auto stamp = stamp_of(**status);
                // An equal stamp means the file has not changed since the cache proved its hash,
                // so the hash is taken without reading.
                if (stamp && *stamp == proved->stamp) {
                    if (is_wanted(proved->sha256_text(), (*status)->size) || fetched_.contains(entry.path)) {
                        note(proved->sha256_text(), (*status)->size, *path);
                    }
                    // The content is known either way, so the file is never queued for hashing,
                    // even when nothing was noted.
                    continue;
                }
            }
            // Reached without a proof or with an outdated one: only reading can tell, and only a
            // fitting size justifies that.
            if (size_missing((*status)->size)) {
                candidates_.push_back(Candidate{.path = std::move(*path), .before = **status, .label = entry.path});
            }
        }
    }

    // Every regular file below `folder` whose size fits; links and other
    // kinds are passed over, never followed.
    Result<void> walk_seed_folder(const std::filesystem::path& folder) {
        std::vector<std::pair<std::filesystem::path, std::string>> pending{{folder, std::string()}};
        while (!pending.empty()) {
            if (cancelled()) return fail(cancelled_error());
            // Moved out before the pop, because the entries pushed below may reallocate the
            // vector.
            auto [path, relative] = std::move(pending.back());
            pending.pop_back();
            auto names = folder_entry_names(path);
            if (!names) {
                warn("seed folder skipped: ", names.error());
                continue;
            }
            for (std::string& name : *names) {
                std::filesystem::path child = path / name;
                std::string child_relative = relative.empty() ? name : relative + "/" + name;
                auto status = status_no_follow(child);
                if (!status || !*status) continue;
                if ((*status)->is_directory()) {
                    pending.emplace_back(std::move(child), std::move(child_relative));
                } else if ((*status)->is_regular() && size_missing((*status)->size)) {
                    candidates_.push_back(Candidate{.path = std::move(child),
                                                    .before = **status,
                                                    .label = (folder / child_relative).string(),
                                                    .from_seed = true});
                }
            }
        }
        return {};
    }

    // Each round first settles what has finished, so the counts are current when the next
    // candidate is judged, then submits one job or waits.
    Result<void> hash_candidates() {
        if (candidates_.empty()) return {};
        WorkPool<Candidate, Result<Hashed>> pool(hash_candidate,
                                                 search_.threads != 0 ? search_.threads : hashing_threads());
        const std::size_t total = candidates_.size();
        std::size_t next = 0;
        const auto settle = [&](WorkPool<Candidate, Result<Hashed>>::Done finished) {
            const Candidate& candidate = finished.job;
            if (!finished.output) {
                // A file of the client folder that cannot be read is dropped silently; only seed
                // files are reported.
                if (candidate.from_seed) warn("seed file skipped: ", finished.output.error());
                return;
            }
            if (!finished.output->sha256) {
                if (candidate.from_seed) {
                    warn("seed file skipped: ", Error("changed while read: " + candidate.label));
                }
                return;
            }
            // An equal size was only a hint; the file counts once its hash is a wanted one too.
            if (is_wanted(*finished.output->sha256, candidate.before.size)) {
                note(*finished.output->sha256, candidate.before.size, candidate.path);
            }
        };
        while (next < total || pool.pending() > 0) {
            while (auto finished = pool.try_take()) settle(std::move(*finished));
            if (next < total && !pool.full()) {
                if (cancelled()) return fail(cancelled_error());
                Candidate& candidate = candidates_[next++];
                // Another file may have supplied every content of this size meanwhile.
                if (!size_missing(candidate.before.size)) continue;
                if (search_.progress != nullptr) {
                    // next has already moved on, so the first candidate reports 0 done. Candidates
                    // skipped for their size count as done.
                    search_.progress->send(Progress{.phase = Phase::checking,
                                                    .detail = "Buscando archivos locales · " + candidate.label,
                                                    .done = next - 1,
                                                    .total = total});
                }
                // Moved only after the progress message has used the label; this slot is not
                // visited again.
                pool.submit(std::move(candidate));
                continue;
            }
            // Here the pool is full or the list is used up, so blocking for one result avoids
            // spinning.
            if (pool.pending() > 0) settle(pool.take());
        }
        return {};
    }

    bool cancelled() const {
        // Relaxed order is enough, since only the flag's own value matters.
        return search_.cancel_requested != nullptr && search_.cancel_requested->load(std::memory_order_relaxed);
    }

    void warn(std::string_view prefix, const Error& error) {
        if (search_.warnings == nullptr) return;
        Error warning = error;
        warning.message.insert(0, prefix);
        search_.warnings->warn(warning);
    }

    const LocalContentSearch& search_;
    VisitedFolders& visited_;
    LocalContent content_;
    // The contents worth noting, by SHA-256, with their size when it is known.
    std::unordered_map<std::string, std::optional<std::uint64_t>> wanted_;
    // Per size, how many wanted contents of that size no file holds yet.
    std::unordered_map<std::uint64_t, std::size_t> missing_by_size_;
    // Views into the fetch list's paths, which the caller keeps alive; filled before the note
    // functions consult it.
    std::unordered_set<std::string_view> fetched_;
    std::unordered_set<std::string> hashed_paths_;
    // Files of the installed record come before those of seed folders, and are submitted in that
    // order.
    std::vector<Candidate> candidates_;
};

}  // namespace

Result<LocalContent> find_local_content(const LocalContentSearch& search, VisitedFolders& visited) {
    return Finder(search, visited).run();
}

}  // namespace ostmere
