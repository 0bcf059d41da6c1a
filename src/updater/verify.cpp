#include "updater/verify.h"

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "platform/file_status.h"
#include "platform/folder_entry_status.h"
#include "platform/folders.h"
#include "platform/os_error.h"
#include "updater/hash_file.h"
#include "updater/cancellation.h"

namespace ostmere {
namespace {

enum class Verdict { fine, needed };

// The scan's status queries go through the entry's open parent folder, so
// that each costs one name lookup instead of a walk of the whole path.
// Entries of one folder are usually adjacent in a manifest: the folder stays
// open across them. Gives what status_no_follow of the full path gives.
class ParentFolder {
public:
    Result<std::optional<FileStatus>> status(const std::filesystem::path& local) {
        const std::string& text = local.native();
        const std::size_t slash = text.rfind('/');
        if (slash == std::string::npos || slash == 0) return status_no_follow(local);
        const std::string_view parent(text.data(), slash);
        if (!open_ || parent != open_path_) {
            if (auto opened = open(std::string(parent)); !opened) return fail(opened.error());
        }
        switch (state_) {
            case State::missing: return std::optional<FileStatus>();
            case State::open: return status_no_follow_in(folder_, std::string_view(text).substr(slash + 1));
            case State::not_folder: break;
        }
        return status_no_follow(local);  // reports the system's own error for this path
    }

private:
    enum class State { open, missing, not_folder };

    Result<void> open(std::string path) {
        open_ = false;
        folder_ = File();
        auto status = status_no_follow(path);
        if (!status) return fail(status.error());
        if (!*status) {
            state_ = State::missing;
        } else if (!(*status)->is_directory()) {
            state_ = State::not_folder;
        } else {
            auto folder = File::open_folder(path);
            if (!folder) return fail(folder.error());
            folder_ = std::move(*folder);
            state_ = State::open;
        }
        open_path_ = std::move(path);
        open_ = true;
        return {};
    }

    bool open_ = false;
    std::string open_path_;
    State state_ = State::missing;
    File folder_;
};

Result<Verdict> check_link(const FileEntry& entry, const std::filesystem::path& local, const FileStatus& status) {
    if (!status.is_symlink()) return Verdict::needed;
    auto target = read_link_text(local);
    if (!target) return fail(target.error());
    return *target == *entry.link ? Verdict::fine : Verdict::needed;
}

Result<Verdict> check_file(const FileEntry& entry, const std::filesystem::path& local, const FileStatus& status,
                           VerificationCache& cache, ParentFolder& parent) {
    if (!status.is_regular()) return fail("Se esperaba un archivo normal: " + entry.path);
    // A file that must be fetched anyway is never read.
    if (status.is_executable() != entry.executable || status.size != entry.size) return Verdict::needed;
    if (cache_trusts(cache, entry, status)) return Verdict::fine;

    auto hash = hash_file(local);
    if (!hash) return fail(hash.error());
    if (*hash != entry.sha256) return Verdict::needed;

    // Only a file that stood still while it was read may be trusted next time;
    // this run accepts it either way, since the bytes it read matched.
    auto after = parent.status(local);
    if (!after) return fail(after.error());
    if (!*after) return fail(os_error(ENOENT, local));
    auto before_stamp = stamp_of(status);
    auto after_stamp = stamp_of(**after);
    if (before_stamp && after_stamp && *before_stamp == *after_stamp) cache_record(cache, entry, status);
    return Verdict::fine;
}

}  // namespace

Result<std::vector<FileEntry>> verify_client_files(const ScanOptions& options, const Manifest& manifest,
                                                   VerificationCache& cache, VisitedFolders& visited) {
    std::vector<FileEntry> needed;
    ParentFolder parent;
    const std::size_t count = manifest.files.size();
    const std::string of_count = " / " + std::to_string(count);

    for (std::size_t index = 0; index < count; ++index) {
        const FileEntry& entry = manifest.files[index];
        if (options.cancel_requested && options.cancel_requested->load(std::memory_order_relaxed)) {
            return fail(cancelled_error());
        }
        if (index % 100 == 0 && options.progress) {
            options.progress->send(Progress{Phase::checking, "Verificando archivos · " + std::to_string(index + 1) + of_count,
                                            index, count});
        }

        auto local = resolve_client_path(options.client_folder, entry.path, visited);
        if (!local) return fail(local.error());
        auto status = parent.status(*local);
        if (!status) return fail(status.error());

        Verdict verdict = Verdict::needed;
        if (*status) {
            auto checked = entry.is_link() ? check_link(entry, *local, **status)
                                           : check_file(entry, *local, **status, cache, parent);
            if (!checked) return fail(checked.error());
            verdict = *checked;
        }
        if (verdict == Verdict::needed) needed.push_back(entry);
    }
    return needed;
}

}  // namespace ostmere
