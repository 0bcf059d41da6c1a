#include "updater/bootstrap/initial_package.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/sha256.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/writeback.h"
#include "updater/bootstrap/package_archive.h"
#include "updater/manifest/client_path.h"
#include "platform/folder_handle.h"
#include "updater/install/staging_folder.h"
#include "updater/cancellation.h"
#include "updater/work_pool.h"

namespace ostmere {
namespace {

constexpr std::size_t block_size = 131072;
constexpr std::uint64_t max_extra_entries = 64;
constexpr std::string_view package_prefix = "Ostmere/";

// The file type bits of a Unix mode as zip archives record it (st_mode layout,
// fixed by the format, independent of the host).
constexpr std::uint32_t unix_file_type_mask = 0170000;
constexpr std::uint32_t unix_symlink_type = 0120000;

constexpr std::string_view incomplete_message = "El paquete inicial está incompleto";
constexpr std::string_view foreign_entry_message = "Archivo ajeno al manifiesto en el paquete";
constexpr std::string_view duplicate_or_size_message = "Ruta duplicada o tamaño inválido en el paquete";
constexpr std::string_view wrong_link_message = "Enlace incorrecto en el paquete";
constexpr std::string_view unexpected_link_message = "Enlace inesperado en el paquete";
constexpr std::string_view too_large_message = "Contenido descomprimido demasiado grande";
constexpr std::string_view hash_mismatch_prefix = "Falló la verificación SHA-256: ";

Result<std::unique_ptr<PackageArchive>> open_package(const InitialPackageOptions& options) {
    if (options.open_package) return options.open_package();
    return PackageArchive::open(options.package_file);
}

bool is_launcher_entry(std::string_view lookup_name) {
    return lookup_name == "tessil-launcher.exe" || lookup_name == "LEEME.txt" ||
           lookup_name.starts_with("Ostmere.app/");
}

// A link entry's content must be its link text exactly; at most one byte more
// than the text is read, so a long entry cannot make us allocate.
Result<void> stage_link(PackageEntry& entry, const FileEntry& manifest_entry, const FolderHandle& files,
                        const std::string& slot) {
    const std::string& text = *manifest_entry.link;
    std::string content(text.size() + 1, '\0');
    std::size_t filled = 0;
    while (filled < content.size()) {
        auto count = entry.read(std::as_writable_bytes(std::span(content)).subspan(filled));
        if (!count) return fail(count.error());
        if (*count == 0) break;
        filled += *count;
    }
    content.resize(filled);
    if (content != text) return fail(std::string(wrong_link_message));
    return make_symlink_beneath(text, files, slot);
}

Result<void> stage_file(PackageEntry& entry, const FileEntry& manifest_entry, const FolderHandle& files,
                        const std::string& slot, std::span<std::byte> buffer,
                        const std::atomic<bool>& cancel_requested) {
    // No link can sit at a slot of a fresh staging folder; made by its name
    // in the held folder, a slot stays inside it even so.
    auto file = open_beneath(files, slot,
                             OpenOptions{.access = OpenOptions::Access::write, .create = true, .truncate = true});
    if (!file) return fail(file.error());
    Sha256 digest;
    std::uint64_t total = 0;
    // A large file's pages go to storage as it is written: the disk works
    // while the entry inflates.
    WritebackSteps writeback;
    for (;;) {
        if (cancel_requested.load()) return fail(cancelled_error());
        auto count = entry.read(buffer);
        if (!count) return fail(count.error());
        if (*count == 0) break;
        total += *count;
        if (total > manifest_entry.size) return fail(std::string(too_large_message));
        const auto block = buffer.first(*count);
        digest.update(block);
        if (auto written = file->write_all(block); !written) return fail(written.error());
        writeback.wrote(*file, total);
    }
    // The closing sync of the file system then finds this file already on its
    // way to storage, written while the next entries unpack.
    writeback.finish(*file, total);
    if (total != manifest_entry.size || digest.finish_hex() != manifest_entry.sha256) {
        return fail(std::string(hash_mismatch_prefix) + manifest_entry.path);
    }
    if (auto mode = file->set_permissions(manifest_entry.executable ? 0755 : 0644); !mode) return fail(mode.error());
    return file->close();
}

// One archive entry for a worker. Every check that needs only the central
// directory and the manifest is made by the owner before the entry is handed
// out; the worker opens the entry and checks its content.
struct EntryJob {
    enum class Kind {
        // Opened and nothing more: a launcher entry, or one the owner refused
        // (its refusal comes after the open's own errors, as one entry after
        // the other would give).
        open_only,
        link,
        file,
    };
    std::uint64_t index = 0;  // position in the archive
    Kind kind = Kind::open_only;
    std::size_t slot = 0;     // manifest position, for a link or a file
    std::optional<Error> refusal{};
};

// An open package and its block buffer, for one worker at a time.
struct PackageReader {
    std::unique_ptr<PackageArchive> archive;
    std::unique_ptr<std::byte[]> buffer = std::make_unique_for_overwrite<std::byte[]>(block_size);
};

// The readers of the package, each opened the first time no idle one is
// left: libzip reads an archive through one source position, so workers
// never share one. At most one per worker thread exists. Thread-safe.
class ReaderShelf {
public:
    explicit ReaderShelf(const InitialPackageOptions& options) : options_(options) {}

