/*
 * Finds older contents of a new build's files in the publish history and turns them into patch
 * files that the new manifest can list. The planning step only reads the history; the writing step
 * runs one job per distinct patch name on a worker pool and then records the results on the
 * manifest. Candidates point at manifest files by index, so the file list must keep its order and
 * contents between the two calls. The manifest is changed only after every job has succeeded.
 */
#include "patch_store.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "history.h"
#include "memory_budget.h"
#include "patch_maker.h"
#include "platform/file.h"
#include "platform/file_status.h"
#include "platform/folders.h"
#include "updater/patches/patch_plan.h"
#include "updater/transfer/manifest_fetch.h"
#include "updater/work_pool.h"

namespace ostmere {

namespace {

namespace fs = std::filesystem;

struct OldContent {
    std::string sha256;
    std::uint64_t size = 0;
};

// Applied to old and new sizes alike. Zero is excluded because no patch can be smaller than an
// empty file; the upper bound itself is still allowed.
bool patchable_size(std::uint64_t size) { return size >= 1 && size <= patch_from_max_bytes; }

// What one job made of one candidate.
struct PatchOutcome {
    enum class Kind { listed, not_smaller, no_base } kind = Kind::no_base;
    std::uint64_t stored = 0;
    bool made = false;
};

// Runs on a pool thread. The temporary name depends only on the two hashes, so two jobs for the
// same pair must never run together: they would write the same partial file.
Result<PatchOutcome> make_one(const fs::path& server, const FileEntry& entry, const PatchCandidate& candidate) {
    const fs::path folder = server / std::string(patches_folder_name);
    const fs::path target = folder / patch_name(candidate.from, entry.sha256);
    auto present = status_no_follow(target);
    if (!present) return std::unexpected(std::move(present.error()));
    // The final name is only given by the rename below, after the patch is complete, so a
    // non-empty file here is reused without reading it. An empty one falls through and is made
    // again.
    if (*present && (*present)->is_regular() && (*present)->size > 0) {
        const std::uint64_t stored = (*present)->size;
        return PatchOutcome{.kind = stored < entry.size ? PatchOutcome::Kind::listed : PatchOutcome::Kind::not_smaller,
                            .stored = stored};
    }
    const fs::path old_object = server / "objects" / candidate.from;
    auto old_status = status_no_follow(old_object);
    if (!old_status) return std::unexpected(std::move(old_status.error()));
    // A missing old object, or one whose size differs from what the history recorded, is an
    // outcome to count and not an error, so the publish goes on.
    if (!*old_status || !(*old_status)->is_regular() || (*old_status)->size != candidate.from_size) {
        return PatchOutcome{.kind = PatchOutcome::Kind::no_base};
    }
    const fs::path partial = target.string() + ".partial";
    auto stored = make_patch_file(old_object, server / "objects" / entry.sha256, partial);
    if (!stored) {
        static_cast<void>(remove_file(partial));
        return std::unexpected(std::move(stored.error()));
    }
    // Equal size counts as not smaller: for a 1000-byte file, 999 is kept and 1000 is dropped. A
    // dropped patch leaves nothing under its final name, so the next publish that plans it makes
    // it again.
    if (*stored >= entry.size) {
        if (auto removed = remove_file(partial); !removed) return std::unexpected(std::move(removed.error()));
        return PatchOutcome{.kind = PatchOutcome::Kind::not_smaller, .stored = *stored};
    }
    if (auto renamed = rename_path(partial, target); !renamed) {
        static_cast<void>(remove_file(partial));
        return std::unexpected(std::move(renamed.error()));
    }
    return PatchOutcome{.kind = PatchOutcome::Kind::listed, .stored = *stored, .made = true};
}

}  // namespace

Result<std::vector<PatchCandidate>> patch_candidates(const fs::path& server_folder, const std::string& platform,
                                                     const Manifest& manifest, std::uint64_t builds) {
    std::vector<PatchCandidate> candidates;
    if (builds == 0) return candidates;
    const fs::path folder = history_folder(server_folder, platform);
    auto listing = list_history(folder);
    if (!listing) return std::unexpected(std::move(listing.error()));
    // The minimum is taken in 64 bits before the cast, so a huge `builds` cannot be cut short.
    // Asking for 10 builds with 3 in the history gives 3.
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(builds, listing->entries.size()));

    // Newest first: the build before this one is the one most launchers hold.
    std::vector<std::unordered_map<std::string, OldContent>> old_builds;
    for (std::size_t i = 0; i < count; ++i) {
        // Reads from the back of the list: with 5 entries and a count of 2, it takes index 4, then
        // 3.
        const HistoryEntry& entry = listing->entries[listing->entries.size() - 1 - i];
        const fs::path path = folder / entry.name;
        auto text = read_small_file(path, ReadFileOptions{.max_bytes = max_manifest_bytes, .follow_links = false});
        if (!text) return std::unexpected(std::move(text.error()));
        // The vanished entry still uses up its turn; no older build is read in its place.
        if (!*text) continue;  // removed since it was listed
        auto old = read_manifest(**text);
        if (!old) return fail("not a manifest: " + path.string() + ": " + old.error().message);
        auto& contents = old_builds.emplace_back();
        for (FileEntry& file : old->files) {
            if (file.is_link() || !patchable_size(file.size)) continue;
            contents.emplace(std::move(file.path), OldContent{.sha256 = std::move(file.sha256), .size = file.size});
        }
    }
    for (std::size_t index = 0; index < manifest.files.size(); ++index) {
        const FileEntry& entry = manifest.files[index];
        if (entry.is_link() || !patchable_size(entry.size)) continue;
        // The views point into `old_builds`, which no longer changes once this loop starts.
        std::unordered_set<std::string_view> taken;
        for (const auto& contents : old_builds) {
            const auto found = contents.find(entry.path);
            // A build that already had the new content needs no patch. If the new hash is C and
            // the older builds held B, A, C, B, the candidates are B and A: C is skipped here and
            // the second B by `taken`.
            if (found == contents.end() || found->second.sha256 == entry.sha256) continue;
            if (!taken.insert(found->second.sha256).second) continue;
            candidates.push_back(
                PatchCandidate{.entry = index, .from = found->second.sha256, .from_size = found->second.size});
        }
    }
    return candidates;
}

