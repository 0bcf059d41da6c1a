#include "updater/scan/verify.h"

#include <cerrno>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "platform/file_status.h"
#include "platform/folders.h"
#include "platform/os_error.h"
#include "updater/scan/hash_file.h"
#include "updater/cancellation.h"
#include "updater/scan/parent_folder.h"
#include "updater/work_pool.h"

namespace ostmere {
namespace {

enum class Verdict { fine, needed };

Result<Verdict> check_link(const FileEntry& entry, const std::filesystem::path& local, const FileStatus& status) {
    if (!status.is_symlink()) return Verdict::needed;
    auto target = read_link_text(local);
    if (!target) return fail(target.error());
    return *target == *entry.link ? Verdict::fine : Verdict::needed;
}

// What the scan's thread decides for a file entry before any byte is read.
enum class FileCheck { fine, needed, hash };

Result<FileCheck> check_file(const FileEntry& entry, const FileStatus& status, const VerificationCache& cache) {
    if (!status.is_regular()) return fail("Se esperaba un archivo normal: " + entry.path);
    // A file that must be fetched anyway is never read.
    if (status.is_executable() != entry.executable || status.size != entry.size) return FileCheck::needed;
    if (cache_trusts(cache, entry, status)) return FileCheck::fine;
    return FileCheck::hash;
}

// One file for the hashing threads. The entry lives in the manifest, which
// outlives the scan.
struct HashJob {
    std::size_t index = 0;
    const FileEntry* entry = nullptr;
    std::filesystem::path local;
    FileStatus before;  // taken by the scan's thread
};

enum class HashVerdict { needed, fine, fine_and_record };

struct HashOutcome {
    HashVerdict verdict = HashVerdict::needed;
    std::string differing_sha256{};  // needed: the hash read, when the file stood still and it is wanted
};

// True when the file at `local` has the status `before` had.
Result<bool> stood_still(const std::filesystem::path& local, const FileStatus& before) {
    auto after = status_no_follow(local);
    if (!after) return fail(after.error());
    if (!*after) return fail(os_error(ENOENT, local));
    auto before_stamp = stamp_of(before);
    auto after_stamp = stamp_of(**after);
    return before_stamp && after_stamp && *before_stamp == *after_stamp;
}

// Runs on a hashing thread: touches nothing but the file and the atomics.
Result<HashOutcome> hash_and_compare(const HashJob& job, const std::atomic<bool>* cancel_requested,
                                     const std::atomic<std::size_t>& first_failure, bool keep_differing) {
    // Either the user stopped the run or an earlier entry already decided
    // its result: this file need not be read. (In the second case the text
    // is never shown.)
    if ((cancel_requested && cancel_requested->load(std::memory_order_relaxed)) ||
        job.index > first_failure.load(std::memory_order_relaxed)) {
        return fail(cancelled_error());
    }
    auto hash = hash_file(job.local);
    if (!hash) return fail(hash.error());
    if (*hash != job.entry->sha256) {
        HashOutcome outcome{.verdict = HashVerdict::needed};
        if (!keep_differing) return outcome;
        auto still = stood_still(job.local, job.before);
        if (!still) return fail(still.error());
        if (*still) outcome.differing_sha256 = std::move(*hash);
        return outcome;
    }

    // Only a file that stood still while it was read may be trusted next time;
    // this run accepts it either way, since the bytes it read matched.
    auto still = stood_still(job.local, job.before);
    if (!still) return fail(still.error());
    return HashOutcome{.verdict = *still ? HashVerdict::fine_and_record : HashVerdict::fine};
}

// The scan of one manifest. Its own thread walks the entries in order and
// settles every entry that needs no reading; files to hash go to the pool,
// whose results come back to this thread, which alone touches the cache, the
// result and the progress sink.
//
// The result is the sequential scan's: when entries fail, the error of the
// first failing entry in manifest order is returned, so after a failure at
// entry i the scan submits nothing more and still waits for the files before
// i, any of which may fail first.
class Scan {
public:
    Scan(const ScanOptions& options, const Manifest& manifest, VerificationCache& cache, VisitedFolders& visited)
        : options_(options),
          manifest_(manifest),
          cache_(cache),
          visited_(visited),
          of_count_(" / " + std::to_string(manifest.files.size())),
          needed_(manifest.files.size(), false),
          pool_([this](const HashJob& job) {
                    return hash_and_compare(job, options_.cancel_requested, first_failure_,
                                            options_.differing != nullptr);
                },
                options.threads != 0 ? options.threads : hashing_threads()) {}