    // An idle reader, or a new one; give it back with `put`.
    [[nodiscard]] Result<std::unique_ptr<PackageReader>> take() {
        {
            std::lock_guard guard(lock_);
            if (!idle_.empty()) {
                auto reader = std::move(idle_.back());
                idle_.pop_back();
                return reader;
            }
        }
        auto archive = open_package(options_);
        if (!archive) return fail(archive.error());
        auto reader = std::make_unique<PackageReader>();
        reader->archive = std::move(*archive);
        return reader;
    }

    void put(std::unique_ptr<PackageReader> reader) {
        std::lock_guard guard(lock_);
        idle_.push_back(std::move(reader));
    }

private:
    const InitialPackageOptions& options_;
    std::mutex lock_;  // guards idle_
    std::vector<std::unique_ptr<PackageReader>> idle_;
};

// The unpacking of one package. The calling thread walks the archive in
// order, checks each entry's name, kind and declared size against the
// manifest and hands the entry to the pool, whose threads open, inflate,
// hash and write it; results come back to the calling thread, which alone
// touches the manifest bookkeeping and the progress sink.
//
// The result is the one of unpacking one entry after the other: when entries
// fail, the first failing entry in archive order gives the error. So after a
// failure at entry k nothing more is handed out, and the entries before k,
// any of which may still fail, are waited for.
class PackageUnpack {
public:
    PackageUnpack(const InitialPackageOptions& options, PackageArchive& archive, const FolderHandle& files)
        : options_(options),
          archive_(archive),
          files_(files),
          shelf_(options),
          pool_([this](const EntryJob& job) { return unpack_entry(job); },
                options.threads != 0 ? options.threads : hashing_threads()) {}

    Result<void> run(std::uint64_t entry_count) {
        // Manifest paths are unique (validated), so an entry's position
        // stands for its path in the seen set.
        index_.reserve(options_.files.size());
        for (std::size_t i = 0; i < options_.files.size(); ++i) index_.emplace(options_.files[i].path, i);
        seen_.assign(options_.files.size(), false);

        for (std::uint64_t k = 0; k < entry_count && !failure_ && !refused_; ++k) {
            while (auto done = pool_.try_take()) settle(std::move(*done));
            while (pool_.full() && !failure_) settle(pool_.take());
            if (failure_) break;
            hand_out(k);
        }
        while (pool_.pending() > 0) settle(pool_.take());

        if (failure_) return fail(std::move(failure_->error));
        if (seen_count_ != options_.files.size()) return fail(std::string(incomplete_message));
        return {};
    }

private:
    struct Failure {
        std::uint64_t index = 0;
        Error error;
    };

    // The checks of entry k that need no content, then the entry to the pool.
    void hand_out(std::uint64_t k) {
        if (options_.cancel_requested.load()) return fail_at(k, cancelled_error());
        // What the open would refuse is refused here, before any later entry
        // is handed out: a package with such an entry first stages nothing.
        if (auto checked = archive_.check_method(k); !checked) return fail_at(k, std::move(checked.error()));
        auto job = plan(k);
        if (!job) return refuse(k, std::move(job.error()));
        pool_.submit(std::move(*job));
    }

    // The job for entry k, or why the entry is refused.
    Result<EntryJob> plan(std::uint64_t k) {
        auto name = archive_.name(k);
        if (!name) return fail(name.error());
        if (auto checked = check_client_path(*name); !checked) return fail(checked.error());
        std::string_view lookup = *name;
        if (lookup.starts_with(package_prefix)) lookup.remove_prefix(package_prefix.size());
        if (is_launcher_entry(lookup)) return EntryJob{.index = k};

        const auto found = index_.find(lookup);
        if (found == index_.end()) return fail(std::string(foreign_entry_message));
        const std::size_t i = found->second;
        const FileEntry& manifest_entry = options_.files[i];
        if (seen_[i]) return fail(std::string(duplicate_or_size_message));
        seen_[i] = true;
        ++seen_count_;

        auto declared = archive_.declared_size(k);
        if (!declared) return fail(declared.error());
        if (*declared != manifest_entry.size) return fail(std::string(duplicate_or_size_message));
        if (manifest_entry.is_link()) return EntryJob{.index = k, .kind = EntryJob::Kind::link, .slot = i};

        auto mode = archive_.unix_mode(k);
        if (!mode) return fail(mode.error());
        if (*mode && (**mode & unix_file_type_mask) == unix_symlink_type) {
            return fail(std::string(unexpected_link_message));
        }
        return EntryJob{.index = k, .kind = EntryJob::Kind::file, .slot = i};
    }