Result<PatchSummary> write_patches(const fs::path& server_folder, Manifest& manifest,
                                   const std::vector<PatchCandidate>& candidates) {
    PatchSummary summary;
    if (candidates.empty()) return summary;
    const fs::path folder = server_folder / std::string(patches_folder_name);
    if (auto created = create_folders(folder); !created) return std::unexpected(std::move(created.error()));

    using Pool = WorkPool<std::size_t, Result<PatchOutcome>>;
    // Workers read `manifest` and `candidates` by reference without a lock, so neither may change
    // until the pool has been drained.
    Pool pool(
        [&](const std::size_t& at) {
            const PatchCandidate& candidate = candidates[at];
            return make_one(server_folder, manifest.files[candidate.entry], candidate);
        },
        hashing_threads());
    // Entries with one content share its patches: each name is made once.
    std::vector<std::size_t> maker(candidates.size());
    std::unordered_map<std::string, std::size_t> first_of;
    for (std::size_t at = 0; at < candidates.size(); ++at) {
        const std::string name = patch_name(candidates[at].from, manifest.files[candidates[at].entry].sha256);
        // Holds the index of the first candidate with the same patch name. If candidates 0 and 3
        // share one, `maker[3]` is 0 and only job 0 runs.
        maker[at] = first_of.try_emplace(name, at).first->second;
    }
    // Patches of large files are made one at a time: side by side on every
    // core they would each hold their files and libzstd's state, and a
    // publish needs no more memory than its largest patch alone.
    std::vector<std::uint64_t> job_bytes(candidates.size());
    std::uint64_t largest_job = 0;
    for (std::size_t at = 0; at < candidates.size(); ++at) {
        if (maker[at] != at) continue;
        job_bytes[at] = patch_job_bytes(candidates[at].from_size, manifest.files[candidates[at].entry].size);
        largest_job = std::max(largest_job, job_bytes[at]);
    }
    // Sized to the largest job, so that one can run alone. With jobs of 6, 3 and 2, the 6 runs by
    // itself and the other two may overlap.
    MemoryBudget budget(largest_job);
    std::vector<std::optional<PatchOutcome>> outcomes(candidates.size());
    std::optional<std::pair<std::size_t, Error>> first_error;
    // Called only on the publishing thread, so `outcomes` and `first_error` need no lock. The
    // memory is given back on failure too, or waiting jobs might never be admitted. Among the
    // errors seen, the lowest candidate index wins.
    auto settle = [&](Pool::Done done) {
        budget.give(job_bytes[done.job]);
        if (!done.output) {
            if (!first_error || done.job < first_error->first) first_error.emplace(done.job, done.output.error());
            return;
        }
        outcomes[done.job] = *done.output;
    };
    for (std::size_t at = 0; at < candidates.size(); ++at) {
        // Stops new submissions, though a failure noticed while waiting for room still lets the
        // current job start. Jobs already running are always collected before the return.
        if (first_error) break;
        if (maker[at] != at) continue;
        while (pool.full() || !budget.admits(job_bytes[at])) settle(pool.take());
        budget.take(job_bytes[at]);
        pool.submit(at);
    }
    while (pool.pending() > 0) settle(pool.take());
    // Patches renamed before the failure stay in the folder, and a later run finds them there.
    if (first_error) return std::unexpected(std::move(first_error->second));
    // Every patch renamed above becomes durable under its name before the
    // manifest that lists it is written.
    if (auto synced = sync_folder(folder); !synced) return std::unexpected(std::move(synced.error()));

    for (std::size_t at = 0; at < candidates.size(); ++at) {
        const PatchCandidate& candidate = candidates[at];
        // Holds a value here: without an error, every maker was submitted and settled.
        PatchOutcome outcome = *outcomes[maker[at]];
        // Two entries sharing one new 500-byte patch count as 2 listed and 1000 listed bytes, but
        // 1 new patch.
        if (maker[at] != at) outcome.made = false;
        switch (outcome.kind) {
            case PatchOutcome::Kind::no_base:
                ++summary.no_base;
                continue;
            case PatchOutcome::Kind::not_smaller:
                ++summary.not_smaller;
                continue;
            case PatchOutcome::Kind::listed:
                break;
        }
        manifest.files[candidate.entry].patches.push_back(
            PatchRef{.from = candidate.from, .from_size = candidate.from_size, .stored = outcome.stored});
        ++summary.listed;
        summary.listed_bytes += outcome.stored;
        if (outcome.made) ++summary.new_patches;
    }
    return summary;
}

}  // namespace ostmere