    Result<std::vector<FileEntry>> run() {
        const std::size_t count = manifest_.files.size();
        for (std::size_t index = 0; index < count && !failure_; ++index) {
            while (auto done = pool_.try_take()) settle(std::move(*done));
            while (pool_.full() && !failure_) settle(pool_.take());
            if (failure_) break;
            check_entry(index);
        }
        while (pool_.pending() > 0) settle(pool_.take());

        if (failure_) return fail(std::move(failure_->error));
        // The count ends at its total, however few entries there were.
        if (options_.progress && count > 0) {
            options_.progress->send(Progress{Phase::checking,
                                             "Verificando archivos · " + std::to_string(count) + of_count_, count,
                                             count});
        }
        std::vector<FileEntry> needed;
        for (std::size_t index = 0; index < count; ++index) {
            if (needed_[index]) needed.push_back(manifest_.files[index]);
        }
        return needed;
    }

private:
    struct Failure {
        std::size_t index = 0;
        Error error;
    };

    void check_entry(std::size_t index) {
        if (options_.cancel_requested && options_.cancel_requested->load(std::memory_order_relaxed)) {
            return fail_at(index, cancelled_error());
        }
        if (index == 0) report_progress();

        const FileEntry& entry = manifest_.files[index];
        auto local = resolve_client_path(options_.client_folder, entry.path, visited_);
        if (!local) return fail_at(index, std::move(local.error()));
        auto status = parent_.status(*local);
        if (!status) return fail_at(index, std::move(status.error()));
        if (!*status) return complete(index, true);

        if (entry.is_link()) {
            auto checked = check_link(entry, *local, **status);
            if (!checked) return fail_at(index, std::move(checked.error()));
            return complete(index, *checked == Verdict::needed);
        }
        auto checked = check_file(entry, **status, cache_);
        if (!checked) return fail_at(index, std::move(checked.error()));
        if (*checked != FileCheck::hash) return complete(index, *checked == FileCheck::needed);
        pool_.submit(HashJob{.index = index, .entry = &entry, .local = std::move(*local), .before = **status});
    }

    void settle(WorkPool<HashJob, Result<HashOutcome>>::Done done) {
        HashJob& job = done.job;
        if (!done.output) return fail_at(job.index, std::move(done.output.error()));
        const HashVerdict verdict = done.output->verdict;
        if (verdict == HashVerdict::fine_and_record) cache_record(cache_, *job.entry, job.before);
        if (!done.output->differing_sha256.empty() && options_.differing != nullptr) {
            options_.differing->push_back(HashedFile{.local = std::move(job.local),
                                                     .size = job.before.size,
                                                     .sha256 = std::move(done.output->differing_sha256)});
        }
        complete(job.index, verdict == HashVerdict::needed);
    }

    void complete(std::size_t index, bool needed) {
        needed_[index] = needed;
        ++completed_;
        if (completed_ % 100 == 0 && completed_ < manifest_.files.size() && !failure_) report_progress();
    }

    // "checking" for the entries completed so far, in the order they completed.
    void report_progress() {
        if (!options_.progress) return;
        options_.progress->send(Progress{Phase::checking,
                                         "Verificando archivos · " + std::to_string(completed_ + 1) + of_count_,
                                         completed_, manifest_.files.size()});
    }

    void fail_at(std::size_t index, Error error) {
        if (failure_ && failure_->index < index) return;
        failure_ = Failure{index, std::move(error)};
        first_failure_.store(index, std::memory_order_relaxed);
    }

    const ScanOptions& options_;
    const Manifest& manifest_;
    VerificationCache& cache_;
    VisitedFolders& visited_;
    const std::string of_count_;
    ParentFolder parent_;
    std::vector<bool> needed_;  // by manifest position
    std::size_t completed_ = 0;
    std::optional<Failure> failure_;
    // Read by the hashing threads: jobs after it are skipped.
    std::atomic<std::size_t> first_failure_{std::numeric_limits<std::size_t>::max()};
    // Last: destroyed, and so joined, before anything its threads read.
    WorkPool<HashJob, Result<HashOutcome>> pool_;
};

}  // namespace

Result<std::vector<FileEntry>> verify_client_files(const ScanOptions& options, const Manifest& manifest,
                                                   VerificationCache& cache, VisitedFolders& visited) {
    return Scan(options, manifest, cache, visited).run();
}

}  // namespace ostmere