    // Entry k fails with `refusal` unless its open fails first: the worker
    // opens it and reports whichever comes first. Nothing after k is handed out.
    void refuse(std::uint64_t k, Error refusal) {
        pool_.submit(EntryJob{.index = k, .refusal = std::move(refusal)});
        lower_first_failure(k);
        refused_ = true;
    }

    // Runs on a pool thread: touches the job's entry, its slot, the shelf and
    // the atomics only.
    Result<void> unpack_entry(const EntryJob& job) {
        // Either the user stopped the run or an earlier entry already decided
        // its result (then the text is never shown).
        if (options_.cancel_requested.load() || job.index > first_failure_.load(std::memory_order_relaxed)) {
            return fail(cancelled_error());
        }
        auto reader = shelf_.take();
        if (!reader) return fail(reader.error());
        auto staged = stage_entry(job, **reader);
        // A reader that failed may keep the failed read's error: it is closed.
        if (staged) shelf_.put(std::move(*reader));
        return staged;
    }

    Result<void> stage_entry(const EntryJob& job, PackageReader& reader) {
        PackageArchive& archive = *reader.archive;
        auto entry = archive.open_entry(job.index);
        if (!entry) return fail(entry.error());
        if (job.refusal) return fail(*job.refusal);
        switch (job.kind) {
            case EntryJob::Kind::open_only:
                return {};
            case EntryJob::Kind::link:
                return stage_link(*entry, options_.files[job.slot], files_, std::to_string(job.slot));
            case EntryJob::Kind::file:
                return stage_file(*entry, options_.files[job.slot], files_, std::to_string(job.slot),
                                  std::span(reader.buffer.get(), block_size), options_.cancel_requested);
        }
        return {};
    }

    void settle(WorkPool<EntryJob, Result<void>>::Done done) {
        const EntryJob& job = done.job;
        if (!done.output) return fail_at(job.index, std::move(done.output.error()));
        if (job.kind != EntryJob::Kind::open_only && job.index % 100 == 0) {
            options_.progress.send(Progress{.phase = Phase::installing,
                                            .detail = "Verificando instalación inicial",
                                            .done = job.index,
                                            .total = options_.files.size()});
        }
    }

    void fail_at(std::uint64_t index, Error error) {
        if (failure_ && failure_->index < index) return;
        failure_ = Failure{index, std::move(error)};
        lower_first_failure(index);
    }

    void lower_first_failure(std::uint64_t index) {
        if (index < first_failure_.load(std::memory_order_relaxed)) {
            first_failure_.store(index, std::memory_order_relaxed);
        }
    }

    const InitialPackageOptions& options_;
    PackageArchive& archive_;  // the owner's: names, sizes and modes
    const FolderHandle& files_;
    std::unordered_map<std::string_view, std::size_t> index_;
    std::vector<bool> seen_;  // by manifest position
    std::size_t seen_count_ = 0;
    std::optional<Failure> failure_;
    bool refused_ = false;  // an entry was handed out to fail: nothing after it is
    ReaderShelf shelf_;
    // Read by the workers: entries after it are skipped.
    std::atomic<std::uint64_t> first_failure_{std::numeric_limits<std::uint64_t>::max()};
    // Last: destroyed, and so joined, before anything its threads read.
    WorkPool<EntryJob, Result<void>> pool_;
};

}  // namespace

Result<void> install_initial_package(const InitialPackageOptions& options) {
    auto archive = open_package(options);
    if (!archive) return fail(archive.error());

    const std::uint64_t manifest_count = options.files.size();
    const std::uint64_t entry_count = (*archive)->entry_count();
    if (entry_count < manifest_count || entry_count - manifest_count > max_extra_entries) {
        return fail(std::string(incomplete_message));
    }

    const StagingFolder staging = StagingFolder::at(options.staging_folder);
    // Held once: every slot is made by its name in this folder.
    auto files = FolderHandle::open(staging.files(), std::string(client_folder_refusal));
    if (!files) return fail(files.error());
    // Opened before the first file is written: the closing sync then reports
    // a write-back error of any of them.
    auto staged = files->open_readable();
    if (!staged) return fail(staged.error());

    if (auto unpacked = PackageUnpack(options, **archive, *files).run(entry_count); !unpacked) {
        return fail(unpacked.error());
    }
    // The journal will describe these files: they reach stable storage first,
    // all in one request, as the per-file route's staged files do.
    if (auto synced = staged->sync_file_system(); !synced) return fail(synced.error());
    return staged->close();
}

}  // namespace ostmere
